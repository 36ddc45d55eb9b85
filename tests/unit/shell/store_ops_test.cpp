// The store plug-in's operations over the one open store the host shares with the page.
#include "shell/store_ops.h"

#include <gtest/gtest.h>

#include <future>

#include "support/temp_dir.h"

namespace tw::shell::store_ops {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class StoreOps : public ::testing::Test {
 protected:
  // The resolver maps a store name to a file in the temp folder; tmp, registry and resources are
  // declared before ctx, so they are built before ctx refers to them.
  StoreOps() : ctx{registry, resources, [this](std::string_view name) -> Result<fs::path, std::string> {
                     return tmp.path() / std::string(name);
                   }} {}

  json ok(std::string_view op, const json& args) {
    auto r = call(ctx, op, args);
    EXPECT_TRUE(r.ok()) << op << ": " << (r.ok() ? "" : r.error());
    return r.ok() ? r.value() : json();
  }

  test::TempDir tmp;
  app::StoreRegistry registry;
  ResourceTable resources;
  StoreContext ctx;
};

TEST_F(StoreOps, PageOpenGetsTheHostsStoreAndSharesValuesAtOnce) {
  // The host opens the file first; the page's load of the same file returns the id of a handle to
  // that same store object.
  auto host = registry.open(tmp.path() / "settings.json", app::StoreOptions{});
  const json rid = ok("load", {{"path", "settings.json"}, {"options", {{"autoSave", false}}}});
  ASSERT_TRUE(rid.is_number_unsigned());
  EXPECT_EQ(resources.get<StoreHandle>(rid.get<std::uint32_t>())->store, host);
  EXPECT_TRUE(host->options().auto_save.has_value());  // the first open's options stand

  // A set through the page shows in the host's store at once, and the host's own set shows to the
  // page; get answers [value, found], so a missing key gives [null, false].
  ok("set", {{"rid", rid}, {"key", "os_repo_path"}, {"value", "/work/os"}});
  EXPECT_EQ(host->get("os_repo_path"), app::SettingsStore::Value("/work/os"));  // before any save
  host->set("theme", "dark");
  EXPECT_EQ(ok("get", {{"rid", rid}, {"key", "theme"}}), json::array({"dark", true}));
  EXPECT_EQ(ok("get", {{"rid", rid}, {"key", "nothing"}}), json::array({nullptr, false}));
  EXPECT_EQ(ok("has", {{"rid", rid}, {"key", "theme"}}), true);
  // Two keys by now: os_repo_path and theme.
  EXPECT_EQ(ok("length", {{"rid", rid}}), 2);
  EXPECT_EQ(ok("keys", {{"rid", rid}}).size(), 2u);
  EXPECT_EQ(ok("values", {{"rid", rid}}).size(), 2u);
  EXPECT_EQ(ok("entries", {{"rid", rid}})[0].size(), 2u);
  // delete reports whether the key was there, so a second delete gives false.
  EXPECT_EQ(ok("delete", {{"rid", rid}, {"key", "theme"}}), true);
  EXPECT_EQ(ok("delete", {{"rid", rid}, {"key", "theme"}}), false);

  ok("save", {{"rid", rid}});
  // The file holds only os_repo_path, since theme was deleted before the save.
  EXPECT_EQ(json::parse(test::read_file(tmp.path() / "settings.json")), json({{"os_repo_path", "/work/os"}}));

  test::write_file(tmp.path() / "settings.json", R"({"a": [1, 2]})");
  // reload replaces the values in memory with the file rewritten behind the store.
  ok("reload", {{"rid", rid}});
  EXPECT_EQ(ok("get", {{"rid", rid}, {"key", "a"}}), json::array({json::array({1, 2}), true}));
  ok("clear", {{"rid", rid}});
  EXPECT_EQ(host->length(), 0u);

  // get_store finds the open store; a second load is a second handle to it.
  const json again = ok("get_store", {{"path", "settings.json"}});
  EXPECT_EQ(resources.get<StoreHandle>(again.get<std::uint32_t>())->store, host);
  // A file no one opened gives null, not an error.
  EXPECT_EQ(ok("get_store", {{"path", "never-opened.json"}}), nullptr);
}

TEST_F(StoreOps, ClosedHandlesAndBadArgumentsAreRefused) {
  const json rid = ok("load", {{"path", "settings.json"}});
  EXPECT_TRUE(resources.close(rid.get<std::uint32_t>()));
  auto gone = call(ctx, "get", {{"rid", rid}, {"key", "x"}});
  ASSERT_FALSE(gone.ok());
  // A closed id is refused, with the id in the message.
  EXPECT_EQ(gone.error(), "The store resource " + rid.dump() + " is not open.");
  EXPECT_EQ(registry.find(tmp.path() / "settings.json") != nullptr, true);  // the store itself stays open

  // load takes only a plain file name: parent steps, absolute paths, subfolders, the empty name
  // and ".." are refused.
  for (const char* name : {"../settings.json", "/etc/passwd", "a/b.json", "", ".."}) {
    auto r = call(ctx, "load", {{"path", name}});
    ASSERT_FALSE(r.ok()) << name;
    EXPECT_NE(r.error().find("must be a plain file name"), std::string::npos) << r.error();
  }
  const json open = ok("load", {{"path", "settings.json"}});
  EXPECT_EQ(call(ctx, "get", {{"rid", open}}).error(), "The store operation needs a \"key\" text.");
  EXPECT_EQ(call(ctx, "get", {{"key", "x"}}).error(), "The store operation needs the store's resource id \"rid\".");
}

// 129 levels is one past the 128-level limit; both depths are refused with the same message, and
// the earlier value stays, as 706 checks.
TEST_F(StoreOps, ASetNestedPastTheLimitIsRefusedBeforeTheValueIsCopied) {
  const json rid = ok("load", {{"path", "settings.json"}});
  ok("set", {{"rid", rid}, {"key", "theme"}, {"value", "dark"}});
  for (const std::size_t depth : {std::size_t{129}, std::size_t{100'000}}) {
    json args = json::parse(R"({"key": "theme", "value": )" + std::string(depth, '[') + std::string(depth, ']') + "}");
    args["rid"] = rid;
    auto refused = call(ctx, "set", args);
    ASSERT_FALSE(refused.ok()) << depth;
    EXPECT_EQ(refused.error(),
              "The value for \"theme\" nests arrays and objects deeper than 128 levels, which the settings store "
              "does not keep; nothing was changed.");
  }
  EXPECT_EQ(ok("get", {{"rid", rid}, {"key", "theme"}}), json::array({"dark", true}));
}

// route tells where an operation would run: in memory, on a file task, or on the writer; a load of
// a store already open or a refused load stays in memory.
TEST_F(StoreOps, OnlyFileWorkLeavesMemoryAndASaveGoesToTheWriter) {
  const json rid = ok("load", {{"path", "settings.json"}});
  struct Case {
    const char* op;
    json args;
    Route route;
  };
  const Case cases[] = {
      {"get", {{"rid", rid}, {"key", "k"}}, Route::Memory},
      {"has", {{"rid", rid}, {"key", "k"}}, Route::Memory},
      {"keys", {{"rid", rid}}, Route::Memory},
      {"values", {{"rid", rid}}, Route::Memory},
      {"entries", {{"rid", rid}}, Route::Memory},
      {"length", {{"rid", rid}}, Route::Memory},
      {"set", {{"rid", rid}, {"key", "k"}, {"value", 1}}, Route::Memory},
      {"delete", {{"rid", rid}, {"key", "k"}}, Route::Memory},
      {"clear", {{"rid", rid}}, Route::Memory},
      {"load", {{"path", "settings.json"}}, Route::Memory},  // already open: no file to read
      {"load", {{"path", "../x"}}, Route::Memory},           // refused at once
      {"load", {{"path", "other.json"}}, Route::File},
      {"reload", {{"rid", rid}}, Route::File},
      {"save", {{"rid", rid}}, Route::Writer},
  };
  for (const Case& c : cases) EXPECT_EQ(route(ctx, c.op, c.args), c.route) << c.op << " " << c.args.dump();

  ok("set", {{"rid", rid}, {"key", "theme"}, {"value", "dark"}});
  std::promise<Result<json, std::string>> saved;
  // save_async answers through its callback; the promise lets the test wait for it, and an unknown
  // id is refused through the callback too.
  save_async(ctx, {{"rid", rid}}, [&](Result<json, std::string> r) { saved.set_value(std::move(r)); });
  auto answer = saved.get_future().get();
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(json::parse(test::read_file(tmp.path() / "settings.json")), json({{"theme", "dark"}}));
  std::promise<Result<json, std::string>> refused;
  save_async(ctx, {{"rid", 999u}}, [&](Result<json, std::string> r) { refused.set_value(std::move(r)); });
  EXPECT_EQ(refused.get_future().get().error(), "The store resource 999 is not open.");
}

TEST_F(StoreOps, AnIdThatDoesNotFitIsNoHandle) {
  const json rid = ok("load", {{"path", "settings.json"}});
  ASSERT_EQ(rid, 1) << "the first handle";
  ok("set", {{"rid", rid}, {"key", "k"}, {"value", "v"}});
  // 2^32 + 1 cut to 32 bits would be handle 1.
  for (const json& wide : {json(std::uint64_t{4294967297}), json(std::uint64_t{1} << 63), json(-1), json(1.5)}) {
    auto r = call(ctx, "get", {{"rid", wide}, {"key", "k"}});
    ASSERT_FALSE(r.ok()) << wide.dump();
    EXPECT_NE(r.error().find("resource"), std::string::npos) << r.error();
  }
  EXPECT_EQ(call(ctx, "get", {{"rid", std::uint64_t{4294967297}}, {"key", "k"}}).error(),
            "The store resource 4294967297 is not open.");
  // close with the wide id closes nothing, leaving the one handle open.
  EXPECT_FALSE(resources.close(std::uint64_t{4294967297}));
  EXPECT_EQ(resources.size(), 1u);
}

}  // namespace
}  // namespace tw::shell::store_ops

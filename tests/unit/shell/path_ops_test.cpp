// The path facility's text operations.
#include "shell/path_ops.h"

#include <gtest/gtest.h>

namespace tw::shell::path_ops {
namespace {

using nlohmann::json;

// Name resolver handed to call: only "home" maps to a folder, /home/ann, and any other name gives
// nullopt, which Refusals shows becoming the "not known on this system" error for "desktop".
std::optional<std::filesystem::path> fixed(std::string_view name) {
  if (name == "home") return std::filesystem::path("/home/ann");
  return std::nullopt;
}

// Runs the operation with the fixed resolver and records a failure naming op, args and error when
// it is refused; it then returns null so the caller's comparison fails as well instead of reading
// an absent value.
json ok(std::string_view op, const json& args) {
  auto r = call(fixed, op, args);
  EXPECT_TRUE(r.ok()) << op << " " << args << ": " << (r.ok() ? "" : r.error());
  return r.ok() ? r.value() : json();
}

// Traced examples: basename with ext strips only that suffix, "c.tar.gz" giving "c.tar";
// "/a/.hidden" has no extension; normalize keeps a trailing slash and drops ".." above an absolute
// root; resolve restarts at each absolute part, so "/a", "/b", "c/.." gives "/b".
TEST(PathOps, TextOperations) {
  struct Case {
    const char* op;
    json args;
    json expected;
  };
  const std::vector<Case> cases = {
      {"basename", {{"path", "/a/b/c.tar.gz"}}, "c.tar.gz"},
      {"basename", {{"path", "/a/b/c.tar.gz"}, {"ext", ".gz"}}, "c.tar"},
      {"basename", {{"path", "/a/b/"}}, "b"},
      {"basename", {{"path", "/"}}, ""},
      {"dirname", {{"path", "/a/b/c"}}, "/a/b"},
      {"dirname", {{"path", "/a"}}, "/"},
      {"dirname", {{"path", "a"}}, "."},
      {"extname", {{"path", "/a/b.md"}}, "md"},
      {"extname", {{"path", "/a/.hidden"}}, ""},
      {"is_absolute", {{"path", "/x"}}, true},
      {"is_absolute", {{"path", "x/y"}}, false},
      {"normalize", {{"path", "/a/./b/../c//d/"}}, "/a/c/d/"},
      {"normalize", {{"path", "/../x"}}, "/x"},
      {"normalize", {{"path", "../x/.."}}, ".."},
      {"normalize", {{"path", ""}}, "."},
      {"join", {{"paths", {"/a", "b/", "../c"}}}, "/a/c"},
      {"resolve", {{"paths", {"/a", "/b", "c/.."}}}, "/b"},
      {"resolve_directory", {{"directory", "home"}, {"path", "docs/x.md"}}, "/home/ann/docs/x.md"},
      {"resolve_directory", {{"directory", "home"}}, "/home/ann"},
  };
  for (const Case& c : cases) EXPECT_EQ(ok(c.op, c.args), c.expected) << c.op << " " << c.args;
}

// A resolve_directory path that climbs out with ".." or is absolute is refused, as is a join whose
// paths hold a number.
TEST(PathOps, Refusals) {
  EXPECT_EQ(call(fixed, "resolve_directory", {{"directory", "desktop"}}).error(),
            "The folder \"desktop\" is not known on this system.");
  EXPECT_FALSE(call(fixed, "resolve_directory", {{"directory", "home"}, {"path", "../bob"}}).ok());
  EXPECT_FALSE(call(fixed, "resolve_directory", {{"directory", "home"}, {"path", "/etc"}}).ok());
  EXPECT_EQ(call(fixed, "basename", json::object()).error(), "The path operation needs a \"path\" text.");
  EXPECT_FALSE(call(fixed, "join", {{"paths", {1}}}).ok());
}

}  // namespace
}  // namespace tw::shell::path_ops

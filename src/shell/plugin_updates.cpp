// The signed-update plug-in: check, download and install, each on the blocking pool.
#include <mutex>

#include "base/format.h"
#include "base/json_text.h"
#include "runtime/runtime.h"
#include "shell/ipc_protocol.h"
#include "shell/plugin_set.h"
#include "shell/plugin_support.h"

namespace tw::shell {
namespace {

namespace fs = std::filesystem;
using namespace plugin_support;

// A pending update the page holds by resource id. Every read or write of busy and package shown
// here happens under mu, so check, download and install jobs on different pool threads see one
// consistent state.
struct UpdateResource final : Resource {
  explicit UpdateResource(updater::Update u) : update(std::move(u)) {}
  const updater::Update update;
  std::mutex mu;
  bool busy = false;                    // a download or an install is running
  std::optional<std::string> package;   // the downloaded bytes
};

// Builds the object the page gets from "check": the resource id it passes back to download and
// install, plus the feed's fields. A missing publication date is written as null rather than left
// out, for example {"rid":1,…,"date":null,"body":…}.
Json update_json(std::uint32_t rid, const updater::Update& u) {
  nlohmann::ordered_json j;
  j["rid"] = rid;
  j["currentVersion"] = u.current_version;
  j["version"] = u.version;
  j["date"] = u.pub_date ? nlohmann::ordered_json(*u.pub_date) : nlohmann::ordered_json(nullptr);
  j["body"] = u.notes;
  return base::convert_json<Json>(j);
}

// Marks the update busy until released, at the latest for the life of the object. Released before the call
// is answered: the page may send its next operation the moment the answer arrives.
struct BusyGuard {
  std::shared_ptr<UpdateResource> r;
  bool held = true;
  // Does nothing after its first effect because held is cleared first. The destructor calls it
  // again, so a path that released early, or cleared held itself, does nothing more at scope end.
  void release() {
    if (!held) return;
    held = false;
    std::lock_guard lock(r->mu);
    r->busy = false;
  }
  ~BusyGuard() { release(); }
};

}  // namespace

// Before the plug-in is returned, a pool job removes what an earlier install left beside the
// program file. It is skipped when env_ has no program_file or that finds no file.
Plugin PluginSet::updater_plugin() {
  // Every job captures self, so the plug-in set outlives work still running on the pool after the
  // handler has returned.
  auto self = shared_from_this();
  runtime::spawn_blocking([self] {
    if (auto target = self->env_.program_file ? self->env_.program_file() : std::nullopt)
      updater::remove_install_leftovers(*target);
  });
  Plugin p;
  p.name = "updater";
  p.handle = [self](Application& shell, std::string_view op, Call call) {
    const Json& args = args_of(call);
    if (op == "check") {
      return runtime::spawn_blocking([self, call = std::move(call)] {
        // The result has two layers: an error refuses the call, an empty optional means there is
        // no newer update and answers null, and a value opens a resource.
        auto checked = updater::check(self->env_.feed);
        if (!checked) return refuse(call, checked.error());
        if (!checked->has_value()) return call.reply.resolve("null");
        updater::Update u = std::move(**checked);
        // Each check opens a new resource, even for a version already checked. Two checks
        // therefore give two ids with separate busy flags and packages.
        const std::uint32_t rid = self->resources_.add(std::make_shared<UpdateResource>(u));
        call.reply.resolve(base::json_text(update_json(rid, u)));
      });
    }
    if (op != "download" && op != "install") return refuse(call, not_found("updater", op));
    const std::optional<std::uint32_t> rid = rid_of(args);
    if (!rid) return refuse(call, "The update operation needs the update's resource id \"rid\".");
    auto update = self->resources_.get<UpdateResource>(*rid);
    if (!update) return refuse(call, base::format("The update resource {} is not open.", *rid));
    {
      std::lock_guard lock(update->mu);
      // Busy is tested before the missing package, so an install sent while its download still
      // runs is refused as busy, not as not downloaded.
      if (update->busy) return refuse(call, base::format("The update {} is already being downloaded or installed.", update->update.version));
      if (op == "install" && !update->package)
        return refuse(call, base::format("The update {} has not been downloaded yet.", update->update.version));
      // Set under the same lock that tested it, so two concurrent requests for one update cannot
      // both pass the test.
      update->busy = true;
    }
    if (op == "download") {
      std::optional<std::uint64_t> channel;
      // onEvent is optional; without it no progress events are sent and only the final answer goes
      // out.
      if (auto c = args.find("onEvent"); c != args.end()) channel = parse_channel(*c);
      return runtime::spawn_blocking([self, &shell, update, channel, call = std::move(call)] {
        BusyGuard guard{update};
        // The channel ends with the document that made it; the download goes on.
        bool open = channel.has_value();
        // The first failed send latches open to false, and no later event is attempted for this
        // download.
        auto send = [&](const Json& message) {
          if (open) open = shell.send_to_callback(call.source, *channel, base::json_text(message), call.reply.id());
        };
        // The three callbacks send Started (with the content length, or null when unknown), then
        // Progress once per chunk, then Finished.
        updater::Progress progress{
            [&](std::optional<std::uint64_t> n) {
              send({{"event", "Started"}, {"data", {{"contentLength", n ? Json(*n) : Json(nullptr)}}}});
            },
            [&](std::size_t n) { send({{"event", "Progress"}, {"data", {{"chunkLength", n}}}}); },
            [&] { send({{"event", "Finished"}}); }};
        auto bytes = updater::download(self->env_.feed, update->update, progress);
        // Busy is cleared before the refusal, so the page can retry as soon as it arrives; any
        // earlier package is left as it was.
        if (!bytes) {
          guard.release();
          return refuse(call, bytes.error());
        }
        {
          // The bytes are stored and busy is cleared under one lock, so an install that finds busy
          // false also finds the package. held is cleared directly because release would lock mu
          // again while it is held here.
          std::lock_guard lock(update->mu);
          update->package = std::move(bytes.value());
          update->busy = false;
          guard.held = false;
        }
        call.reply.resolve("null");
      });
    }
    runtime::spawn_blocking([self, update, call = std::move(call)] {
      BusyGuard guard{update};
      const std::optional<fs::path> target = self->env_.program_file ? self->env_.program_file() : std::nullopt;
      if (!target) {
        guard.release();
        return refuse(call, std::string("The update cannot be installed: the program's own file cannot be found."));
      }
      // The package is copied out under the lock so install runs without holding mu. The busy flag
      // keeps a download from replacing it meanwhile.
      std::string package;
      {
        std::lock_guard lock(update->mu);
        package = *update->package;
      }
      auto installed = updater::install(self->env_.feed, update->update, package, *target);
      guard.release();
      answer(call.reply, installed);
    });
  };
  return p;
}

}  // namespace tw::shell

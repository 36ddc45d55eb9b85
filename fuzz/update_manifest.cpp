// The update feed's manifest: any JSON gives an update that is newer than the running program and fetched the
// way the feed allows, no update, or a sentence; never a throw.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "fuzz_check.h"
#include "shell/updater.h"

namespace up = tw::shell::updater;

namespace {

void check(const up::FeedConfig& feed, const nlohmann::json& manifest) {
  const auto read = up::read_manifest(feed, manifest);
  if (!read.ok()) {
    // The sentence goes to the page as JSON text.
    FUZZ_CHECK(!read.error().empty() && tw::base::is_valid_utf8(read.error()));
    return;
  }
  if (!*read) return;
  const up::Update& u = **read;
  FUZZ_CHECK(up::compare_versions(u.version, feed.current_version) == 1);
  FUZZ_CHECK(u.current_version == feed.current_version);
  FUZZ_CHECK(!u.url.empty());
  const std::string scheme = tw::base::ascii_lower(u.url.substr(0, 8));
  FUZZ_CHECK(scheme == "https://" || (!feed.https_only && scheme.starts_with("http://")));
  // The version offered is the manifest's own, less a leading "v".
  const std::string& written = manifest["version"].get_ref<const std::string&>();
  FUZZ_CHECK(written == u.version || written == "v" + u.version);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const nlohmann::json manifest =
      nlohmann::json::parse(std::string_view(reinterpret_cast<const char*>(data), size), nullptr, false);
  if (manifest.is_discarded()) return 0;
  up::FeedConfig feed;
  feed.current_version = "0.8.0";
  check(feed, manifest);
  feed.https_only = false;
  feed.current_version = "1.0.0-rc.1";
  check(feed, manifest);
  return 0;
}

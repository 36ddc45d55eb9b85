/*
 * Checks a release feed for a newer version, downloads its package and installs it over the
 * program's file. check fetches the manifest under a size cap and hands the parsed JSON to
 * read_manifest. read_manifest returns an Update only when the version is newer and this
 * platform's entry has an address and a Base64 signature. download streams the package under a
 * larger cap while reporting progress. install verifies the minisign signature against the
 * configured key before replace_file writes anything, and feed.https_only governs both the scheme
 * rule of check_url and the redirect protocols of http_config.
 */
#include "shell/updater.h"

#include <atomic>
#include <cerrno>

#include "app/http.h"
#include "app/url.h"
#include "base/build_settings.h"
#include "base/crypto.h"
#include "base/format.h"
#include "base/semver.h"
#include "platform/fd.h"
#include "platform/files.h"
#include "base/text.h"
#include "shell/minisign.h"

namespace tw::shell::updater {
namespace {

constexpr std::string_view kManifestPath = "/storage/v1/object/public/releases/latest.json";
// The manifest's body cap is 1 MiB (1 << 20) and the package's is 1 GiB (1 << 30).
constexpr std::size_t kManifestLimit = 1 << 20;
constexpr std::size_t kPackageLimit = std::size_t{1} << 30;

// Only the scheme is judged here: an address libcurl cannot read fails at the fetch, with libcurl's reason.
bool has_scheme(std::string_view url, std::string_view scheme) {
  const auto written = app::split_written_url(url);
  return written && base::ascii_iequals(written->scheme, scheme);
}
bool is_https(std::string_view url) { return has_scheme(url, "https"); }
bool is_http(std::string_view url) { return is_https(url) || has_scheme(url, "http"); }

Result<Unit, std::string> check_url(const FeedConfig& feed, std::string_view url, std::string_view what) {
  // With https_only set, only https passes; without it, http or https does, and any other scheme
  // is refused either way.
  if (feed.https_only ? !is_https(url) : !is_http(url))
    return Err{base::format("The {} address {} is not usable: updates are fetched over HTTPS only.", what, url)};
  return Unit{};
}

std::string failure_text(const app::HttpFailure& f) {
  // Example: a 404 answer reads "the server answered with status 404"; other failures keep their
  // own message.
  if (f.kind == app::HttpFailure::Kind::ErrorStatus) return base::format("the server answered with status {}", f.status);
  return f.message;
}

app::HttpConfig http_config(const FeedConfig& feed, std::chrono::milliseconds timeout, std::size_t limit) {
  app::HttpConfig config;
  app::http_agent(config);
  config.timeout = timeout;
  config.body_limit = limit;
  // Redirects are held to the same schemes as check_url, so an https address cannot be redirected
  // to plain http.
  config.redirect_protocols = feed.https_only ? "https" : "http,https";
  return config;
}

// The target replaced atomically; its permission bits carried over to the new file.
Result<Unit, std::string> replace_file(const std::filesystem::path& target, std::string_view bytes) {
  // Links are followed, so the facts checked are those of the file a link points to.
  const auto st = platform::file_facts(target, platform::Links::Follow);
  if (!st) return Err{base::format("The program file {} cannot be replaced: {}.", target.string(), st.error().text())};
  if (st->kind != platform::FileKind::Regular)
    return Err{base::format("The program file {} cannot be replaced: it is not a regular file.", target.string())};
  // mode & 07777 keeps the permission bits, including setuid, setgid and sticky, and drops the
  // file-type bits, so an executable stays executable.
  auto written = platform::write_file_atomically(target, bytes, st->mode & 07777);
  if (!written.ok())
    return Err{base::format("The update could not be written beside {}: {}.", target.string(), written.error().text())};
  return Unit{};
}

}  // namespace

std::string platform_key() {
#if defined(__x86_64__)
  return "linux-x86_64";
#elif defined(__aarch64__)
  return "linux-aarch64";
#else
  return "linux-unknown";
#endif
}

FeedConfig compiled_in_feed() {
  FeedConfig feed;
  feed.endpoint = std::string("https://") + build::kBackendProjectHost + std::string(kManifestPath);
  feed.pubkey = build::kUpdatePubkey;
  feed.current_version = build::kAppVersion;
  return feed;
}

std::optional<int> compare_versions(std::string_view a, std::string_view b) {
  const auto va = base::parse_semver(a), vb = base::parse_semver(b);
  // If either text fails to parse, the result is none rather than an order.
  if (!va || !vb) return std::nullopt;
  return base::compare_precedence(*va, *vb);
}

Result<std::optional<Update>, std::string> read_manifest(const FeedConfig& feed, const nlohmann::json& manifest) {
  if (!manifest.is_object()) return Err{std::string("The update manifest is not a JSON object.")};
  const auto text_member = [&](const nlohmann::json& obj, const char* key) -> std::optional<std::string> {
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  const std::optional<std::string> version = text_member(manifest, "version");
  if (!version) return Err{std::string("The update manifest has no \"version\" text.")};
  // A leading "v" is a common way of writing a release tag.
  std::string offered = *version;
  // Only the offered version is stripped: "v1.2.0" against a running "1.1.0" compares 1.2.0 with
  // 1.1.0, gives 1 and goes on, while a running "1.2.0" gives 0 and no update.
  if (!offered.empty() && offered[0] == 'v') offered.erase(0, 1);
  const std::optional<int> order = compare_versions(offered, feed.current_version);
  if (!order)
    return Err{base::format("The update manifest's version {} is not a semantic version.", base::quoted(*version))};
  // An equal or older version is no offer, so the platform entry is never read and its faults are
  // not reported.
  if (*order <= 0) return std::optional<Update>{};

  auto platforms = manifest.find("platforms");
  if (platforms == manifest.end() || !platforms->is_object())
    return Err{std::string("The update manifest has no \"platforms\" object.")};
  auto entry = platforms->find(feed.platform);
  if (entry == platforms->end() || !entry->is_object())
    return Err{base::format("The update {} has no package for this platform ({}).", offered, feed.platform)};
  const std::optional<std::string> url = text_member(*entry, "url");
  if (!url || url->empty()) return Err{base::format("The update {} names no package address for {}.", offered, feed.platform)};
  // The package address is judged here, so a refused scheme fails the check rather than the
  // download.
  if (auto ok = check_url(feed, *url, "package"); !ok) return Err{ok.error()};
  const std::optional<std::string> signature_b64 = text_member(*entry, "signature");
  if (!signature_b64 || signature_b64->empty())
    return Err{base::format("The update {} is not signed: its manifest carries no signature.", offered)};
  // Surrounding whitespace is trimmed before decoding, and the decoded text is what install later
  // parses.
  const std::optional<std::string> signature = base::base64_decode(base::trim(*signature_b64));
  if (!signature) return Err{base::format("The update {} has a signature that is not Base64.", offered)};

  Update u;
  u.current_version = feed.current_version;
  u.version = offered;
  u.notes = text_member(manifest, "notes").value_or("");
  u.pub_date = text_member(manifest, "pub_date");
  u.url = *url;
  u.signature = *signature;
  return std::optional<Update>(std::move(u));
}

Result<std::optional<Update>, std::string> check(const FeedConfig& feed) {
  // A build without a key refuses before any fetch, since install would refuse any package found.
  if (feed.pubkey.empty()) return Err{std::string(kNotConfigured)};
  if (feed.endpoint.empty()) return Err{std::string("Updates are not configured in this build: it names no update feed.")};
  if (auto ok = check_url(feed, feed.endpoint, "update feed"); !ok) return Err{ok.error()};

  app::HttpRequest request;
  request.url = feed.endpoint;
  request.headers = {{"Accept", "application/json"}};
  auto sent = app::http_send(http_config(feed, feed.manifest_timeout, kManifestLimit), request);
  if (!sent) return Err{base::format("The update feed could not be reached: {}.", failure_text(sent.error()))};
  if (sent->status == 204) return std::optional<Update>{};  // the feed says there is nothing to offer
  auto parsed = app::json_reply(sent);
  if (!parsed) return Err{base::format("The update feed's answer is not a usable manifest: {}.", parsed.error().description)};
  return read_manifest(feed, parsed.value());
}

Result<std::string, std::string> download(const FeedConfig& feed, const Update& update, const Progress& progress) {
  if (auto ok = check_url(feed, update.url, "package"); !ok) return Err{ok.error()};
  app::HttpConfig config = http_config(feed, feed.download_timeout, kPackageLimit);
  bool started = false;
  // Runs for each body chunk: the first call reports started once, with the content length when
  // the server gave one, and every call reports the chunk's size.
  config.on_body_chunk = [&](std::size_t n, std::optional<std::uint64_t> length) {
    if (!started) {
      started = true;
      if (progress.started) progress.started(length);
    }
    if (progress.chunk) progress.chunk(n);
  };
  app::HttpRequest request;
  request.url = update.url;
  auto sent = app::http_send(config, request);
  if (!sent) return Err{base::format("The update {} could not be downloaded: {}.", update.version, failure_text(sent.error()))};
  if (sent->body_over_limit)
    return Err{base::format("The update {} could not be downloaded: the package is larger than {} bytes.", update.version,
                            kPackageLimit)};
  // An empty body never runs the chunk callback, so started is reported here with 0, and a
  // listener still sees started before finished.
  if (!started && progress.started) progress.started(0);
  // finished is reported only on success; a failed download returns before reaching it.
  if (progress.finished) progress.finished();
  return std::move(sent->body);
}

std::size_t remove_install_leftovers(const std::filesystem::path& target) {
  // Only temporaries whose owner name, read through the atomic-write marker, equals the target's
  // file name are removed; other files' temporaries in the folder stay.
  const std::string name = target.filename().string();
  return platform::remove_leftover_temps(target.parent_path(), [&](std::string_view entry) {
    return platform::temp_name_owner(entry, platform::kAtomicTempMarker) == std::string_view(name);
  });
}

Result<Unit, std::string> install(const FeedConfig& feed, const Update& update, std::string_view package,
                                  const std::filesystem::path& target) {
  if (feed.pubkey.empty()) return Err{std::string(kNotConfigured)};
  // The key is the Base64 of a minisign public-key file and is trimmed before decoding, like the
  // manifest's signature.
  const std::optional<std::string> key_file = base::base64_decode(base::trim(feed.pubkey));
  if (!key_file) return Err{std::string("The update public key of this build is not Base64; the update was not installed.")};
  auto key = minisign::parse_public_key(*key_file);
  if (!key) return Err{key.error() + " The update was not installed."};
  if (update.signature.empty())
    return Err{base::format("The update {} is not signed; it was not installed.", update.version)};
  auto signature = minisign::parse_signature(update.signature);
  if (!signature) return Err{signature.error() + " The update was not installed."};
  // The signature is checked over the downloaded bytes before replace_file runs, so any refusal up
  // to here leaves the target untouched.
  if (auto ok = minisign::verify(key.value(), signature.value(), package); !ok)
    return Err{ok.error() + " The update was not installed."};
  return replace_file(target, package);
}

}  // namespace tw::shell::updater

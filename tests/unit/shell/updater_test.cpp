// Signed updates against a loopback feed, with packages signed at test time by the minisign tool.
#include "shell/updater.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "base/crypto.h"
#include "shell/minisign.h"
#include "support/http_server.h"
#include "support/temp_dir.h"
#include "support/temp_writer.h"

namespace tw::shell::updater {
namespace {

namespace fs = std::filesystem;
using test::HttpServer;
using test::HttpTestRequest;
using test::HttpTestResponse;
using test::read_file;
using test::TempDir;
using test::write_file;

// Runs a shell command and fails the current test if it exits non-zero. The ASSERT only returns
// from this helper, so the caller keeps running after a failure.
void run(const std::string& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }

// Two key pairs and a package signed three ways, made once for the suite.
class SignedPackages : public ::testing::Test {
 protected:
  // Created in SetUpTestSuite and deleted in TearDownTestSuite, so every test in the suite reads
  // the same keys and signature files.
  static inline TempDir* keys = nullptr;
  // The bytes that all three signatures cover. Feeds serve either this or a tampered copy of it.
  static inline std::string package;

  // Makes the trusted and other key pairs without passwords, then signs the package three ways:
  // prehashed with a trusted comment, legacy with the trusted key, and prehashed with the other
  // key. Each command must succeed through the shell for the tests to mean anything.
  static void SetUpTestSuite() {
    keys = new TempDir();
    const fs::path d = keys->path();
    package = std::string("new program \x7f\x45\x4c\x46 build\n", 24) + std::string(200'000, 'x');
    // The first 24 bytes are taken by count, so a zero byte cannot cut them short. With the
    // 200,000 filler bytes the package is 200,024 bytes, large enough to arrive in several pieces.
    write_file(d / "package", package);
    for (const char* k : {"trusted", "other"}) {
      run("minisign -G -W -p " + (d / (std::string(k) + ".pub")).string() + " -s " + (d / (std::string(k) + ".sec")).string() +
          " >/dev/null 2>&1");
    }
    // -t sets the trusted comment that AlteredTrustedCommentIsRefused later edits.
    run("minisign -S -s " + (d / "trusted.sec").string() + " -m " + (d / "package").string() + " -x " +
        (d / "prehashed.sig").string() + " -t 'release 0.9.0' >/dev/null 2>&1");
    // -l signs in legacy mode, over the whole message rather than its hash, so the second
    // verification path is exercised too.
    run("minisign -S -l -s " + (d / "trusted.sec").string() + " -m " + (d / "package").string() + " -x " +
        (d / "legacy.sig").string() + " >/dev/null 2>&1");
    run("minisign -S -s " + (d / "other.sec").string() + " -m " + (d / "package").string() + " -x " +
        (d / "other.sig").string() + " >/dev/null 2>&1");
  }
  static void TearDownTestSuite() {
    delete keys;
    keys = nullptr;
  }

  // Reads a file written during suite setup. keys must already be set, so this is only usable from
  // inside tests.
  static std::string key_file(const char* name) { return read_file(keys->path() / name); }
  // Feeds carry the signature file Base64-encoded.
  static std::string signature_b64(const char* name) { return base::base64_encode(key_file(name)); }

  // A feed offering `version` with the package at /package, signed as given (empty: no signature member).
  std::unique_ptr<HttpServer> feed_server(std::string version, std::string signature, std::string body) {
    // The handler reads base_url through this at request time. Callers must therefore set base_url
    // after the server exists and before the first check.
    return std::make_unique<HttpServer>([version, signature, body, this](const HttpTestRequest& r) {
      HttpTestResponse res;
      if (r.target == "/latest.json") {
        // The package address is built from base_url, so it points back at this same server.
        nlohmann::json entry = {{"url", base_url + "/package"}};
        if (!signature.empty()) entry["signature"] = signature;
        nlohmann::json manifest = {{"version", version},
                                   {"notes", "Faster start."},
                                   {"pub_date", "2026-12-01T10:00:00Z"},
                                   {"platforms", {{platform_key(), entry}}}};
        res.body = manifest.dump();
        res.headers = {{"Content-Type", "application/json"}};
      } else if (r.target == "/package") {
        res.body = body;
        // Sends the body in 65536-byte pieces, so the 200,024-byte package spans several of them.
        res.chunk_size = 65536;
      } else {
        // Any other path is answered with 404.
        res.status = 404;
      }
      return res;
    });
  }

  // Points check at this server's manifest with the named public key and current version 0.8.0.
  // https_only is off so that the loopback address is accepted.
  FeedConfig feed_for(const HttpServer& server, std::string pubkey_file = "trusted.pub") {
    FeedConfig f;
    f.endpoint = server.url("/latest.json");
    f.pubkey = base::base64_encode(key_file(pubkey_file.c_str()));
    f.current_version = "0.8.0";
    f.https_only = false;
    return f;
  }

  // A stand-in for the program's own file, executable.
  fs::path program_file(const TempDir& dir) {
    // The name fits the temporary-file pattern tested below. Mode 0755 lets the install test check
    // that the mode survives replacement.
    const fs::path p = dir / "tarnwick-os";
    write_file(p, "old program");
    ::chmod(p.c_str(), 0755);
    return p;
  }

  // Set by each test from its own server's root URL.
  std::string base_url;
};

TEST_F(SignedPackages, NewerSignedPackageDownloadsWithProgressAndInstalls) {
  // The same check, download and install sequence must succeed for both signature modes.
  for (const char* sig : {"prehashed.sig", "legacy.sig"}) {
    SCOPED_TRACE(sig);
    auto server = feed_server("0.9.0", signature_b64(sig), package);
    base_url = server->url("");
    const FeedConfig feed = feed_for(*server);

    auto checked = check(feed);
    ASSERT_TRUE(checked.ok()) << checked.error();
    ASSERT_TRUE(checked->has_value());
    // check returns an optional update; a value means the feed offers something newer than
    // current_version.
    const Update& u = **checked;
    EXPECT_EQ(u.version, "0.9.0");
    EXPECT_EQ(u.current_version, "0.8.0");
    EXPECT_EQ(u.notes, "Faster start.");
    EXPECT_EQ(u.pub_date, "2026-12-01T10:00:00Z");

    std::optional<std::uint64_t> announced;
    std::size_t received = 0, chunks = 0;
    bool finished = false;
    // The callbacks report the announced total, each received piece and the end. The pieces must
    // add up to the package size.
    Progress progress{[&](std::optional<std::uint64_t> n) { announced = n; },
                      [&](std::size_t n) { received += n, ++chunks; }, [&] { finished = true; }};
    auto bytes = download(feed, u, progress);
    ASSERT_TRUE(bytes.ok()) << bytes.error();
    EXPECT_EQ(bytes.value(), package);
    // The total announced before the body must equal the number of bytes actually received.
    EXPECT_EQ(announced, package.size());
    EXPECT_EQ(received, package.size());
    EXPECT_GT(chunks, 1u);
    EXPECT_TRUE(finished);

    TempDir dir;
    const fs::path target = program_file(dir);
    auto installed = install(feed, u, bytes.value(), target);
    ASSERT_TRUE(installed.ok()) << installed.error();
    EXPECT_EQ(read_file(target), package);
    struct stat st{};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    // Install must keep the executable bits of the file it replaces.
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);  // no temp left
  }
}

TEST_F(SignedPackages, BadPackagesAreRefusedAndTheProgramFileIsUntouched) {
  std::string flipped = package;
  // Flips the lowest bit of the middle byte, index 100,012. The length stays the same, so only
  // signature verification can catch the change.
  flipped[flipped.size() / 2] ^= 0x01;
  struct Case {
    const char* name;
    std::string body;
    std::string signature;
    std::string pubkey;
    std::string expected;
  };
  // Download succeeds in every case and only install verifies, so each expected text must appear
  // in install's error next to the not-installed note.
  const std::vector<Case> cases = {
      {"one flipped byte", flipped, signature_b64("prehashed.sig"), "trusted.pub", "does not match"},
      {"one flipped byte, legacy", flipped, signature_b64("legacy.sig"), "trusted.pub", "does not match"},
      {"another key's signature", package, signature_b64("other.sig"), "trusted.pub", "signed with another key"},
      {"trusted by another key", package, signature_b64("prehashed.sig"), "other.pub", "signed with another key"},
      {"garbled signature", package, base::base64_encode("not a signature"), "trusted.pub", "not a minisign signature"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = feed_server("0.9.0", c.signature, c.body);
    base_url = server->url("");
    const FeedConfig feed = feed_for(*server, c.pubkey);
    auto checked = check(feed);
    // Check and download accept even bad packages, which is why the refusal is tested through
    // install.
    ASSERT_TRUE(checked.ok() && checked->has_value());
    auto bytes = download(feed, **checked, {});
    ASSERT_TRUE(bytes.ok());

    TempDir dir;
    const fs::path target = program_file(dir);
    auto installed = install(feed, **checked, bytes.value(), target);
    ASSERT_FALSE(installed.ok());
    EXPECT_NE(installed.error().find(c.expected), std::string::npos) << installed.error();
    EXPECT_NE(installed.error().find("was not installed"), std::string::npos) << installed.error();
    // A refused install leaves the old content and no extra file beside it.
    EXPECT_EQ(read_file(target), "old program");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
  }
}

TEST_F(SignedPackages, MissingSignatureIsRefused) {
  auto server = feed_server("0.9.0", "", package);
  base_url = server->url("");
  const FeedConfig feed = feed_for(*server);
  auto checked = check(feed);
  ASSERT_FALSE(checked.ok());
  EXPECT_EQ(checked.error(), "The update 0.9.0 is not signed: its manifest carries no signature.");

  // And an update record without one never installs.
  TempDir dir;
  const fs::path target = program_file(dir);
  // The record is built directly to reach install, skipping check, which would already refuse the
  // unsigned manifest.
  Update unsigned_update{"0.8.0", "0.9.0", "", std::nullopt, base_url + "/package", ""};
  auto installed = install(feed, unsigned_update, package, target);
  ASSERT_FALSE(installed.ok());
  EXPECT_EQ(installed.error(), "The update 0.9.0 is not signed; it was not installed.");
  EXPECT_EQ(read_file(target), "old program");
}

TEST_F(SignedPackages, AlteredTrustedCommentIsRefused) {
  std::string sig = key_file("prehashed.sig");
  // The trusted comment is stored as plain text in the signature file, so it can be found and
  // edited here.
  const std::size_t at = sig.find("release 0.9.0");
  ASSERT_NE(at, std::string::npos);
  // Replaces the 13 characters of "release 0.9.0" with text of the same length. Only the signed
  // comment changes; the file's layout does not.
  sig.replace(at, 13, "release 9.9.9");
  auto key = minisign::parse_public_key(key_file("trusted.pub"));
  auto parsed = minisign::parse_signature(sig);
  ASSERT_TRUE(key.ok() && parsed.ok());
  // The package bytes are untouched, so only the signature over the trusted comment can fail.
  auto verified = minisign::verify(key.value(), parsed.value(), package);
  ASSERT_FALSE(verified.ok());
  EXPECT_NE(verified.error().find("trusted comment"), std::string::npos);
}

TEST_F(SignedPackages, VersionNotNewerGivesNone) {
  // An equal version, an older one, a pre-release of the same version, a v-prefixed form and one
  // differing only in build metadata must each give no update rather than an error.
  for (const char* version : {"0.8.0", "0.7.9", "0.8.0-rc.1", "v0.8.0", "0.8.0+build.7"}) {
    SCOPED_TRACE(version);
    auto server = feed_server(version, signature_b64("prehashed.sig"), package);
    base_url = server->url("");
    auto checked = check(feed_for(*server));
    ASSERT_TRUE(checked.ok()) << checked.error();
    EXPECT_FALSE(checked->has_value());
  }
}

TEST_F(SignedPackages, FeedRefusals) {
  auto server = feed_server("0.9.0", signature_b64("prehashed.sig"), package);
  base_url = server->url("");

  FeedConfig no_key = feed_for(*server);
  // Without a public key, both check and install refuse with the same message before looking at
  // any update.
  no_key.pubkey.clear();
  auto checked = check(no_key);
  ASSERT_FALSE(checked.ok());
  EXPECT_EQ(checked.error(), kNotConfigured);
  TempDir dir;
  const fs::path target = program_file(dir);
  // An empty Update record is enough here, since the missing key is refused first.
  EXPECT_EQ(install(no_key, Update{}, package, target).error(), kNotConfigured);

  FeedConfig https_only = feed_for(*server);
  https_only.https_only = true;
  checked = check(https_only);
  ASSERT_FALSE(checked.ok());
  EXPECT_NE(checked.error().find("over HTTPS only"), std::string::npos);
  EXPECT_TRUE(server->requests().empty());  // nothing was fetched

  FeedConfig other_platform = feed_for(*server);
  // The manifest lists only platform_key(), so another platform finds no entry.
  other_platform.platform = "windows-x86_64";
  checked = check(other_platform);
  ASSERT_FALSE(checked.ok());
  EXPECT_NE(checked.error().find("no package for this platform (windows-x86_64)"), std::string::npos);
}

TEST(UpdaterInstall, WhatAKilledInstallLeftBesideTheProgramGoesAtStartALiveOnesStays) {
  test::TempDir dir;
  test::write_file(dir / "tarnwick-os", "the program");
  test::write_file(dir / ".tarnwick-os.tmp-4242-0", "half an update");
  // The program file plus one leftover matching its temporary pattern are written above. These
  // names are near misses: another program, no counter part, and no leading dot. None of them may
  // be removed.
  const char* kept[] = {".other-program.tmp-4242-0", ".tarnwick-os.tmp-4242", "tarnwick-os.tmp-4242-0"};
  for (const char* name : kept) test::write_file(dir / name, "not an install's");
  {
    // A temporary that is still held by a live writer.
    test::TempWriter live(dir.path(), ".tarnwick-os.tmp-4243-0");
    // While that writer lives, nothing is removed, not even the older leftover.
    EXPECT_EQ(updater::remove_install_leftovers(dir / "tarnwick-os"), 0u);
    EXPECT_TRUE(std::filesystem::exists(live.file()));
    live.kill();
    // Once the writer is killed, both the older leftover and the writer's file are removed.
    EXPECT_EQ(updater::remove_install_leftovers(dir / "tarnwick-os"), 2u);
  }
  EXPECT_FALSE(std::filesystem::exists(dir / ".tarnwick-os.tmp-4242-0"));
  for (const char* name : kept) EXPECT_TRUE(std::filesystem::exists(dir / name)) << name;
  // The program file itself is never touched.
  EXPECT_EQ(test::read_file(dir / "tarnwick-os"), "the program");
}

// The scheme is read before the first "://", in any letter case; nothing else of the address is judged here.
TEST(UpdaterManifest, PackageAddressSchemes) {
  struct Case {
    const char* url;
    bool https_only_ok;
    bool http_ok;
  };
  // Each case gives whether reading succeeds when HTTPS is required and when plain HTTP is
  // allowed.
  const Case cases[] = {
      {"https://example.invalid/p", true, true},
      {"HTTPS://example.invalid/p", true, true},
      {"https://", true, true},
      {"https://a b/p", true, true},
      {"http://example.invalid/p", false, true},
      {"HtTp://example.invalid/p", false, true},
      {"https:/example.invalid/p", false, false},
      {"https:example.invalid/p", false, false},
      {" https://example.invalid/p", false, false},
      {"httpss://example.invalid/p", false, false},
      {"ftp://example.invalid/p", false, false},
  };
  for (const Case& c : cases) {
    for (const bool https_only : {true, false}) {
      FeedConfig feed;
      feed.current_version = "0.8.0";
      feed.https_only = https_only;
      // Each manifest carries a signature, so only the package address decides the outcome.
      const nlohmann::json manifest = {
          {"version", "1.0.0"}, {"platforms", {{feed.platform, {{"url", c.url}, {"signature", "c2ln"}}}}}};
      auto read = read_manifest(feed, manifest);
      const bool expected = https_only ? c.https_only_ok : c.http_ok;
      EXPECT_EQ(read.ok(), expected) << c.url << (https_only ? " (https only)" : "");
      // The refusal text is the same for every scheme and both settings, even when plain HTTP was
      // allowed.
      if (!read.ok()) {
        EXPECT_EQ(read.error(),
                  std::string("The package address ") + c.url + " is not usable: updates are fetched over HTTPS only.");
      }
    }
  }
}

TEST(UpdaterManifest, PackageAddressMustBeHttpsInProduction) {
  // A default FeedConfig refuses an http address, so its https_only must start out true.
  FeedConfig feed;
  feed.current_version = "0.8.0";
  const nlohmann::json manifest = {
      {"version", "1.0.0"},
      {"platforms", {{feed.platform, {{"url", "http://example.invalid/p"}, {"signature", "c2ln"}}}}}};
  auto read = read_manifest(feed, manifest);
  ASSERT_FALSE(read.ok());
  EXPECT_NE(read.error().find("over HTTPS only"), std::string::npos);

  // "1.0" lacks the patch number. The version is refused before the missing platforms are looked
  // at.
  auto bad_version = read_manifest(feed, {{"version", "1.0"}});
  ASSERT_FALSE(bad_version.ok());
  EXPECT_EQ(bad_version.error(), "The update manifest's version \"1.0\" is not a semantic version.");
}

TEST(UpdaterFeed, CompiledInFeedIsHttpsOnTheBackendHost) {
  // The feed built into the program must require HTTPS and carry the version the program ships as.
  const FeedConfig feed = compiled_in_feed();
  EXPECT_TRUE(feed.https_only);
  EXPECT_TRUE(feed.endpoint.starts_with("https://"));
  EXPECT_TRUE(feed.endpoint.ends_with("/storage/v1/object/public/releases/latest.json"));
  EXPECT_EQ(feed.current_version, "0.8.0");
}

}  // namespace
}  // namespace tw::shell::updater

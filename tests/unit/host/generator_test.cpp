// The context generator run on temporary folders: digests follow the files, bad configuration fails the build.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/crypto.h"
#include "support/git_setup.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using tw::test::read_file;
using tw::test::shell_quote;
using tw::test::TempDir;
using tw::test::write_file;

// status is the generator's exit code, or -1 if it did not exit normally.
struct GenRun {
  int status;
  std::string output;  // the generated source
  std::string error;   // what the generator wrote to standard error
};

// Copies config/ so that a test can change it.
void copy_config(const fs::path& to) { fs::copy(TW_CONFIG_DIR, to, fs::copy_options::recursive); }

// Runs the generator program with fixed origins and domains, writes its output to out.cpp and its
// standard error to err.txt, and collects both.
GenRun generate(const TempDir& tmp, const fs::path& config, const fs::path& ui, std::string pubkey = "") {
  const fs::path out = tmp / "out.cpp", err = tmp / "err.txt";
  // Removing the old output first means a failed run leaves no earlier text behind, which
  // FailsTheBuildOnBadInput relies on when it checks that the output is empty.
  fs::remove(out);
  const std::string cmd = shell_quote(TW_CONTEXT_GEN) + " --config " + shell_quote(config) + " --ui " +
                          shell_quote(ui) + " --out " + shell_quote(out) +
                          " --app-origin tw://localhost --ipc-origin http://ipc.localhost"
                          " --asset-origin http://asset.localhost --backend-domain example.test"
                          " --backend-project-host proj.example.test --update-pubkey " +
                          shell_quote(pubkey) + " 2>" + shell_quote(err);
  const int raw = std::system(cmd.c_str());
  // WEXITSTATUS applies only after a normal exit, so a run ended by a signal is reported as -1.
  GenRun r{WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, "", read_file(err)};
  if (fs::exists(out)) r.output = read_file(out);
  // Long literals are split over lines; join them back for searching.
  for (std::size_t p; (p = r.output.find("\"\n    \"")) != std::string::npos;) r.output.erase(p, 7);
  return r;
}

// Builds the quoted 'sha256-<base64 digest>' form, the hash-source form of a
// Content-Security-Policy, so it can be searched for in the output.
std::string source_of(std::string_view bytes) {
  const auto d = tw::base::sha256(bytes);
  return "'sha256-" + tw::base::base64_encode(std::string_view(reinterpret_cast<const char*>(d.data()), d.size())) +
         "'";
}

void make_ui(const fs::path& ui) {
  write_file(ui / "index.html", "<!DOCTYPE html><html><head><script src=\"a.js\"></script></head></html>");
  write_file(ui / "assets" / "app.js", "console.log(1);\n");
  write_file(ui / "assets" / "lib.mjs", "export default 2;\n");
  write_file(ui / "assets" / "app.css", "body{}\n");
}

// app.js and lib.mjs get digests but app.css does not, though it is still listed by its path;
// changing one script changes only that script's digest.
TEST(ContextGenerator, DigestsFollowTheScriptBytes) {
  TempDir tmp;
  const fs::path ui = tmp / "ui";
  make_ui(ui);
  const GenRun first = generate(tmp, TW_CONFIG_DIR, ui);
  ASSERT_EQ(first.status, 0) << first.error;
  EXPECT_NE(first.output.find(source_of("console.log(1);\n")), std::string::npos);
  EXPECT_NE(first.output.find(source_of("export default 2;\n")), std::string::npos);
  EXPECT_EQ(first.output.find(source_of("body{}\n")), std::string::npos);  // style sheets get no digest
  EXPECT_NE(first.output.find("\"/assets/app.css\""), std::string::npos);
  EXPECT_NE(first.output.find("https://proj.example.test/storage/v1/object/public/releases/latest.json"),
            std::string::npos);
  EXPECT_NE(first.output.find("wss://*.example.test"), std::string::npos);

  write_file(ui / "assets" / "app.js", "console.log(2);\n");  // one byte changed
  const GenRun second = generate(tmp, TW_CONFIG_DIR, ui);
  ASSERT_EQ(second.status, 0) << second.error;
  EXPECT_EQ(second.output.find(source_of("console.log(1);\n")), std::string::npos);
  EXPECT_NE(second.output.find(source_of("console.log(2);\n")), std::string::npos);
  EXPECT_NE(second.output.find(source_of("export default 2;\n")), std::string::npos);
}

// Inline script tags are found in any case and with quoted attributes that contain '>'. A tag with
// src has an empty body and gets no digest, and <scripts> is not a script tag.
TEST(ContextGenerator, InlineScriptsOfEachPage) {
  TempDir tmp;
  const fs::path ui = tmp / "ui";
  make_ui(ui);
  write_file(ui / "help.html",
             "<html><SCRIPT type=\"module\">run()</SCRIPT><script data-src='x>y'>two()</script>"
             "<script src=\"/a.js\"></script><scripts>no</scripts></html>");
  const GenRun r = generate(tmp, TW_CONFIG_DIR, ui);
  ASSERT_EQ(r.status, 0) << r.error;
  EXPECT_NE(r.output.find(source_of("run()")), std::string::npos);
  EXPECT_NE(r.output.find(source_of("two()")), std::string::npos);
  EXPECT_EQ(r.output.find(source_of("")), std::string::npos);
  // index.html holds only an external script, so its list of inline digests is empty.
  EXPECT_NE(r.output.find("{\"/index.html\", {}}"), std::string::npos);
}

TEST(ContextGenerator, FailsTheBuildOnBadInput) {
  TempDir tmp;
  const fs::path ui = tmp / "ui";
  make_ui(ui);
  const fs::path no_page = tmp / "no-page";
  write_file(no_page / "assets" / "app.js", "1");

  struct Case {
    std::string what;
    std::string file;  // changed in a copy of config/ (none: config/ as it is)
    std::string from, to;
    fs::path ui;
    std::string pubkey;
    std::string error;
  };
  // Each case changes the first occurrence of from in one file of a copied config (or uses another
  // UI folder or key) and expects the given text on standard error.
  const Case cases[] = {
      {"an unknown permission identifier in the capability", "capabilities/default.json", "\"fs:allow-stat\"",
       "\"fs:allow-stats\"", ui, "", "unknown permission identifier \"fs:allow-stats\""},
      {"an unknown manifest", "capabilities/default.json", "\"store:default\"", "\"shop:default\"", ui, "",
       "unknown permission identifier \"shop:default\""},
      {"an unknown window setting", "app.json", "\"center\"", "\"centre\"", ui, "", "unknown window setting \"centre\""},
      {"a numeric pre-release identifier with a leading zero", "app.json", "\"0.8.0\"", "\"0.8.0-rc.01\"", ui, "",
       "the version \"0.8.0-rc.01\" is not MAJOR.MINOR.PATCH"},
      {"an interface folder without its page", "", "", "", no_page, "", "has no index.html"},
      {"an update key that is not a public-key file", "", "", "", ui, "bm90IGEga2V5", "TW_UPDATE_PUBKEY"},
  };
  // n numbers the copies so that each edited case gets its own config folder.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::path config = TW_CONFIG_DIR;
    if (!c.file.empty()) {
      config = tmp / ("config-" + std::to_string(n++));
      copy_config(config);
      std::string text = read_file(config / c.file);
      const std::size_t at = text.find(c.from);
      ASSERT_NE(at, std::string::npos) << c.from << " is not in " << c.file;
      text.replace(at, c.from.size(), c.to);
      write_file(config / c.file, text);
    }
    const GenRun r = generate(tmp, config, c.ui, c.pubkey);
    // A bad input must exit with status 1, name the fault and write no output file.
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.error.find(c.error), std::string::npos) << r.error;
    EXPECT_TRUE(r.output.empty());
  }
}

TEST(ContextGenerator, AcceptsAPublicKeyFile) {
  TempDir tmp;
  const fs::path ui = tmp / "ui";
  make_ui(ui);
  // The key bytes are the algorithm tag "Ed", an 8-byte key id and 32 key bytes, wrapped in a
  // minisign-style file that is itself base64-encoded.
  std::string key_bytes = "Ed" + std::string(8, '\x11') + std::string(32, '\x22');
  const std::string file = "untrusted comment: minisign public key 1111111111111111\n" +
                           tw::base::base64_encode(key_bytes) + "\n";
  const std::string pubkey = tw::base::base64_encode(file);
  const GenRun r = generate(tmp, TW_CONFIG_DIR, ui, pubkey);
  ASSERT_EQ(r.status, 0) << r.error;
  // The accepted key is embedded in the output in the same base64 text it was given in.
  EXPECT_NE(r.output.find(pubkey), std::string::npos);
  // Changing the tag makes the generator refuse the key even though the file's form is correct.
  key_bytes[0] = 'X';  // not an Ed25519 key
  const GenRun bad = generate(tmp, TW_CONFIG_DIR, ui,
                           tw::base::base64_encode("untrusted comment: k\n" + tw::base::base64_encode(key_bytes)));
  EXPECT_EQ(bad.status, 1);
}

}  // namespace

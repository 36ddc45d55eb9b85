// The export's costs, each against a baseline run beside it in pairs:
//   decoding a 4.4 MB export_brief_pack argument text into the command's arguments, against the decoding it
//   replaced (the JSON reader's tree, its checks and a second reading for repeated keys), kept here as the
//   baseline (goal: at most half of its time);
//   export_brief_pack of 1,000 files (4.4 MB), against a plain loop of write, fsync and rename of the same files
//   (goal: at most 1.5 times): once called in the process, and once by the real window's page through the IPC.
// The window part needs a display (xvfb-run).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "base/format.h"
#include "bench/page_script.h"
#include "bench/paired_ratio.h"
#include "commands/export/export_args.h"
#include "commands/export/export_commands.h"
#include "host/dispatcher.h"
#include "host/run.h"
#include "shell/ipc_protocol.h"
#include "shell/shell.h"
#include "support/fake_app.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using tw::host::ArgSpec;
using tw::host::ArgType;
using tw::host::CommandSpec;
using enum tw::host::ArgType;

// ---------------------------------------------------------------------------------------------------------
// The decoding as it was before the arguments were decoded into the commands' own types: the baseline.
namespace before {

namespace base = tw::base;
namespace shell = tw::shell;

// How a JSON value is named in a type mismatch.
std::string describe(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned: return "integer `" + v.dump() + "`";
    case json::value_t::number_float: return "floating point `" + v.dump() + "`";
    case json::value_t::string: return "string " + v.dump(-1, ' ', false, json::error_handler_t::replace);
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    default: return "value";
  }
}

std::string mismatch(const json& v, std::string_view expected) {
  return "invalid type: " + describe(v) + ", expected " + std::string(expected);
}

// The reason one ExportContents cannot be read, or empty: {"kind", "<kind>": text} or [kind, text].
std::string check_export_contents(const json& contents) {
  auto known = [](const json& kind) -> std::string {
    if (!kind.is_string()) return mismatch(kind, "a string");
    const std::string k = kind.get<std::string>();
    if (k != "text" && k != "base64")
      return "unknown variant " + kind.dump(-1, ' ', false, json::error_handler_t::replace) +
             ", expected `text` or `base64`";
    return {};
  };
  if (contents.is_array()) {
    if (contents.size() != 2) return "invalid length " + std::to_string(contents.size()) + ", expected tuple variant";
    if (auto bad = known(contents[0]); !bad.empty()) return bad;
    return contents[1].is_string() ? std::string() : mismatch(contents[1], "a string");
  }
  if (!contents.is_object()) return mismatch(contents, "internally tagged enum ExportContents");
  auto kind = contents.find("kind");
  if (kind == contents.end()) return "missing field `kind`";
  if (auto bad = known(*kind); !bad.empty()) return bad;
  const std::string k = kind->get<std::string>();
  auto body = contents.find(k);
  if (body == contents.end()) return "missing field `" + k + "`";
  return body->is_string() ? std::string() : mismatch(*body, "a string");
}

// The reason an export file list cannot be read, or empty. An entry is {"relPath", "contents"} or
// [relPath, contents].
std::string check_export_files(const json& files) {
  if (!files.is_array()) return mismatch(files, "a sequence");
  for (const json& f : files) {
    if (f.is_array()) {
      if (f.size() != 2) return "invalid length " + std::to_string(f.size()) + ", expected struct ExportFile with 2 elements";
      if (!f[0].is_string()) return mismatch(f[0], "a string");
      if (auto bad = check_export_contents(f[1]); !bad.empty()) return bad;
      continue;
    }
    if (!f.is_object()) return mismatch(f, "struct ExportFile");
    auto rel = f.find("relPath");
    if (rel == f.end()) return "missing field `relPath`";
    if (!rel->is_string()) return mismatch(*rel, "a string");
    auto contents = f.find("contents");
    if (contents == f.end()) return "missing field `contents`";
    if (auto bad = check_export_contents(*contents); !bad.empty()) return bad;
  }
  return {};
}

// The one ExportFile key that appears twice in an entry of the "files" list, read from the text as sent (the
// decoded object keeps only the last of duplicates), or empty.
std::string duplicate_export_file_key(std::string_view args_json) {
  struct Frame {
    bool object = false;
    bool files = false;  // the "files" list of the arguments
    bool entry = false;  // one ExportFile in it
    std::string key;
    bool rel_path = false, contents = false;
  };
  struct Reader {
    std::vector<Frame> stack;
    std::string duplicate;
    bool null() { return true; }
    bool boolean(bool) { return true; }
    bool number_integer(json::number_integer_t) { return true; }
    bool number_unsigned(json::number_unsigned_t) { return true; }
    bool number_float(json::number_float_t, const std::string&) { return true; }
    bool string(std::string&) { return true; }
    bool binary(json::binary_t&) { return true; }
    bool start_object(std::size_t) {
      Frame f;
      f.object = true;
      f.entry = stack.size() == 2 && stack[1].files;
      stack.push_back(std::move(f));
      return true;
    }
    bool key(std::string& k) {
      Frame& f = stack.back();
      f.key = k;
      if (f.entry && (k == "relPath" || k == "contents")) {
        bool& seen = k == "relPath" ? f.rel_path : f.contents;
        if (seen) {
          duplicate = k;
          return false;
        }
        seen = true;
      }
      return true;
    }
    bool end_object() {
      stack.pop_back();
      return true;
    }
    bool start_array(std::size_t) {
      Frame f;
      f.files = stack.size() == 1 && stack[0].object && stack[0].key == "files";
      stack.push_back(std::move(f));
      return true;
    }
    bool end_array() {
      stack.pop_back();
      return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }
  } reader;
  json::sax_parse(args_json, &reader, json::input_format_t::json, /*strict=*/true);
  return reader.duplicate;
}

std::string check_value(const json& v, ArgType type) {
  switch (type) {
    case Text: return v.is_string() ? std::string() : mismatch(v, "a string");
    case OptionalText: return v.is_string() || v.is_null() ? std::string() : mismatch(v, "a string");
    case Bool: return v.is_boolean() ? std::string() : mismatch(v, "a boolean");
    case TextList:
      if (!v.is_array()) return mismatch(v, "a sequence");
      for (const json& item : v)
        if (!item.is_string()) return mismatch(item, "a string");
      return {};
    case Shaped: return check_export_files(v);
  }
  return {};
}

std::optional<std::string> check_args(const CommandSpec& spec, const json& args, bool raw_bytes) {
  if (spec.answer_channel_only) return std::nullopt;
  for (const ArgSpec& arg : spec.args) {
    std::string reason;
    if (raw_bytes) {
      reason = base::format("command {} expected a value for key {} but the IPC call used a bytes payload", spec.name,
                            arg.key);
    } else if (!args.is_object() || !args.contains(arg.key)) {
      if (arg.type == OptionalText && args.is_object()) continue;
      reason = base::format("command {} missing required key {}", spec.name, arg.key);
    } else {
      reason = check_value(args.at(arg.key), arg.type);
    }
    if (!reason.empty()) return shell::invalid_args_text(arg.key, spec.name, reason);
  }
  return std::nullopt;
}


// The whole of it for one call: the tree, the checks in order, the second reading, the tree handed on.
json decode(const CommandSpec& spec, std::string_view text) {
  json args = json::object();
  auto decoded = tw::shell::decode_call_args(text);
  if (!decoded) std::abort();
  args = std::move(*decoded);
  if (check_args(spec, args, false)) std::abort();
  if (!duplicate_export_file_key(text).empty()) std::abort();
  return args;
}

}  // namespace before

constexpr int kFiles = 1000;

std::string rel_path(int i) { return "brief-assets/part-" + std::to_string(i % 10) + "/file-" + std::to_string(i) + ".md"; }
std::string contents(int i) { return std::string(4096 + i % 512, static_cast<char>('a' + i % 26)); }

// A brief pack's argument text as the page's JSON.stringify writes it: ~4.4 MB of Markdown with its line
// breaks, quotes and non-ASCII text escaped or not as JSON has them, one file in ten a Base64 image.
std::string export_args_text() {
  json files = json::array();
  for (int i = 0; i < kFiles; ++i) {
    std::string body;
    while (body.size() < 3950) body += "## Section " + std::to_string(i) + "\n\"Quoted\" text \u2014 caf\u00e9, tab\tend.\n";
    if (i % 10 == 0)
      files.push_back({{"relPath", "brief-assets/img-" + std::to_string(i) + ".png"},
                       {"contents", {{"kind", "base64"}, {"base64", std::string(3950, 'Q')}}}});
    else
      files.push_back({{"relPath", rel_path(i)}, {"contents", {{"kind", "text"}, {"text", body}}}});
  }
  return json{{"destDir", "/home/studio/clients/acme"}, {"files", files}}.dump();
}

constexpr double kDecodeGoal = 0.5;
constexpr int kDecodePairs = 30;

bool report_decoding() {
  const std::string text = export_args_text();
  const CommandSpec& spec = *tw::host::find_command("export_brief_pack");
  std::size_t sink = 0;
  // Each side decodes and drops what it decoded, as the call's task does.
  auto baseline = [&] { sink += before::decode(spec, text)["files"].size(); };
  auto measured = [&] {
    auto args = tw::host::decode_args(spec, text, false);
    if (!args) std::abort();
    sink += tw::commands::brief_export::export_files(*args, "files").size();
  };
  baseline();
  measured();
  const auto pairs = tw::bench::measure_pairs(kDecodePairs, baseline, measured);
  char what[160];
  std::snprintf(what, sizeof what, "decoding one export_brief_pack argument text of %.1f MB, simdjson into the "
                "arguments / the JSON tree, its checks and second reading", static_cast<double>(text.size()) / 1e6);
  const bool met = tw::bench::report_pairs(what, pairs, 1000, "ms", {kDecodeGoal});
  if (sink == 0) std::abort();
  return met;
}

// The baseline of an export: each file written to a temporary file, flushed and renamed over its target.
void plain_loop(const fs::path& dest, const std::vector<std::string>& data) {
  for (int i = 0; i < kFiles; ++i) {
    const std::string target = (dest / rel_path(i)).string();
    const std::string temp = target + ".tmp";
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || ::write(fd, data[i].data(), data[i].size()) != static_cast<ssize_t>(data[i].size())) std::abort();
    ::fsync(fd);
    ::close(fd);
    ::rename(temp.c_str(), target.c_str());
  }
}

// Both in turn, alternating which goes first, so that a busy disk weighs on both alike; the ratio is the goal.
void BM_ExportAgainstPlainLoop(benchmark::State& state) {
  tw::test::TempDir app_dir;
  tw::test::TempDir plain_dest;
  tw::test::TempDir export_dest;
  tw::test::FakeApp app(app_dir.path());
  for (int d = 0; d < 10; ++d) fs::create_directories(plain_dest / ("brief-assets/part-" + std::to_string(d)));
  std::vector<std::string> data;
  tw::commands::brief_export::ExportFiles files;
  for (int i = 0; i < kFiles; ++i) {
    data.push_back(contents(i));
    files.push_back({rel_path(i), tw::commands::brief_export::ExportFileArg::Kind::Text, data.back()});
  }
  const tw::app::CommandArgs args = {{"destDir", export_dest.path().string()}, {"files", tw::app::ShapedArg(files)}};
  auto plain = [&] { plain_loop(plain_dest.path(), data); };
  auto command = [&] {
    if (!tw::commands::brief_export::run_export(app, args).ok) state.SkipWithError("export failed");
  };
  using clock = std::chrono::steady_clock;
  double plain_s = 0, command_s = 0;
  bool plain_first = true;
  for (auto _ : state) {
    for (int k = 0; k < 2; ++k) {
      const bool run_plain = (k == 0) == plain_first;
      const auto t0 = clock::now();
      run_plain ? plain() : command();
      const double s = std::chrono::duration<double>(clock::now() - t0).count();
      (run_plain ? plain_s : command_s) += s;
    }
    plain_first = !plain_first;
  }
  state.counters["plain_ms"] = plain_s * 1000 / static_cast<double>(state.iterations());
  state.counters["export_ms"] = command_s * 1000 / static_cast<double>(state.iterations());
  state.counters["ratio"] = command_s / plain_s;
}
BENCHMARK(BM_ExportAgainstPlainLoop)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(6);

constexpr double kExportGoal = 1.5;
constexpr int kIpcPairs = 8;

// The page calls export_brief_pack with the same 1,000 files, through the bridge, the shell and the dispatcher,
// and waits for its answer; the plain loop runs on the main thread between the calls.
bool report_ipc_export(tw::shell::Window& window, const fs::path& plain_dest, const fs::path& export_dest) {
  std::vector<std::string> data;
  for (int i = 0; i < kFiles; ++i) data.push_back(contents(i));
  for (int d = 0; d < 10; ++d) fs::create_directories(plain_dest / ("brief-assets/part-" + std::to_string(d)));
  // The files as the page holds them: the same paths and texts as contents(i).
  const json made = tw::bench::run_js(window,
      "const files = [];\n"
      "for (let i = 0; i < " + std::to_string(kFiles) + "; i++)\n"
      "  files.push({ relPath: `brief-assets/part-${i % 10}/file-${i}.md`,\n"
      "               contents: { kind: 'text', text: String.fromCharCode(97 + i % 26).repeat(4096 + i % 512) } });\n"
      "window.__benchFiles = files;\n"
      "return files.reduce((n, f) => n + f.contents.text.length, 0);");
  if (!made.is_number()) {
    std::printf("the page could not make the files: %s\n", made.dump().c_str());
    return false;
  }
  const std::string call = "const r = await window.__TW_IPC__.invoke('export_brief_pack', { destDir: " +
                           json(export_dest.string()).dump() + ", files: window.__benchFiles });\n"
                           "return r.written.length;";
  bool failed = false;
  auto through_ipc = [&] {
    const json written = tw::bench::run_js(window, call);
    if (written != kFiles) {
      std::printf("the export through the page failed: %s\n", written.dump().c_str());
      failed = true;
    }
  };
  auto plain = [&] { plain_loop(plain_dest, data); };
  through_ipc();  // warm-up: folders made, the page's code compiled
  plain();
  const auto pairs = tw::bench::measure_pairs(kIpcPairs, plain, through_ipc);
  char what[160];
  std::snprintf(what, sizeof what, "export_brief_pack of %d files (%.1f MB) called by the real page through the IPC / "
                "a plain write, fsync and rename loop", kFiles, made.get<double>() / 1e6);
  return tw::bench::report_pairs(what, pairs, 1000, "ms", {kExportGoal}) && !failed;
}

struct Gauge : benchmark::ConsoleReporter {
  double ratio = 0;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs)
      if (auto it = run.counters.find("ratio"); it != run.counters.end()) ratio = it->second;
    ConsoleReporter::ReportRuns(runs);
  }
};

int g_argc;
char** g_argv;
int g_status = 0;

}  // namespace

int main(int argc, char** argv) {
  g_argc = argc;
  g_argv = argv;
  g_status |= report_decoding() ? 0 : 1;
  benchmark::Initialize(&g_argc, g_argv);
  Gauge gauge;
  benchmark::RunSpecifiedBenchmarks(&gauge);
  benchmark::Shutdown();
  std::printf("export_brief_pack called in the process / the plain loop: %.3f (goal <= %.2f) %s\n", gauge.ratio,
              kExportGoal, gauge.ratio <= kExportGoal ? "met" : "NOT MET");
  g_status |= gauge.ratio <= kExportGoal ? 0 : 1;

  // The window's settings store and both destinations live in folders of the run's own.
  static tw::test::TempDir config, plain_dest, export_dest;
  ::setenv("XDG_CONFIG_HOME", config.path().c_str(), 1);
  tw::host::StartHooks hooks;
  hooks.on_ready = [](tw::shell::Application& shell, std::shared_ptr<tw::host::ShellApp>) {
    tw::shell::Window* window = shell.window("main");
    window->when_loaded([&shell, window] {
      shell.post([&shell, window] {
        g_status |= report_ipc_export(*window, plain_dest.path(), export_dest.path()) ? 0 : 1;
        shell.exit(g_status);
      });
    });
  };
  tw::host::start(std::move(hooks));
}

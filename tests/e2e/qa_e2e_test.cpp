// A QA run driven from the page in the real window, with the fake claude first on the program's PATH.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <string>

#include "e2e/app_process.h"
#include "support/temp_dir.h"

namespace tw::test {
namespace {

using json = nlohmann::json;

TEST(QaInTheWindow, ThePageSeesEveryLineInOrderThenTheEndAndTheReport) {
  TempDir home, work;
  const auto bin = work / "bin";
  const auto project = work / "project";
  std::filesystem::create_directories(bin);
  std::filesystem::create_directories(project / ".git");
  std::filesystem::create_directories(work / "log");
  // With bin put first on PATH below, the program finds this symlink as claude ahead of any other.
  std::filesystem::create_symlink(TW_FAKE_CLAUDE, bin / "claude");
  AppProcess app(TW_E2E_APP, {}, home.path(),
                 {"PATH=" + bin.string() + ":/usr/bin:/bin", "FAKE_CLAUDE_MODE=qa",
                  "FAKE_CLAUDE_LOG=" + (work / "log").string()});
  ASSERT_TRUE(app.wait_ready()) << app.err();

  // The callback is registered and listening before qa_start, so no line emitted at the start of
  // the run can be missed. Status is polled every 50 ms for up to 60 s. A run still going, or
  // ended any way other than exited, returns without a report, and the assertion after reads that
  // as a failure and prints the status.
  const json r = app.js(R"JS(
    const bridge = window.__TW_IPC__;
    const ipc = { registerCallback: (f) => bridge.registerCallback(f),
                  invoke: (name, args) => bridge.invoke(name, args).catch((e) => {
                    throw new Error(name + " rejected: " + JSON.stringify(e)); }) };
    const project = )JS" + json(project.string()).dump() + R"JS(;
    const lines = [];
    const handler = ipc.registerCallback((e) => lines.push(e.payload));
    await ipc.invoke("plugin:event|listen", { event: "qa://run-e2e", handler });
    const receipt = await ipc.invoke("qa_start", { projectPath: project, runId: "run-e2e" });
    let status;
    const deadline = Date.now() + 60000;
    do {
      await new Promise((r) => setTimeout(r, 50));
      status = await ipc.invoke("qa_status", { runId: "run-e2e" });
    } while (status.state.kind === "running" && Date.now() < deadline);
    if (status.state.kind !== "exited") return { status, lines };
    const report = await ipc.invoke("qa_read_report", { projectPath: project });
    return { receipt, status, report, lines };
  )JS");
  ASSERT_FALSE(r.contains("error")) << r.dump();
  // The report is present only when the run reached the exited state; otherwise the status is
  // printed to show where it stopped.
  ASSERT_TRUE(r.contains("report")) << r["status"].dump();

  EXPECT_EQ(r["receipt"]["runId"], "run-e2e");
  EXPECT_EQ(r["receipt"]["event"], "qa://run-e2e");
  EXPECT_EQ(r["status"]["state"], json({{"kind", "exited"}, {"code", 0}}));

  // Every line, once: the seq values are 0..n-1, and each stream's lines arrive in their own order.
  std::vector<json> lines = r["lines"].get<std::vector<json>>();
  std::vector<std::uint64_t> seqs;
  std::vector<std::string> out, err;
  std::uint64_t last_out = 0, last_err = 0;
  bool first_out = true, first_err = true;
  // Each stream's seq must rise strictly from one line to the next, so any reordering inside
  // stdout or inside stderr fails the check.
  for (const json& l : lines) {
    const std::uint64_t seq = l["seq"];
    seqs.push_back(seq);
    if (l["stream"] == "stdout") {
      EXPECT_TRUE(first_out || seq > last_out);
      last_out = seq, first_out = false;
      out.push_back(l["text"]);
    } else {
      EXPECT_TRUE(first_err || seq > last_err);
      last_err = seq, first_err = false;
      err.push_back(l["text"]);
    }
  }
  std::sort(seqs.begin(), seqs.end());
  // After sorting, seq i must equal i, which fails on any gap or duplicate. For example, arrivals
  // 2,0,1 sort to 0,1,2 and pass, while 0,2,2 fails.
  for (std::size_t i = 0; i < seqs.size(); ++i) EXPECT_EQ(seqs[i], i);

  // The minimum is the init line, the crlf line, at least one piece of the long line, and the
  // result line.
  ASSERT_GE(out.size(), 4u);
  EXPECT_EQ(out.front(), R"({"type":"system","subtype":"init"})");
  // The exact match means the text carries no trailing carriage return.
  EXPECT_EQ(out[1], R"({"type":"assistant","text":"crlf"})");
  std::string long_line;
  // Every line between the crlf line and the final result is a piece of one 200000-character line,
  // and the pieces must join back to it exactly.
  for (std::size_t i = 2; i + 1 < out.size(); ++i) {
    // A piece followed by at least one more piece must hold at least 65536 characters, while the
    // last piece may be shorter. With 65536-character pieces, 200000 would split into three of
    // 65536 and one of 3392.
    if (i + 2 < out.size()) {
      EXPECT_GE(out[i].size(), 65536u);
    }
    long_line += out[i];
  }
  EXPECT_EQ(long_line, std::string(200000, 'x'));
  EXPECT_EQ(out.back(), R"({"type":"result","subtype":"success"})");
  EXPECT_EQ(err, (std::vector<std::string>{"warming up", "last words"}));

  EXPECT_EQ(r["report"]["contents"], "# QA report\n\nNo findings.\n");
  // "# QA report" is 11 bytes, "No findings." is 12, and the three newlines bring the total to 26.
  EXPECT_EQ(r["report"]["bytes"], 26);

  app.send({{"op", "close"}});
  EXPECT_EQ(app.wait_exit(), 0) << app.err();
}

}  // namespace
}  // namespace tw::test

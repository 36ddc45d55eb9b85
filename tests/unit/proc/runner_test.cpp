// The runner against the fake child: capture, lines, input, endings, and what happens to what it started.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "commands/proc/child_setup.h"
#include "commands/proc/proc_error.h"
#include "commands/proc/proc_line.h"
#include "commands/proc/run_control.h"
#include "commands/proc/runner.h"
#include "commands/proc/stdin_queue.h"
#include "support/fake_app.h"
#include "support/fake_bin.h"
#include "support/process_tree.h"
#include "support/temp_dir.h"
#include "unit/proc/proc_test_util.h"

namespace tw::commands::proc {
namespace {

using namespace std::chrono_literals;
using test::fake_request;
using test::RecordingSink;

// Each test gets its own FakeBin. Tests below change files in bin.dir() to alter what a program
// name resolves to.
class RunnerTest : public ::testing::Test {
 protected:
  test::FakeBin bin;
};

// Reads the pid after "grandchild=", whose 11 characters are skipped. stoi stops at the first
// non-digit, so "grandchild=123\n..." gives 123. A missing marker gives -1, which the callers'
// greater-than-zero checks reject.
pid_t grandchild_pid(const std::string& text) {
  const auto at = text.find("grandchild=");
  return at == std::string::npos ? -1 : std::stoi(text.substr(at + 11));
}

TEST_F(RunnerTest, CapturesBothStreamsInTheWorkingFolder) {
  test::TempDir dir;
  // The folder is validated first, so the expected pwd line is the canonical path the child really
  // runs in.
  const auto cwd = *validate_run_folder(dir.path().string());
  auto req = fake_request({"out=hello\\n", "err=warn\\n", "pwd"});
  req.cwd = cwd;
  auto r = run_proc_captured(req, new_proc_control());
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r->stdout_bytes, "hello\n" + cwd.string() + "\n");
  EXPECT_EQ(r->stderr_bytes, "warn\n");
  EXPECT_FALSE(r->truncated);
}

TEST_F(RunnerTest, NonzeroExitsQuoteStandardError) {
  struct Case {
    std::vector<std::string> steps;
    bool streamed;
    std::int32_t code;
    std::string message;
  };
  const Case cases[] = {
      // Capture: the whole standard error, trimmed.
      {{"err=  fatal: one\\nfatal: two\\n\\n", "exit=128"}, false, 128,
       "git ended with exit code 128. It said: fatal: one\nfatal: two"},
      // Streamed: the last line with text; a blank line after it does not replace it.
      {{"err=fatal: one\\nfatal: two  \\n   \\n", "exit=1"}, true, 1, "git ended with exit code 1. It said: fatal: two"},
      // Nothing said: no quote at all.
      {{"err=  \\n", "exit=3"}, true, 3, "git ended with exit code 3."},
      {{"exit=2"}, false, 2, "git ended with exit code 2."},
      // Death by a signal is a failure, reported as 128 + the signal number.
      {{"signal=15"}, false, 143, "git ended with exit code 143."},
  };
  for (const auto& c : cases) {
    // A null sink makes the run captured, and its message quotes the whole trimmed stderr. With a
    // sink, only the last line that has text is quoted.
    auto sink = c.streamed ? std::make_shared<RecordingSink>() : nullptr;
    auto r = run_proc(fake_request(c.steps), sink, new_proc_control());
    ASSERT_FALSE(r.ok()) << c.message;
    EXPECT_EQ(r.error().kind, ProcErrorKind::NonzeroExit);
    EXPECT_EQ(r.error().exit_code, c.code);
    EXPECT_EQ(r.error().message, c.message);
  }
}

// "a" arrives on stdout, an empty line from "\r\n" on stderr, and "b" with no line feed on stdout.
// One counter numbers them 0, 1, 2 in arrival order.
TEST_F(RunnerTest, LinesShareOneCounterAcrossStreams) {
  // "a\r\n\r\nb" split across the streams, in a fixed order (the pauses outlast a slow reader).
  auto sink = std::make_shared<RecordingSink>();
  auto r = run_proc_streamed(fake_request({"out=a\\r\\n", "sleep=400", "err=\\r\\n", "sleep=400", "out=b"}), sink,
                             new_proc_control());
  ASSERT_TRUE(r.ok()) << r.error().message;
  const auto lines = sink->lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].text, "a");
  EXPECT_EQ(lines[0].stream, ProcStream::Stdout);
  EXPECT_EQ(lines[1].text, "");
  EXPECT_EQ(lines[1].stream, ProcStream::Stderr);
  EXPECT_EQ(lines[2].text, "b");
  EXPECT_EQ(lines[2].stream, ProcStream::Stdout);
  for (std::uint64_t i = 0; i < 3; ++i) EXPECT_EQ(lines[i].seq, i);
}

TEST_F(RunnerTest, OneStreamSplitsCrLfAndKeepsALastLineWithoutLineFeed) {
  auto sink = std::make_shared<RecordingSink>();
  // Within one stream, "\r\n\r\n" gives "a" and then an empty line. The "b" without a line feed is
  // still sent when the stream ends, as seq 2.
  ASSERT_TRUE(run_proc_streamed(fake_request({"out=a\\r\\n\\r\\nb"}), sink, new_proc_control()).ok());
  const auto lines = sink->lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].text, "a");
  EXPECT_EQ(lines[1].text, "");
  EXPECT_EQ(lines[2].text, "b");
  EXPECT_EQ(lines[2].seq, 2u);
}

TEST_F(RunnerTest, InvalidUtf8IsReplacedInLines) {
  auto sink = std::make_shared<RecordingSink>();
  ASSERT_TRUE(run_proc_streamed(fake_request({"out=a\\xffb\\xe2\\x82\\n"}), sink, new_proc_control()).ok());
  const auto lines = sink->lines();
  ASSERT_EQ(lines.size(), 1u);
  // 0xff and the cut-off E2 82 each become one replacement character, EF BF BD. The literal is
  // split so that "b" is not read as part of the \xBD escape.
  EXPECT_EQ(lines[0].text, "a\xEF\xBF\xBD" "b\xEF\xBF\xBD");
}

TEST_F(RunnerTest, ALongLineArrivesInPiecesThatJoinBack) {
  auto sink = std::make_shared<RecordingSink>();
  // 200000 bytes with no line feed. Every piece but the last is at least 64 KiB, and it may pass
  // kMaxLineBytes by up to one read buffer.
  ASSERT_TRUE(run_proc_streamed(fake_request({"fill=out:200000:q"}), sink, new_proc_control()).ok());
  const auto lines = sink->lines();
  ASSERT_GE(lines.size(), 2u);
  std::string joined;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i + 1 < lines.size()) {
      EXPECT_GE(lines[i].text.size(), 65536u);
      EXPECT_LE(lines[i].text.size(), kMaxLineBytes + kOutputReadBuffer);
    }
    joined += lines[i].text;
  }
  EXPECT_EQ(joined, std::string(200000, 'q'));
}

TEST_F(RunnerTest, CaptureLimitAndLargeOutputOnBothStreams) {
  struct Case {
    std::vector<std::string> steps;
    std::size_t out_size, err_size;
    bool truncated;
  };
  // The cap is 8388608 bytes (8 MiB). One byte under stays whole and unflagged. Output that
  // reaches exactly the cap is flagged truncated even though no byte is lost.
  const Case cases[] = {
      {{"fill=out:8388607:a"}, 8388607, 0, false},
      {{"fill=out:8388608:a"}, 8388608, 0, true},
      // 10 MiB on each stream at once: neither pipe may stall the other.
      {{"fill=out:10485760:a", "fill=err:10485760:b"}, 8388608, 8388608, true},
  };
  for (const auto& c : cases) {
    auto r = run_proc_captured(fake_request(c.steps), new_proc_control());
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(r->stdout_bytes.size(), c.out_size);
    EXPECT_EQ(r->stderr_bytes.size(), c.err_size);
    EXPECT_EQ(r->truncated, c.truncated);
  }
}

TEST_F(RunnerTest, BothStreamsWrittenTogetherDoNotDeadlock) {
  // The writer alternates between the streams in 64 KiB pieces, so one full pipe would block it.
  std::vector<std::string> steps;
  // 80 pairs of 131072 bytes make 10 MiB per stream, past the cap. The run can only succeed if
  // both pipes keep being read after the cap; otherwise the child would block on a full pipe until
  // the 60-second timeout.
  for (int i = 0; i < 80; ++i) {
    steps.push_back("fill=out:131072:a");
    steps.push_back("fill=err:131072:b");
  }
  auto r = run_proc_captured(fake_request(steps), new_proc_control());
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r->stdout_bytes.size(), 8388608u);
  EXPECT_TRUE(r->truncated);
}

TEST_F(RunnerTest, StandardInput) {
  // Without a text the child reads the null device: its end at once.
  auto none = run_proc_captured(fake_request({"echo-stdin", "out=end"}), new_proc_control());
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->stdout_bytes, "end");

  auto req = fake_request({"echo-stdin", "out=end"});
  // This is more than a pipe holds, so the input has to be written while output is read, or child
  // and runner would each wait on the other.
  req.stdin_text = std::string(300000, 'i') + "\n";  // larger than a pipe holds
  auto with_text = run_proc_captured(req, new_proc_control());
  ASSERT_TRUE(with_text.ok());
  EXPECT_EQ(with_text->stdout_bytes, *req.stdin_text + "end");
}

// stdin_text goes in before any queued line. "second" is queued before the run starts. Waiting to
// see it echoed proves the child is reading from the queue before "third" and the close marker are
// sent. The marker closes stdin, which lets echo-stdin finish and the later steps run.
TEST_F(RunnerTest, QueueFeedsStandardInputAndTheCloseMarkerEndsIt) {
  auto queue = std::make_shared<StdinQueue>(kInterviewQueueSlots);
  auto sink = std::make_shared<RecordingSink>();
  auto req = fake_request({"echo-stdin", "out=input closed\\n", "sleep=300", "out=still running\\n"});
  req.stdin_text = "first\n";
  ASSERT_TRUE(queue_stdin_line(*queue, {false, "second\n"}).ok());
  // Starts as an error, so a run that never assigned the result fails the check below.
  Result<ProcOutput, ProcError> result = Err{error_from_text(ProcErrorKind::IoFailed, "not run")};
  std::thread run([&] { result = run_proc(req, sink, new_proc_control(), queue); });
  EXPECT_EQ(sink->wait_for([](const ProcLine& l) { return l.text == "second"; }), "second");
  ASSERT_TRUE(queue_stdin_line(*queue, {false, "third\n"}).ok());
  ASSERT_TRUE(queue_stdin_line(*queue, {true, ""}).ok());
  run.join();
  ASSERT_TRUE(result.ok()) << result.error().message;
  std::vector<std::string> texts;
  for (const auto& l : sink->lines()) texts.push_back(l.text);
  EXPECT_EQ(texts, (std::vector<std::string>{"first", "second", "third", "input closed", "still running"}));
  // The run let go of the queue: a sender now sees it disconnected.
  const auto late = queue_stdin_line(*queue, {false, "late\n"});
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().message, "The session is no longer running, so there is nothing to send to.");
}

// A run cancelled in advance is reported as Killed with its own text. The missing marker file
// shows nothing was started, and the queue is disconnected even though no child ever read it.
TEST_F(RunnerTest, CancelledBeforeTheStartSpawnsNothing) {
  test::TempDir dir;
  const auto marker = dir / "started";
  auto control = new_proc_control();
  cancel_proc(*control);
  auto queue = std::make_shared<StdinQueue>(4);
  auto r = run_proc(fake_request({"touch=" + marker.string()}), nullptr, control, queue);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, ProcErrorKind::Killed);
  EXPECT_EQ(r.error().message, "The run was stopped before it started.");
  EXPECT_FALSE(std::filesystem::exists(marker));
  EXPECT_EQ(queue->offer({false, "x"}), StdinQueue::Offer::Disconnected);
}

TEST_F(RunnerTest, CancelEndsTheChildAndItsGrandchild) {
  // The mark is taken before the run, so left_after can name any process from this run that is
  // still alive two seconds later.
  const test::TreeMark mark;
  auto control = new_proc_control();
  auto sink = std::make_shared<RecordingSink>();
  Result<Unit, ProcError> result = Unit{};
  std::thread run([&] { result = run_proc_streamed(fake_request({"grandchild", "sleep=60000"}), sink, control); });
  // Cancelling only after the grandchild has announced itself ensures there is a grandchild to
  // end.
  const pid_t grandchild = grandchild_pid(sink->wait_for([](const ProcLine& l) { return l.text.starts_with("grandchild="); }));
  ASSERT_GT(grandchild, 0);
  const auto start = std::chrono::steady_clock::now();
  cancel_proc(*control);
  run.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 900ms);  // no grace period: the pipes closed with the job
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().kind, ProcErrorKind::Killed);
  EXPECT_EQ(result.error().message, "git was stopped.");
  const auto left = mark.left_after(2s);
  EXPECT_TRUE(left.empty()) << test::describe_processes(left);
}

TEST_F(RunnerTest, TimeoutKeepsTheLinesSentBeforeIt) {
  auto sink = std::make_shared<RecordingSink>();
  auto req = fake_request({"out=before\\n", "err=also before\\n", "sleep=60000"});
  // The message gives the limit in whole seconds. The two lines written before the sleep are still
  // delivered to the sink.
  req.timeout = 1s;
  auto r = run_proc_streamed(req, sink, new_proc_control());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, ProcErrorKind::Timeout);
  EXPECT_EQ(r.error().message, "git ran longer than 1 seconds and was stopped, along with everything it started.");
  EXPECT_EQ(sink->lines().size(), 2u);
}

TEST_F(RunnerTest, ReadersDoNotHangOnPipesHeldAfterTheChildEnded) {
  // The grandchild keeps the output pipes open after the child exits, so the readers give up after
  // kReaderGracePeriod. That is why the run takes at least that long and less than three seconds
  // more. The setsid variant moves the grandchild to a new session.
  for (const std::string kind : {"grandchild", "grandchild-setsid"}) {
    const test::TreeMark mark;
    const auto start = std::chrono::steady_clock::now();
    auto r = run_proc_captured(fake_request({kind, "out=done\\n"}), new_proc_control());
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_GE(took, kReaderGracePeriod);
    EXPECT_LT(took, kReaderGracePeriod + 3s);
    EXPECT_NE(r->stdout_bytes.find("done\n"), std::string::npos) << kind;
    EXPECT_GT(grandchild_pid(r->stdout_bytes), 0);
    // In the job whatever session it moved to, so it ended with the run.
    const auto left = mark.left_after(2s);
    EXPECT_TRUE(left.empty()) << kind << ": " << test::describe_processes(left);
  }
}

TEST_F(RunnerTest, WhatTheChildLeftEndsWithTheRun) {
  // The grandchild closed its output, so nothing waits for it, yet it ends with the run.
  const test::TreeMark mark;
  // The grandchild's pid is printed before it closes its output, so it can be told apart from
  // processes that were never started.
  auto r = run_proc_captured(fake_request({"grandchild-quiet"}), new_proc_control());
  ASSERT_TRUE(r.ok());
  EXPECT_GT(grandchild_pid(r->stdout_bytes), 0);
  const auto left = mark.left_after(2s);
  EXPECT_TRUE(left.empty()) << test::describe_processes(left);
}

TEST_F(RunnerTest, ANulByteInAnArgumentIsRefused) {
  test::TempDir dir;
  // A NUL cannot pass through exec's C-string arguments. The run is refused before spawning, shown
  // by the touch marker never being made. The message writes the NUL as \0.
  auto r = run_proc_captured(fake_request({"touch=" + (dir / "x").string(), std::string("a\0b", 3)}), new_proc_control());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, ProcErrorKind::InvalidArgument);
  EXPECT_EQ(r.error().message, "git argument \"a\\0b\" is not usable: it contains a NUL byte.");
  EXPECT_FALSE(std::filesystem::exists(dir / "x"));
}

TEST_F(RunnerTest, AMissingProgramIsNotFound) {
  test::TempDir home;
  // An empty HOME means the home install folder holds nothing, so with the fake entry removed no
  // folder searched has the program.
  test::ScopedEnv h("HOME", home.path().c_str());
  std::filesystem::remove(bin.dir() / "claude");
  auto r = run_proc_captured(fake_request({"exit=0"}, ProcProgram::Claude), new_proc_control());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, ProcErrorKind::BinNotFound);
  // Only the start is checked, because the rest lists the folders searched, which depend on the
  // machine.
  EXPECT_TRUE(r.error().message.starts_with("claude was not found."));
}

TEST_F(RunnerTest, ConcurrentRunsDoNotHoldEachOthersPipes) {
  // A long child started while another run starts must not inherit that run's pipe ends, or the short
  // run would wait for the long one.
  std::vector<std::thread> longs;
  // Four runs keep 3-second children alive while eight quick runs start.
  for (int i = 0; i < 4; ++i)
    longs.emplace_back([] { (void)run_proc_captured(fake_request({"sleep=3000"}), new_proc_control()); });
  for (int i = 0; i < 8; ++i) {
    const auto start = std::chrono::steady_clock::now();
    auto r = run_proc_captured(fake_request({"out=quick"}), new_proc_control());
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->stdout_bytes, "quick");
    // A quick run that leaked its pipe's write end into a long child would have its readers wait
    // out the grace period, so staying under it shows no pipe was shared.
    EXPECT_LT(std::chrono::steady_clock::now() - start, kReaderGracePeriod);
  }
  for (auto& t : longs) t.join();
}

// The sink throws for seq 0. The run carries on: the second line is delivered, and exit code 4 is
// still reported.
TEST_F(RunnerTest, ASinkThatFailsLosesOnlyThatLine) {
  struct Throwing : RecordingSink {
    void on_line(const ProcLine& line) override {
      if (line.seq == 0) throw std::runtime_error("emit failed");
      RecordingSink::on_line(line);
    }
  };
  auto sink = std::make_shared<Throwing>();
  auto r = run_proc_streamed(fake_request({"out=one\\ntwo\\n", "exit=4"}), sink, new_proc_control());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().exit_code, 4);
  ASSERT_EQ(sink->lines().size(), 1u);
  EXPECT_EQ(sink->lines()[0].text, "two");
}

TEST_F(RunnerTest, AScriptWhoseInterpreterIsMissingDidNotVanish) {
  // The fake git becomes a script whose #! interpreter does not exist. exec fails with ENOENT,
  // which is reported as SpawnFailed naming the script, not as a missing program or a nonzero
  // exit.
  test::write_file(bin.dir() / "git", "#!/no/such/interpreter\n");
  auto r = run_proc_captured(fake_request({}), new_proc_control());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, ProcErrorKind::SpawnFailed);
  EXPECT_EQ(r.error().message,
            "Could not start " + (bin.dir() / "git").string() + " (No such file or directory (os error 2)).");
}

TEST_F(RunnerTest, EventSinkEmitsEachLineAsJson) {
  test::TempDir dir;
  auto app = std::make_shared<test::FakeApp>(dir.path());
  // Each line is emitted under the given event name, with proc_line_json as its payload, so the
  // quotes in "q" arrive escaped.
  auto sink = std::make_shared<EventLineSink>(app, "git://line/run-1");
  // The two lines come down different pipes: the pause is what orders them, and must outlast a slow reader.
  ASSERT_TRUE(
      run_proc_streamed(fake_request({"out=one \"q\"\\n", "sleep=400", "err=two\\n"}), sink, new_proc_control()).ok());
  const auto events = app->events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].name, "git://line/run-1");
  EXPECT_EQ(events[0].payload, R"({"seq":0,"stream":"stdout","text":"one \"q\""})");
  EXPECT_EQ(events[1].payload, R"({"seq":1,"stream":"stderr","text":"two"})");
}

}  // namespace
}  // namespace tw::commands::proc

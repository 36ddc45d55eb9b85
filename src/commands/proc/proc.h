#pragma once
// The child-process runner: the one place where the program starts git or claude. A run occupies the
// calling thread (a blocking-pool thread or a run worker of its own), never an async task.
#include <chrono>
#include <cstring>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.h"
#include "base/result.h"

namespace tw::commands::proc {

enum class ProcProgram { Git, Claude };
std::string_view program_name(ProcProgram program);  // "git" or "claude"

enum class ProcErrorKind {
  BinNotFound,
  CwdNotAbsolute,
  CwdNotFound,
  CwdNotADirectory,
  InvalidArgument,
  SpawnFailed,
  Timeout,
  Killed,
  NonzeroExit,
  IoFailed,
};
std::string_view kind_name(ProcErrorKind kind);  // "BinNotFound", ...

struct ProcError {
  ProcErrorKind kind;
  std::string message;
  std::optional<std::int32_t> exit_code;  // only for NonzeroExit
};

ProcError error_from_text(ProcErrorKind kind, std::string_view message);
// "{kind name}: {message}"
std::string fmt_proc_error(const ProcError& error);
// NonzeroExit: "{program} ended with exit code {code}.{ It said: <trimmed tail>}"
ProcError exit_code_error(ProcProgram program, std::int32_t code, std::string_view tail);
// InvalidArgument: "{label} {value:?} is not usable: {reason}."
ProcError invalid_argument(std::string_view label, std::string_view value, std::string_view reason);

// The credential prompt of a git run: git asks our own executable, which answers with the token.
struct AskpassSetup {
  std::filesystem::path program;  // the program's own executable
  std::string token;
};

struct ProcRequest {
  ProcProgram program = ProcProgram::Git;
  std::vector<std::string> args;       // each one argument; an empty text is an empty argument
  std::filesystem::path cwd;           // canonical, from validate_run_folder
  std::optional<std::string> stdin_text;
  std::optional<AskpassSetup> askpass;  // git only
  std::chrono::nanoseconds timeout = std::chrono::seconds(120);
  // A folder of the run's own (an interview's work folder) that the job removes when the program ends
  // while the run is live; empty: none.
  std::filesystem::path orphan_folder;
};

struct ProcOutput {
  std::string stdout_bytes;
  std::string stderr_bytes;
  bool truncated = false;  // either stream reached kMaxCaptureBytes
};

enum class ProcStream { Stdout, Stderr };

struct ProcLine {
  std::uint64_t seq;  // one counter for both streams of a run, from 0
  ProcStream stream;
  std::string text;  // without its line end, valid UTF-8
};

// {"seq", "stream", "text"}: the payload of the run events.
std::string proc_line_json(const ProcLine& line);

// Receives each output line, on the thread that runs the child.
class OutputLineSink {
 public:
  virtual ~OutputLineSink() = default;
  virtual void on_line(const ProcLine& line) = 0;
  // Waits until the lines handed on so far have reached their reader.
  virtual void flush() {}
};

// The system's sink: each line becomes the event `event_name` with its proc_line_json payload.
class EventLineSink final : public OutputLineSink {
 public:
  EventLineSink(std::shared_ptr<app::App> app, std::string event_name);
  void on_line(const ProcLine& line) override;
  void flush() override;

 private:
  std::shared_ptr<app::App> app_;
  std::string event_name_;
};

// The shared control of one run: a cancel flag and the slot for the run's job.
class ProcControl {
 public:
  ProcControl();
  ~ProcControl();  // a job still in the slot is closed, which kills what runs in it
  ProcControl(const ProcControl&) = delete;
  bool cancelled() const;

  struct Slot;  // the runner's; holds the job

  Slot& slot() { return *slot_; }

 private:
  std::unique_ptr<Slot> slot_;
};

std::shared_ptr<ProcControl> new_proc_control();
// Sets the cancel flag, then kills the run's job if one is registered. Never waits, never fails.
void cancel_proc(ProcControl& control);

// An interview's bounded queue into the child's standard input: texts written whole, or the close marker.
class StdinQueue {
 public:
  enum class Offer { Queued, Full, Disconnected };
  struct Item {
    bool close = false;  // the close marker
    std::string text;
  };

  explicit StdinQueue(std::size_t slots);
  // Never waits: Full when every slot is taken, Disconnected when the receiving side is gone.
  Offer offer(Item item);
  // Receiving side (the runner's writer thread): waits up to `wait` for the next item.
  std::optional<Item> receive(std::chrono::milliseconds wait);
  // The receiving side is dropped: later offers see Disconnected.
  void disconnect_receiver();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Offers one item without waiting: IoFailed with the interview's sentence when the queue is full or no
// longer read.
Result<Unit, ProcError> queue_stdin_line(StdinQueue& queue, StdinQueue::Item item);
inline constexpr std::size_t kInterviewQueueSlots = 32;

inline constexpr std::size_t kMaxLineBytes = 65535;
inline constexpr std::size_t kMaxCaptureBytes = 8u << 20;
inline constexpr std::size_t kOutputReadBuffer = 16384;
inline constexpr std::chrono::milliseconds kRunPollInterval{20};
inline constexpr std::chrono::milliseconds kStdinPollInterval{100};
// How long the pipes may still be read once the child has ended (something it started can hold the
// pipes); then the job is killed and the pipes are closed.
inline constexpr std::chrono::milliseconds kReaderGracePeriod{1000};

// Splits a stream into lines as its bytes arrive. emit(raw) gets each line without its line feed; a line
// longer than kMaxLineBytes is cut into pieces as it grows, so one is never held much beyond that.
class LineSplitter {
 public:
  template <class Emit>
  void feed(std::string_view bytes, Emit&& emit) {
    while (!bytes.empty()) {
      const void* found = std::memchr(bytes.data(), '\n', bytes.size());
      if (found == nullptr) break;
      const std::size_t at = static_cast<const char*>(found) - bytes.data();
      if (pending_.empty()) {
        emit(bytes.substr(0, at));
      } else {
        pending_.append(bytes.data(), at);
        emit(std::string_view(pending_));
        pending_.clear();
      }
      bytes.remove_prefix(at + 1);
    }
    pending_.append(bytes);
    if (pending_.size() > kMaxLineBytes) {
      emit(std::string_view(pending_));
      pending_.clear();
    }
  }
  // The end of the stream: a last line without a line feed is delivered.
  template <class Emit>
  void finish(Emit&& emit) {
    if (!pending_.empty()) emit(std::string_view(pending_));
    pending_.clear();
  }

 private:
  std::string pending_;
};

// A line's text: carriage returns at its end stripped, decoded as UTF-8 with invalid sequences replaced.
std::string line_text(std::string_view raw);
// The same into an existing text, reusing its storage.
void assign_line_text(std::string& text, std::string_view raw);

// Starts the child, feeds standard input (the text, then the queue), reads both streams (captured, or as
// lines to the sink), and ends it with everything it started at the time-out or on cancellation.
Result<ProcOutput, ProcError> run_proc(const ProcRequest& request, std::shared_ptr<OutputLineSink> sink,
                                       std::shared_ptr<ProcControl> control,
                                       std::shared_ptr<StdinQueue> queue = nullptr);
Result<ProcOutput, ProcError> run_proc_captured(const ProcRequest& request, std::shared_ptr<ProcControl> control);
Result<Unit, ProcError> run_proc_streamed(const ProcRequest& request, std::shared_ptr<OutputLineSink> sink,
                                          std::shared_ptr<ProcControl> control);

// Program lookup: PATH (absolute entries only), then $HOME/.local/bin, /usr/local/bin, /usr/bin.
Result<std::filesystem::path, ProcError> resolve_program(ProcProgram program);
// The known install folders, in search order: $HOME/.local/bin (when HOME is set and absolute),
// /usr/local/bin, /usr/bin.
std::vector<std::filesystem::path> known_install_dirs();
// The search itself: the entries of a PATH value, then the install folders; the first regular executable
// file named after the program wins.
Result<std::filesystem::path, ProcError> resolve_program_in(ProcProgram program, std::string_view path_value,
                                                            const std::vector<std::filesystem::path>& install_dirs);

// The child's environment: the snapshot with the program's edits (git: scrubbed, English messages,
// no prompts on a terminal, the credential prompt when set up; claude: scrubbed). A NUL byte in a value
// is refused.
Result<std::vector<std::string>, ProcError> child_environment(const std::vector<std::string>& snapshot,
                                                              const ProcRequest& request);

// Given, absolute, existing, a folder: its canonical path.
Result<std::filesystem::path, ProcError> validate_run_folder(std::string_view folder);

// A prompt or message text for claude: not only white space, at most 1 MiB.
class Prompt {
 public:
  static Result<Prompt, ProcError> parse(std::string text);
  const std::string& text() const { return text_; }

 private:
  explicit Prompt(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

enum class ClaudeMode { Probe, Qa, Interview };
// The claude request of each form (probe: --version; QA: the prompt on stdin; interview: stream-json).
ProcRequest claude_request(ClaudeMode mode, const std::optional<Prompt>& prompt, const std::filesystem::path& cwd);

// One interview message as the stream-json user line written to claude's standard input.
std::string stream_json_user_line(const Prompt& prompt);

}  // namespace tw::commands::proc

// run_proc: one child from start to reap. The calling thread watches the child and reads both output
// pipes as their bytes arrive; a writer thread feeds standard input when the run has any. Starting and
// ending two reader threads per run cost more than a short git run itself.
#include <algorithm>
#include <atomic>
#include <memory>
#include <system_error>
#include <thread>

#include "base/format.h"
#include "base/text.h"
#include "commands/proc/child_setup.h"
#include "commands/proc/proc_control.h"
#include "commands/proc/runner.h"
#include "platform/fd.h"
#include "platform/io_wait.h"
#include "platform/job.h"
#include "platform/this_process.h"
#include "platform/threads.h"

namespace tw::commands::proc {
namespace {

using Clock = std::chrono::steady_clock;

// What one read may take at once: a whole pipe's worth.
constexpr std::size_t kReadBatch = 128 * 1024;
// Once the grace period is over the job is killed; what the pipes hold this much later is the last read.
constexpr std::chrono::milliseconds kAfterGraceKill{200};

// What the writer thread shares with the calling thread. Each holds it by reference count, so it outlives
// whichever side ends last.
struct WriterShared {
  std::atomic<bool> child_ended{false};
  platform::StopSignal stop;
};

// Writes all of bytes; gives up when the write fails, the run is stopped, or the child has ended and
// nothing takes the bytes any more.
bool write_all(platform::FdView fd, std::string_view bytes, WriterShared& shared) {
  while (!bytes.empty()) {
    const auto r = platform::write_some(fd, bytes.data(), bytes.size());
    if (r.kind == platform::IoResult::Kind::Data) {
      bytes.remove_prefix(r.bytes);
      continue;
    }
    if (r.kind != platform::IoResult::Kind::WouldBlock) return false;
    const auto w = platform::wait_fd(fd, true, shared.stop, static_cast<int>(kStdinPollInterval.count()));
    if (w == platform::IoWait::Stopped || w == platform::IoWait::Failed) return false;
    if (w == platform::IoWait::TimedOut && shared.child_ended.load()) return false;
  }
  return true;
}

void write_stdin(platform::UniqueFd fd, const std::optional<std::string>& text, StdinQueue* queue,
                 WriterShared& shared) {
  if (text) write_all(fd, *text, shared);  // a failed write is passed over
  if (queue != nullptr) {
    while (!shared.child_ended.load()) {
      auto item = queue->receive(kStdinPollInterval);
      if (!item) continue;
      if (item->close || !write_all(fd, item->text, shared)) break;
    }
    queue->disconnect_receiver();
  }
  // fd closes here: the child sees the end of its input.
}

// The standard-input writer: a thread of its own, since an interview's queue waits on its senders.
class StdinWriter {
 public:
  // Throws when the thread cannot be started; fd is closed then.
  StdinWriter(platform::UniqueFd fd, std::optional<std::string> text, std::shared_ptr<StdinQueue> queue)
      : shared_(std::make_shared<WriterShared>()) {
    thread_ = std::thread([shared = shared_, fd = std::move(fd), text = std::move(text),
                           queue = std::move(queue)]() mutable {
      platform::name_thread("tw-run-writer");
      try {
        write_stdin(std::move(fd), text, queue.get(), *shared);
      } catch (...) {
      }
    });
  }
  StdinWriter(const StdinWriter&) = delete;
  // The thread holds nothing of the object, so it can move while the thread runs.
  StdinWriter(StdinWriter&&) = default;
  ~StdinWriter() { stop(); }

  void child_ended() { shared_->child_ended.store(true); }
  // Wakes a write that waits for room and waits for the thread to end.
  void stop() {
    if (!thread_.joinable()) return;
    shared_->stop.set();
    thread_.join();
  }

 private:
  std::shared_ptr<WriterShared> shared_;
  std::thread thread_;
};

// What both output pipes of a run share: the sink, the one seq counter, the standard-error tail.
struct RunOutput {
  OutputLineSink* sink;  // null: the run is captured
  std::uint64_t seq = 0;
  std::string tail;      // the standard-error tail quoted by a non-zero exit
  ProcLine line{0, ProcStream::Stdout, {}};  // one line object whose text storage is reused line after line

  void emit(ProcStream stream, std::string_view raw) {
    assign_line_text(line.text, raw);
    line.stream = stream;
    if (stream == ProcStream::Stderr && !base::trim(line.text).empty()) tail = line.text;
    line.seq = seq++;
    try {
      sink->on_line(line);
    } catch (...) {
      // A sink that fails loses that line; reading goes on so the child never stalls on a full pipe.
    }
  }
};

// One output pipe of the child: captured whole up to the limit, or split into lines for the sink.
class OutputPipe {
 public:
  OutputPipe(platform::UniqueFd fd, ProcStream stream, RunOutput& run)
      : fd_(std::move(fd)), stream_(stream), run_(run) {}

  bool open() const { return fd_.valid(); }
  platform::FdView fd() const { return fd_; }
  std::string& captured() { return captured_; }
  bool truncated() const { return truncated_; }

  // Reads what the pipe holds now, one batch at most; at its end or on a failure the pipe is done.
  void read_ready(char* buffer) {
    const auto r = platform::read_some(fd_, buffer, kReadBatch);
    if (r.kind == platform::IoResult::Kind::Data)
      take(std::string_view(buffer, r.bytes));
    else if (r.kind != platform::IoResult::Kind::WouldBlock)
      finish();
  }

  // Reads what the pipe holds at this moment, which the child wrote before it ended, and nothing written
  // after it; then the pipe is done.
  void read_rest(char* buffer) {
    for (std::size_t left = platform::readable_bytes(fd_); left > 0;) {
      const auto r = platform::read_some(fd_, buffer, std::min(left, kReadBatch));
      if (r.kind != platform::IoResult::Kind::Data) break;
      take(std::string_view(buffer, r.bytes));
      left -= std::min(left, r.bytes);
    }
    finish();
  }

 private:
  void take(std::string_view bytes) {
    if (run_.sink == nullptr) {
      // Past the limit the bytes are still read, so the child's writes never stall on a full pipe.
      const std::size_t room = kMaxCaptureBytes - captured_.size();
      captured_.append(bytes.data(), std::min(room, bytes.size()));
      if (captured_.size() == kMaxCaptureBytes) truncated_ = true;
      return;
    }
    // The splitter sees kOutputReadBuffer slices, which bound the pieces of a long line.
    const auto emit = [this](std::string_view raw) { run_.emit(stream_, raw); };
    for (std::size_t at = 0; at < bytes.size(); at += kOutputReadBuffer)
      splitter_.feed(bytes.substr(at, kOutputReadBuffer), emit);
  }

  void finish() {
    if (run_.sink != nullptr)
      splitter_.finish([this](std::string_view raw) { run_.emit(stream_, raw); });
    else if (stream_ == ProcStream::Stderr)
      run_.tail = std::string(base::trim(base::lossy_utf8(captured_)));
    fd_.reset();
  }

  platform::UniqueFd fd_;
  ProcStream stream_;
  RunOutput& run_;
  LineSplitter splitter_;
  std::string captured_;
  bool truncated_ = false;
};

void kill_run_job(ProcControl::Slot& slot) {
  std::lock_guard lock(slot.mu);
  if (slot.job) slot.job->kill();
}

// The end of the run's hold on its job: the slot is emptied, then the job is closed (what is left of it is
// killed) outside the lock, since that waits a little for the keeper.
void close_run_job(ProcControl::Slot& slot) {
  std::shared_ptr<platform::Job> job;
  {
    std::lock_guard lock(slot.mu);
    job = std::move(slot.job);
  }
  if (job) job->close();
}

Clock::time_point deadline_after(std::chrono::nanoseconds timeout) {
  const auto now = Clock::now();
  const auto room = Clock::time_point::max() - now;
  return timeout >= room ? Clock::time_point::max() : now + std::max(timeout, std::chrono::nanoseconds(0));
}

int wait_ms(Clock::duration d) {
  return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(std::max(d, Clock::duration::zero())).count());
}

// What a started run holds: its job (in the control's slot as well), the child's output pipes and the
// writer of its input, if it has any.
struct StartedRun {
  std::string path;  // the program as it was run
  std::shared_ptr<platform::Job> job;
  platform::UniqueFd stdout_fd, stderr_fd;
  std::optional<StdinWriter> writer;
};

// Checks the request, starts the child in its job, puts the job in the slot and starts the writer. On an
// error nothing of the run is left running.
Result<StartedRun, ProcError> start_run(const ProcRequest& request, ProcControl::Slot& slot,
                                        const std::shared_ptr<StdinQueue>& queue) {
  const std::string_view name = program_name(request.program);
  if (slot.cancelled.load()) return Err{error_from_text(ProcErrorKind::Killed, "The run was stopped before it started.")};

  auto found = resolve_program(request.program);
  if (!found) return Err{std::move(found).error()};
  const std::string path = found->string();

  for (const auto& arg : request.args)
    if (arg.find('\0') != std::string::npos)
      return Err{invalid_argument(std::string(name) + " argument", arg, "it contains a NUL byte")};
  if (request.cwd.native().find('\0') != std::string::npos)
    return Err{invalid_argument("working folder", request.cwd.native(), "it contains a NUL byte")};
  auto env = child_environment(platform::environment_snapshot(), request);
  if (!env) return Err{std::move(env).error()};

  platform::ignore_sigpipe();
  platform::SpawnRequest spawn;
  spawn.program = path;
  spawn.argv.reserve(request.args.size() + 1);
  spawn.argv.push_back(path);
  spawn.argv.insert(spawn.argv.end(), request.args.begin(), request.args.end());
  spawn.env = std::move(*env);
  spawn.cwd = request.cwd;
  spawn.stdin_pipe = request.stdin_text.has_value() || queue != nullptr;
  spawn.orphan_folder = request.orphan_folder;
  spawn.cancelled = &slot.cancelled;

  auto spawned = platform::spawn_child(spawn);
  if (!spawned) {
    if (spawned.error().stage == platform::SpawnError::Stage::Cancelled)
      return Err{error_from_text(ProcErrorKind::Killed, base::format("{} was stopped.", name))};
    // The job is made before the child starts: without its keeper nothing ran.
    if (spawned.error().stage == platform::SpawnError::Stage::Keeper)
      return Err{error_from_text(
          ProcErrorKind::SpawnFailed,
          base::format("Could not start {}: its job keeper {} could not be started ({}). Every run needs that file "
                       "beside the program, so the program's installation is incomplete — reinstall it.",
                       path, spawned.error().keeper, spawned.error().text()))};
    // ENOENT also comes from a script whose interpreter is missing; only a file that is gone has vanished.
    if (spawned.error().program_missing() && !platform::is_executable_file(path))
      return Err{error_from_text(ProcErrorKind::BinNotFound,
                                 base::format("{}, vanished between being found and being run.", path))};
    return Err{error_from_text(ProcErrorKind::SpawnFailed,
                               base::format("Could not start {} ({}).", path, spawned.error().text()))};
  }
  platform::SpawnedChild& child = *spawned;

  // The job is in the slot from here on; a cancel that came first kills it at once.
  {
    std::lock_guard lock(slot.mu);
    if (slot.cancelled.load()) child.job->kill();
    slot.job = child.job;
  }

  StartedRun run{path, child.job, std::move(child.stdout_fd), std::move(child.stderr_fd), std::nullopt};
  if (child.stdin_fd.valid()) {
    try {
      run.writer.emplace(std::move(child.stdin_fd), request.stdin_text, queue);
    } catch (const std::exception& e) {
      close_run_job(slot);
      return Err{error_from_text(
          ProcErrorKind::SpawnFailed,
          base::format("Started {} but could not start the thread that feeds it ({}), so it was stopped again.",
                       path, e.what()))};
    }
  }
  return run;
}

// The watch of a started run: both pipes read as their bytes come, the job killed on a cancel, at the
// time-out and when the grace period after the child's end is over; then the outcome.
class RunWatch {
 public:
  RunWatch(const ProcRequest& request, StartedRun started, OutputLineSink* sink, ProcControl::Slot& slot)
      : request_(request),
        slot_(slot),
        run_(std::move(started)),
        events_(run_.job->events()),
        output_{sink},
        pipes_{{std::move(run_.stdout_fd), ProcStream::Stdout, output_},
               {std::move(run_.stderr_fd), ProcStream::Stderr, output_}},
        buffer_(std::make_unique<char[]>(kReadBatch)),
        deadline_(deadline_after(request.timeout)) {
    waits_.reserve(3);
  }

  // Until the pipes are done after the child's end, or until the child is beyond watching.
  void watch() {
    while (phase_ == Phase::Running || pipes_[0].open() || pipes_[1].open())
      if (!wait_and_read() || !(phase_ == Phase::Running ? watch_child() : watch_pipes())) return;
  }

  // Joins the writer, closes the job (so it is closed before the run returns) and tells how the run ended.
  Result<ProcOutput, ProcError> finish() {
    const std::string_view name = program_name(request_.program);
    if (run_.writer) {
      run_.writer->child_ended();
      run_.writer->stop();
    }
    if (lost_) {
      // Closing a job whose keeper is gone ends its tree by the job's mark, so nothing of it is left when
      // the run's owner goes on to remove its folder.
      close_run_job(slot_);
      if (run_.job->keeper_lost())
        return Err{error_from_text(
            ProcErrorKind::IoFailed,
            base::format("Lost track of {} while it ran: its job ended unexpectedly, so every process still "
                         "found to belong to it was stopped; a process it started that cleared its environment "
                         "may still be running.",
                         run_.path))};
      return Err{error_from_text(ProcErrorKind::IoFailed,
                                 base::format("Lost track of {} while it ran ({}).", run_.path, lost_->text()))};
    }
    close_run_job(slot_);
    auto code = run_.job->exit_code();
    if (!code)
      return Err{error_from_text(ProcErrorKind::IoFailed,
                                 base::format("Could not reap {} ({}).", run_.path, code.error().text()))};

    if (slot_.cancelled.load()) return Err{error_from_text(ProcErrorKind::Killed, base::format("{} was stopped.", name))};
    if (stop_ == Stop::TimedOut) {
      const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(request_.timeout).count();
      return Err{error_from_text(
          ProcErrorKind::Timeout,
          base::format("{} ran longer than {} seconds and was stopped, along with everything it started.", name,
                       static_cast<long long>(seconds)))};
    }
    const bool truncated = pipes_[0].truncated() || pipes_[1].truncated();
    if (*code == 0) return ProcOutput{std::move(pipes_[0].captured()), std::move(pipes_[1].captured()), truncated};
    std::string tail = output_.tail;
    if (tail.empty()) tail = base::lossy_utf8(pipes_[1].captured());
    return Err{exit_code_error(request_.program, *code, tail)};
  }

 private:
  enum class Phase {
    Running,   // the child runs: the pipes and the job's news are awaited together
    Draining,  // the child has ended: the pipes are still read (something it started can hold them) until
               // the grace period is over, then the job is killed
    LastRead,  // what the pipes hold kAfterGraceKill after that kill is the last that is read
  };
  // Why the job was killed while the child ran.
  enum class Stop { None, Cancelled, TimedOut };

  int wait_timeout() const {
    const auto now = Clock::now();
    if (phase_ != Phase::Running) return wait_ms(pipes_until_ - now);
    if (stop_ != Stop::None) return wait_ms(kRunPollInterval);
    return wait_ms(std::min<Clock::duration>(kRunPollInterval, deadline_ - now));
  }

  // Waits for output or the job's news and reads what a pipe holds. False when the wait failed.
  bool wait_and_read() {
    const int timeout = wait_timeout();
    waits_.clear();
    for (const OutputPipe& p : pipes_)
      if (p.open()) waits_.push_back({p.fd()});
    if (phase_ == Phase::Running) waits_.push_back({events_});
    if (waits_.empty()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(timeout));
    } else if (auto waited = platform::wait_readable(waits_, timeout); !waited) {
      lost_ = waited.error();
      return false;
    }
    std::size_t w = 0;
    for (OutputPipe& p : pipes_)
      if (p.open() && waits_[w++].ready) p.read_ready(buffer_.get());
    return true;
  }

  // The child's end starts the grace period; a cancel or the time-out kills the job. False when the child
  // is beyond watching.
  bool watch_child() {
    auto exited = run_.job->child_ended();
    if (!exited) {
      lost_ = exited.error();
      return false;
    }
    if (*exited) {
      phase_ = Phase::Draining;
      pipes_until_ = Clock::now() + kReaderGracePeriod;
      if (run_.writer) run_.writer->child_ended();
    } else if (stop_ == Stop::None && slot_.cancelled.load()) {
      kill_run_job(slot_);
      stop_ = Stop::Cancelled;
    } else if (stop_ == Stop::None && Clock::now() >= deadline_) {
      kill_run_job(slot_);
      stop_ = Stop::TimedOut;
    }
    return true;
  }

  // At the grace period's end the job is killed; a little later the pipes are read one last time. False
  // once that last read is done.
  bool watch_pipes() {
    if (Clock::now() < pipes_until_) return true;
    if (phase_ == Phase::LastRead) {
      for (OutputPipe& p : pipes_)
        if (p.open()) p.read_rest(buffer_.get());
      return false;
    }
    kill_run_job(slot_);
    phase_ = Phase::LastRead;
    pipes_until_ = Clock::now() + kAfterGraceKill;
    return true;
  }

  const ProcRequest& request_;
  ProcControl::Slot& slot_;
  StartedRun run_;
  const platform::FdView events_;
  RunOutput output_;
  OutputPipe pipes_[2];
  const std::unique_ptr<char[]> buffer_;
  std::vector<platform::ReadWait> waits_;
  const Clock::time_point deadline_;
  Phase phase_ = Phase::Running;
  Stop stop_ = Stop::None;
  Clock::time_point pipes_until_{};  // the end of the current phase's reads, once the child has ended
  std::optional<platform::OsError> lost_;
};

}  // namespace

Result<ProcOutput, ProcError> run_proc(const ProcRequest& request, std::shared_ptr<OutputLineSink> sink,
                                       std::shared_ptr<ProcControl> control, std::shared_ptr<StdinQueue> queue) {
  // Whatever happens, the queue's senders learn that nothing reads it any more.
  struct QueueRelease {
    std::shared_ptr<StdinQueue> queue;
    ~QueueRelease() {
      if (queue) queue->disconnect_receiver();
    }
  } queue_release{queue};

  auto& slot = control->slot();
  auto started = start_run(request, slot, queue);
  if (!started) return Err{std::move(started).error()};
  RunWatch run(request, std::move(started).value(), sink.get(), slot);
  run.watch();
  return run.finish();
}

Result<ProcOutput, ProcError> run_proc_captured(const ProcRequest& request, std::shared_ptr<ProcControl> control) {
  return run_proc(request, nullptr, std::move(control), nullptr);
}

Result<Unit, ProcError> run_proc_streamed(const ProcRequest& request, std::shared_ptr<OutputLineSink> sink,
                                          std::shared_ptr<ProcControl> control) {
  auto r = run_proc(request, std::move(sink), std::move(control), nullptr);
  if (!r) return Err{std::move(r).error()};
  return Unit{};
}

}  // namespace tw::commands::proc

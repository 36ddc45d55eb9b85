// run_proc: one child from start to reap, with its standard-input writer and its two output readers.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/format.h"
#include "base/text.h"
#include "commands/proc/pipe_reader.h"
#include "commands/proc/proc.h"
#include "commands/proc/proc_control.h"
#include "platform/process.h"

namespace tw::commands::proc {
namespace {

using Clock = std::chrono::steady_clock;

// What one read may take at once: a whole pipe's worth.
constexpr std::size_t kReadBatch = 128 * 1024;

struct ReaderResult {
  std::string bytes;
  bool truncated = false;
};

// What the run's threads share with the calling thread. Each thread holds it by reference count, so it
// outlives whichever side ends last.
struct RunShared {
  std::atomic<bool> child_ended{false};
  platform::StopSignal stop;
  std::atomic<std::uint64_t> seq{0};
  std::mutex tail_mu;
  std::string tail;  // the standard-error tail quoted by a non-zero exit
  ReaderResult results[2];

  std::mutex done_mu;
  std::condition_variable done_cv;
  int running = 0;

  void thread_started() {
    std::lock_guard lock(done_mu);
    ++running;
  }
  void thread_finished() {
    std::lock_guard lock(done_mu);
    --running;
    done_cv.notify_all();
  }
  bool wait_threads_until(Clock::time_point until) {
    std::unique_lock lock(done_mu);
    return done_cv.wait_until(lock, until, [&] { return running == 0; });
  }
  void set_tail(std::string text) {
    std::lock_guard lock(tail_mu);
    tail = std::move(text);
  }
};

// Writes all of bytes; gives up when the write fails, the run is stopped, or the child has ended and
// nothing takes the bytes any more.
bool write_all(int fd, std::string_view bytes, RunShared& shared) {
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
                 RunShared& shared) {
  if (text) write_all(fd.get(), *text, shared);  // a failed write is passed over
  if (queue != nullptr) {
    while (!shared.child_ended.load()) {
      auto item = queue->receive(kStdinPollInterval);
      if (item) {
        if (item->close || !write_all(fd.get(), item->text, shared)) break;
        continue;
      }
      if (queue->sender_gone()) break;
    }
    queue->disconnect_receiver();
  }
  // fd closes here: the child sees the end of its input.
}

void read_lines(int fd, ProcStream stream, OutputLineSink& sink, RunShared& shared) {
  LineSplitter splitter;
  auto buffer = std::make_unique<char[]>(kReadBatch);
  ProcLine line{0, stream, {}};  // one line object whose text storage is reused line after line
  line.text.reserve(256);
  const auto emit = [&](std::string_view raw) {
    assign_line_text(line.text, raw);
    if (stream == ProcStream::Stderr && !base::trim(line.text).empty()) shared.set_tail(line.text);
    line.seq = shared.seq.fetch_add(1);
    try {
      sink.on_line(line);
    } catch (...) {
      // A sink that fails loses that line; reading goes on so the child never stalls on a full pipe.
    }
  };
  // One read takes what the pipe holds (fewer wake-ups of a fast writer); the splitter still sees it in
  // kOutputReadBuffer slices, which bound the pieces of a long line.
  PipeReader pipe(fd, shared.stop);
  std::size_t got = 0;
  while (pipe.next(buffer.get(), kReadBatch, got)) {
    for (std::size_t at = 0; at < got; at += kOutputReadBuffer)
      splitter.feed(std::string_view(buffer.get() + at, std::min(kOutputReadBuffer, got - at)), emit);
  }
  splitter.finish(emit);
}

ReaderResult read_captured(int fd, ProcStream stream, RunShared& shared) {
  ReaderResult out;
  PipeReader pipe(fd, shared.stop);
  std::size_t got = 0;
  while (out.bytes.size() < kMaxCaptureBytes) {
    const std::size_t old = out.bytes.size();
    const std::size_t want = std::min(kReadBatch, kMaxCaptureBytes - old);
    out.bytes.resize(old + want);
    const bool more = pipe.next(out.bytes.data() + old, want, got);
    out.bytes.resize(old + (more ? got : 0));
    if (!more) break;
  }
  if (out.bytes.size() == kMaxCaptureBytes) {
    // Keep draining so the child's writes never stall on a full pipe.
    out.truncated = true;
    auto sink = std::make_unique<char[]>(kReadBatch);
    while (pipe.next(sink.get(), kReadBatch, got)) {
    }
  }
  if (stream == ProcStream::Stderr) shared.set_tail(std::string(base::trim(base::lossy_utf8(out.bytes))));
  return out;
}

class RunThreads {
 public:
  explicit RunThreads(std::shared_ptr<RunShared> shared) : shared_(std::move(shared)) { threads_.reserve(3); }
  ~RunThreads() { join(); }

  // Starts body on a thread of its own; a body that throws counts as finished. Throws std::system_error
  // when no thread can be made.
  template <class F>
  void start(F body) {
    shared_->thread_started();
    try {
      threads_.emplace_back([shared = shared_, body = std::move(body)]() mutable {
        try {
          body(*shared);
        } catch (...) {
        }
        shared->thread_finished();
      });
    } catch (...) {
      shared_->thread_finished();
      throw;
    }
  }

  // Waits for the threads. Once the child has ended they get a grace period; then whatever the child
  // left behind is killed with its group, and after that the pipes are let go of.
  void finish(ProcControl::Slot& slot) {
    if (!shared_->wait_threads_until(Clock::now() + kReaderGracePeriod)) {
      kill_run_group(slot);
      if (!shared_->wait_threads_until(Clock::now() + std::chrono::milliseconds(200))) shared_->stop.set();
    }
    join();
  }

  void stop_now() {
    shared_->stop.set();
    join();
  }

  static void kill_run_group(ProcControl::Slot& slot) {
    std::lock_guard lock(slot.mu);
    if (slot.group) platform::kill_group(*slot.group);
  }

 private:
  void join() {
    for (auto& t : threads_)
      if (t.joinable()) t.join();
    threads_.clear();
  }

  std::shared_ptr<RunShared> shared_;
  std::vector<std::thread> threads_;
};

// The end of the run's hold on its group: what is left of it is killed, then the slot is emptied before
// the leader is reaped, so no cancel can reach a recycled group id.
void close_run_group(ProcControl::Slot& slot) {
  std::lock_guard lock(slot.mu);
  if (slot.group) platform::kill_group(*slot.group);
  slot.group.reset();
}

Clock::time_point deadline_after(std::chrono::nanoseconds timeout) {
  const auto now = Clock::now();
  const auto room = Clock::time_point::max() - now;
  return timeout >= room ? Clock::time_point::max() : now + std::max(timeout, std::chrono::nanoseconds(0));
}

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

  auto spawned = platform::spawn_child(spawn);
  if (!spawned) {
    // ENOENT also comes from a script whose interpreter is missing; only a file that is gone has vanished.
    if (spawned.error().program_missing() && !platform::is_executable_file(path))
      return Err{error_from_text(ProcErrorKind::BinNotFound,
                                 base::format("{}, vanished between being found and being run.", path))};
    return Err{error_from_text(ProcErrorKind::SpawnFailed,
                               base::format("Could not start {} ({}).", path, spawned.error().text()))};
  }
  platform::SpawnedChild& child = *spawned;
  const pid_t pid = child.pid;

  // The group is in the slot from here on; a cancel that came first kills it at once.
  {
    std::lock_guard lock(slot.mu);
    if (slot.cancelled.load()) platform::kill_group(pid);
    slot.group = pid;
  }

  auto shared = std::make_shared<RunShared>();
  RunThreads threads(shared);
  try {
    if (child.stdin_fd.valid()) {
      threads.start([fd = std::move(child.stdin_fd), text = request.stdin_text, queue](RunShared& s) mutable {
        write_stdin(std::move(fd), text, queue.get(), s);
      });
    }
    const bool streaming = sink != nullptr;
    for (const ProcStream stream : {ProcStream::Stdout, ProcStream::Stderr}) {
      auto& fd = stream == ProcStream::Stdout ? child.stdout_fd : child.stderr_fd;
      threads.start([fd = std::move(fd), stream, sink, streaming](RunShared& s) {
        auto& result = s.results[static_cast<int>(stream)];
        if (streaming)
          read_lines(fd.get(), stream, *sink, s);
        else
          result = read_captured(fd.get(), stream, s);
      });
    }
  } catch (const std::exception& e) {
    RunThreads::kill_run_group(slot);
    threads.stop_now();
    close_run_group(slot);
    (void)platform::reap_child(pid);
    return Err{error_from_text(
        ProcErrorKind::SpawnFailed,
        base::format("Started {} but could not start the threads that serve it ({}), so it was stopped again.", path,
                     e.what()))};
  }

  const auto deadline = deadline_after(request.timeout);
  bool timed_out = false;
  std::optional<platform::OsError> lost;
  for (;;) {
    const auto now = Clock::now();
    const auto left = deadline > now ? deadline - now : Clock::duration::zero();
    const auto wait = std::min<Clock::duration>(kRunPollInterval, left);
    auto exited = platform::wait_exit_for(
        pid, child.pidfd.get(), static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(wait).count()));
    if (!exited) {
      lost = exited.error();
      break;
    }
    if (*exited) break;
    if (slot.cancelled.load()) {
      RunThreads::kill_run_group(slot);
      break;
    }
    if (Clock::now() >= deadline) {
      RunThreads::kill_run_group(slot);
      timed_out = true;
      break;
    }
  }
  shared->child_ended.store(true);

  if (lost) {
    RunThreads::kill_run_group(slot);
    threads.stop_now();
    close_run_group(slot);
    (void)platform::reap_child(pid);
    return Err{error_from_text(ProcErrorKind::IoFailed,
                               base::format("Lost track of {} while it ran ({}).", path, lost->text()))};
  }
  if (timed_out || slot.cancelled.load()) (void)platform::wait_child_exited(pid);

  threads.finish(slot);
  close_run_group(slot);
  auto code = platform::reap_child(pid);
  if (!code)
    return Err{error_from_text(ProcErrorKind::IoFailed, base::format("Could not reap {} ({}).", path, code.error().text()))};

  if (slot.cancelled.load()) return Err{error_from_text(ProcErrorKind::Killed, base::format("{} was stopped.", name))};
  if (timed_out) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(request.timeout).count();
    return Err{error_from_text(
        ProcErrorKind::Timeout,
        base::format("{} ran longer than {} seconds and was stopped, along with everything it started.", name,
                     static_cast<long long>(seconds)))};
  }
  ReaderResult& out = shared->results[0];
  ReaderResult& err = shared->results[1];
  if (*code == 0) return ProcOutput{std::move(out.bytes), std::move(err.bytes), out.truncated || err.truncated};
  std::string tail = shared->tail;
  if (tail.empty()) tail = base::lossy_utf8(err.bytes);
  return Err{exit_code_error(request.program, *code, tail)};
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

// The runner's pure parts: errors, lines, program lookup, run folders, prompts, requests, the child's
// environment, the control and the interview queue. run_proc itself is in runner.cpp.
#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "base/format.h"
#include "base/json_text.h"
#include "base/text.h"
#include "commands/proc/proc.h"
#include "commands/proc/proc_control.h"
#include "platform/fd.h"
#include "platform/folders.h"
#include "platform/job.h"

namespace tw::commands::proc {

// Any value other than Git gives "claude", so each of the two programs maps to the name used for
// lookup and in messages.
std::string_view program_name(ProcProgram program) { return program == ProcProgram::Git ? "git" : "claude"; }

// Each kind maps to its enumerator's spelling, the prefix fmt_proc_error puts before a message.
std::string_view kind_name(ProcErrorKind kind) {
  switch (kind) {
    case ProcErrorKind::BinNotFound: return "BinNotFound";
    case ProcErrorKind::CwdNotAbsolute: return "CwdNotAbsolute";
    case ProcErrorKind::CwdNotFound: return "CwdNotFound";
    case ProcErrorKind::CwdNotADirectory: return "CwdNotADirectory";
    case ProcErrorKind::InvalidArgument: return "InvalidArgument";
    case ProcErrorKind::SpawnFailed: return "SpawnFailed";
    case ProcErrorKind::Timeout: return "Timeout";
    case ProcErrorKind::Killed: return "Killed";
    case ProcErrorKind::NonzeroExit: return "NonzeroExit";
    case ProcErrorKind::IoFailed: return "IoFailed";
  }
  // Reached only for a value outside the enumerators, such as one cast from an integer; it falls
  // back to the last kind.
  return "IoFailed";
}

// exit_code stays empty; only exit_code_error sets it.
ProcError error_from_text(ProcErrorKind kind, std::string_view message) {
  return {kind, std::string(message), std::nullopt};
}

std::string fmt_proc_error(const ProcError& error) {
  return std::string(kind_name(error.kind)) + ": " + error.message;
}

// The tail is trimmed first, so an all-whitespace tail adds no suffix. Git, 128 and "fatal: not a
// git repository\n" give "git ended with exit code 128. It said: fatal: not a git repository"; an
// empty tail gives "git ended with exit code 128." The code is kept in exit_code as well.
ProcError exit_code_error(ProcProgram program, std::int32_t code, std::string_view tail) {
  const std::string_view said = base::trim(tail);
  const std::string exit = "exit code " + std::to_string(code);
  const std::string suffix = said.empty() ? std::string() : " It said: " + std::string(said);
  return {ProcErrorKind::NonzeroExit, base::format("{} ended with {}.{}", program_name(program), exit, suffix), code};
}

// label and reason go in as they are and value through the {:?} specifier, so callers pass a
// lowercase label and a reason without its final period.
ProcError invalid_argument(std::string_view label, std::string_view value, std::string_view reason) {
  return error_from_text(ProcErrorKind::InvalidArgument,
                         base::format("{} {:?} is not usable: {}.", label, value, reason));
}

// Written directly, since every output line of every run passes here: a JSON tree per line cost more than the
// runner's own work. The text is valid UTF-8 already (lines are decoded lossily).
std::string proc_line_json(const ProcLine& line) {
  std::string out;
  out.reserve(line.text.size() + 48);
  out += "{\"seq\":";
  out += std::to_string(line.seq);
  // Both branches hold the whole fixed text between seq and the text's value, so the stream name
  // is never escaped at run time.
  out += line.stream == ProcStream::Stdout ? ",\"stream\":\"stdout\",\"text\":" : ",\"stream\":\"stderr\",\"text\":";
  // For seq 3 on stderr with text oops the payload is {"seq":3,"stream":"stderr","text":"oops"}.
  base::append_json_string(out, line.text);
  out += '}';
  return out;
}

namespace {
// Output is mostly ASCII: test eight bytes at a time before any UTF-8 decoding.
bool all_ascii(std::string_view s) {
  const char* p = s.data();
  std::size_t n = s.size();
  // Every byte is ORed into one 64-bit word, then the top bit of each of its eight bytes is
  // tested; any byte of 0x80 or more sets one. For "é" (0xC3 0xA9) the result is false and the
  // caller falls back to full validation. The empty string counts as ASCII.
  std::uint64_t high = 0;
  for (; n >= 8; p += 8, n -= 8) {
    std::uint64_t word;
    // memcpy reads eight bytes whatever the data's alignment; byte order does not matter, since
    // only each byte's high bit is tested.
    std::memcpy(&word, p, 8);
    high |= word;
  }
  // The last one to seven bytes are folded in one at a time.
  for (; n > 0; ++p, --n) high |= static_cast<unsigned char>(*p);
  return (high & 0x8080808080808080ull) == 0;
}

// Every trailing CR goes, so "a\r\r" becomes "a"; a CR inside the line stays.
std::string_view without_trailing_cr(std::string_view raw) {
  while (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
  return raw;
}
}  // namespace

// A fresh string filled through assign_line_text, for callers with no line object to reuse.
std::string line_text(std::string_view raw) {
  std::string text;
  assign_line_text(text, raw);
  return text;
}

void assign_line_text(std::string& text, std::string_view raw) {
  raw = without_trailing_cr(raw);
  // The byte test runs first because it is cheaper than validation; either way valid input is kept
  // byte for byte, and only invalid input goes through lossy_utf8.
  if (all_ascii(raw) || base::is_valid_utf8(raw))
    text.assign(raw);
  else
    text = base::lossy_utf8(raw);
}

EventLineSink::EventLineSink(std::shared_ptr<app::App> app, std::string event_name)
    : app_(std::move(app)), event_name_(std::move(event_name)) {}

void EventLineSink::on_line(const ProcLine& line) {
  // A line that cannot be written or emitted is dropped; nobody is told.
  try {
    // With no app the line is dropped as well.
    if (app_) app_->emit(event_name_, proc_line_json(line));
  } catch (...) {
  }
}

void EventLineSink::flush() {
  // Without an app nothing is pending, so flush returns at once.
  if (app_) app_->wait_events_sent();
}

// ---- the control ----

ProcControl::ProcControl() : slot_(std::make_unique<Slot>()) {}

ProcControl::~ProcControl() {
  std::shared_ptr<platform::Job> job;
  {
    std::lock_guard lock(slot_->mu);
    // The job is moved out under the lock and closed after the lock is released, so a cancel_proc
    // on another thread never waits for the close, and only one of them can see the job.
    job = std::move(slot_->job);
  }
  if (job) job->close();  // whatever still runs in the job ends with it
}

bool ProcControl::cancelled() const { return slot_->cancelled.load(); }

std::shared_ptr<ProcControl> new_proc_control() { return std::make_shared<ProcControl>(); }

// The flag is set before the lock is taken: start_run in runner.cpp checks it under the same lock
// before it stores the job, so a cancel racing the start either finds the job here or is seen
// there, and the child is killed either way.
void cancel_proc(ProcControl& control) {
  auto& slot = control.slot();
  // The old value is not used; a second cancel just calls kill again.
  slot.cancelled.exchange(true);
  std::lock_guard lock(slot.mu);
  if (slot.job) slot.job->kill();
}

// ---- the interview queue ----

struct StdinQueue::State {
  // The most items held at once; with zero, every offer is Full.
  std::size_t slots;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Item> items;
  // Set by disconnect_receiver and never reset; every later offer returns Disconnected.
  bool receiver_gone = false;
};

StdinQueue::StdinQueue(std::size_t slots) : state_(std::make_shared<State>()) { state_->slots = slots; }

// Never blocks: the answer is Disconnected, Full or Queued, checked in that order. With two slots
// and two unread items a third offer is Full.
StdinQueue::Offer StdinQueue::offer(Item item) {
  std::lock_guard lock(state_->mu);
  if (state_->receiver_gone) return Offer::Disconnected;
  if (state_->items.size() >= state_->slots) return Offer::Full;
  state_->items.push_back(std::move(item));
  // Wakes a receive waiting for an item.
  state_->cv.notify_one();
  return Offer::Queued;
}

// Waits at most wait for an item and returns nullopt when none came; the predicate also covers
// spurious wakeups. Items come out first in, first out, and receiver_gone is not consulted.
std::optional<StdinQueue::Item> StdinQueue::receive(std::chrono::milliseconds wait) {
  std::unique_lock lock(state_->mu);
  state_->cv.wait_for(lock, wait, [&] { return !state_->items.empty(); });
  if (state_->items.empty()) return std::nullopt;
  Item item = std::move(state_->items.front());
  state_->items.pop_front();
  return item;
}

void StdinQueue::disconnect_receiver() {
  std::lock_guard lock(state_->mu);
  state_->receiver_gone = true;
  // Items still queued are dropped unsent.
  state_->items.clear();
}

// Maps each offer outcome to a result; both refusals are IoFailed with a text meant to be shown as
// it is.
Result<Unit, ProcError> queue_stdin_line(StdinQueue& queue, StdinQueue::Item item) {
  switch (queue.offer(std::move(item))) {
    case StdinQueue::Offer::Queued: return Unit{};
    case StdinQueue::Offer::Disconnected:
      return Err{error_from_text(ProcErrorKind::IoFailed,
                                 "The session is no longer running, so there is nothing to send to.")};
    // Full leaves the switch for the message below.
    case StdinQueue::Offer::Full: break;
  }
  return Err{error_from_text(ProcErrorKind::IoFailed,
                             "The session has not read the messages already queued for it, so this one was not "
                             "sent. Wait for it to answer.")};
}

// ---- program lookup ----

std::vector<std::filesystem::path> known_install_dirs() {
  std::vector<std::filesystem::path> dirs;
  // HOME counts only when it starts with '/': an unset, empty or relative HOME adds no folder,
  // leaving two entries.
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/')
    dirs.push_back(std::filesystem::path(home) / ".local" / "bin");
  dirs.emplace_back("/usr/local/bin");
  dirs.emplace_back("/usr/bin");
  return dirs;
}

Result<std::filesystem::path, ProcError> resolve_program_in(ProcProgram program, std::string_view path_value,
                                                            const std::vector<std::filesystem::path>& install_dirs) {
  const std::string_view name = program_name(program);
  // Only absolute folders: a relative entry would run whatever the current folder holds under that name.
  while (!path_value.empty()) {
    // Cuts the value at each colon: "/opt/bin::bin:/usr/bin" yields "/opt/bin", "", "bin" and
    // "/usr/bin", of which only the first and last are tried. A trailing colon ends the loop with
    // no empty last entry.
    const std::size_t colon = path_value.find(':');
    const std::string_view entry = path_value.substr(0, colon);
    path_value = colon == std::string_view::npos ? std::string_view() : path_value.substr(colon + 1);
    if (entry.empty() || entry.front() != '/') continue;
    const auto candidate = std::filesystem::path(entry) / name;
    // The first hit wins, so an earlier PATH entry shadows later ones and every install folder.
    if (platform::is_executable_file(candidate)) return candidate;
  }
  // listed names every install folder, even those skipped as relative or missing; PATH entries are
  // not listed in the message.
  std::string listed;
  for (const auto& dir : install_dirs) {
    if (!listed.empty()) listed += ", ";
    listed += dir.string();
    // A relative install folder is named in the message but never searched.
    if (!dir.is_absolute() || !platform::is_directory(dir)) continue;
    const auto candidate = dir / name;
    if (platform::is_executable_file(candidate)) return candidate;
  }
  return Err{error_from_text(
      ProcErrorKind::BinNotFound,
      base::format("{} was not found. This app looked on its own PATH — which is not the PATH your shell sets up, "
                   "because an app opened from Finder or the Dock never reads your shell's startup files — and then "
                   "in these known install folders: {}. If {} runs in your terminal, it is installed somewhere else: "
                   "install it into one of those folders, or open the app from a terminal that can already see it.",
                   name, listed, name))};
}

Result<std::filesystem::path, ProcError> resolve_program(ProcProgram program) {
  const char* path = std::getenv("PATH");
  // An unset PATH is treated as empty, which leaves only the install folders.
  return resolve_program_in(program, path ? path : "", known_install_dirs());
}

// ---- run folders, prompts, requests ----

Result<std::filesystem::path, ProcError> validate_run_folder(std::string_view folder) {
  // The checks run in order (empty, relative, NUL byte, existence, folder), and the first failure
  // decides the kind.
  if (folder.empty()) return Err{error_from_text(ProcErrorKind::CwdNotAbsolute, "No folder was given to run in.")};
  if (folder.front() != '/')
    return Err{error_from_text(ProcErrorKind::CwdNotAbsolute,
                               base::format("{} is a relative path. The folder to run in must be absolute — a "
                                            "desktop app has no meaningful current directory.",
                                            folder))};
  // A path holding a NUL byte cannot be passed to the system, so it is reported as missing with
  // ENOENT's text before canonical_path is reached.
  if (folder.find('\0') != std::string_view::npos)
    return Err{error_from_text(ProcErrorKind::CwdNotFound,
                               base::format("Nothing exists at {} ({}).", folder, base::os_error_text(ENOENT)))};
  int err = 0;
  // err receives the system's error number when the path does not resolve, and its text goes into
  // the message.
  const auto canonical = platform::canonical_path(std::filesystem::path(std::string(folder)), &err);
  if (!canonical)
    return Err{error_from_text(ProcErrorKind::CwdNotFound,
                               base::format("Nothing exists at {} ({}).", folder, base::os_error_text(err)))};
  // The test is on the canonical path, so a symlink to a folder passes and the result is the
  // folder it points to.
  if (!platform::is_directory(*canonical))
    return Err{error_from_text(ProcErrorKind::CwdNotADirectory,
                               base::format("{} is a file, not a folder.", canonical->string()))};
  return *canonical;
}

Result<Prompt, ProcError> Prompt::parse(std::string text) {
  // Only text with something besides whitespace passes, yet the untrimmed text is what is kept.
  if (base::trim(text).empty()) return Err{invalid_argument("prompt", text, "it is empty")};
  // The limit is in bytes: exactly 1048576 passes, one more is refused.
  if (text.size() > 1048576) return Err{invalid_argument("prompt", text, "it is larger than 1 MiB")};
  return Prompt(std::move(text));
}

ProcRequest claude_request(ClaudeMode mode, const std::optional<Prompt>& prompt, const std::filesystem::path& cwd) {
  ProcRequest r;
  r.program = ProcProgram::Claude;
  r.cwd = cwd;
  // Every Claude run gets 1800 seconds, thirty minutes, whatever the mode.
  r.timeout = std::chrono::seconds(1800);
  switch (mode) {
    // Probe ignores any prompt, so the request gives the child no standard input.
    case ClaudeMode::Probe:
      r.args = {"--version"};
      break;
    case ClaudeMode::Qa:
      r.args = {"--print", "--output-format", "stream-json", "--verbose"};
      // The prompt goes to standard input as plain text; with no prompt stdin_text stays unset,
      // and run_proc opens an input pipe only if a queue is given.
      if (prompt) r.stdin_text = prompt->text();
      break;
    case ClaudeMode::Interview:
      r.args = {"--print",   "--input-format", "stream-json", "--output-format",       "stream-json",
                "--verbose", "--tools",        "",            "--strict-mcp-config", "--disable-slash-commands"};
      // The prompt is wrapped as one stream-json user message; later messages come through the
      // StdinQueue.
      if (prompt) r.stdin_text = stream_json_user_line(*prompt);
      break;
  }
  return r;
}

// For the prompt hi the result is {"message":{"content":"hi","role":"user"},"type":"user"}
// followed by a line feed that ends the message.
std::string stream_json_user_line(const Prompt& prompt) {
  std::string out = R"({"message":{"content":)";
  out.reserve(out.size() + prompt.text().size() + 40);
  base::append_json_string(out, prompt.text());
  out += R"(,"role":"user"},"type":"user"})";
  out += '\n';
  return out;
}

// ---- the child's environment ----

namespace {

// These are removed for both programs, since the scrub loop runs before the program is checked.
constexpr std::string_view kGitEnvScrub[] = {
    "GIT_DIR",    "GIT_WORK_TREE",    "GIT_INDEX_FILE",       "GIT_OBJECT_DIRECTORY", "GIT_ALTERNATE_OBJECT_DIRECTORIES",
    "GIT_CONFIG", "GIT_CONFIG_COUNT", "GIT_CONFIG_PARAMETERS"};

// An entry without '=' is all name.
std::string_view entry_name(std::string_view entry) { return entry.substr(0, entry.find('=')); }

void remove_name(std::vector<std::string>& env, std::string_view name) {
  // Every entry with that name goes, duplicates in the snapshot included.
  std::erase_if(env, [&](const std::string& e) { return entry_name(e) == name; });
}

// Earlier entries are removed first, so the name ends up exactly once, as the last entry.
void set_name(std::vector<std::string>& env, std::string_view name, std::string_view value) {
  remove_name(env, name);
  env.push_back(std::string(name) + "=" + std::string(value));
}

}  // namespace

Result<std::vector<std::string>, ProcError> child_environment(const std::vector<std::string>& snapshot,
                                                              const ProcRequest& request) {
  // The snapshot is copied; the caller's vector is left unchanged.
  std::vector<std::string> env = snapshot;
  for (const auto name : kGitEnvScrub) remove_name(env, name);
  if (request.program == ProcProgram::Git) {
    // Git may not ask for anything on a terminal and takes no optional locks.
    set_name(env, "GIT_TERMINAL_PROMPT", "0");
    set_name(env, "GIT_OPTIONAL_LOCKS", "0");
    // Both are removed for every git run and set again only below, so values from the app's own
    // environment never reach git.
    remove_name(env, "TW_ASKPASS");
    remove_name(env, "TW_ASKPASS_TOKEN");
    // The error classification reads git's English phrases.
    set_name(env, "LC_ALL", "C.UTF-8");
    // LANGUAGE goes too, so it cannot pick another language for git's messages.
    remove_name(env, "LANGUAGE");
    if (request.askpass) {
      const std::string program = request.askpass->program.string();
      // Both NUL checks come before any credential variable is set, and a refusal returns nothing
      // of the environment.
      if (program.find('\0') != std::string::npos)
        return Err{invalid_argument("credential prompt program", program, "it contains a NUL byte")};
      // The token is a secret: the refusal does not show it.
      if (request.askpass->token.find('\0') != std::string::npos)
        return Err{error_from_text(ProcErrorKind::InvalidArgument,
                                   "The stored GitHub token contains a NUL byte, so it cannot be handed to git.")};
      // GIT_ASKPASS names the program git runs for credentials; the two TW_ variables reach that
      // program through the inherited environment.
      set_name(env, "GIT_ASKPASS", program);
      set_name(env, "TW_ASKPASS", "1");
      set_name(env, "TW_ASKPASS_TOKEN", request.askpass->token);
    }
  } else {
    // Only Claude runs lose CLAUDECODE; git runs keep it.
    remove_name(env, "CLAUDECODE");
  }
  return env;
}

}  // namespace tw::commands::proc

/*
 * Generates a reproducible set of session logs as JSON Lines files. One Rng, seeded once, first
 * fills a TextPool of escaped code-like lines and then drives every SessionWriter, so the same
 * seed and target size give the same bytes. A SessionWriter builds one session in memory as a
 * chain of lines, each naming the previous line's uuid as its parent, grouped into turns of
 * prompts, assistant bursts and tool results, with occasional meta, ignored and damaged lines.
 * generate_session_corpus writes sessions into files named by fresh uuids until the byte target is
 * reached, and sometimes opens a session with a copy of the previous one's lines.
 */
#include "sessions_corpus.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace tw::bench {
namespace {

// Deterministic 64-bit generator: the whole corpus depends on the order of calls on one instance,
// so adding or reordering a draw anywhere changes every later byte.
class Rng {
 public:
  explicit Rng(std::uint64_t seed) : s_(seed) {}
  std::uint64_t next() {
    // The state moves by a fixed odd step, and the result is mixed by two xor-shift-multiply
    // rounds and a final xor-shift, so consecutive outputs differ in many bits.
    std::uint64_t z = (s_ += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  // Modulo reduction. n must be positive.
  std::uint64_t below(std::uint64_t n) { return next() % n; }
  // A double in [0, 1), built from the top 53 bits of next().
  double unit() { return static_cast<double>(next() >> 11) / 9007199254740992.0; }
  bool chance(double p) { return unit() < p; }
  // Log-uniform between lo and hi.
  std::uint64_t log_uniform(double lo, double hi) { return static_cast<std::uint64_t>(lo * std::pow(hi / lo, unit())); }

 private:
  std::uint64_t s_;
};

constexpr std::string_view kCodeLines[] = {
    "#include <vector>",
    "int main(int argc, char** argv) {",
    "  for (std::size_t i = 0; i < items.size(); ++i) total += items[i].price;",
    "  return \"done\";",
    "}",
    "def summarize(rows):\t# keeps the order",
    "    return {\"count\": len(rows), \"ok\": True}",
    "error: expected ';' before '}' token",
    "PASS tests/unit/parser.test.ts (4.2 s)",
    "  \xE2\x9C\x93 renders the r\xC3\xA9sum\xC3\xA9 card (38 ms)",
    "diff --git a/src/app.tsx b/src/app.tsx",
    "@@ -12,7 +12,9 @@ export function App() {",
    "-  const [state, setState] = useState(null);",
    "+  const [state, setState] = useState<State | null>(null);",
    "    at Object.<anonymous> (/home/dev/work/demo/src/index.js:14:11)",
    "total 48",
    "drwxr-xr-x  5 dev dev 4096 Mar  5 07:04 src",
    "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE3\x81\xAE\xE3\x83\x86\xE3\x82\xAD\xE3\x82\xB9\xE3\x83\x88 and emoji "
    "\xF0\x9F\x9A\x80",
    "SELECT id, name FROM clients WHERE archived = false ORDER BY name;",
    "    \\\\ a windows path C:\\\\Users\\\\dev",
};

// Escapes only the quote, backslash, line feed and tab. Every other byte, including multi-byte
// UTF-8, is copied as it is, so the pool text must hold no other control characters to stay valid
// JSON.
void escape_into(std::string& out, std::string_view text) {
  for (const char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += c;
    }
  }
}

// Escaped JSON string content, cut only between whole escaped lines.
class TextPool {
 public:
  // Builds 200,000 escaped lines, about 30% of them with a numeric suffix. Each ends in the two
  // characters of an escaped newline, and ends_ records each line's end offset in ascending order,
  // which take() relies on for its binary search.
  explicit TextPool(Rng& rng) {
    for (int i = 0; i < 200'000; ++i) {
      const std::size_t start = text_.size();
      escape_into(text_, kCodeLines[rng.below(std::size(kCodeLines))]);
      if (rng.chance(0.3)) text_ += " // " + std::to_string(rng.next() % 100000);
      text_ += "\\n";
      ends_.push_back(text_.size());
      (void)start;
    }
  }
  // About n bytes of escaped text from a random place.
  std::string_view take(Rng& rng, std::size_t n) const {
    // n is capped at half the pool, and the start is drawn from the first half of the lines.
    n = std::min(n, text_.size() / 2);
    const std::size_t first = rng.below(ends_.size() / 2);
    const std::size_t from = first == 0 ? 0 : ends_[first - 1];
    // The cut ends at the first line end at or after from + n. The slice therefore never splits an
    // escape sequence or a UTF-8 character, and it is at least n bytes long.
    const auto it = std::lower_bound(ends_.begin(), ends_.end(), from + n);
    return std::string_view(text_).substr(from, *it - from);
  }

 private:
  std::string text_;
  std::vector<std::size_t> ends_;
};

// Formats two draws into the 8-4-4-4-12 hex shape. The third group starts with the digit 4, and
// the fourth group has its top bits forced by 0x8000 | 14 random bits. a supplies 32 + 16 + 12
// bits and b supplies 14 + 48.
std::string uuid(Rng& rng) {
  char buf[40];
  const std::uint64_t a = rng.next(), b = rng.next();
  std::snprintf(buf, sizeof buf, "%08llx-%04llx-4%03llx-%04llx-%012llx", (unsigned long long)(a >> 32),
                (unsigned long long)((a >> 16) & 0xffff), (unsigned long long)(a & 0xfff),
                (unsigned long long)(0x8000 | ((b >> 48) & 0x3fff)), (unsigned long long)(b & 0xffffffffffffULL));
  return buf;
}

std::string base62(Rng& rng, int n) {
  static constexpr char kAlphabet[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  std::string out;
  for (int i = 0; i < n; ++i) out += kAlphabet[rng.below(62)];
  return out;
}

// Formats milliseconds since the epoch as an ISO-8601 UTC timestamp with milliseconds.
std::string stamp(std::int64_t ms) {
  const std::int64_t s = ms / 1000;
  const std::int64_t days = s / 86400, sod = s % 86400;
  // Civil date from days (days >= 0 here).
  const std::int64_t z = days + 719468, era = z / 146097, doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100), mp = (5 * doy + 2) / 153;
  const std::int64_t d = doy - (153 * mp + 2) / 5 + 1, m = mp < 10 ? mp + 3 : mp - 9, y = yoe + era * 400 + (m <= 2);
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lld.%03lldZ", (long long)y, (long long)m,
                (long long)d, (long long)(sod / 3600), (long long)(sod % 3600 / 60), (long long)(sod % 60),
                (long long)(ms % 1000));
  return buf;
}

constexpr const char* kModels[] = {"claude-sonnet-4-5-20250929", "claude-opus-4-1-20250805",
                                   "claude-haiku-4-5-20251001"};

class SessionWriter {
 public:
  // The session id is drawn here, so constructing a writer consumes two draws.
  SessionWriter(Rng& rng, const TextPool& pool, std::int64_t start_ms)
      : rng_(rng), pool_(pool), now_(start_ms), session_(uuid(rng)) {}

  // Opens a JSON object with the fields common to every chained line. It draws this line's uuid
  // now, and tail() writes it. parentUuid is null only for a session's first chained line.
  void head(std::string& l, const char* type, bool sidechain = false) {
    last_uuid_ = uuid(rng_);
    l += R"({"parentUuid":)";
    l += parent_.empty() ? "null" : "\"" + parent_ + "\"";
    l += R"(,"isSidechain":)";
    l += sidechain ? "true" : "false";
    l += R"(,"userType":"external","cwd":"/home/dev/work/demo","sessionId":")" + session_ +
         R"(","version":"2.0.14","gitBranch":"main","type":")" + type + "\"";
  }
  // Closes the object and makes this line the parent of the next head(). The two calls must come
  // in pairs, head() first.
  void tail(std::string& l) {
    l += R"(,"uuid":")" + last_uuid_ + R"(","timestamp":")" + stamp(now_) + "\"}";
    parent_ = last_uuid_;
    emit(l);
  }
  // Counts one byte for the terminator. The file writer may add two for CRLF, so bytes_ can
  // undercount the file slightly.
  void emit(const std::string& l) {
    lines_.push_back(l);
    bytes_ += l.size() + 1;
  }
  // Moves the clock by a value in [lo_ms, hi_ms). hi_ms must exceed lo_ms.
  void advance(std::int64_t lo_ms, std::int64_t hi_ms) {
    now_ += lo_ms + static_cast<std::int64_t>(rng_.below(hi_ms - lo_ms));
  }

  void prompt(bool meta = false) {
    std::string l;
    head(l, "user");
    l += R"(,"message":{"role":"user","content":")";
    // A meta prompt carries a fixed command text and the isMeta flag at top level. Otherwise the
    // content is 40 to 2000 bytes or more of pool text.
    if (meta) {
      l += R"(<command-name>/clear</command-name>\n<command-message>clear</command-message>)";
    } else {
      l += pool_.take(rng_, rng_.log_uniform(40, 2000));
    }
    l += "\"}";
    if (meta) l += R"(,"isMeta":true)";
    tail(l);
  }

  // A burst of assistant lines of one message: the same id and usage on each.
  void assistant_burst(bool sidechain = false) {
    // The message id, request id, model and usage are drawn once and repeated on every line of the
    // burst.
    const std::string id = "msg_01" + base62(rng_, 22), request = "req_011C" + base62(rng_, 18);
    const char* model = kModels[rng_.below(std::size(kModels))];
    char usage[400];
    std::snprintf(usage, sizeof usage,
                  R"("usage":{"input_tokens":%llu,"cache_creation_input_tokens":%llu,"cache_read_input_tokens":%llu,)"
                  R"("cache_creation":{"ephemeral_5m_input_tokens":%llu,"ephemeral_1h_input_tokens":0},)"
                  R"("output_tokens":%llu,"service_tier":"standard"})",
                  (unsigned long long)rng_.below(20), (unsigned long long)rng_.below(30000),
                  (unsigned long long)rng_.below(150000), (unsigned long long)rng_.below(30000),
                  (unsigned long long)rng_.below(4000));
    // Produces 1 to 4 lines. Every line but the last holds text. The last holds text in 30% of
    // cases and otherwise a tool call.
    const int parts = 1 + static_cast<int>(rng_.below(4));
    for (int i = 0; i < parts; ++i) {
      std::string l;
      head(l, "assistant", sidechain);
      l += R"(,"message":{"id":")" + id + R"(","type":"message","role":"assistant","model":")" + model +
           R"(","content":[)";
      if (i + 1 < parts || rng_.chance(0.3)) {
        l += R"({"type":"text","text":")";
        l += pool_.take(rng_, rng_.log_uniform(60, 3000));
        l += "\"}";
      } else {
        l += R"({"type":"tool_use","id":"toolu_01)" + base62(rng_, 22) +
             R"(","name":"Bash","input":{"command":"npm test -- --runInBand","description":"Run the tests"}})";
      }
      l += R"(],"stop_reason":null,"stop_sequence":null,)";
      l += usage;
      l += R"(},"requestId":")" + request + "\"";
      tail(l);
      advance(200, 20'000);
    }
  }

  void tool_result(bool sidechain = false) {
    // Sizes range from 100 to 50,000 bytes. The rare branch makes lines of megabytes, but take()
    // caps them at half the pool.
    std::size_t size = rng_.log_uniform(100, 50'000);
    if (rng_.chance(0.004)) size = rng_.log_uniform(1'000'000, 4'000'000);  // a few of megabytes
    const std::string_view text = pool_.take(rng_, size);
    std::string l;
    head(l, "user", sidechain);
    l += R"(,"message":{"role":"user","content":[{"tool_use_id":"toolu_01)" + base62(rng_, 22) +
         R"(","type":"tool_result","content":")";
    l += text;
    l += R"(","is_error":false}]})";
    // Half of the results repeat the same text in toolUseResult, doubling the line.
    if (rng_.chance(0.5)) {
      l += R"(,"toolUseResult":{"stdout":")";
      l += text;
      l += R"(","stderr":"","interrupted":false,"isImage":false})";
    }
    tail(l);
    advance(500, 120'000);
  }

  void system_line() {
    std::string l;
    head(l, "system");
    l += R"(,"subtype":"informational","content":"Conversation compacted","level":"info","isMeta":false)";
    tail(l);
  }

  void progress_line() {
    std::string l;
    head(l, "progress");
    l += R"(,"data":{"type":"hook_progress","hookEvent":"PostToolUse","hookName":"lint"},"toolUseID":"toolu_01)" +
         base62(rng_, 22) + "\"";
    tail(l);
  }

  // These lines bypass head() and tail(), so they carry no uuid and leave the parent chain
  // untouched.
  void ignored_line() {
    switch (rng_.below(3)) {
      case 0:
        emit(R"({"type":"summary","summary":"Fix the invoice totals","leafUuid":")" + uuid(rng_) + "\"}");
        break;
      case 1:
        emit(R"({"type":"file-history-snapshot","messageId":")" + uuid(rng_) +
             R"(","snapshot":{"trackedFileBackups":{},"timestamp":")" + stamp(now_) +
             R"("},"isSnapshotUpdate":false})");
        break;
      default:
        emit(R"({"type":"queue-operation","operation":"enqueue","timestamp":")" + stamp(now_) +
             R"(","content":"also update the docs"})");
    }
  }

  void damaged_line() {
    // With no earlier line, or in 30% of cases, emits a fixed bad line. Otherwise emits a strict
    // prefix of the previous line, possibly empty.
    if (lines_.empty() || rng_.chance(0.3)) {
      emit(std::string("{\"type\":\"user\",\"message\":\"\xC3\x28\"}"));  // invalid UTF-8
      return;
    }
    const std::string& last = lines_.back();
    emit(last.substr(0, rng_.below(last.size())));  // truncated, as after a crash
  }

  // Moves the clock 5 s to 30 min, adds a prompt and 1 to 8 steps of burst plus tool result with
  // rare extras, and always closes with a final assistant burst.
  void turn() {
    advance(5'000, 1'800'000);
    prompt();
    const int steps = 1 + static_cast<int>(rng_.below(8));
    for (int s = 0; s < steps; ++s) {
      assistant_burst();
      tool_result();
      if (rng_.chance(0.2)) progress_line();
      if (rng_.chance(0.05)) system_line();
      if (rng_.chance(0.05)) ignored_line();
      if (rng_.chance(0.03)) {
        assistant_burst(true);
        tool_result(true);
      }
      if (rng_.chance(0.02)) prompt(true);
      if (rng_.chance(0.003)) damaged_line();
    }
    assistant_burst();
  }

  std::uint64_t bytes() const { return bytes_; }
  const std::vector<std::string>& lines() const { return lines_; }
  // Lets the generator move the lines out for the next session's resume copy.
  std::vector<std::string>& mutable_lines() { return lines_; }

 private:
  Rng& rng_;
  const TextPool& pool_;
  std::int64_t now_;
  std::string session_, parent_, last_uuid_;
  std::vector<std::string> lines_;
  std::uint64_t bytes_ = 0;
};

}  // namespace

CorpusStats generate_session_corpus(const std::filesystem::path& folder, std::uint64_t target_bytes,
                                    std::uint64_t seed) {
  std::error_code ec;
  // Errors from creating the folder, listing it and removing files are all ignored through ec.
  std::filesystem::create_directories(folder, ec);
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec))
    if (entry.path().extension() == ".jsonl") std::filesystem::remove(entry.path(), ec);

  Rng rng(seed);
  // The pool is built from the same generator before any session, which is part of what makes the
  // output depend only on the seed.
  const TextPool pool(rng);
  CorpusStats stats;
  std::vector<std::string> previous;       // the last session's lines, for resumed sessions
  std::int64_t start = 1'767'225'600'000;  // 2026-01-01
  while (stats.bytes < target_bytes) {
    SessionWriter session(rng, pool, start);
    // A resumed session starts with a copy of an earlier session's lines, uuids and all.
    if (!previous.empty() && rng.chance(0.15)) {
      // Keeps a prefix of 1 to all of the previous lines. Those lines count toward this session's
      // size, and parent_ is still empty, so the new session's first own line has a null parent.
      const std::size_t keep = 1 + rng.below(previous.size());
      for (std::size_t i = 0; i < keep; ++i) session.emit(previous[i]);
    }
    // Each session aims for 20 KB to 30 MB, capped by what remains. Whole turns are added until
    // the aim is passed, so the total overshoots the target by part of a turn.
    const std::uint64_t want = std::min<std::uint64_t>(rng.log_uniform(20'000, 30'000'000), target_bytes - stats.bytes);
    while (session.bytes() < want) session.turn();
    // About one file in ten uses CRLF line ends. The byte count below counts the real terminator.
    const bool crlf = rng.chance(0.1);
    char name[64];
    std::snprintf(name, sizeof name, "%s.jsonl", uuid(rng).c_str());
    std::ofstream out(folder / name, std::ios::binary);
    for (const std::string& line : session.lines()) {
      out.write(line.data(), static_cast<std::streamsize>(line.size()));
      out.write(crlf ? "\r\n" : "\n", crlf ? 2 : 1);
      stats.bytes += line.size() + (crlf ? 2 : 1);
      ++stats.lines;
    }
    ++stats.files;
    previous = std::move(session.mutable_lines());
    // Each session starts one day after the previous one.
    start += 86'400'000;
  }
  return stats;
}

}  // namespace tw::bench

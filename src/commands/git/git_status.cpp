/*
 * Reads `git status --porcelain=v2 --branch -z` into a GitStatus and writes it as JSON.
 * read_status runs op::status and marks the listing Cut when the capture was truncated, decoding
 * it lossily only when it holds invalid UTF-8. parse_porcelain_status walks the NUL-separated
 * records with RecordCursor: "# " headers fill branch, upstream, ahead and behind, and "1", "2",
 * "u" and "?" records become entries. to_json and status_json_text write the same members in the
 * same order. status_step first checks the chosen folder with bound_repo's default Repository
 * check.
 */
#include "commands/git/git_status.h"

#include <algorithm>
#include <charconv>

#include "base/format.h"
#include "base/json_text.h"
#include "base/text.h"
#include "commands/git/git_rules.h"

namespace tw::commands::git {
namespace {

using base::append_json_string;

// The NUL-separated records one by one, empty ones skipped.
class RecordCursor {
 public:
  explicit RecordCursor(std::string_view text) : text_(text) {}
  // pos_ moves past each NUL, so "a\0\0b\0" yields "a" and then "b". Once pos_ passes the end,
  // every later call returns false. The viewed text must outlive the cursor.
  bool next(std::string_view& record) {
    while (pos_ < text_.size()) {
      std::size_t end = text_.find('\0', pos_);
      if (end == std::string_view::npos) end = text_.size();
      record = text_.substr(pos_, end - pos_);
      pos_ = end + 1;
      if (!record.empty()) return true;
    }
    return false;
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

// Digits only, at most 4294967295; anything else counts as 0.
std::uint32_t read_count(std::string_view digits) {
  if (digits.empty()) return 0;
  for (char c : digits)
    if (c < '0' || c > '9') return 0;
  std::uint32_t value = 0;
  // The digit loop above rejects signs and blanks. A number above 4294967295, such as 4294967296,
  // gives result_out_of_range here and counts as 0.
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return 0;
  return value;
}

// The key is the text before the first blank and the value is the rest; a header without a blank
// has an empty value.
void read_header(std::string_view text, GitStatus& status) {
  const std::size_t blank = text.find(' ');
  const std::string_view key = text.substr(0, blank);
  const std::string_view value = blank == std::string_view::npos ? std::string_view() : text.substr(blank + 1);
  if (key == "branch.head") {
    status.branch = value == "(detached)" ? std::nullopt : std::optional<std::string>(value);
  } else if (key == "branch.upstream") {
    status.upstream = std::string(value);
  } else if (key == "branch.ab") {
    std::size_t start = 0;
    // "<=" lets an empty value give one empty token. For "+3 -1", ahead is 3 and behind is 1, and
    // a token starting with neither sign changes nothing.
    while (start <= value.size()) {
      std::size_t end = value.find(' ', start);
      if (end == std::string_view::npos) end = value.size();
      const std::string_view token = value.substr(start, end - start);
      if (token.starts_with('+')) status.ahead = read_count(token.substr(1));
      if (token.starts_with('-')) status.behind = read_count(token.substr(1));
      start = end + 1;
    }
  }
}

// At most n blank-separated fields; the last one keeps the rest, blanks included.
std::size_t split_fields(std::string_view text, std::size_t n, std::string_view* fields) {
  // fields must hold at least n views. For tag '1', n is 8, so a path with blanks stays whole as
  // the last field. A record with fewer blanks returns fewer than n, such as 3 for "a b c".
  std::size_t count = 0;
  std::size_t start = 0;
  while (count + 1 < n) {
    const std::size_t blank = text.find(' ', start);
    if (blank == std::string_view::npos) break;
    fields[count++] = text.substr(start, blank - start);
    start = blank + 1;
  }
  fields[count++] = text.substr(start);
  return count;
}

// The XY field's two characters, or false when it is not exactly two.
bool read_state(std::string_view xy, char32_t& x, char32_t& y) {
  // "M." gives x 'M' and y '.'. A lone "M" fails because nothing follows x, and so do "MMM" and an
  // undecodable byte.
  const std::size_t nx = base::decode_utf8(xy, 0, x);
  if (nx == 0 || nx >= xy.size()) return false;
  const std::size_t ny = base::decode_utf8(xy, nx, y);
  return ny != 0 && nx + ny == xy.size();
}


void append_optional(std::string& out, const std::optional<std::string>& text) {
  if (text)
    append_json_string(out, *text);
  else
    out += "null";
}

// The record is shown through quoted_excerpt, so a long record cannot make the message long.
GitError parse_failure(std::string_view tmpl, std::string_view record) {
  return git_error(GitErrorCode::ParseFailed, base::format(tmpl, quoted_excerpt(record)));
}

}  // namespace

std::string_view change_kind_name(ChangeKind kind) {
  switch (kind) {
    case ChangeKind::MODIFIED: return "MODIFIED";
    case ChangeKind::ADDED: return "ADDED";
    case ChangeKind::DELETED: return "DELETED";
    case ChangeKind::RENAMED: return "RENAMED";
    case ChangeKind::COPIED: return "COPIED";
    case ChangeKind::TYPE_CHANGED: return "TYPE_CHANGED";
    case ChangeKind::UNTRACKED: return "UNTRACKED";
    case ChangeKind::UNMERGED: return "UNMERGED";
  }
  // Reached only for a value outside the enumerators.
  return "MODIFIED";
}

// '.' and any other letter give none, so that side of XY adds no entry. Untracked files are
// handled by their "?" tag, not here.
std::optional<ChangeKind> change_kind_from_letter(char32_t letter) {
  switch (letter) {
    case 'M': return ChangeKind::MODIFIED;
    case 'A': return ChangeKind::ADDED;
    case 'D': return ChangeKind::DELETED;
    case 'R': return ChangeKind::RENAMED;
    case 'C': return ChangeKind::COPIED;
    case 'T': return ChangeKind::TYPE_CHANGED;
    case 'U': return ChangeKind::UNMERGED;
    default: return std::nullopt;
  }
}

nlohmann::ordered_json to_json(const GitStatus& status) {
  using oj = nlohmann::ordered_json;
  oj entries = oj::array();
  entries.get_ref<oj::array_t&>().reserve(status.entries.size());
  for (const StatusEntry& e : status.entries) {
    oj entry = oj::object();
    entry["path"] = e.path;
    entry["origPath"] = e.orig_path ? oj(*e.orig_path) : oj(nullptr);
    entry["staged"] = e.staged;
    entry["kind"] = change_kind_name(e.kind);
    entries.push_back(std::move(entry));
  }
  oj out = oj::object();
  out["branch"] = status.branch ? oj(*status.branch) : oj(nullptr);
  out["upstream"] = status.upstream ? oj(*status.upstream) : oj(nullptr);
  out["ahead"] = status.ahead;
  out["behind"] = status.behind;
  out["entries"] = std::move(entries);
  out["clean"] = status.clean;
  return out;
}

// The estimate only sizes the reserve: 128 plus 64 per entry plus its path lengths. Strings go
// through append_json_string, and the member order must stay as in to_json.
std::string status_json_text(const GitStatus& status) {
  std::string out;
  std::size_t estimate = 128;
  for (const StatusEntry& e : status.entries) estimate += 64 + e.path.size() + (e.orig_path ? e.orig_path->size() : 0);
  out.reserve(estimate);
  out += "{\"branch\":";
  append_optional(out, status.branch);
  out += ",\"upstream\":";
  append_optional(out, status.upstream);
  out += ",\"ahead\":" + std::to_string(status.ahead);
  out += ",\"behind\":" + std::to_string(status.behind);
  out += ",\"entries\":[";
  for (std::size_t i = 0; i < status.entries.size(); ++i) {
    const StatusEntry& e = status.entries[i];
    if (i > 0) out += ',';
    out += "{\"path\":";
    append_json_string(out, e.path);
    out += ",\"origPath\":";
    append_optional(out, e.orig_path);
    out += e.staged ? ",\"staged\":true,\"kind\":\"" : ",\"staged\":false,\"kind\":\"";
    out += change_kind_name(e.kind);
    out += "\"}";
  }
  out += status.clean ? "],\"clean\":true}" : "],\"clean\":false}";
  return out;
}

Result<GitStatus, GitError> parse_porcelain_status(std::string_view listing, ListingEnd end) {
  // "a\0b" keeps "a\0", dropping the partial record. With no NUL, rfind gives npos, npos + 1 wraps
  // to 0 and nothing is read.
  if (end == ListingEnd::Cut) listing = listing.substr(0, listing.rfind('\0') + 1);  // npos + 1: nothing whole
  constexpr std::string_view kShortRecord = "git status wrote a record this app cannot read: {}";
  constexpr std::string_view kBadState = "git status wrote an unreadable state field: {}";
  GitStatus status;
  // Reserves one entry per NUL plus one.
  status.entries.reserve(static_cast<std::size_t>(std::count(listing.begin(), listing.end(), '\0')) + 1);
  RecordCursor records(listing);
  std::string_view record;
  while (records.next(record)) {
    if (record.starts_with("# ")) {
      read_header(record.substr(2), status);
      continue;
    }
    // Records not of the form "<tag> <rest>" are skipped rather than refused.
    if (record.size() < 2 || record[1] != ' ') continue;
    const char tag = record[0];
    const std::string_view rest = record.substr(2);
    if (tag == '?') {
      status.entries.push_back({std::string(rest), std::nullopt, false, ChangeKind::UNTRACKED});
      continue;
    }
    const std::size_t n = tag == '1' ? 8 : tag == '2' ? 9 : tag == 'u' ? 10 : 0;
    if (n == 0) continue;  // "!" (ignored) and anything unknown
    std::string_view fields[10];
    if (split_fields(rest, n, fields) < n) return Err{parse_failure(kShortRecord, record)};
    char32_t x = 0, y = 0;
    if (!read_state(fields[0], x, y)) return Err{parse_failure(kBadState, record)};
    const std::string_view path = fields[n - 1];
    // An unmerged record gives one unstaged UNMERGED entry, whatever its XY letters.
    if (tag == 'u') {
      status.entries.push_back({std::string(path), std::nullopt, false, ChangeKind::UNMERGED});
      continue;
    }
    std::optional<std::string> orig;
    // A rename or copy record is followed by its original path as the next record. In a whole
    // listing a missing one only leaves origPath empty.
    if (std::string_view before; tag == '2' && records.next(before)) orig = std::string(before);
    // In a cut listing the missing original was lost to the cut, so reading stops here without
    // adding the entry.
    if (tag == '2' && !orig && end == ListingEnd::Cut) break;
    // x gives the staged entry and y the unstaged one, so a path changed on both sides yields two
    // entries. orig is copied into the first and moved only into the last.
    if (auto kind = change_kind_from_letter(x)) status.entries.push_back({std::string(path), orig, true, *kind});
    if (auto kind = change_kind_from_letter(y))
      status.entries.push_back({std::string(path), std::move(orig), false, *kind});
  }
  // Headers, skipped records and ignored files add no entries, so they leave the status clean.
  status.clean = status.entries.empty();
  return status;
}

Result<GitStatus, GitError> read_status(const std::filesystem::path& repo) {
  auto out = run_git(repo.native(), op::status());
  if (!out) return Err{std::move(out).error()};
  // The capture keeps the first 8 MiB: a larger listing is read as far as its last whole record.
  const ListingEnd end = out->truncated ? ListingEnd::Cut : ListingEnd::Whole;
  const std::string& listing = out->stdout_bytes;
  // git prints paths as they are; only a listing with invalid bytes needs a decoded copy.
  if (base::is_valid_utf8(listing)) return parse_porcelain_status(listing, end);
  return parse_porcelain_status(base::lossy_utf8(listing), end);
}

Result<GitStatus, GitError> status_step(app::App& app, std::string_view path) {
  // bound_repo runs with its default Repository check; a refusal there returns before git is run.
  return bound_repo(app, path).and_then([](const BoundRepo& repo) { return read_status(repo.folder); });
}

}  // namespace tw::commands::git

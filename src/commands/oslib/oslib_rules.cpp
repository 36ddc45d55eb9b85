/*
 * Holds the disk-free rules behind the OS library command: error records and their JSON, deciding
 * HEAD from its text and from reader callbacks, and turning one markdown document into an index
 * entry. A document passes through an optional prefix strip, then front-matter splitting, then a
 * fenced-code-aware heading scan, then the title choice and section lookup; the final JSON writer
 * joins the entries with the root, the HEAD and the skipped names in one string. Every function
 * works on text already read, so callers own all disk access.
 */
#include "commands/oslib/oslib_rules.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>

#include "app/error.h"
#include "base/code_names.h"
#include "base/format.h"
#include "base/json_text.h"
#include "base/text.h"

namespace tw::commands::oslib {
namespace {

using base::append_json_string;

using base::trim;

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Calls f for each line: lines end at a line feed, one carriage return before it is dropped.
template <class F>
void for_each_line(std::string_view text, F f) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    const bool last = end == std::string_view::npos;
    if (last) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    if (!last && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!f(line)) return;
    pos = last ? text.size() : end + 1;
  }
}

std::string_view trim_start(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    char32_t c;
    const std::size_t n = base::decode_utf8(s, begin, c);
    // A zero length means the bytes are not valid UTF-8 here; the scan stops so the rest is
    // returned unchanged instead of looping.
    if (n == 0 || !base::is_white_space(c)) break;
    begin += n;
  }
  return s.substr(begin);
}

struct FrontMatter {
  std::optional<std::string> name;
  std::optional<std::string> description;
  std::string_view body;
};

FrontMatter split_front_matter(std::string_view text) {
  FrontMatter out;
  out.body = text;
  std::size_t block_start;
  // Front matter counts only when the very first line is exactly "---"; anything else, leading
  // blanks included, leaves the whole text as the body.
  if (starts_with(text, "---\n"))
    block_start = 4;
  else if (starts_with(text, "---\r\n"))
    block_start = 5;
  else
    return out;
  std::size_t pos = block_start;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    const std::size_t next = end == std::string_view::npos ? text.size() : end + 1;
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    // The block closes on a line that is exactly "---" or "..." after carriage returns are
    // stripped; the keys are read only once it closes.
    if (line == "---" || line == "...") {
      for_each_line(text.substr(block_start, pos - block_start), [&](std::string_view l) {
        // Keys must start the line with no indent; a key given twice keeps its later value.
        if (starts_with(l, "name:"))
          out.name = unquote_front_matter_value(l.substr(5));
        else if (starts_with(l, "description:"))
          out.description = unquote_front_matter_value(l.substr(12));
        return true;
      });
      // The body starts after the closing line's line feed, or is empty when that line ends the
      // text.
      out.body = text.substr(next);
      return out;
    }
    pos = next;
  }
  return out;  // never closed: no front matter at all
}

// The length of a leading run of c.
std::size_t run_of(std::string_view s, char c) {
  std::size_t n = 0;
  while (n < s.size() && s[n] == c) ++n;
  return n;
}

std::vector<LibraryHeading> headings_of(std::string_view body) {
  std::vector<LibraryHeading> out;
  char fence_char = 0;
  std::size_t fence_len = 0;
  for_each_line(body, [&](std::string_view raw) {
    const std::string_view line = trim_start(raw);
    if (line.empty()) return true;
    const std::size_t ticks = run_of(line, '`');
    const std::size_t tildes = run_of(line, '~');
    // A run of three or more backticks or tildes opens a fence and records its character and
    // length; only a run of the same character at least that long closes it, so a tilde line
    // inside a backtick fence is ignored.
    if (ticks >= 3 || tildes >= 3) {
      const char c = ticks >= 3 ? '`' : '~';
      const std::size_t len = ticks >= 3 ? ticks : tildes;
      if (fence_char == 0) {
        fence_char = c;
        fence_len = len;
      } else if (c == fence_char && len >= fence_len) {
        fence_char = 0;
      }
      return true;
    }
    if (fence_char != 0) return true;
    const std::size_t hashes = run_of(line, '#');
    // Accepts one to six hashes followed by a space, so "#tag", a bare "#" and "####### x" are not
    // headings; any leading indent has already been dropped.
    if (hashes < 1 || hashes > 6 || hashes >= line.size() || line[hashes] != ' ') return true;
    std::string_view text = trim(line.substr(hashes + 1));
    while (!text.empty() && text.back() == '#') text.remove_suffix(1);
    text = trim(text);
    if (!text.empty()) out.push_back({static_cast<int>(hashes), std::string(text)});
    return true;
  });
  return out;
}

// The first character upper-cased by the full Unicode mapping, the rest unchanged.
std::string upper_first(std::string_view s) {
  char32_t c;
  const std::size_t n = base::decode_utf8(s, 0, c);
  if (n == 0) return std::string(s);
  std::string out;
  // The root locale gives the language-neutral mapping, and a full mapping can grow one character
  // into several, such as "ß" becoming "SS".
  icu::UnicodeString(static_cast<UChar32>(c)).toUpper(icu::Locale::getRoot()).toUTF8String(out);
  out.append(s.substr(n));
  return out;
}

std::string title_from_path(std::string_view rel_path) {
  std::vector<std::string_view> segments;
  std::size_t pos = 0;
  while (true) {
    const std::size_t slash = rel_path.find('/', pos);
    segments.push_back(rel_path.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos));
    if (slash == std::string_view::npos) break;
    pos = slash + 1;
  }
  std::string_view stem = segments.back();
  const std::size_t dot = stem.rfind('.');
  // A dot at position zero is kept, so a name like ".env" stays whole rather than becoming empty.
  if (dot != std::string_view::npos && dot != 0) stem = stem.substr(0, dot);
  // For "skills/03-code-review/SKILL.md" the stem "SKILL" is replaced by the folder
  // "03-code-review"; a root "SKILL.md" keeps "SKILL".
  if (base::ascii_iequals(stem, "SKILL") && segments.size() >= 2) stem = segments[segments.size() - 2];
  const std::size_t digits = std::find_if_not(stem.begin(), stem.end(), is_ascii_digit) - stem.begin();
  // A numeric prefix is removed only when digits are followed by a dash and more text:
  // "03-code-review" becomes "code-review" and then "Code review", while "2024" stays whole.
  if (digits > 0 && digits < stem.size() && stem[digits] == '-') stem.remove_prefix(digits + 1);
  std::string title(stem);
  std::replace(title.begin(), title.end(), '-', ' ');
  std::replace(title.begin(), title.end(), '_', ' ');
  return title.empty() ? title : upper_first(title);
}

constexpr auto kCodeNames = std::to_array<base::CodeName<OsLibErrorCode>>({
    {OsLibErrorCode::PathEmpty, "PATH_EMPTY"},
    {OsLibErrorCode::PathNotFound, "PATH_NOT_FOUND"},
    {OsLibErrorCode::PathNotADirectory, "PATH_NOT_A_DIRECTORY"},
    {OsLibErrorCode::NotAnOsRepo, "NOT_AN_OS_REPO"},
    {OsLibErrorCode::ScopeDenied, "SCOPE_DENIED"},
});
static_assert(base::lists_every_code(kCodeNames, OsLibErrorCode::ScopeDenied));

}  // namespace

// A code without a table entry falls back to the PATH_EMPTY name.
std::string_view code_name(OsLibErrorCode code) { return base::name_of(kCodeNames, code, OsLibErrorCode::PathEmpty); }

OsLibError path_empty_error() {
  return {OsLibErrorCode::PathEmpty, "No OS repo path is configured. Set it in Settings.", {}};
}

OsLibError path_not_found_error(std::string_view path) {
  return {OsLibErrorCode::PathNotFound,
          base::format("Nothing exists at {}. The folder may have been moved or renamed.", path), {}};
}

OsLibError path_not_a_directory_error(std::string_view path) {
  return {OsLibErrorCode::PathNotADirectory,
          base::format("{} is a file, not a folder. Point the Library at your tarnwick-os clone.", path), {}};
}

OsLibError not_an_os_repo_error(std::vector<std::string> missing) {
  std::string names;
  for (const std::string& name : missing) {
    if (!names.empty()) names += ", ";
    names += name;
  }
  // Exactly one missing name takes the singular wording; zero or several take the plural.
  const char* count = missing.size() == 1 ? "one thing is" : "several things are";
  return {OsLibErrorCode::NotAnOsRepo,
          base::format("That folder is not a tarnwick-os clone \u2014 {} missing: {}.", count, names),
          std::move(missing)};
}

OsLibError scope_denied_error(std::string_view shell_error) {
  return {OsLibErrorCode::ScopeDenied,
          base::format("The filesystem read scope could not be granted for that folder: {}", shell_error), {}};
}

nlohmann::json to_json(const OsLibError& error) {
  nlohmann::json record = app::error_object(code_name(error.code), error.message);
  // "missing" is written for every code, as an empty array when the error is not NotAnOsRepo.
  record["missing"] = error.missing;
  return record;
}

std::string_view source_name(HeadSource source) {
  switch (source) {
    case HeadSource::LooseRef: return "LOOSE_REF";
    case HeadSource::PackedRef: return "PACKED_REF";
    case HeadSource::Detached: return "DETACHED";
    case HeadSource::Unborn: return "UNBORN";
    case HeadSource::Unreadable: return "UNREADABLE";
  }
  // Reached only for a value outside the listed enumerators.
  return "UNREADABLE";
}

nlohmann::ordered_json to_json(const RepoHead& head) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["branch"] = head.branch ? nlohmann::ordered_json(*head.branch) : nullptr;
  out["sha"] = head.sha ? nlohmann::ordered_json(*head.sha) : nullptr;
  // The short form is the first seven characters of the full id.
  out["shortSha"] = head.sha ? nlohmann::ordered_json(head.sha->substr(0, kShortShaLen)) : nullptr;
  out["detached"] = head.detached;
  out["source"] = std::string(source_name(head.source));
  return out;
}

nlohmann::ordered_json to_json(const RepoValidation& validation) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["ok"] = validation.ok;
  out["root"] = validation.root;
  out["missing"] = validation.missing;
  out["head"] = to_json(validation.head);
  return out;
}

bool is_object_id(std::string_view text) {
  // The two lengths are git's SHA-1 and SHA-256 hex object ids.
  return (text.size() == 40 || text.size() == 64) && std::all_of(text.begin(), text.end(), is_hex);
}

bool loose_ref_name_qualifies(std::string_view name) {
  // "refs/" alone fails here because of its trailing slash, and a name ending in "/" would leave
  // an empty last segment.
  if (name.size() < 5 || !starts_with(name, "refs/") || name.back() == '/') return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_ascii_digit(c) || c == '-' || c == '.' ||
                    c == '_' || c == '/';
    if (!ok) return false;
  }
  std::size_t pos = 0;
  // Walking to pos <= size visits the last segment too, and rejects an empty segment such as
  // "refs//x", as well as "." and "..", so a lookup cannot climb out of the git folder.
  while (pos <= name.size()) {
    std::size_t end = name.find('/', pos);
    if (end == std::string_view::npos) end = name.size();
    const std::string_view segment = name.substr(pos, end - pos);
    if (segment.empty() || segment == "." || segment == "..") return false;
    pos = end + 1;
  }
  return true;
}

std::optional<std::string> gitdir_value(std::string_view git_file_text) {
  const std::string_view text = trim(git_file_text);
  if (!starts_with(text, "gitdir:")) return std::nullopt;
  // The folder's name may end with a blank, so only the blanks before it are dropped here.
  const std::string_view rest = git_file_text.substr(git_file_text.find("gitdir:") + 7);
  return std::string(rest.substr(static_cast<std::size_t>(trim(rest).data() - rest.data())));
}

RepoHead resolve_head(std::string_view head_text, const LooseRefReader& read_loose,
                      const PackedRefsReader& read_packed) {
  RepoHead head;
  const std::string_view text = trim(head_text);
  if (starts_with(text, "ref:")) {
    const std::string_view name = trim(text.substr(4));
    // "ref: refs/heads/main" gives branch "main"; any other ref keeps its full name, and the
    // branch is set even when no id is found.
    head.branch = std::string(starts_with(name, "refs/heads/") ? name.substr(11) : name);
    // A name that fails the rule skips the loose file and goes straight to packed-refs.
    if (loose_ref_name_qualifies(name)) {
      std::vector<std::string_view> segments;
      std::size_t pos = 0;
      while (pos <= name.size()) {
        std::size_t end = name.find('/', pos);
        if (end == std::string_view::npos) end = name.size();
        segments.push_back(name.substr(pos, end - pos));
        pos = end + 1;
      }
      if (const auto loose = read_loose(segments)) {
        const std::string_view id = trim(*loose);
        if (is_object_id(id)) {
          head.sha = std::string(id);
          head.source = HeadSource::LooseRef;
          return head;
        }
      }
    }
    // Unborn is the result when neither a loose file nor a packed-refs line yields a valid id.
    head.source = HeadSource::Unborn;
    const auto packed = read_packed();
    if (!packed) return head;
    for_each_line(*packed, [&](std::string_view raw) {
      const std::string_view line = trim(raw);
      // Comment lines and the "^" lines that follow a packed ref are passed over; each other line
      // is "<id> <name>".
      if (line.empty() || line.front() == '#' || line.front() == '^') return true;
      const std::size_t space = line.find(' ');
      if (space == std::string_view::npos) return false;  // a line without a space ends the search
      const std::string_view id = line.substr(0, space);
      if (trim(line.substr(space + 1)) == name && is_object_id(id)) {
        head.sha = std::string(id);
        head.source = HeadSource::PackedRef;
        return false;
      }
      return true;
    });
    return head;
  }
  // Text that is neither a "ref:" line nor a bare id leaves the default Unreadable source with no
  // branch or sha.
  if (is_object_id(text)) {
    head.sha = std::string(text);
    head.detached = true;
    head.source = HeadSource::Detached;
  }
  return head;
}

bool library_name_ignored(std::string_view name) {
  // The dot rule already covers ".git"; the list adds the other skipped names.
  if (starts_with(name, ".")) return true;
  return std::find(std::begin(kLibrarySkippedDirs), std::end(kLibrarySkippedDirs), name) != std::end(kLibrarySkippedDirs);
}

bool is_markdown_name(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  // A bare ".md" qualifies, since the dot may sit at position zero.
  return dot != std::string_view::npos && base::ascii_iequals(name.substr(dot + 1), "md");
}

std::string unquote_front_matter_value(std::string_view value) {
  const std::string_view v = trim(value);
  // Only a matching pair of quotes at both ends is removed, with no escape handling, so a value
  // opened with one kind of quote and closed with the other stays as written.
  if (v.size() >= 2 && ((v.front() == '"' && v.back() == '"') || (v.front() == '\'' && v.back() == '\'')))
    return std::string(v.substr(1, v.size() - 2));
  return std::string(v);
}

std::string library_title(const std::vector<LibraryHeading>& headings, const std::optional<std::string>& name,
                          std::string_view rel_path) {
  // The order is the first depth-1 heading, then a non-blank front-matter name returned as
  // written, then a title made from the path.
  for (const LibraryHeading& h : headings)
    if (h.depth == 1) return h.text;
  if (name && !trim(*name).empty()) return *name;
  return title_from_path(rel_path);
}

LibraryEntry library_entry(std::string rel_path, std::string document, std::uint64_t bytes) {
  std::string_view text = document;
  // This three-byte prefix is dropped so the "---" check sees the document's first real character.
  if (starts_with(text, "\xEF\xBB\xBF")) text.remove_prefix(3);
  const FrontMatter fm = split_front_matter(text);
  LibraryEntry entry;
  entry.headings = headings_of(fm.body);
  entry.title = library_title(entry.headings, fm.name, rel_path);
  // The first path segment picks the section; a root document such as "README.md" has no slash,
  // compares as its whole name and stays in "root".
  const std::string_view first = std::string_view(rel_path).substr(0, rel_path.find('/'));
  // The section views point at string literals with static storage, so the entry does not depend
  // on rel_path's buffer.
  entry.section = "root";
  for (std::string_view section : kLibrarySections)
    if (first == section) entry.section = section;
  if (fm.description && !trim(*fm.description).empty()) entry.description = fm.description;
  // The body is the document's tail: keep the buffer, drop what comes before it.
  document.erase(0, static_cast<std::size_t>(fm.body.data() - document.data()));
  entry.text = std::move(document);
  entry.bytes = bytes;
  entry.path = std::move(rel_path);
  return entry;
}

std::string to_json(std::string_view root, const RepoHead& head, const std::vector<LibraryEntry>& entries,
                                 const std::vector<std::string>& skipped) {
  // The size is only a reservation estimate: 128 bytes per entry and 24 per heading cover keys and
  // some escaping, and longer output simply grows the string.
  std::size_t size = 256;
  for (const LibraryEntry& e : entries) {
    size += e.text.size() + e.path.size() + e.title.size() + 128;
    if (e.description) size += e.description->size();
    for (const LibraryHeading& h : e.headings) size += h.text.size() + 24;
  }
  for (const std::string& s : skipped) size += s.size() + 4;
  std::string out;
  out.reserve(size);
  out += "{\"root\":";
  append_json_string(out, root);
  out += ",\"head\":";
  out += base::json_text(to_json(head));
  out += ",\"entries\":[";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const LibraryEntry& e = entries[i];
    if (i > 0) out.push_back(',');
    out += "{\"path\":";
    append_json_string(out, e.path);
    out += ",\"section\":";
    append_json_string(out, e.section);
    out += ",\"title\":";
    append_json_string(out, e.title);
    out += ",\"description\":";
    if (e.description)
      append_json_string(out, *e.description);
    else
      out += "null";
    out += ",\"headings\":[";
    for (std::size_t h = 0; h < e.headings.size(); ++h) {
      if (h > 0) out.push_back(',');
      out += "{\"depth\":";
      out += std::to_string(e.headings[h].depth);
      out += ",\"text\":";
      append_json_string(out, e.headings[h].text);
      out.push_back('}');
    }
    out += "],\"text\":";
    append_json_string(out, e.text);
    out += ",\"bytes\":";
    out += std::to_string(e.bytes);
    out.push_back('}');
  }
  out += "],\"skipped\":[";
  for (std::size_t i = 0; i < skipped.size(); ++i) {
    if (i > 0) out.push_back(',');
    append_json_string(out, skipped[i]);
  }
  out += "]}";
  return out;
}

}  // namespace tw::commands::oslib

#pragma once
// The OS library's pure rules: error and result records, the HEAD text rules, and the markdown line rules
// of the library index. Nothing here touches the disk.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tw::commands::oslib {

enum class OsLibErrorCode { PathEmpty, PathNotFound, PathNotADirectory, NotAnOsRepo, ScopeDenied };
std::string_view code_name(OsLibErrorCode code);

struct OsLibError {
  OsLibErrorCode code;
  std::string message;
  std::vector<std::string> missing;  // only for NotAnOsRepo
};

OsLibError path_empty_error();
OsLibError path_not_found_error(std::string_view path);
OsLibError path_not_a_directory_error(std::string_view path);
OsLibError not_an_os_repo_error(std::vector<std::string> missing);
OsLibError scope_denied_error(std::string_view shell_error);

// {"code", "message", "missing"}: the command's rejection.
nlohmann::json to_json(const OsLibError& error);

enum class MarkerKind { Exists, File, Dir };
struct RepoMarker {
  std::string_view name;  // "/"-separated below the repository folder
  MarkerKind kind;
};
inline constexpr RepoMarker kRepoMarkers[] = {
    {".git", MarkerKind::Exists},       {"README.md", MarkerKind::File}, {"docs/00-start-here.md", MarkerKind::File},
    {"templates/brief.md", MarkerKind::File}, {"docs", MarkerKind::Dir},      {"skills", MarkerKind::Dir},
    {"lessons", MarkerKind::Dir},
};

enum class HeadSource { LooseRef, PackedRef, Detached, Unborn, Unreadable };
std::string_view source_name(HeadSource source);

inline constexpr std::size_t kShortShaLen = 7;

struct RepoHead {
  std::optional<std::string> branch;
  std::optional<std::string> sha;
  bool detached = false;
  HeadSource source = HeadSource::Unreadable;
};

struct RepoValidation {
  bool ok = false;
  std::string root;  // text of the canonical folder
  std::vector<std::string> missing;
  RepoHead head;
};

nlohmann::ordered_json to_json(const RepoHead& head);
nlohmann::ordered_json to_json(const RepoValidation& validation);

// 40 or 64 hexadecimal digits, either case.
bool is_object_id(std::string_view text);

// A ref name that may be looked up as a loose file below the git folder.
bool loose_ref_name_qualifies(std::string_view name);

// The "gitdir:" value of a ".git" file without the blanks before it, its end as written (a line end, and
// blanks that may belong to the folder's name); none when the text does not name one.
std::optional<std::string> gitdir_value(std::string_view git_file_text);

// The HEAD decision once HEAD has been read. The readers give the text of a loose ref file (its path as
// segments below the git folder) and of packed-refs, or none when absent.
using LooseRefReader = std::function<std::optional<std::string>(const std::vector<std::string_view>& segments)>;
using PackedRefsReader = std::function<std::optional<std::string>()>;
RepoHead resolve_head(std::string_view head_text, const LooseRefReader& read_loose,
                      const PackedRefsReader& read_packed);

// The markdown side of the library index.
inline constexpr std::string_view kLibrarySections[] = {"docs", "skills", "lessons", "templates"};
inline constexpr std::string_view kLibraryRootDocs[] = {"README.md", "CHANGELOG.md"};
inline constexpr std::string_view kLibrarySkippedDirs[] = {".git", "node_modules", "target", "dist", "build"};
inline constexpr int kLibraryMaxDepth = 8;
inline constexpr std::size_t kLibraryMaxEntries = 2000;
inline constexpr std::uint64_t kLibraryDocMaxBytes = 2'097'152;

struct LibraryHeading {
  int depth = 1;
  std::string text;
};

struct LibraryEntry {
  std::string path;
  std::string_view section;
  std::string title;
  std::optional<std::string> description;
  std::vector<LibraryHeading> headings;
  std::string text;
  std::uint64_t bytes = 0;
};

// A walk entry name the index passes over without a trace: a dot name or one of the skipped names.
bool library_name_ignored(std::string_view name);
// The extension after the last "." is "md", letters in any case.
bool is_markdown_name(std::string_view name);

std::string unquote_front_matter_value(std::string_view value);
std::string library_title(const std::vector<LibraryHeading>& headings, const std::optional<std::string>& name,
                          std::string_view rel_path);

// Builds an entry from a document's valid UTF-8 text and its size on disk.
LibraryEntry library_entry(std::string rel_path, std::string document, std::uint64_t bytes);

// The whole index reply: {"root", "head", "entries", "skipped"}. Written by hand because the documents'
// texts dominate the reply and go through one escaping pass.
std::string to_json(std::string_view root, const RepoHead& head, const std::vector<LibraryEntry>& entries,
                                 const std::vector<std::string>& skipped);

}  // namespace tw::commands::oslib

/*
 * Serves the path facility's operations as JSON results. call checks that the arguments are an
 * object and picks the operation by name. It reads the "path", "paths" or "directory" argument
 * through the text helpers, then answers with a JSON value or an error text. Text operations split
 * only on '/' and never touch the file system, except resolve, which reads the current folder for
 * a relative result. well_known_folder maps names to folders from the platform helpers, the XDG
 * variables and GLib's user folders; call reaches it only through the FolderLookup it is given.
 */
#include "shell/path_ops.h"

#include <glib.h>

#include <vector>

#include "app/path_within.h"
#include "base/build_settings.h"
#include "base/format.h"
#include "base/text.h"
#include "platform/folders.h"

namespace tw::shell::path_ops {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Fails, naming the key in quotes, when the key is absent or holds anything but a string; an empty
// string is accepted.
Result<std::string, std::string> text_arg(const Json& args, const char* key) {
  auto it = args.find(key);
  if (it == args.end() || !it->is_string())
    return Err{base::format("The path operation needs a {:?} text.", std::string_view(key))};
  return it->get<std::string>();
}

// One non-string element fails the whole list; an empty list is accepted and yields no paths.
Result<std::vector<std::string>, std::string> paths_arg(const Json& args) {
  auto it = args.find("paths");
  if (it == args.end() || !it->is_array()) return Err{std::string("The path operation needs \"paths\", a list of texts.")};
  std::vector<std::string> out;
  for (const Json& v : *it) {
    if (!v.is_string()) return Err{std::string("The path operation needs \"paths\", a list of texts.")};
    out.push_back(v.get<std::string>());
  }
  return out;
}

// One slash is kept when the text is only slashes, so "///" becomes "/" and the root survives;
// "a/b//" becomes "a/b".
std::string strip_trailing(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  return std::string(p);
}

std::string basename_of(std::string_view p) {
  const std::string s = strip_trailing(p);
  // The root has no last name, so "/" and "//" give an empty text.
  if (s == "/") return "";
  const std::size_t slash = s.rfind('/');
  // With no slash the whole text is the name; "a/b/" gives "b".
  return slash == std::string::npos ? s : s.substr(slash + 1);
}

std::string dirname_of(std::string_view p) {
  const std::string s = strip_trailing(p);
  const std::size_t slash = s.rfind('/');
  // A bare name's parent is the current folder "."; a slash at index 0 means the parent is the
  // root, as for "/a".
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  // Repeated separators before the last name go too: "a//b" gives "a".
  return strip_trailing(s.substr(0, slash));
}

std::string extname_of(std::string_view p) {
  const std::string base = basename_of(p);
  const std::size_t dot = base.rfind('.');
  // A dot at index 0 marks a hidden name, not an extension: ".bashrc" gives "", and "a.tar.gz"
  // gives "gz", without the dot.
  if (dot == std::string::npos || dot == 0) return "";
  return base.substr(dot + 1);
}

std::optional<fs::path> special(GUserDirectory d) {
  const char* p = g_get_user_special_dir(d);
  // A folder GLib does not know, or reports as a relative path, gives none, so every result is
  // absolute.
  if (p == nullptr || p[0] != '/') return std::nullopt;
  return fs::path(p);
}

std::optional<fs::path> xdg(const char* variable, const char* below_home) {
  // The variable counts only when it holds an absolute path; otherwise the default below home is
  // used, and with no home there is none.
  if (const char* v = std::getenv(variable); v != nullptr && v[0] == '/') return fs::path(v);
  if (auto h = platform::home_dir()) return *h / below_home;
  return std::nullopt;
}

}  // namespace

// Keeps a stack of names. Empty parts (from "//") and "." are dropped, and ".." pops the last
// name. Trace "a/./b/../c/": push a, push b, pop b, push c, then the trailing slash is restored,
// giving "a/c/". On an absolute path a ".." with nothing to pop is dropped, so "/../a" gives "/a".
std::string normalize(std::string_view path) {
  if (path.empty()) return ".";
  const bool absolute = path.front() == '/';
  const bool trailing = path.size() > 1 && path.back() == '/';
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  // Runs while i equals the size too, so the part after the last slash is read; a trailing '/'
  // yields one final empty part, which is skipped.
  while (i <= path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    const std::string_view part = path.substr(i, j - i);
    if (part.empty() || part == ".") {
    } else if (part == "..") {
      // A ".." already on top is never popped, so relative leading ".." accumulate: "../../a"
      // stays as it is.
      if (!parts.empty() && parts.back() != "..") parts.pop_back();
      else if (!absolute) parts.push_back(part);
    } else {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out = absolute ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out += parts[k];
  }
  // A path that cancels out entirely, such as "a/.." or "a/../", gives "." with no trailing slash.
  if (out.empty()) return ".";
  if (trailing && out != "/") out += '/';
  return out;
}

// An unknown name, or a name whose base folder is missing, gives none. The app* names add the
// build's application identifier below their base. "data" and "localData" give the same folder, as
// do "appData" and "appLocalData"; "config" comes from platform::app_data_dir, not from
// XDG_DATA_HOME.
std::optional<fs::path> well_known_folder(std::string_view name) {
  const std::string id = build::kAppIdentifier;
  if (name == "home") return platform::home_dir();
  if (name == "temp") return platform::temp_dir();
  if (name == "config") return platform::app_data_dir();
  if (name == "data" || name == "localData") return xdg("XDG_DATA_HOME", ".local/share");
  if (name == "cache") return xdg("XDG_CACHE_HOME", ".cache");
  if (name == "appConfig") {
    if (auto c = platform::app_data_dir()) return *c / id;
    return std::nullopt;
  }
  if (name == "appData" || name == "appLocalData") {
    if (auto d = xdg("XDG_DATA_HOME", ".local/share")) return *d / id;
    return std::nullopt;
  }
  if (name == "appCache") {
    if (auto c = xdg("XDG_CACHE_HOME", ".cache")) return *c / id;
    return std::nullopt;
  }
  if (name == "appLog") {
    if (auto d = xdg("XDG_DATA_HOME", ".local/share")) return *d / id / "logs";
    return std::nullopt;
  }
  // Both names give the folder holding the running executable.
  if (name == "resource" || name == "executable") {
    if (auto exe = platform::own_executable()) return exe->parent_path();
    return std::nullopt;
  }
  if (name == "desktop") return special(G_USER_DIRECTORY_DESKTOP);
  if (name == "document") return special(G_USER_DIRECTORY_DOCUMENTS);
  if (name == "download") return special(G_USER_DIRECTORY_DOWNLOAD);
  if (name == "picture") return special(G_USER_DIRECTORY_PICTURES);
  if (name == "audio") return special(G_USER_DIRECTORY_MUSIC);
  if (name == "video") return special(G_USER_DIRECTORY_VIDEOS);
  if (name == "public") return special(G_USER_DIRECTORY_PUBLIC_SHARE);
  if (name == "template") return special(G_USER_DIRECTORY_TEMPLATES);
  // Unlike xdg, no default is built from home: an unset or relative XDG_RUNTIME_DIR means no
  // folder.
  if (name == "runtime") {
    if (const char* v = std::getenv("XDG_RUNTIME_DIR"); v != nullptr && v[0] == '/') return fs::path(v);
    return std::nullopt;
  }
  return std::nullopt;
}

Result<Json, std::string> call(const FolderLookup& folders, std::string_view op, const Json& args) {
  if (!args.is_object()) return Err{std::string("The path operation's arguments must be an object.")};
  if (op == "basename" || op == "dirname" || op == "extname" || op == "is_absolute" || op == "normalize") {
    auto p = text_arg(args, "path");
    if (!p) return Err{p.error()};
    if (op == "basename") {
      std::string base = basename_of(p.value());
      if (auto ext = args.find("ext"); ext != args.end() && ext->is_string()) {
        const std::string e = ext->get<std::string>();
        // The suffix goes only when it is shorter than the name: "a.txt" with ext ".txt" gives
        // "a", but with ext "a.txt" stays "a.txt". A non-string "ext" is ignored.
        if (!e.empty() && base.size() > e.size() && base.ends_with(e)) base.resize(base.size() - e.size());
      }
      return Json(base);
    }
    if (op == "dirname") return Json(dirname_of(p.value()));
    if (op == "extname") return Json(extname_of(p.value()));
    // Only a leading '/' counts; an empty path is relative.
    if (op == "is_absolute") return Json(!p->empty() && p->front() == '/');
    return Json(normalize(p.value()));
  }
  if (op == "join" || op == "resolve") {
    auto parts = paths_arg(args);
    if (!parts) return Err{parts.error()};
    std::string joined;
    // Empty parts are skipped. For resolve, an absolute part discards everything before it, so
    // ["a", "/b", "c"] gives "/b/c". For join it is appended, giving "a//b/c", which normalize
    // turns into "a/b/c".
    for (const std::string& part : parts.value()) {
      if (part.empty()) continue;
      if (op == "resolve" && part.front() == '/') joined.clear();
      if (!joined.empty() && joined.back() != '/') joined += '/';
      joined += part;
    }
    // A relative or empty result is put below the current folder; with no parts at all, resolve
    // gives the current folder itself.
    if (op == "resolve" && (joined.empty() || joined.front() != '/')) {
      std::error_code ec;
      const fs::path cwd = fs::current_path(ec);
      if (ec) return Err{std::string("The current folder cannot be determined.")};
      joined = cwd.string() + (joined.empty() ? "" : "/" + joined);
    }
    std::string out = normalize(joined);
    // Only resolve drops the trailing separator that normalize keeps: join of ["a/"] gives "a/".
    if (op == "resolve") out = strip_trailing(out);
    return Json(out);
  }
  if (op == "resolve_directory") {
    auto name = text_arg(args, "directory");
    if (!name) return Err{name.error()};
    const std::optional<fs::path> base = folders(name.value());
    if (!base) return Err{base::format("The folder {} is not known on this system.", base::quoted(name.value()))};
    std::string out = base->string();
    // An absent, non-string or empty "path" answers the folder alone.
    if (auto rel = args.find("path"); rel != args.end() && rel->is_string() && !rel->get<std::string>().empty()) {
      const std::string r = rel->get<std::string>();
      if (r.front() == '/') return Err{base::format("The path {} is not usable: it must be relative to the folder.", r)};
      // A ".." can climb out after normalizing: folder "/home/u" with "../v" gives "/home/v".
      // app::path_is_within then judges the result against the folder, and a failure is refused as
      // leaving it.
      out = normalize(out + "/" + r);
      if (!app::path_is_within(out, base->string())) return Err{base::format("The path {} is not usable: it leaves the folder.", r)};
    }
    return Json(out);
  }
  // The text matches the form plugin_support::not_found builds for other plug-ins.
  return Err{base::format("Command plugin:path|{} not found", op)};
}

}  // namespace tw::shell::path_ops

#pragma once
// The file-system plug-in's read scope: the folders and files the page may read. Starts empty and
// only grows while the program runs (dialog picks, the setup hook, the repository grant).
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "base/result.h"

namespace tw::shell {

class ReadScope {
 public:
  // Adds a folder: with recursive, everything below it; otherwise its direct entries. The path is kept as given,
  // and so is its canonical form when it resolves; an empty or relative path is refused (an empty root would
  // contain every path).
  Result<Unit, std::string> allow_directory(const std::filesystem::path& folder, bool recursive);
  // Adds one file (a pick in the open dialog).
  Result<Unit, std::string> allow_file(const std::filesystem::path& file);

  // Whether an absolute path lies in the scope. Pure text: the caller makes the path canonical first.
  bool is_allowed(const std::filesystem::path& path) const;

 private:
  struct Grant {
    std::string path;
    enum class Kind { File, Folder, Tree } kind;
  };
  static Result<Unit, std::string> check_absolute(const std::filesystem::path& p, const char* what);
  void add(const std::filesystem::path& p, Grant::Kind kind);

  mutable std::mutex mu_;
  std::vector<Grant> grants_;
};

}  // namespace tw::shell

/*
 * Copies the fake child under the names git and claude and builds its step string. FakeBin puts
 * the copies' folder first on PATH while path_ lives.
 */
#include "support/fake_bin.h"

#include <cstdlib>

namespace tw::test {

std::filesystem::path fake_child_program() { return TW_FAKE_CHILD; }

std::filesystem::path install_fake_child(const std::filesystem::path& folder, std::string_view name) {
  std::filesystem::create_directories(folder);
  const auto target = folder / name;
  std::filesystem::copy_file(fake_child_program(), target, std::filesystem::copy_options::overwrite_existing);
  std::filesystem::permissions(target, std::filesystem::perms::owner_all | std::filesystem::perms::group_exec |
                                           std::filesystem::perms::others_exec);
  return target;
}

std::string fake_steps(std::initializer_list<std::string_view> steps) {
  std::string out;
  for (const auto step : steps) {
    // The separator goes only between steps: {"out=a", "exit=1"} gives "out=a\x1fexit=1".
    if (!out.empty()) out += '\x1f';
    out += step;
  }
  return out;
}

FakeBin::FakeBin() : dir_(temp_.path() / "bin") {
  install_fake_child(dir_, "git");
  install_fake_child(dir_, "claude");
  const char* old = std::getenv("PATH");
  // With PATH unset or empty, only the folder is used, since a trailing ":" would add the working
  // folder to the search.
  const std::string path = dir_.string() + (old != nullptr && *old != '\0' ? std::string(":") + old : "");
  path_.emplace("PATH", path.c_str());
}

}  // namespace tw::test

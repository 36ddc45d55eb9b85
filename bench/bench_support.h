#pragma once
// A bench's own program folder: files copied in under the names the runner looks for, put alone on PATH.
#include <stdlib.h>

#include <filesystem>
#include <string>

namespace tw::bench {

inline std::filesystem::path make_bin_folder() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "tw-bench-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) std::abort();
  return tmpl;
}

inline std::filesystem::path install(const std::filesystem::path& folder, const std::filesystem::path& file,
                                     const char* name) {
  const auto target = folder / name;
  std::filesystem::copy_file(file, target, std::filesystem::copy_options::overwrite_existing);
  std::filesystem::permissions(target, std::filesystem::perms::owner_all);
  return target;
}

// Benchmarks are not product code: the runner reads PATH from the process environment, so set it here.
inline void use_only(const std::filesystem::path& folder) { ::setenv("PATH", folder.c_str(), 1); }

}  // namespace tw::bench

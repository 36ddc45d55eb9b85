#include "platform/program_library.h"

#include <dlfcn.h>
#include <link.h>

#include "base/format.h"
#include "platform/folders.h"

namespace tw::platform {

Result<LibraryEntry, std::string> open_library_beside_executable(std::string_view file_name, const char* entry) {
  const std::optional<std::filesystem::path> exe = own_executable();
  if (!exe) return Err{base::format("the folder of the program's own file cannot be found, so {} cannot be opened", file_name)};
  // An absolute path: the loader then searches nowhere else for the library itself.
  const std::filesystem::path file = exe->parent_path() / std::string(file_name);
  void* handle = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    return Err{base::format("{} could not be opened: {}", file.string(), why != nullptr ? why : "unknown error")};
  }
  ::dlerror();
  void* symbol = ::dlsym(handle, entry);
  if (symbol == nullptr) return Err{base::format("{} holds no function {}", file.string(), entry)};
  return reinterpret_cast<LibraryEntry>(symbol);
}

std::optional<std::filesystem::path> file_holding(const void* address) {
  Dl_info info{};
  link_map* map = nullptr;
  if (::dladdr1(address, &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) == 0 || map == nullptr)
    return std::nullopt;
  // The executable's own entry has no name; a library's is the path it was opened by.
  if (map->l_name == nullptr || map->l_name[0] == '\0') return own_executable();
  return std::filesystem::path(map->l_name);
}

}  // namespace tw::platform

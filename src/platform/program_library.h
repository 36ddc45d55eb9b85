#pragma once
// Code of the program kept in a library file beside its executable and opened only when it is needed.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tw::platform {

using LibraryEntry = void (*)();

// Opens the library `file_name` in the folder of this process's own executable and finds the function `entry`
// in it. Only that folder is looked in: never the current folder nor a search path such as LD_LIBRARY_PATH.
// The library stays open until the process ends. The error names the file and says why.
Result<LibraryEntry, std::string> open_library_beside_executable(std::string_view file_name, const char* entry);

// The file that holds the code or data at `address`: the library it lies in, or this process's own executable.
std::optional<std::filesystem::path> file_holding(const void* address);

}  // namespace tw::platform

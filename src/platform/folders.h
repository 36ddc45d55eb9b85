#pragma once
// Where the user's and the program's folders are on this system.
#include <filesystem>
#include <optional>
#include <string>

namespace tw::platform {

// $HOME when set and absolute, else the password database's home of the real user.
std::optional<std::filesystem::path> home_dir();

// $XDG_CONFIG_HOME when absolute, else ~/.config: the per-user application data folder.
std::optional<std::filesystem::path> app_data_dir();

// $TMPDIR when absolute, else /tmp.
std::filesystem::path temp_dir();

// The running program's own file.
std::optional<std::filesystem::path> own_executable();

// realpath(3): every link, "." and ".." resolved; the entry must exist. Failure carries errno.
std::optional<std::filesystem::path> canonical_path(const std::filesystem::path& p, int* errno_out = nullptr);

}  // namespace tw::platform

#pragma once
// Where the user's and the program's folders are on this system.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tw::platform {

// $HOME when set and absolute, else the password database's home of the real user.
std::optional<std::filesystem::path> home_dir();

// $XDG_CONFIG_HOME when absolute, else ~/.config: the per-user application data folder.
std::optional<std::filesystem::path> app_data_dir();

// $TMPDIR when absolute, else /tmp.
std::filesystem::path temp_dir();

// The running program's own file.
std::optional<std::filesystem::path> own_executable();

// realpath(3): every link, "." and ".." resolved; the entry must exist. Failure carries errno; a path holding
// a NUL byte names nothing (EINVAL).
std::optional<std::filesystem::path> canonical_path(const std::filesystem::path& p, int* errno_out = nullptr);

// The canonical form of what one line of text names (git's answer, a "gitdir:" value): the line as it stands,
// one line end removed, when that names something; only otherwise the line trimmed of white space. Names may
// begin or end with a blank here, and "/w/proj " trimmed would name its neighbour "/w/proj". A relative text is
// taken below `relative_to`.
std::optional<std::filesystem::path> canonical_path_of_line(std::string_view line,
                                                            const std::filesystem::path& relative_to = {});

}  // namespace tw::platform

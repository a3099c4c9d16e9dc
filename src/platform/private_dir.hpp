#pragma once
// Folders that belong to the user running this program alone: where the packaged build
// unpacks its web client. Never a shared, world-writable place such as /tmp.

#include <filesystem>

namespace korvane::platform {

// This user's cache folder for Korvane: $XDG_CACHE_HOME/korvane (when absolute) or
// ~/.cache/korvane on Linux, ~/Library/Caches/korvane on macOS, %LOCALAPPDATA%\Korvane on
// Windows. Not created here.
std::filesystem::path user_cache_dir();

// This user's data folder for Korvane, where the history lives: $XDG_DATA_HOME/korvane (when
// absolute) or ~/.local/share/korvane on Linux, ~/Library/Application Support/korvane on macOS,
// %LOCALAPPDATA%\Korvane on Windows. Not created here.
std::filesystem::path user_data_dir();

// A real folder (not a link) that this user owns and that nobody else may enter or change.
// On Windows: a real folder, not a link or junction (the profile's own permissions keep
// other users out of it).
bool is_private_dir(const std::filesystem::path& dir);

// Creates `dir` (its parents as usual) for this user alone, mode 0700 on POSIX systems; an
// existing one must pass is_private_dir. Throws std::runtime_error saying what is wrong.
void make_private_dir(const std::filesystem::path& dir);

}  // namespace korvane::platform

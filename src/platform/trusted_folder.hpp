#pragma once
// Whether another local user could swap a folder, or one on the way to it, for one of their
// own. A folder is safe when every folder from the user's home (or from the root, for a
// path outside it) down to it is owned by this user or by root and writable by its owner
// alone, or is sticky, as /tmp is, with this user's own folder inside.

#include <filesystem>
#include <optional>
#include <string>

#include "util/folder_descriptor.hpp"

#if !defined(_WIN32)
#include <sys/types.h>
#endif

namespace korvane::platform {

#if !defined(_WIN32)

struct FolderFacts {
    uid_t owner = 0;
    mode_t mode = 0;
};

// What lets another user change `folder` or rename `child` (the next folder on the way; none
// for the last one) within it, or nothing when only `user` and root can.
std::optional<std::string> folder_fault(FolderFacts folder, std::optional<FolderFacts> child, uid_t user);

#endif

// Opens `dir` after checking every folder on the way to it, one at a time from the held
// descriptor of the one above and following no link below the start, and returns it held
// open. Throws std::runtime_error naming the first folder at fault. On Windows it checks
// nothing and returns an empty descriptor (the user's profile keeps other users out).
util::FolderDescriptor open_trusted_folder(const std::filesystem::path& dir);

}  // namespace korvane::platform

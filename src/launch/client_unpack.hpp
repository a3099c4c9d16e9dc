#pragma once
// The packaged build unpacks the web client it carries into a folder of its own, per user
// and per content: <user cache>/client-<hash of the archive>/frontend/dist. A later start
// with the same content reuses that folder once it has checked that the folder still holds
// exactly those files; anything else there is replaced.

#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "util/folder_descriptor.hpp"

namespace korvane {

// Unpacks `archive` (see client_archive.hpp) below `cache_dir` and returns the unpack
// folder. Throws std::runtime_error when the archive is unsafe or the folder cannot be made
// private.
std::filesystem::path unpack_client(std::string_view archive, const std::filesystem::path& cache_dir);

// The client folder the packaged build serves: its path, and the folder itself held open
// once every folder on the way to it was found safe from other users (empty on Windows).
struct PackagedClient {
    std::filesystem::path dist;
    std::shared_ptr<const util::FolderDescriptor> folder;
};

// Checks every folder on the way to `dist` and holds `dist` open. Throws
// std::runtime_error naming a folder that another user could swap.
PackagedClient open_client_folder(const std::filesystem::path& dist);

// The packaged build's client folder (frontend/dist below the unpack folder, in this user's
// cache folder) when `executable` carries a client; nothing for a plain build.
std::optional<PackagedClient> unpack_packaged_client(const std::filesystem::path& executable);

}  // namespace korvane

#pragma once
// The web client carried inside the packaged executable: a tar archive (ustar) of the built
// client appended to the executable, followed by a fixed trailer:
//
//   [executable][archive][archive size: 16 decimal digits]["KORVANE-CLIENT-1"]
//
// packaging/append-client.sh writes it. The archive is read as untrusted input: only plain
// files and folders with relative, portable names are accepted, and every size is checked.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvane {

inline constexpr std::string_view CLIENT_TRAILER_MAGIC = "KORVANE-CLIENT-1";
inline constexpr std::size_t CLIENT_TRAILER_SIZE = 16 + CLIENT_TRAILER_MAGIC.size();
// Far above a built web client; a larger size in a trailer is a damaged or foreign file.
inline constexpr std::size_t MAX_CLIENT_ARCHIVE_BYTES = 64 * 1024 * 1024;
inline constexpr std::size_t MAX_CLIENT_FILES = 10000;

struct ClientFile {
    std::string path;          // relative, '/'-separated, no "." or ".." parts
    std::string_view content;  // points into the archive bytes
};

// The files of a ustar archive, folders left out (they follow from the paths). Throws
// std::runtime_error naming the fault for anything else: links, devices, unsafe names,
// bad checksums, sizes beyond the archive.
std::vector<ClientFile> read_client_archive(std::string_view archive);

// The archive appended to `executable`, or nothing when it carries none (a plain build).
// Throws std::runtime_error when the trailer is there but the archive cannot be read whole.
std::optional<std::string> read_appended_client(const std::filesystem::path& executable);

// Whether `path` is a name this program unpacks: relative, '/'-separated, each part
// non-empty, not "." or "..", of printable ASCII without the characters Windows forbids
// in names (\ : * ? " < > |), and not ending in a dot or a blank.
bool is_safe_client_path(std::string_view path);

}  // namespace korvane

#include "launch/client_unpack.hpp"

#include <fstream>
#include <map>
#include <random>
#include <stdexcept>

#include <fmt/format.h>

#include "launch/client_archive.hpp"
#include "platform/private_dir.hpp"
#include "platform/trusted_folder.hpp"

namespace korvane {

namespace fs = std::filesystem;

namespace {

const fs::path CLIENT_SUBDIR = fs::path("frontend") / "dist";

// Names the folder by content; the content itself is compared file by file before reuse.
std::string content_hash(std::string_view bytes) {
    std::uint64_t hash = 0xcbf29ce484222325ULL;  // FNV-1a, 64 bits
    for (unsigned char c : bytes) hash = (hash ^ c) * 0x100000001b3ULL;
    return fmt::format("{:016x}", hash);
}

bool file_equals(const fs::path& file, std::string_view content) {
    std::ifstream in(file, std::ios::binary);
    std::string buffer(content.size() + 1, '\0');  // one more, to see a longer file
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    return static_cast<std::size_t>(in.gcount()) == content.size() &&
           std::string_view(buffer.data(), content.size()) == content;
}

bool others_can_write(const fs::file_status& status) {
    return (status.permissions() & (fs::perms::group_write | fs::perms::others_write)) != fs::perms::none;
}

// The folder holds the archive's files and nothing else: no links, no extra files, no
// folder that others could change.
bool holds_exactly(const fs::path& dir, const std::vector<ClientFile>& files) {
    if (!platform::is_private_dir(dir)) return false;
    std::map<std::string, std::string_view, std::less<>> expected;
    for (const auto& f : files) expected.emplace((CLIENT_SUBDIR / f.path).generic_string(), f.content);
    std::size_t seen = 0;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const auto status = it->symlink_status();
        if (fs::is_directory(status)) {
            if (others_can_write(status)) return false;
            continue;
        }
        if (!fs::is_regular_file(status)) return false;
        const auto found = expected.find(it->path().lexically_relative(dir).generic_string());
        if (found == expected.end() || !file_equals(it->path(), found->second)) return false;
        ++seen;
    }
    return !ec && seen == expected.size();
}

// The folders from `top` down to `folder`, writable by this user alone whatever the umask.
void make_folders(const fs::path& top, const fs::path& folder) {
    fs::path at = top;
    for (const auto& part : folder.lexically_relative(top)) {
        at /= part;
        if (fs::create_directory(at)) fs::permissions(at, fs::perms::owner_all);
    }
}

void write_files(const fs::path& dir, const std::vector<ClientFile>& files) {
    for (const auto& f : files) {
        const fs::path target = dir / CLIENT_SUBDIR / fs::path(f.path);
        make_folders(dir, target.parent_path());
        std::ofstream out(target, std::ios::binary | std::ios::trunc);
        out.write(f.content.data(), static_cast<std::streamsize>(f.content.size()));
        out.close();
        if (!out) throw std::runtime_error(fmt::format("cannot write {}", target.string()));
    }
}

}  // namespace

fs::path unpack_client(std::string_view archive, const fs::path& cache_dir) {
    const auto files = read_client_archive(archive);
    // Nothing is written where another user could swap the folder.
    fs::create_directories(cache_dir.parent_path());
    platform::open_trusted_folder(cache_dir.parent_path());
    platform::make_private_dir(cache_dir);
    const std::string name = "client-" + content_hash(archive);
    const fs::path target = cache_dir / name;
    if (holds_exactly(target, files)) return target;
    fs::remove_all(target);  // a link is removed, not followed

    // Unpacked beside the target and renamed into place, so a start never sees half a client.
    const fs::path partial = cache_dir / fmt::format("{}.partial-{:08x}", name, std::random_device{}());
    fs::remove_all(partial);
    platform::make_private_dir(partial);
    try {
        write_files(partial, files);
        std::error_code ec;
        fs::rename(partial, target, ec);
        if (ec) {
            // Another start of the same build may have put it there first.
            fs::remove_all(partial);
            if (!holds_exactly(target, files))
                throw std::runtime_error(
                    fmt::format("cannot move the client into {}: {}", target.string(), ec.message()));
        }
    } catch (...) {
        std::error_code ignored;
        fs::remove_all(partial, ignored);
        throw;
    }
    return target;
}

PackagedClient open_client_folder(const fs::path& dist) {
    return {dist, std::make_shared<util::FolderDescriptor>(platform::open_trusted_folder(dist))};
}

std::optional<PackagedClient> unpack_packaged_client(const fs::path& executable) {
    const auto archive = read_appended_client(executable);
    if (!archive) return std::nullopt;
    return open_client_folder(unpack_client(*archive, platform::user_cache_dir()) / CLIENT_SUBDIR);
}

}  // namespace korvane

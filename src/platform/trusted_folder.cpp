/*
 * Opens a folder only after checking the owner and mode of the folders on the way to it, so that
 * other users cannot swap a part of the path. open_trusted_folder starts at the home or the root
 * and opens each part relative to the descriptor it already holds. facts_of reads each opened
 * folder, and folder_fault judges a parent once its child is known. On Windows no check is made
 * and a default descriptor is returned.
 */
#include "platform/trusted_folder.hpp"

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <system_error>

#include <fmt/format.h>

#if !defined(_WIN32)
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace korvane::platform {

namespace fs = std::filesystem;

#if !defined(_WIN32)

namespace {

// O_PATH needs no read permission, so a home of mode 0711 can still be walked through.
#if defined(O_PATH)
constexpr int FOLDER_FLAGS = O_PATH | O_DIRECTORY | O_CLOEXEC;
#else
constexpr int FOLDER_FLAGS = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
#endif

// HOME counts only when absolute, then the password database is asked; with neither, the walk
// starts at the root.
std::optional<fs::path> home_folder() {
    if (const char* home = std::getenv("HOME"); home && *home == '/') return fs::path(home);
    if (const passwd* user = getpwuid(geteuid()); user && user->pw_dir && *user->pw_dir == '/')
        return fs::path(user->pw_dir);
    return std::nullopt;
}

// Compares whole path parts, not text, so /home/anna is not below /home/ann. A folder counts as
// below itself.
bool is_below(const fs::path& path, const fs::path& folder) {
    auto p = path.begin();
    for (const auto& part : folder) {
        if (part.empty()) continue;  // the empty last part of "/home/user/"
        if (p == path.end() || *p != part) return false;
        ++p;
    }
    return true;
}

// Where the walk starts: the user's home when `target` lies below it; its ancestors are the
// system's business. Otherwise the root.
fs::path walk_start(const fs::path& target) {
    // The home is made canonical because the target already is; a home reached through a link
    // would otherwise not match.
    if (auto home = home_folder()) {
        std::error_code ec;
        const auto canonical_home = fs::canonical(*home, ec);
        if (!ec && is_below(target, canonical_home)) return canonical_home;
    }
    return "/";
}

// Asks the open descriptor, not the path, so the facts belong to the very folder held even if its
// name now leads elsewhere.
FolderFacts facts_of(int descriptor, const fs::path& folder) {
    struct stat st {};
    if (::fstat(descriptor, &st) != 0)
        throw std::runtime_error(
            fmt::format("cannot look at {}: {}", folder.string(), std::generic_category().message(errno)));
    return {st.st_uid, st.st_mode};
}

}  // namespace

// Returns what is wrong, worded to follow the folder's name, or nothing. For user 1000, a
// root-owned folder of mode 1777 passes when the child belongs to 1000, but fails when the child
// is root's or none is given.
std::optional<std::string> folder_fault(FolderFacts folder, std::optional<FolderFacts> child, uid_t user) {
    if (!S_ISDIR(folder.mode)) return "is not a folder";
    if (folder.owner != user && folder.owner != 0) return "belongs to another user";
    if ((folder.mode & (S_IWGRP | S_IWOTH)) == 0) return std::nullopt;
    // In a sticky folder only an entry's owner (and root) may rename or remove it.
    if ((folder.mode & S_ISVTX) && child && child->owner == user) return std::nullopt;
    return "can be changed by other users";
}

util::FolderDescriptor open_trusted_folder(const fs::path& dir) {
    const uid_t user = ::geteuid();
    // Links are resolved before the walk, so a link met during it must have appeared since, and
    // O_NOFOLLOW refuses it.
    const fs::path target = fs::canonical(dir);
    fs::path at = walk_start(target);
    util::FolderDescriptor current(::open(at.c_str(), FOLDER_FLAGS));
    if (!current.valid())
        throw std::runtime_error(
            fmt::format("cannot open {}: {}", at.string(), std::generic_category().message(errno)));
    FolderFacts facts = facts_of(current.get(), at);
    const auto refuse = [&](const fs::path& folder, const std::string& fault) {
        return std::runtime_error(
            fmt::format("{} {}: every folder on the way to the web client must be writable by its owner alone "
                        "(this user or root), or sticky with this user's folder inside",
                        folder.string(), fault));
    };
    // From /home/ann to /home/ann/a/b this yields a, then b; when both paths are equal it yields
    // ".", which is skipped.
    for (const auto& part : target.lexically_relative(at)) {
        if (part.empty() || part == ".") continue;
        const fs::path next_path = at / part;
        util::FolderDescriptor next(::openat(current.get(), part.c_str(), FOLDER_FLAGS | O_NOFOLLOW));
        if (!next.valid())
            throw std::runtime_error(fmt::format("cannot open {} as a folder (replaced by a link?): {}",
                                                 next_path.string(), std::generic_category().message(errno)));
        const FolderFacts child = facts_of(next.get(), next_path);
        // The parent is judged only now, because the sticky exception depends on who owns the
        // child.
        if (auto fault = folder_fault(facts, child, user)) throw refuse(at, *fault);
        current = std::move(next);
        facts = child;
        at = next_path;
    }
    // The last folder has no child to name, so a sticky bit does not excuse write access for
    // others here.
    if (auto fault = folder_fault(facts, std::nullopt, user)) throw refuse(at, *fault);
    return current;
}

#else

util::FolderDescriptor open_trusted_folder(const fs::path&) { return {}; }

#endif

}  // namespace korvane::platform

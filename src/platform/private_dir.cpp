/*
 * Works out this user's cache and data folders, and makes or checks a folder meant for one user,
 * with separate Windows and POSIX versions chosen at compile time. The two path functions only
 * compute a path. make_private_dir creates the folder and then runs is_private_dir on it, new or
 * not, so its caller gets either a folder that passed the check or an exception.
 */
#include "platform/private_dir.hpp"

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <system_error>

#include <fmt/format.h>

#if defined(_WIN32)
#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>
#else
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace korvane::platform {

namespace fs = std::filesystem;

#if defined(_WIN32)

fs::path user_cache_dir() {
    PWSTR folder = nullptr;
    if (FAILED(SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &folder)))
        throw std::runtime_error("cannot find this user's local application data folder");
    // The path copies the text, so the shell's buffer, which the caller must release, can be freed
    // at once.
    fs::path base(folder);
    CoTaskMemFree(folder);
    return base / "Korvane";
}

fs::path user_data_dir() {
    return user_cache_dir();  // the same local (not roaming) application data folder
}

bool is_private_dir(const fs::path& dir) {
    const DWORD attributes = GetFileAttributesW(dir.c_str());
    // A link or junction to a folder carries the directory flag too; only the reparse flag tells
    // it from a real folder.
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) &&
           !(attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

void make_private_dir(const fs::path& dir) {
    fs::create_directories(dir.parent_path());
    // An entry that already exists is no error yet: the check below decides whether it will do.
    if (!CreateDirectoryW(dir.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)
        throw std::runtime_error(fmt::format("cannot create {}: error {}", dir.string(), GetLastError()));
    if (!is_private_dir(dir))
        throw std::runtime_error(fmt::format("{} is not a folder of its own (a link?)", dir.string()));
}

#else

fs::path user_cache_dir() {
#if defined(__APPLE__)
    const char* home = std::getenv("HOME");
    fs::path base = home && *home == '/' ? fs::path(home) : fs::path(getpwuid(geteuid())->pw_dir);
    return base / "Library" / "Caches" / "korvane";
#else
    // A relative value counts as unset: XDG_CACHE_HOME=cache falls through to HOME, and a relative
    // HOME to the password database.
    if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg && *xdg == '/') return fs::path(xdg) / "korvane";
    const char* home = std::getenv("HOME");
    if (home && *home == '/') return fs::path(home) / ".cache" / "korvane";
    const passwd* user = getpwuid(geteuid());
    if (!user || !user->pw_dir || *user->pw_dir != '/') throw std::runtime_error("cannot find this user's home folder");
    return fs::path(user->pw_dir) / ".cache" / "korvane";
#endif
}

fs::path user_data_dir() {
#if defined(__APPLE__)
    const char* home = std::getenv("HOME");
    fs::path base = home && *home == '/' ? fs::path(home) : fs::path(getpwuid(geteuid())->pw_dir);
    return base / "Library" / "Application Support" / "korvane";
#else
    // Same order of choice as for the cache folder: XDG_DATA_HOME=/srv/d gives /srv/d/korvane,
    // whatever HOME says.
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg == '/') return fs::path(xdg) / "korvane";
    const char* home = std::getenv("HOME");
    if (home && *home == '/') return fs::path(home) / ".local" / "share" / "korvane";
    const passwd* user = getpwuid(geteuid());
    if (!user || !user->pw_dir || *user->pw_dir != '/') throw std::runtime_error("cannot find this user's home folder");
    return fs::path(user->pw_dir) / ".local" / "share" / "korvane";
#endif
}

bool is_private_dir(const fs::path& dir) {
    struct stat st {};
    // lstat looks at a link itself, so a link to a good folder fails S_ISDIR. The mask 077 covers
    // every group and other bit: 0700 leaves 0 and passes, 0750 leaves 050 and is refused.
    return ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

void make_private_dir(const fs::path& dir) {
    fs::create_directories(dir.parent_path());
    // The mode goes in with the creation, so the folder is not open to others even for a moment;
    // the umask can only take bits away.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        throw std::runtime_error(
            fmt::format("cannot create {}: {}", dir.string(), std::generic_category().message(errno)));
    if (!is_private_dir(dir))
        throw std::runtime_error(fmt::format(
            "{} is not a private folder of this user (it must be a real folder, owned by this user, mode 0700)",
            dir.string()));
}

#endif

}  // namespace korvane::platform

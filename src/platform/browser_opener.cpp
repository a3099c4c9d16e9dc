/*
 * Hands a URL to the desktop's own opener, ShellExecuteW on Windows or a spawned helper elsewhere,
 * where the call blocks until that helper exits.
 */
#include "platform/browser_opener.hpp"

#if defined(_WIN32)
#include <windows.h>
#include <shellapi.h>
#else
#include <spawn.h>
#include <sys/wait.h>
extern char** environ;
#endif

namespace korvane::platform {

bool open_in_browser(const std::string& url) {
#if defined(_WIN32)
    std::wstring wide(url.begin(), url.end());  // the URL is plain ASCII
    // The returned handle is really a number: above 32 means success, so 2 (file not found) gives
    // false.
    auto result =
        reinterpret_cast<INT_PTR>(ShellExecuteW(nullptr, L"open", wide.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    return result > 32;
#else
#if defined(__APPLE__)
    const char* opener = "open";
#else
    const char* opener = "xdg-open";
#endif
    // Writable copies, because argv takes non-const char pointers; the URL stays one argument,
    // whatever characters it holds.
    std::string program(opener);
    std::string argument(url);
    char* argv[] = {program.data(), argument.data(), nullptr};
    pid_t pid = 0;
    if (posix_spawnp(&pid, opener, nullptr, nullptr, argv, environ) != 0) return false;
    int status = 0;
    waitpid(pid, &status, 0);  // reap it; its verdict does not matter
    return true;
#endif
}

}  // namespace korvane::platform

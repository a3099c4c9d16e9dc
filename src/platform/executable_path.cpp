/*
 * Asks the operating system for the path of the running program, with a different call on each
 * platform.
 */
#include "platform/executable_path.hpp"

#include <string>
#include <system_error>

#if defined(_WIN32)
#include <windows.h>
#elif defined(__APPLE__)
#include <mach-o/dyld.h>
#endif

namespace korvane::platform {

namespace fs = std::filesystem;

fs::path executable_path() {
#if defined(_WIN32)
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        // A result as large as the buffer means the path was cut: the buffer doubles (260, 520,
        // 1040) and the call is repeated.
        if (n < buffer.size()) {
            buffer.resize(n);
            return fs::path(buffer);
        }
        buffer.resize(buffer.size() * 2);
    }
#elif defined(__APPLE__)
    uint32_t size = 0;
    // With size 0 this call only stores the needed size, terminator included.
    _NSGetExecutablePath(nullptr, &size);
    std::string buffer(size, '\0');
    _NSGetExecutablePath(buffer.data(), &size);
    return fs::canonical(buffer.c_str());
#else
    return fs::read_symlink("/proc/self/exe");
#endif
}

}  // namespace korvane::platform

// Serial port facilities on macOS and Linux: uname(2), glob(3), stat(2), access(2).
#if !defined(_WIN32)

#include <glob.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include "platform/serial_ports.hpp"

namespace korvane::platform {

namespace {

// Holds no state: each answer comes fresh from a system call, so one const instance can serve
// every caller.
class PosixSerialPortFacilities final : public SerialPortFacilities {
public:
    std::string os_name() const override {
        struct utsname info {};
        // A failed uname gives an empty name rather than an exception.
        if (::uname(&info) != 0) return {};
        return info.sysname;
    }

    std::vector<std::string> expand(const std::string& pattern) const override {
        std::vector<std::string> paths;
        glob_t found{};
        // Without GLOB_ERR an unreadable directory simply contributes nothing.
        if (::glob(pattern.c_str(), 0, nullptr, &found) == 0) {
            // The strings are copied here because globfree releases the originals.
            for (std::size_t i = 0; i < found.gl_pathc; ++i) paths.emplace_back(found.gl_pathv[i]);
        }
        ::globfree(&found);
        return paths;
    }

    bool exists(const std::string& path) const override {
        struct stat st {};
        // stat follows links, so a link whose target is gone counts as missing.
        return ::stat(path.c_str(), &st) == 0;
    }

    // access judges by the real user and group ids, not the effective ones.
    bool can_read_write(const std::string& path) const override { return ::access(path.c_str(), R_OK | W_OK) == 0; }

    std::vector<WindowsSerialPort> windows_ports() const override { return {}; }
};

}  // namespace

std::shared_ptr<const SerialPortFacilities> system_serial_port_facilities() {
    // Built on the first call and shared from then on; the language makes this initialisation
    // thread-safe.
    static const auto facilities = std::make_shared<PosixSerialPortFacilities>();
    return facilities;
}

}  // namespace korvane::platform

#endif

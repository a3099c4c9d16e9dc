#pragma once
// Debian's pymodbus serial server (tests/support/pymodbus_rtu_server.py) on a port, with the
// RTU or the ASCII framer; ready once it says so, stopped by its own pid.

#include <string>
#include <sys/types.h>

namespace korvane::test {

class PymodbusSerialServer {
public:
    // `framing`: "rtu" or "ascii". Throws std::runtime_error when it does not come up.
    explicit PymodbusSerialServer(const std::string& port, const std::string& framing = "rtu");
    ~PymodbusSerialServer();
    PymodbusSerialServer(const PymodbusSerialServer&) = delete;
    PymodbusSerialServer& operator=(const PymodbusSerialServer&) = delete;

private:
    void stop();
    pid_t pid_ = -1;
    int out_ = -1;
};

}  // namespace korvane::test

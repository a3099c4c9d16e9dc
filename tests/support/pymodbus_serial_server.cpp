/*
 * Starts the Python serial server with its standard output on a pipe and reads that pipe until
 * READY appears, the stream ends or 20 seconds pass. The read end then stays open in out_ until
 * stop(), which also ends and reaps the child. Both the destructor and a start that never saw
 * READY go through stop().
 */
#include "support/pymodbus_serial_server.hpp"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

extern char** environ;

namespace korvane::test {

using namespace std::chrono_literals;

PymodbusSerialServer::PymodbusSerialServer(const std::string& port, const std::string& framing) {
    int out[2];
    if (::pipe(out) != 0) throw std::runtime_error("pipe failed");
    const std::string script = std::string(KORVANE_SOURCE_DIR) + "/tests/support/pymodbus_rtu_server.py";
    std::vector<char*> argv{const_cast<char*>("/usr/bin/python3"), const_cast<char*>(script.c_str()),
                            const_cast<char*>(port.c_str()), const_cast<char*>(framing.c_str()), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    const int rc = ::posix_spawn(&pid_, "/usr/bin/python3", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (rc != 0) {
        ::close(out[0]);
        throw std::runtime_error("cannot start the pymodbus server");
    }
    // Ready once it says so; bounded.
    std::string seen;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    // Searches all the text so far, as the word may arrive in two reads. The poll below returns
    // after 100 ms at most, so a silent server cannot outlast the deadline.
    while (seen.find("READY") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        pollfd p{out[0], POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        char buf[256];
        const ssize_t n = ::read(out[0], buf, sizeof buf);
        // Zero is end of file: the parent closed its own write end, so it comes once the child's
        // is gone.
        if (n <= 0) break;
        seen.append(buf, static_cast<std::size_t>(n));
    }
    out_ = out[0];  // kept open while it runs: a closed pipe would end it on its next write
    if (seen.find("READY") == std::string::npos) {
        stop();
        throw std::runtime_error("the pymodbus server did not come up: " + seen);
    }
}

PymodbusSerialServer::~PymodbusSerialServer() { stop(); }

void PymodbusSerialServer::stop() {
    if (out_ >= 0) ::close(out_);
    out_ = -1;
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    for (int i = 0; i < 500 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i) std::this_thread::sleep_for(10ms);
    // Once the loop has reaped the child, waitpid gives -1 here, not 0, so only a child still
    // running after some 5 seconds is killed.
    if (::waitpid(pid_, &status, WNOHANG) == 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
    }
    pid_ = -1;
}

}  // namespace korvane::test

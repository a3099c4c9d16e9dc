/*
 * Keeps a socat child whose two pseudo-terminals are reached through the links near and far.
 * start() returns once both links lead to a terminal; stop() reaps the child and removes the
 * links, so restart() is one after the other under unchanged names. The shared state is pid_,
 * where -1 means that there is no child to signal.
 */
#include "support/pty_pair.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <thread>
#include <vector>

extern char** environ;

namespace korvane::test {

namespace {

bool link_ready(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;  // the link and the terminal behind it
}

}  // namespace

PtyPair::PtyPair() {
    std::string templ = (std::filesystem::temp_directory_path() / "korvane-pty-XXXXXX").string();
    if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = templ;
    near_ = dir_ + "/near";
    far_ = dir_ + "/far";
    start();
}

PtyPair::~PtyPair() {
    stop();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

std::size_t PtyPair::waiting_at_near_end() const {
    // A second descriptor counts the bytes without reading them. O_NOCTTY keeps the terminal from
    // becoming the test's controlling one, and a failed open counts as nothing waiting.
    const int fd = ::open(near_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return 0;
    int waiting = 0;
    if (::ioctl(fd, FIONREAD, &waiting) != 0) waiting = 0;
    ::close(fd);
    return static_cast<std::size_t>(waiting);
}

bool PtyPair::wait_until_waiting(std::size_t count, std::chrono::milliseconds limit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (waiting_at_near_end() >= count) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

void PtyPair::start() {
    // raw and echo=0 pass the bytes through unchanged and stop a terminal from sending them back
    // to their writer.
    const std::string a = "pty,raw,echo=0,link=" + near_;
    const std::string b = "pty,raw,echo=0,link=" + far_;
    std::vector<char*> argv{const_cast<char*>("socat"),   const_cast<char*>("-d"),      const_cast<char*>("-d"),
                            const_cast<char*>(a.c_str()), const_cast<char*>(b.c_str()), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);  // socat's notices
    const int rc = ::posix_spawnp(&pid_, "socat", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        pid_ = -1;
        throw std::runtime_error("cannot start socat");
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!(link_ready(near_) && link_ready(far_))) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            // waitpid has already reaped the child, so its pid may be reused and must not be
            // signalled later.
            pid_ = -1;
            throw std::runtime_error("socat ended before the pty pair was up");
        }
        if (std::chrono::steady_clock::now() > deadline) {
            // The destructor does not run when the constructor throws, so the child is ended here.
            stop();
            throw std::runtime_error("socat did not bring the pty pair up in time");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void PtyPair::stop() {
    // kill with -1 would signal every process the user may signal, so this check must come first.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    pid_ = -1;
    std::error_code ec;
    // A link left by a killed socat could make the next start() believe the pair is up.
    std::filesystem::remove(near_, ec);
    std::filesystem::remove(far_, ec);
}

void PtyPair::restart() {
    stop();
    start();
}

}  // namespace korvane::test

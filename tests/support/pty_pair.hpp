#pragma once
// A pair of connected pseudo-terminals made by socat, reached through two symbolic links in
// a directory of its own: what one end writes, the other reads, like the two ends of a
// null-modem cable. socat is stopped by its own pid.

#include <chrono>
#include <cstddef>
#include <string>
#include <sys/types.h>

namespace korvane::test {

class PtyPair {
public:
    PtyPair();  // throws std::runtime_error when socat does not bring both links up
    ~PtyPair();
    PtyPair(const PtyPair&) = delete;
    PtyPair& operator=(const PtyPair&) = delete;

    const std::string& near_end() const { return near_; }  // the port the client opens
    const std::string& far_end() const { return far_; }    // where the fake device sits

    // Bytes that have arrived at the near end and wait there unread (asked through a
    // descriptor of its own; only while the near end is held open by its user).
    std::size_t waiting_at_near_end() const;
    // Polls until at least `count` bytes wait at the near end (bounded by `limit`).
    bool wait_until_waiting(std::size_t count, std::chrono::milliseconds limit) const;

    // Stops socat and starts a new pair under the same link names, like a USB adapter
    // unplugged and plugged in again: descriptors of the old pair are dead.
    void restart();

private:
    void start();
    void stop();

    std::string dir_;
    std::string near_;
    std::string far_;
    pid_t pid_ = -1;
};

}  // namespace korvane::test

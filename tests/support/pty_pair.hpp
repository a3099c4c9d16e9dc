#pragma once
// A pair of connected pseudo-terminals made by socat, reached through two symbolic links in
// a directory of its own: what one end writes, the other reads, like the two ends of a
// null-modem cable. socat is stopped by its own pid.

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

#pragma once
// The real korvane executable in a child process, its standard output and error read
// line by line, for end-to-end tests. Stopped (SIGTERM, then SIGKILL) on destruction.
// How it ends is part of every test: a korvane that does not exit 0 when stopped, or that
// prints a sanitizer or runtime-error report at any time, fails the running test.

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <sys/types.h>

namespace korvane::test {

struct KorvaneLaunch {
    std::string executable = KORVANE_BIN;
    std::vector<std::string> args = {"--port", "0", "--no-browser"};
    // Environment changes: a value sets the variable, nullopt removes it.
    std::map<std::string, std::optional<std::string>> env;
    std::string cwd;  // empty: the test's own working directory
    // Judge how the child ends (above). Off for other programs run the same way (a pymodbus peer).
    bool judge_ending = true;
};

class KorvaneProcess {
public:
    explicit KorvaneProcess(KorvaneLaunch launch = {});
    ~KorvaneProcess();

    KorvaneProcess(const KorvaneProcess&) = delete;
    KorvaneProcess& operator=(const KorvaneProcess&) = delete;

    // Waits for the "listening on" line and returns its port; throws when it does not come.
    unsigned short port(std::chrono::milliseconds timeout = std::chrono::seconds(20));

    // Waits until a line of standard output contains `text`; false when time is up.
    bool wait_for_line(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Waits for the process to end by itself; its exit status, or nullopt when time is up.
    // Once it returns a status, lines() and error_lines() hold everything the process wrote.
    std::optional<int> wait_exit(std::chrono::milliseconds timeout = std::chrono::seconds(10));

    std::vector<std::string> lines() const;        // standard output so far
    std::vector<std::string> error_lines() const;  // standard error so far
    void stop();                                   // SIGTERM, and SIGKILL if it lingers; judges the exit
    pid_t pid() const { return pid_; }

private:
    std::string scratch_data_;  // the data folder of this run, removed with it
    void read_stream(int fd, std::vector<std::string>& into);
    void judge_error_output();

    bool judge_ending_ = true;
    bool ending_failed_ = false;  // one failure per ending is enough
    pid_t pid_ = -1;
    std::optional<int> exit_status_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> out_;
    std::vector<std::string> err_;
    std::thread out_reader_;
    std::thread err_reader_;
};

}  // namespace korvane::test

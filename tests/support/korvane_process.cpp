/*
 * Starts korvane as a child process with its output on two pipes, gathers the lines on two reader
 * threads, and turns a bad ending or a sanitizer report into a test failure. The readers append
 * under `mutex_` and signal `changed_`, on which wait_for_line sleeps. wait_exit reaps the child,
 * stores its status and joins the readers, so the captured lines are final once it has returned a
 * status. The destructor depends on this order: stop the child, join the readers, judge standard
 * error, then remove the scratch folder.
 */
#include "korvane_process.hpp"

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace korvane::test {

namespace {

// First lines of the reports that sanitizers, the C++ runtime and libstdc++ print on standard error.
constexpr const char* REPORT_MARKERS[] = {
    "ERROR: AddressSanitizer",  "ERROR: LeakSanitizer",          "ERROR: UndefinedBehaviorSanitizer",
    "WARNING: ThreadSanitizer", "AddressSanitizer:DEADLYSIGNAL", "runtime error:",
    "terminate called",
};

bool is_report_line(const std::string& line) {
    // Searches within the line, since sanitizers put a prefix such as `==123==` before these
    // words.
    return std::any_of(std::begin(REPORT_MARKERS), std::end(REPORT_MARKERS),
                       [&](const char* marker) { return line.find(marker) != std::string::npos; });
}

// At most `count` lines from `from` on, for a failure message.
std::string excerpt(const std::vector<std::string>& lines, std::size_t from, std::size_t count = 40) {
    std::string text;
    for (std::size_t i = from; i < lines.size() && i < from + count; ++i) text += "  " + lines[i] + "\n";
    return text.empty() ? "  (nothing on standard error)\n" : text;
}

// What to show of standard error: a report from its first line, else the last lines.
std::string error_excerpt(const std::vector<std::string>& lines, std::size_t count = 40) {
    const auto report = std::find_if(lines.begin(), lines.end(), is_report_line);
    if (report != lines.end()) return excerpt(lines, static_cast<std::size_t>(report - lines.begin()), count);
    // Of 100 lines without a report this shows the last 40, from index 60; the test on the size
    // keeps the unsigned subtraction from wrapping for shorter output.
    return excerpt(lines, lines.size() > count ? lines.size() - count : 0, count);
}

}  // namespace

KorvaneProcess::KorvaneProcess(KorvaneLaunch launch) : judge_ending_(launch.judge_ending) {
    // Korvane keeps its history and poll jobs in the user's data folder: each run gets a
    // scratch one, so that tests neither write into the real one nor see each other's jobs.
    if (!launch.env.contains("XDG_DATA_HOME")) {
        char pattern[] = "/tmp/korvane-test-data-XXXXXX";
        // mkdtemp writes the name it chose into `pattern`, hence the writable array. When it
        // fails, `scratch_data_` stays empty and the destructor has nothing to remove.
        if (mkdtemp(pattern)) {
            scratch_data_ = pattern;
            launch.env["XDG_DATA_HOME"] = scratch_data_;
        }
    }
    int out_pipe[2];
    int err_pipe[2];
    // The copies dup2 makes below do not carry O_CLOEXEC, so the child keeps its streams across
    // execv while the original ends close. It also keeps these pipes from other programs the test
    // starts, which could otherwise hold them open and delay the end of stream.
    if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");

    std::vector<std::string> argv_text{launch.executable};
    argv_text.insert(argv_text.end(), launch.args.begin(), launch.args.end());

    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        dup2(out_pipe[1], STDOUT_FILENO);
        dup2(err_pipe[1], STDERR_FILENO);
        for (const auto& [name, value] : launch.env) {
            if (value)
                setenv(name.c_str(), value->c_str(), 1);
            else
                unsetenv(name.c_str());
        }
        // _exit leaves out the exit handlers and stream buffers copied from the test process. A
        // wrong folder shows as status 126, a failed execv as 127.
        if (!launch.cwd.empty() && chdir(launch.cwd.c_str()) != 0) _exit(126);
        std::vector<char*> argv;
        for (auto& a : argv_text) argv.push_back(a.data());
        argv.push_back(nullptr);
        // execv does not search PATH, and a relative executable is resolved after the chdir, so
        // against `cwd`.
        execv(argv[0], argv.data());
        _exit(127);
    }
    // The parent must give up its write ends, or the readers would never see the end of the stream
    // and joining them would hang.
    close(out_pipe[1]);
    close(err_pipe[1]);
    out_reader_ = std::thread([this, fd = out_pipe[0]] { read_stream(fd, out_); });
    err_reader_ = std::thread([this, fd = err_pipe[0]] { read_stream(fd, err_); });
}

KorvaneProcess::~KorvaneProcess() {
    stop();
    if (out_reader_.joinable()) out_reader_.join();
    if (err_reader_.joinable()) err_reader_.join();
    // Needs the joins above, as a report may be among the last lines printed.
    judge_error_output();
    std::error_code ignored;
    if (!scratch_data_.empty()) std::filesystem::remove_all(scratch_data_, ignored);
}

void KorvaneProcess::judge_error_output() {
    // When stop() has reported a bad ending, its message already shows the error output, so a
    // second failure is left out.
    if (!judge_ending_ || ending_failed_) return;
    const auto errors = error_lines();
    if (std::any_of(errors.begin(), errors.end(), is_report_line))
        ADD_FAILURE() << "korvane (pid " << pid_ << ") printed a sanitizer or runtime-error report:\n"
                      << error_excerpt(errors);
}

void KorvaneProcess::read_stream(int fd, std::vector<std::string>& into) {
    std::string pending;
    char chunk[4096];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n <= 0) break;
        pending.append(chunk, static_cast<std::size_t>(n));
        std::size_t newline;
        // A read can end in mid-line: `abc\nde` stores `abc` and keeps `de` until its newline or
        // the end of the stream.
        while ((newline = pending.find('\n')) != std::string::npos) {
            std::lock_guard lock(mutex_);
            into.push_back(pending.substr(0, newline));
            pending.erase(0, newline + 1);
            changed_.notify_all();
        }
    }
    std::lock_guard lock(mutex_);
    if (!pending.empty()) into.push_back(pending);
    changed_.notify_all();
    ::close(fd);
}

bool KorvaneProcess::wait_for_line(const std::string& text, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    // The predicate is tested before the first sleep, so a line printed before the call counts
    // too. Only standard output is searched, and a child that has ended does not cut the wait
    // short.
    return changed_.wait_for(lock, timeout, [&] {
        for (const auto& line : out_)
            if (line.find(text) != std::string::npos) return true;
        return false;
    });
}

unsigned short KorvaneProcess::port(std::chrono::milliseconds timeout) {
    const std::string marker = "listening on http://127.0.0.1:";
    if (!wait_for_line(marker, timeout)) {
        std::string seen;
        for (const auto& l : lines()) seen += l + "\n";
        for (const auto& l : error_lines()) seen += "stderr: " + l + "\n";
        throw std::runtime_error("korvane did not start listening; output:\n" + seen);
    }
    for (const auto& line : lines()) {
        const auto at = line.find(marker);
        // Lines are stored once their newline has come, so the number is not cut off in the
        // middle; atoi stops at the first character that is no digit.
        if (at != std::string::npos) return static_cast<unsigned short>(std::atoi(line.c_str() + at + marker.size()));
    }
    throw std::runtime_error("no port");
}

std::optional<int> KorvaneProcess::wait_exit(std::chrono::milliseconds timeout) {
    // A child can be reaped only once; later calls get the stored status.
    if (exit_status_) return exit_status_;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            // A signal is reported the way shells do it: SIGABRT, number 6, gives 134.
            exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            // Its pipes close with it: take in the last lines before anyone looks.
            if (out_reader_.joinable()) out_reader_.join();
            if (err_reader_.joinable()) err_reader_.join();
            return exit_status_;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::nullopt;
}

std::vector<std::string> KorvaneProcess::lines() const {
    std::lock_guard lock(mutex_);
    return out_;
}

std::vector<std::string> KorvaneProcess::error_lines() const {
    std::lock_guard lock(mutex_);
    return err_;
}

void KorvaneProcess::stop() {
    // A test that has already waited for the exit itself gets no verdict on the status here. The
    // check on the pid matters because kill() with 0 or -1 would signal a whole group of
    // processes.
    if (pid_ <= 0 || exit_status_) return;
    // Gone already while the test still used it (an abort, a crash): that is worth saying.
    const auto ended_before = wait_exit(std::chrono::milliseconds(1));
    auto status = ended_before;
    if (!status) {
        ::kill(pid_, SIGTERM);
        status = wait_exit(std::chrono::seconds(10));
    }
    if (!status) {
        ::kill(pid_, SIGKILL);
        // The result is not kept: `status` stays empty, which selects the message about the 10 s
        // below.
        wait_exit(std::chrono::seconds(5));
    }
    // An empty optional does not equal 0, so a killed child goes on to the failure, while status 0
    // passes whether it came before or after SIGTERM.
    if (!judge_ending_ || status == 0) return;
    ending_failed_ = true;
    std::string how = "did not end within 10 s of SIGTERM and was killed";
    if (ended_before)
        how = "had already ended with status " + std::to_string(*status) + " before it was stopped";
    else if (status)
        how = "exited with status " + std::to_string(*status) + " after SIGTERM";
    ADD_FAILURE() << "korvane (pid " << pid_ << ") " << how << "; its standard error:\n"
                  << error_excerpt(error_lines());
}

}  // namespace korvane::test

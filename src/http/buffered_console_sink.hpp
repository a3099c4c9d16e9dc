#pragma once
// A console sink for the access log that does not cost a system call per request: lines are
// gathered in memory and written out together at most FLUSH_AFTER (100 ms) after the first of them (or
// at once past BUFFER_LIMIT bytes, or on flush()). A line of warning or worse goes out at once.
// What is still held is written when the sink is destroyed, so a stop by SIGTERM loses nothing.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

#include <spdlog/sinks/base_sink.h>

namespace korvane::http {

class BufferedConsoleSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    static constexpr std::chrono::milliseconds FLUSH_AFTER{100};
    static constexpr std::size_t BUFFER_LIMIT = 64 * 1024;

    explicit BufferedConsoleSink(std::FILE* out = stdout, std::chrono::milliseconds flush_after = FLUSH_AFTER);
    ~BufferedConsoleSink() override;
    BufferedConsoleSink(const BufferedConsoleSink&) = delete;
    BufferedConsoleSink& operator=(const BufferedConsoleSink&) = delete;

protected:
    // Called with the base's mutex held.
    void sink_it_(const spdlog::details::log_msg& msg) override;
    void flush_() override;

private:
    void write_out();  // with the base's mutex held
    void flusher();

    std::FILE* out_;
    std::chrono::milliseconds flush_after_;
    std::string held_;
    // The flusher thread waits for held lines, then for flush_after_, then flushes.
    std::mutex wake_lock_;
    std::condition_variable wake_;
    bool pending_ = false;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace korvane::http

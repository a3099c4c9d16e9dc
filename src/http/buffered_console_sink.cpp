/*
 * Gathers formatted log lines in `held_`, guarded by the base's mutex, while a background thread
 * writes them out after a delay. The thread's flags `pending_` and `stopping_` have their own
 * lock, `wake_lock_`.
 */
#include "http/buffered_console_sink.hpp"

namespace korvane::http {

BufferedConsoleSink::BufferedConsoleSink(std::FILE* out, std::chrono::milliseconds flush_after)
    : out_(out), flush_after_(flush_after) {
    held_.reserve(BUFFER_LIMIT);
    thread_ = std::thread([this] { flusher(); });
}

BufferedConsoleSink::~BufferedConsoleSink() {
    {
        std::lock_guard guard(wake_lock_);
        stopping_ = true;
    }
    wake_.notify_one();
    // Joined before the base's mutex is taken, since the thread may be inside flush(), which needs
    // that mutex.
    thread_.join();
    std::lock_guard guard(mutex_);
    write_out();
}

void BufferedConsoleSink::sink_it_(const spdlog::details::log_msg& msg) {
    spdlog::memory_buf_t formatted;
    formatter_->format(msg, formatted);
    const bool first = held_.empty();
    held_.append(formatted.data(), formatted.size());
    if (msg.level >= spdlog::level::warn || held_.size() >= BUFFER_LIMIT) {
        write_out();
        return;
    }
    if (first) {
        {
            std::lock_guard guard(wake_lock_);
            pending_ = true;
        }
        wake_.notify_one();
    }
}

void BufferedConsoleSink::flush_() { write_out(); }

void BufferedConsoleSink::write_out() {
    if (held_.empty()) return;
    std::fwrite(held_.data(), 1, held_.size(), out_);
    std::fflush(out_);
    held_.clear();
}

void BufferedConsoleSink::flusher() {
    std::unique_lock wait_lock(wake_lock_);
    for (;;) {
        wake_.wait(wait_lock, [this] { return pending_ || stopping_; });
        if (stopping_) return;
        // Lines keep gathering for a while; a stop cuts the wait short (the destructor writes them).
        if (wake_.wait_for(wait_lock, flush_after_, [this] { return stopping_; })) return;
        // Cleared before flushing, so a line arriving right after the flush can set it again and
        // is not forgotten.
        pending_ = false;
        // sink_it_() takes `wake_lock_` while holding the base's mutex; calling flush() with
        // `wake_lock_` held would reverse that order and could deadlock.
        wait_lock.unlock();
        flush();
        wait_lock.lock();
    }
}

}  // namespace korvane::http

/*
 * Keeps the deadlines of one event loop in a list and walks it on a repeating timer, calling back
 * the entries that are due. The first add starts the timer and each tick arms the next one. When
 * the ticking has stopped, the next add starts it again.
 */
#include "modbus/tcp/deadline_watch.hpp"

#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>

namespace korvane::modbus_tcp {

namespace asio = boost::asio;

asio::execution_context::id DeadlineWatch::id;

DeadlineWatch& DeadlineWatch::of(const asio::any_io_executor& executor) {
    return asio::use_service<DeadlineWatch>(asio::query(executor, asio::execution::context));
}

DeadlineWatch::Handle DeadlineWatch::add(const asio::any_io_executor& executor,
                                         std::chrono::steady_clock::time_point deadline, Expire expire, void* target) {
    added_since_tick_ = true;
    if (!ticking_) {
        if (!timer_) timer_.emplace(executor);
        ticking_ = true;
        timer_->expires_after(TICK);
        timer_->async_wait([this](boost::system::error_code ec) {
            if (!ec) tick();
        });
    }
    return entries_.insert(entries_.end(), Entry{deadline, expire, target});
}

void DeadlineWatch::tick() {
    const auto now = std::chrono::steady_clock::now();
    for (auto it = entries_.begin(); it != entries_.end();) {
        if (it->deadline <= now) {
            // Copied out first, since erase destroys the entry that holds the callback and its
            // target.
            const Entry due = *it;
            it = entries_.erase(it);
            due.expire(due.target);
        } else {
            ++it;
        }
    }
    // An entry added and taken back between two ticks leaves the list empty, yet the flag buys one
    // more tick.
    if (entries_.empty() && !added_since_tick_) {
        ticking_ = false;
        return;
    }
    added_since_tick_ = false;
    timer_->expires_after(TICK);
    timer_->async_wait([this](boost::system::error_code ec) {
        if (!ec) tick();
    });
}

void DeadlineWatch::shutdown() {
    // Entries stay: transports destroyed while the loop shuts down still take theirs back.
    timer_.reset();
    ticking_ = false;
}

}  // namespace korvane::modbus_tcp

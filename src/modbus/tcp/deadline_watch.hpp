#pragma once
// Time limits for many short exchanges without a timer system call per exchange: one
// ticking timer per event loop looks at every registered deadline. A limit fires at most
// one TICK after its deadline. The ticking stops once a whole tick passed with nothing
// registered. Use it from the loop's own thread only.
//
// Why not `co_await (io || timer)` per phase, Asio's own pattern: bench/tcp, one read per
// connection at concurrency 1, loopback, alternated runs on a loaded 2-core machine. Four
// pairs: that form with plain async reads and writes had a median of 230 us on average
// against 177 us for this watch with the non-blocking transfer (floor client 98-107 us).
// Three pairs later, with traffic recording and RTU framing in the transport: 195-214 us
// against 167-213 us (one more run at 263 us, the floor itself up to 130 us then); as a
// multiple of the floor's median, 7-13% less. More than 5% was the bar for keeping this.

#include <chrono>
#include <list>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/steady_timer.hpp>

namespace korvane::modbus_tcp {

class DeadlineWatch : public boost::asio::execution_context::service {
public:
    using key_type = DeadlineWatch;
    static boost::asio::execution_context::id id;
    static constexpr std::chrono::milliseconds TICK{10};

    using Expire = void (*)(void* target);
    struct Entry {
        std::chrono::steady_clock::time_point deadline;
        Expire expire;
        void* target;
    };
    using Handle = std::list<Entry>::iterator;

    explicit DeadlineWatch(boost::asio::execution_context& context) : service(context) {}

    // The watch of the executor's event loop.
    static DeadlineWatch& of(const boost::asio::any_io_executor& executor);

    // expire(target) is called once, from the loop, when the deadline has passed; the
    // entry is gone by then. Until then remove() takes it back.
    Handle add(const boost::asio::any_io_executor& executor, std::chrono::steady_clock::time_point deadline,
               Expire expire, void* target);
    void remove(Handle handle) { entries_.erase(handle); }

private:
    void shutdown() override;
    void tick();

    std::list<Entry> entries_;
    std::optional<boost::asio::steady_timer> timer_;
    bool ticking_ = false;
    bool added_since_tick_ = false;
};

}  // namespace korvane::modbus_tcp

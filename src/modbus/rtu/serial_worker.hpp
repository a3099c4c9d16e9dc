#pragma once
// The serial worker: one thread that does all serial work (open, close, every request and
// reply), strictly one job at a time in the order the jobs arrive. A request coroutine on
// the event loop awaits its job and resumes on the loop, so HTTP and TCP keep being served
// while a serial exchange waits out its time limit.

#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace korvane {

class SerialWorker {
public:
    SerialWorker() = default;
    SerialWorker(const SerialWorker&) = delete;
    SerialWorker& operator=(const SerialWorker&) = delete;
    // Lets the job under way finish, drops the ones still queued and joins the thread.
    ~SerialWorker();

    // Runs `job` (a blocking call) on the worker; the awaiting coroutine resumes on its own
    // executor with the job's result or exception.
    template <class F>
    auto run(F job) -> boost::asio::awaitable<std::invoke_result_t<F&>> {
        using Result = std::invoke_result_t<F&>;
        start();
        // Not a coroutine itself: the job lives in the state of co_spawn, which owns it
        // until the worker has run it.
        return boost::asio::co_spawn(
            io_.get_executor(),
            [job = std::move(job)]() mutable -> boost::asio::awaitable<Result> { co_return job(); },
            boost::asio::use_awaitable);
    }

    // Blocks until every job handed over so far has ended and let go of the caller's loop.
    // For an orderly end: a loop must outlive the serial jobs that will resume on it.
    void wait_idle();

private:
    void start();  // the thread starts with the first job

    boost::asio::io_context io_{1};
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard_;
    std::once_flag started_;
    std::thread thread_;
};

}  // namespace korvane

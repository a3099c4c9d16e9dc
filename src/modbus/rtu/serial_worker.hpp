#pragma once
// The serial worker: one thread that does all serial work (open, close, every request and
// reply), strictly one job at a time in the order the jobs arrive. A request coroutine on
// the event loop awaits its job and resumes on the loop, so HTTP and TCP keep being served
// while a serial exchange waits out its time limit.

#include <mutex>
#include <stdexcept>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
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
    // Stops as stop() does.
    ~SerialWorker();

    // Runs `job` (a blocking call) on the worker; the awaiting coroutine resumes on its own
    // executor with the job's result or exception. After stop() no job is taken: the call
    // fails with std::logic_error.
    template <class F>
    auto run(F job) -> boost::asio::awaitable<std::invoke_result_t<F&>> {
        using Result = std::invoke_result_t<F&>;
        // Not a coroutine itself: the job lives in the state of co_spawn, which owns it
        // until the worker has run it. A job cannot be stopped halfway, so the awaiting
        // request's cancellation is not passed on to it (Asio would hand it to the worker
        // thread, where it could outlive the wait): a cancelled request stops at its next await.
        return boost::asio::co_spawn(
            start(), [job = std::move(job)]() mutable -> boost::asio::awaitable<Result> { co_return job(); },
            boost::asio::bind_cancellation_slot(boost::asio::cancellation_slot(), boost::asio::use_awaitable));
    }

    // Lets the job under way finish (it hands its result to its awaiting loop), drops the
    // jobs still queued together with the coroutines that await them, and joins the thread.
    // Call it while the loops that await jobs still exist, and before anything a job uses
    // (the client, the log channel) is destroyed. Idempotent.
    void stop();

private:
    // The worker's executor; the thread starts with the first job.
    boost::asio::io_context::executor_type start();

    // Emptied by stop(): destroying it drops the queued jobs.
    std::optional<boost::asio::io_context> io_{std::in_place, 1};
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard_;
    std::mutex state_lock_;  // guards start against stop
    bool stopped_ = false;
    std::thread thread_;
};

}  // namespace korvane

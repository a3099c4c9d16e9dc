#include "modbus/rtu/serial_worker.hpp"

#include <exception>
#include <future>

#include <boost/asio/post.hpp>

#include "modbus/rtu/rtu_log.hpp"

namespace korvane {

void SerialWorker::start() {
    std::call_once(started_, [this] {
        guard_.emplace(io_.get_executor());
        thread_ = std::thread([this] {
            for (;;) {
                try {
                    io_.run();
                    return;
                } catch (const std::exception& e) {
                    // Jobs carry their exceptions back to the awaiting request; this is a last resort.
                    rtu_log()->error("serial worker: {}", e.what());
                }
            }
        });
    });
}

void SerialWorker::wait_idle() {
    if (!thread_.joinable()) return;
    // Jobs run strictly in order, so a job posted now runs after all earlier ones are done.
    std::promise<void> done;
    auto finished = done.get_future();
    boost::asio::post(io_, [&done] { done.set_value(); });
    finished.wait();
}

SerialWorker::~SerialWorker() {
    if (!thread_.joinable()) return;
    guard_.reset();
    io_.stop();
    thread_.join();
}

}  // namespace korvane

#include "modbus/rtu/serial_worker.hpp"

#include <exception>

#include "modbus/rtu/rtu_log.hpp"

namespace korvane {

boost::asio::io_context::executor_type SerialWorker::start() {
    std::lock_guard lock(state_lock_);
    if (stopped_) throw std::logic_error("the serial worker has stopped");
    if (!thread_.joinable()) {
        guard_.emplace(io_->get_executor());
        thread_ = std::thread([this] {
            for (;;) {
                try {
                    io_->run();
                    return;
                } catch (const std::exception& e) {
                    // Jobs carry their exceptions back to the awaiting request; this is a last resort.
                    rtu_log()->error("serial worker: {}", e.what());
                }
            }
        });
    }
    return io_->get_executor();
}

void SerialWorker::stop() {
    {
        std::lock_guard lock(state_lock_);
        if (stopped_) return;
        stopped_ = true;
    }
    if (thread_.joinable()) {
        guard_.reset();
        io_->stop();  // the job under way runs to its end; the queued ones do not start
        thread_.join();
    }
    io_.reset();
}

SerialWorker::~SerialWorker() { stop(); }

}  // namespace korvane

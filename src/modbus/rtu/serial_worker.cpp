#include "modbus/rtu/serial_worker.hpp"

#include <exception>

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

SerialWorker::~SerialWorker() {
    if (!thread_.joinable()) return;
    guard_.reset();
    io_.stop();
    thread_.join();
}

}  // namespace korvane

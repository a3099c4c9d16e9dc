#pragma once
#include <memory>

#include <spdlog/logger.h>

namespace korvane {

// The RTU client's channel "app.modbus_rtu_client". By default it prints warnings and
// errors to standard error with its name; verbose adds the info records.
std::shared_ptr<spdlog::logger> rtu_log();
void set_rtu_log_verbose(bool verbose);

}  // namespace korvane

/*
 * Sets up one shared logger on first use; the verbosity switch reaches it through the same
 * accessor.
 */
#include "modbus/rtu/rtu_log.hpp"

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

namespace korvane {

std::shared_ptr<spdlog::logger> rtu_log() {
    static auto logger = [] {
        // A logger registered earlier keeps its own sinks, pattern and level; creating a second
        // under this name would throw.
        if (auto existing = spdlog::get("app.modbus_rtu_client")) return existing;
        auto created = spdlog::stderr_logger_mt("app.modbus_rtu_client");
        created->set_pattern("%n %l: %v");
        created->set_level(spdlog::level::warn);
        return created;
    }();
    return logger;
}

void set_rtu_log_verbose(bool verbose) { rtu_log()->set_level(verbose ? spdlog::level::info : spdlog::level::warn); }

}  // namespace korvane

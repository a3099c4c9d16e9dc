/*
 * Sorts a failure into a FailureKind by its type, then looks up the route code and HTTP status for
 * that kind. route_error_payload_and_status chains the two steps and adds the failure's message as
 * the detail. Message text never affects the choice.
 */
#include "errors/failure_kinds.hpp"

#include <array>

#include "errors/error_types.hpp"

namespace korvane {

namespace {

template <class... Types>
bool is_one_of(const std::exception& failure) {
    // The fold tries the types from left to right and stops at the first match. A derived type
    // matches its base as well, so the order of calls in failure_kind matters.
    return (... || (dynamic_cast<const Types*>(&failure) != nullptr));
}

// Indexed by FailureKind; an empty code stands for the caller's default code.
constexpr std::array<RouteError, 6> ROUTE_ERRORS{{
    {"CONNECTION_ERROR", 503},  // connection
    {"TIMEOUT_ERROR", 504},     // timeout
    {"MODBUS_ERROR", 502},      // device_exception
    {"MODBUS_ERROR", 502},      // protocol
    {"", 500},                  // invalid_argument
    {"", 500},                  // other
}};

}  // namespace

FailureKind failure_kind(const std::exception& failure) {
    if (is_one_of<ModbusConnectionError, ModbusRtuConnectionError>(failure)) return FailureKind::connection;
    if (is_one_of<ModbusTimeoutError, ModbusRtuTimeoutError>(failure)) return FailureKind::timeout;
    if (is_one_of<ModbusExceptionError, ModbusRtuExceptionError>(failure)) return FailureKind::device_exception;
    if (is_one_of<ModbusError>(failure)) return FailureKind::protocol;
    if (is_one_of<InvalidArgumentError>(failure)) return FailureKind::invalid_argument;
    return FailureKind::other;
}

RouteError route_error(FailureKind kind, std::string_view default_code) {
    // The enumerator's value is the row number, so the enum and the table must keep the same order
    // and length.
    const RouteError row = ROUTE_ERRORS[static_cast<std::size_t>(kind)];
    // The result only views default_code, whose text must outlive it. For invalid_argument and
    // "BAD" this gives {"BAD", 500}.
    return row.code.empty() ? RouteError{default_code, row.status} : row;
}

boost::json::object error_payload(std::string_view code, std::string_view detail) {
    return boost::json::object{{"ok", false}, {"error", {{"code", code}, {"detail", detail}}}};
}

std::pair<boost::json::object, unsigned> route_error_payload_and_status(const std::exception& failure,
                                                                        std::string_view default_code) {
    const RouteError error = route_error(failure_kind(failure), default_code);
    return {error_payload(error.code, failure.what()), error.status};
}

boost::json::object route_error_payload(const std::exception& failure, std::string_view default_code) {
    return route_error_payload_and_status(failure, default_code).first;
}

}  // namespace korvane

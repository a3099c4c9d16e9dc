#pragma once
// One kind for every failure, and the one table that maps kinds to the route error codes and
// HTTP statuses that Modbus routes answer with. Depends on nothing above it: the HTTP answer
// itself is built in src/http.

#include <exception>
#include <string_view>
#include <utility>

#include <boost/json/object.hpp>

namespace korvane {

enum class FailureKind {
    connection,        // the device or the serial connection was not reachable
    timeout,           // no reply in time, or no usable reply on the line
    device_exception,  // the device answered with an exception reply (RTU: any failure of an exchange)
    protocol,          // another Modbus failure: a reply that breaks the protocol or holds no data
    invalid_argument,  // a request the client refused before touching the device
    other,             // anything else
};

// Tests the failure's type: connection and timeout errors are kinds of ModbusError too, so
// they are tested first.
FailureKind failure_kind(const std::exception& failure);

inline constexpr std::string_view DEFAULT_ERROR_CODE = "UNKNOWN_ERROR";

struct RouteError {
    std::string_view code;
    unsigned status;
};

// CONNECTION_ERROR 503, TIMEOUT_ERROR 504, MODBUS_ERROR 502, or default_code with 500.
RouteError route_error(FailureKind kind, std::string_view default_code = DEFAULT_ERROR_CODE);

// {"ok": false, "error": {"code": ..., "detail": ...}}
boost::json::object error_payload(std::string_view code, std::string_view detail);

// The error payload a Modbus route answers for a failure (detail: its message text), and its status.
std::pair<boost::json::object, unsigned> route_error_payload_and_status(
    const std::exception& failure, std::string_view default_code = DEFAULT_ERROR_CODE);

// The same payload alone, for a caller that needs no status.
boost::json::object route_error_payload(const std::exception& failure,
                                        std::string_view default_code = DEFAULT_ERROR_CODE);

}  // namespace korvane

#pragma once
// Turning failures into the error payload {"ok": false, "error": {"code", "detail"}} and a status.

#include <exception>
#include <string>
#include <string_view>
#include <utility>

#include <boost/json/object.hpp>

#include "errors/error_types.hpp"
#include "http/http_types.hpp"

namespace korvane {

class Application;

// Stable codes: the value of each is the text of its own name.
inline constexpr std::string_view MODBUS_TIMEOUT = "MODBUS_TIMEOUT";
inline constexpr std::string_view CONNECTION_REFUSED = "CONNECTION_REFUSED";
inline constexpr std::string_view ILLEGAL_DATA_ADDRESS = "ILLEGAL_DATA_ADDRESS";
inline constexpr std::string_view ILLEGAL_DATA_VALUE = "ILLEGAL_DATA_VALUE";
inline constexpr std::string_view ILLEGAL_FUNCTION = "ILLEGAL_FUNCTION";
inline constexpr std::string_view MODBUS_EXCEPTION = "MODBUS_EXCEPTION";
inline constexpr std::string_view UNKNOWN = "UNKNOWN";

// Marks a Modbus exception code inside a detail that came from elsewhere.
inline constexpr std::string_view EXCEPTION_CODE_MARKER = "MODBUS_EXCEPTION:";

inline constexpr std::string_view DEFAULT_ERROR_CODE = "UNKNOWN_ERROR";

boost::json::object error_payload(std::string_view code, std::string_view detail);

// The route error code and status of a failure: 503, 504, 502 or 500 with default_code.
std::pair<boost::json::object, unsigned> _legacy_error_payload_and_status(
    const std::exception& failure, std::string_view default_code = DEFAULT_ERROR_CODE);

http::HttpResponse http_error_response(const std::exception& failure,
                                       std::string_view default_code = DEFAULT_ERROR_CODE);

boost::json::object legacy_error_response(const std::exception& failure,
                                          std::string_view default_code = DEFAULT_ERROR_CODE);

// Stable code for the text after the exception-code marker; never fails.
std::string_view _code_from_marker(std::string_view detail);

std::pair<std::string, std::string> _from_http_exception(const HttpError& error);

std::pair<std::string, std::string> classify_exception(const std::exception& failure);

http::HttpResponse http_exc_handler(const http::HttpRequest& request, const HttpError& error);
http::HttpResponse generic_exc_handler(const http::HttpRequest& request, const std::exception& failure);

void register_exception_handlers(Application& app);

}  // namespace korvane

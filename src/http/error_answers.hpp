#pragma once
// Failures as HTTP answers: the error payload of src/errors under its status.

#include <exception>
#include <string_view>

#include "errors/error_types.hpp"
#include "errors/failure_kinds.hpp"
#include "http/http_types.hpp"

namespace korvane {

class Application;

// What a Modbus route answers for any failure of its operation: a route error code and its status.
http::HttpResponse http_error_response(const std::exception& failure,
                                       std::string_view default_code = DEFAULT_ERROR_CODE);

// The application-level handlers, for failures that escape a route handler: an HttpError under
// its own status with its stable code; any other failure under 500 when its stable code is
// UNKNOWN and 502 for every other code (never 503 or 504).
http::HttpResponse http_exc_handler(const http::HttpRequest& request, const HttpError& error);
http::HttpResponse generic_exc_handler(const http::HttpRequest& request, const std::exception& failure);

// Installs the two: HttpError first, then any other failure.
void register_exception_handlers(Application& app);

}  // namespace korvane

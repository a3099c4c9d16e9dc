/*
 * Maps exceptions to a stable code, a detail text and a status, and returns them as JSON, either
 * directly for a route or through the handlers installed on the application.
 */
#include "http/error_answers.hpp"

#include "errors/stable_codes.hpp"
#include "http/application.hpp"

namespace korvane {

http::HttpResponse http_error_response(const std::exception& failure, std::string_view default_code) {
    auto [payload, status] = route_error_payload_and_status(failure, default_code);
    return http::json_response(status, payload);
}

http::HttpResponse http_exc_handler(const http::HttpRequest&, const HttpError& error) {
    const auto [code, detail] = stable_code_of_http_error(error);
    return http::json_response(error.status_code, error_payload(code, detail));
}

http::HttpResponse generic_exc_handler(const http::HttpRequest&, const std::exception& failure) {
    const auto [code, detail] = stable_code_of(failure);
    const unsigned status = code == UNKNOWN ? 500 : 502;
    return http::json_response(status, error_payload(code, detail));
}

void register_exception_handlers(Application& app) {
    // Must come first: the handler for std::exception matches whatever reaches it, so in the other
    // order an HttpError would lose its own status.
    app.add_exception_handler<HttpError>(http_exc_handler);
    app.add_exception_handler<std::exception>(generic_exc_handler);
}

}  // namespace korvane

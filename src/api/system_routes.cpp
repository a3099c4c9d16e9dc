/*
 * Builds the system route group under /api: a GET health check answering status ok with the API
 * version, and the serial port routes that add_serial_port_routes appends.
 */
#include <boost/json/object.hpp>

#include "api/routers.hpp"

namespace korvane {

namespace asio = boost::asio;

namespace {

asio::awaitable<http::HttpResponse> healthz() {
    co_return http::json_response(200, boost::json::object{{"status", "ok"}, {"version", API_VERSION}});
}

}  // namespace

http::RouteGroup system_router() {
    http::RouteGroup group("/api", "system");
    group.add("GET", "/healthz", "healthz", "Health check", healthz);
    add_serial_port_routes(group);
    return group;
}

}  // namespace korvane

#include "api/routers.hpp"

namespace korvane {

void add_serial_port_routes(http::RouteGroup&) {}

}  // namespace korvane

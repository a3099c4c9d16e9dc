#include "api/routers.hpp"

namespace korvane {

http::RouteGroup tcp_router() {
    http::RouteGroup group("/api", "modbus-tcp");
    return group;
}

}  // namespace korvane

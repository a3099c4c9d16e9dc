#include "api/routers.hpp"

namespace korvane {

http::RouteGroup rtu_router() {
    http::RouteGroup group("/api/rtu", "modbus-rtu");
    return group;
}

}  // namespace korvane

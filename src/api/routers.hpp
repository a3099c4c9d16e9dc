#pragma once
// The route groups of the API, gathered in one place for the assembly. Each group
// takes the service its routes call; the caller keeps the service alive while it serves.

#include <functional>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "engine/poll_types.hpp"
#include "http/route.hpp"

namespace korvane {

class ModbusTcpService;
class ModbusRtuService;
class MqttBrokers;
class SimDevices;
class Application;
namespace modbus {
class TrafficLog;
}
namespace engine {
class HistoryStore;
class LiveHub;
class PollEngine;
class SimShelf;
}  // namespace engine

// What the history routes know of a job: its rows and how it reads; none for an unknown id.
using PollLookup = std::function<std::optional<engine::PollInfo>(engine::PollId)>;

inline constexpr const char* API_VERSION = "0.2.0";

http::RouteGroup system_router();                              // "/api", tag "system": health, serial port list
http::RouteGroup tcp_router(ModbusTcpService& tcp_service);    // "/api", tag "modbus-tcp"
http::RouteGroup rtu_router(ModbusRtuService& rtu_service);    // "/api/rtu", tag "modbus-rtu"
http::RouteGroup traffic_router(modbus::TrafficLog& traffic);  // "/api", tag "traffic": recorded frames
// "/api", tag "polls": poll jobs; `brokers` (may be null) are the brokers a job may publish to.
http::RouteGroup poll_router(engine::PollEngine& engine, const MqttBrokers* brokers = nullptr);
// "/api", tag "brokers": the MQTT brokers; deleting one that a job of `polls` publishes to is refused.
http::RouteGroup broker_router(MqttBrokers& brokers, const engine::PollEngine* polls);
// "/api", tag "simulator": simulated devices; with a shelf, each change to a device is kept there.
http::RouteGroup sim_router(SimDevices& devices, engine::SimShelf* shelf = nullptr);
// "/api", tag "history": a job's samples (raw or in buckets), its CSV export, the store's state.
http::RouteGroup history_router(engine::HistoryStore& store, PollLookup lookup);

// The WebSocket at /api/live, on which pages follow poll jobs.
void add_live_socket(Application& app, engine::LiveHub& hub);

// GET /rtu/ports, which lives in the system group.
void add_serial_port_routes(http::RouteGroup& system_group);

// POST /scan of the TCP group and of the RTU group.
void add_tcp_scan_route(http::RouteGroup& tcp_group, ModbusTcpService& tcp_service);
void add_rtu_scan_route(http::RouteGroup& rtu_group, ModbusRtuService& rtu_service);

namespace api {

// A handler written as fn(service, body...) made into the route's fn(body...).
template <class Service, class... Body>
auto with_service(Service& service, boost::asio::awaitable<http::HttpResponse> (*fn)(Service&, Body...)) {
    return [&service, fn](Body... body) { return fn(service, std::move(body)...); };
}

}  // namespace api

}  // namespace korvane

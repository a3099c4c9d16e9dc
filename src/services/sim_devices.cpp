#include "services/sim_devices.hpp"

#include <array>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "modbus/server/device_answers.hpp"
#include "modbus/framing/mbap.hpp"

namespace korvane {

namespace asio = boost::asio;
using asio::ip::tcp;
namespace mbap = framing::mbap;

struct SimDevices::Device {
    Device(const asio::any_io_executor& executor) : acceptor(executor) {}

    SimDeviceInfo info;
    tcp::acceptor acceptor;
    std::map<std::uint8_t, modbus::UnitTables> units;
    std::vector<std::weak_ptr<tcp::socket>> sockets;  // to close them with the device
    bool closed = false;

    std::size_t open_connections() {
        std::erase_if(sockets, [](const auto& s) { return s.expired(); });
        return sockets.size();
    }
};

namespace {

// One connection: frames read as they come (several may be in flight), each answered in turn.
// A header that is no MBAP header puts the connection out of step: it is closed.
asio::awaitable<void> serve_connection(std::shared_ptr<SimDevices::Device> device,
                                       std::shared_ptr<tcp::socket> socket) {
    std::vector<std::uint8_t> pending;
    std::array<std::uint8_t, 512> chunk{};
    for (;;) {
        boost::system::error_code ec;
        const std::size_t n =
            co_await socket->async_read_some(asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
        if (ec || device->closed) break;
        pending.insert(pending.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
        for (;;) {
            const auto decoded = mbap::decode(pending);
            if (decoded.verdict == framing::Verdict::need_more) break;
            if (decoded.verdict != framing::Verdict::frame) {
                socket->close(ec);
                co_return;
            }
            const auto request = decoded.frame;
            pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(decoded.size));
            const auto unit = device->units.find(request.unit);
            if (unit == device->units.end()) continue;  // no such unit here: no reply, as on a line
            framing::Frame reply{request.unit, modbus::answer_request(unit->second, request.pdu),
                                 request.transaction_id};
            ++device->info.requests;
            const auto bytes = mbap::encode(reply);
            co_await asio::async_write(*socket, asio::buffer(bytes), asio::redirect_error(asio::use_awaitable, ec));
            if (ec) co_return;
        }
    }
}

asio::awaitable<void> accept_connections(std::shared_ptr<SimDevices::Device> device) {
    for (;;) {
        auto socket = std::make_shared<tcp::socket>(device->acceptor.get_executor());
        boost::system::error_code ec;
        co_await device->acceptor.async_accept(*socket, asio::redirect_error(asio::use_awaitable, ec));
        if (device->closed) co_return;
        if (ec) continue;
        if (device->open_connections() >= SimDevices::MAX_CONNECTIONS) {
            socket->close(ec);  // a master that opens without end does not exhaust Korvane
            continue;
        }
        device->sockets.push_back(socket);
        asio::co_spawn(device->acceptor.get_executor(), serve_connection(device, socket), asio::detached);
    }
}

SimDeviceInfo snapshot(SimDevices::Device& device) {
    SimDeviceInfo info = device.info;
    info.connections = device.open_connections();
    return info;
}

}  // namespace

SimDevices::SimDevices() = default;
SimDevices::~SimDevices() { stop(); }

modbus::Outcome<SimDeviceInfo> SimDevices::start(const asio::any_io_executor& executor, SimDeviceSettings settings) {
    if (devices_.size() >= MAX_DEVICES)
        return modbus::Failure{.fault = modbus::Fault::argument_refused,
                               .detail = fmt::format("at most {} simulated devices", MAX_DEVICES)};
    auto device = std::make_shared<Device>(executor);
    boost::system::error_code ec;
    const auto address = asio::ip::make_address(settings.host, ec);
    if (!ec) {
        const tcp::endpoint endpoint(address, settings.port);
        device->acceptor.open(endpoint.protocol(), ec);
        if (!ec) device->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
        if (!ec) device->acceptor.bind(endpoint, ec);
        if (!ec) device->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    }
    if (ec)
        return modbus::Failure{
            .fault = modbus::Fault::unreachable, .detail = ec.message(), .host = settings.host, .port = settings.port};
    const auto bound = device->acceptor.local_endpoint(ec);
    device->info = SimDeviceInfo{.id = next_id_++,
                                 .name = std::move(settings.name),
                                 .listen = fmt::format("{}:{}", settings.host, bound.port()),
                                 .units = settings.units};
    for (const auto unit : settings.units) device->units[unit].server_id = unit;
    for (auto& [number, tables] : device->units) tables.identification = {{0, "Korvane"}, {1, "SIM"}, {2, "1.0"}};
    devices_.emplace(device->info.id, device);
    asio::co_spawn(executor, accept_connections(device), asio::detached);
    return snapshot(*device);
}

std::vector<SimDeviceInfo> SimDevices::list() const {
    std::vector<SimDeviceInfo> out;
    for (const auto& [id, device] : devices_) out.push_back(snapshot(*device));
    return out;
}

std::optional<SimDeviceInfo> SimDevices::find(SimDeviceId id) const {
    const auto found = devices_.find(id);
    if (found == devices_.end()) return std::nullopt;
    return snapshot(*found->second);
}

bool SimDevices::rename(SimDeviceId id, std::string name) {
    const auto found = devices_.find(id);
    if (found == devices_.end()) return false;
    found->second->info.name = std::move(name);
    return true;
}

bool SimDevices::remove(SimDeviceId id) {
    const auto found = devices_.find(id);
    if (found == devices_.end()) return false;
    auto& device = *found->second;
    device.closed = true;
    boost::system::error_code ec;
    device.acceptor.close(ec);
    for (const auto& weak : device.sockets)
        if (auto socket = weak.lock()) socket->close(ec);
    devices_.erase(found);
    return true;
}

modbus::UnitTables* SimDevices::unit(SimDeviceId id, std::uint8_t unit) {
    const auto found = devices_.find(id);
    if (found == devices_.end()) return nullptr;
    const auto tables = found->second->units.find(unit);
    return tables == found->second->units.end() ? nullptr : &tables->second;
}

void SimDevices::stop() {
    while (!devices_.empty()) remove(devices_.begin()->first);
}

}  // namespace korvane

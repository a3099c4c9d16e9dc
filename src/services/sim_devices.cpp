#include "services/sim_devices.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <random>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "modbus/server/device_answers.hpp"
#include "modbus/framing/ascii.hpp"
#include "modbus/framing/mbap.hpp"
#include "modbus/framing/rtu.hpp"
#include "modbus/traffic_log.hpp"

namespace korvane {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
namespace mbap = framing::mbap;

struct SimDevices::Device {
    Device(const asio::any_io_executor& executor, modbus::TrafficLog* traffic_log)
        : traffic(traffic_log), acceptor(executor) {}

    SimDeviceInfo info;
    std::string link;  // "sim host:port", in the traffic log
    modbus::TrafficLog* traffic;
    tcp::acceptor acceptor;
    std::optional<udp::socket> datagrams;  // a UDP device's socket
    std::string framing = "mbap";
    std::map<std::uint8_t, modbus::UnitTables> units;
    std::vector<std::weak_ptr<tcp::socket>> sockets;  // to close them with the device
    std::vector<SimFault> faults;
    std::int64_t next_fault_id = 1;
    std::vector<SimGenerator> generators;
    std::int64_t next_generator_id = 1;
    std::mt19937 random{std::random_device{}()};
    bool closed = false;

    // The generators' values of now, written into their tables.
    void refresh() {
        const auto now = std::chrono::steady_clock::now();
        for (auto& generator : generators) apply_generator(generator, units.at(generator.unit), now, random);
    }

    void record(int unit, modbus::TrafficDirection direction, std::span<const std::uint8_t> bytes,
                std::string_view note = {}) const {
        if (traffic) traffic->record(link, unit, direction, bytes, note);
    }

    std::size_t open_connections() {
        std::erase_if(sockets, [](const auto& s) { return s.expired(); });
        return sockets.size();
    }
};

namespace {

asio::awaitable<void> pause(const asio::any_io_executor& executor, std::chrono::milliseconds time) {
    asio::steady_timer timer(executor, time);
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

// The request at the start of `pending` in the device's framing. `quiet`: nothing more came
// after these bytes, which ends an RTU request whose length its function code does not tell.
framing::Decoded decode_request(const std::string& framing_name, std::span<const std::uint8_t> pending, bool quiet) {
    if (framing_name == "rtu") {
        const auto decoded = framing::rtu::decode(pending, framing::Side::request, false);
        const bool unknown = framing::rtu::request_frame_length(pending).kind == framing::Length::Kind::unknown;
        if (decoded.verdict == framing::Verdict::need_more && unknown && quiet)
            return framing::rtu::decode(pending, framing::Side::request, true);
        return decoded;
    }
    if (framing_name == "ascii") return framing::ascii::decode(pending);
    return mbap::decode(pending);
}

std::vector<std::uint8_t> encode_reply(const std::string& framing_name, const framing::Frame& reply) {
    if (framing_name == "rtu") return framing::rtu::encode(reply);
    if (framing_name == "ascii") return framing::ascii::encode(reply);
    return mbap::encode(reply);
}

// A reply's check spoilt: the CRC's last byte, or one digit of the LRC. MBAP carries no check.
void spoil_check(const std::string& framing_name, std::vector<std::uint8_t>& bytes) {
    if (framing_name == "rtu" && !bytes.empty()) bytes.back() ^= 0xFF;
    if (framing_name == "ascii" && bytes.size() >= 5) {
        auto& digit = bytes[bytes.size() - 3];  // the LRC's low digit, before CR LF
        digit = digit == '0' ? '1' : '0';
    }
}

// Where replies go: the connection, or the datagram's sender.
struct StreamLink {
    tcp::socket& socket;
    static constexpr bool stream = true;
    asio::any_io_executor executor() const { return socket.get_executor(); }
    asio::awaitable<boost::system::error_code> write(std::span<const std::uint8_t> bytes) {
        boost::system::error_code ec;
        co_await asio::async_write(socket, asio::buffer(bytes.data(), bytes.size()),
                                   asio::redirect_error(asio::use_awaitable, ec));
        co_return ec;
    }
};

struct DatagramLink {
    udp::socket& socket;
    udp::endpoint peer;
    static constexpr bool stream = false;
    asio::any_io_executor executor() const { return socket.get_executor(); }
    asio::awaitable<boost::system::error_code> write(std::span<const std::uint8_t> bytes) {
        boost::system::error_code ec;
        co_await socket.async_send_to(asio::buffer(bytes.data(), bytes.size()), peer,
                                      asio::redirect_error(asio::use_awaitable, ec));
        co_return ec;
    }
};

// Sends `bytes` as the fault (if any) says: twice, cut short, a byte at a time (connections
// only). false once the link failed.
template <class Link>
asio::awaitable<bool> send_reply(SimDevices::Device& device, Link& link, std::uint8_t unit,
                                 std::vector<std::uint8_t> bytes, const SimFault* fault) {
    const auto kind = fault ? std::optional(fault->kind) : std::nullopt;
    if (kind == SimFaultKind::cut_short) bytes.resize(bytes.size() / 2);
    if (kind == SimFaultKind::bad_check) spoil_check(device.framing, bytes);
    boost::system::error_code ec;
    const int times = kind == SimFaultKind::duplicate ? 2 : 1;
    for (int n = 0; n < times && !ec; ++n) {
        if (Link::stream && kind == SimFaultKind::trickle) {
            for (std::size_t i = 0; i < bytes.size() && !ec; ++i) {
                if (i > 0) co_await pause(link.executor(), std::chrono::milliseconds(fault->delay_ms));
                ec = co_await link.write(std::span(bytes).subspan(i, 1));
            }
        } else {
            ec = co_await link.write(bytes);
        }
        if (!ec) device.record(unit, modbus::TrafficDirection::tx, bytes, fault ? fault_kind_name(fault->kind) : "");
    }
    co_return !ec;
}

// One request: answered from the unit's tables, the fault (if one fires) applied. false when
// the connection is to end.
template <class Link>
asio::awaitable<bool> answer(SimDevices::Device& device, Link& link, const framing::Frame& request) {
    const auto unit = device.units.find(request.unit);
    if (unit == device.units.end()) co_return true;  // no such unit here: no reply, as on a line
    ++device.info.requests;
    device.refresh();
    // A copy: the faults may change while this reply waits.
    const SimFault* firing = fault_for(device.faults, request.unit, request.pdu, device.random);
    const std::optional<SimFault> chosen = firing ? std::optional(*firing) : std::nullopt;
    const SimFault* fault = chosen ? &*chosen : nullptr;
    const auto kind = fault ? std::optional(fault->kind) : std::nullopt;
    if (kind == SimFaultKind::close && Link::stream) {
        device.record(request.unit, modbus::TrafficDirection::event, {}, "fault: connection closed");
        co_return false;
    }
    if (kind == SimFaultKind::no_reply || kind == SimFaultKind::close) {
        device.record(request.unit, modbus::TrafficDirection::event, {}, "fault: no reply");
        co_return true;
    }
    if (kind == SimFaultKind::delay) {
        auto wait = fault->delay_ms;
        if (fault->random_delay) wait = std::uniform_int_distribution<std::uint32_t>(0, wait)(device.random);
        co_await pause(link.executor(), std::chrono::milliseconds(wait));
        if (device.closed) co_return false;
    }
    framing::Frame reply{request.unit, {}, request.transaction_id};
    if (kind == SimFaultKind::exception)
        reply.pdu = {static_cast<std::uint8_t>(request.pdu[0] | 0x80), fault->code};
    else
        reply.pdu = modbus::answer_request(unit->second, request.pdu);
    if (kind == SimFaultKind::wrong_transaction) ++reply.transaction_id;
    if (kind == SimFaultKind::other_unit) ++reply.unit;
    co_return co_await send_reply(device, link, request.unit, encode_reply(device.framing, reply), fault);
}

// One connection: frames read as they come (several may be in flight), each answered in turn.
// MBAP bytes that make no frame put the connection out of step: it is closed. RTU and ASCII
// bytes that make none are dropped, as a device on a line drops what it cannot read.
asio::awaitable<void> serve_connection(std::shared_ptr<SimDevices::Device> device,
                                       std::shared_ptr<tcp::socket> socket) {
    std::vector<std::uint8_t> pending;
    std::array<std::uint8_t, 1024> chunk{};
    StreamLink link{*socket};
    boost::system::error_code ec;
    bool open = true;
    while (open && !device->closed) {
        const std::size_t n =
            co_await socket->async_read_some(asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
        if (ec || device->closed) break;
        pending.insert(pending.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
        while (open && !pending.empty()) {
            const auto decoded = decode_request(device->framing, pending, socket->available(ec) == 0);
            if (decoded.verdict == framing::Verdict::need_more) break;
            const bool frame = decoded.verdict == framing::Verdict::frame;
            const auto size = decoded.size > 0 ? std::min(decoded.size, pending.size()) : pending.size();
            device->record(decoded.frame.unit, modbus::TrafficDirection::rx, std::span(pending).first(size),
                           frame ? "" : "no request frame: dropped");
            if (!frame && device->framing == "mbap") open = false;
            pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(size));
            if (frame) open = co_await answer(*device, link, decoded.frame);
        }
        if (pending.size() > 2 * framing::ascii::MAX_FRAME) pending.clear();  // never a request: bound the wait
    }
    socket->close(ec);
}

// Datagrams: each one request, answered to its sender, one at a time.
asio::awaitable<void> serve_datagrams(std::shared_ptr<SimDevices::Device> device) {
    std::array<std::uint8_t, 1024> datagram{};
    udp::endpoint peer;
    boost::system::error_code ec;
    while (!device->closed) {
        const std::size_t n = co_await device->datagrams->async_receive_from(
            asio::buffer(datagram), peer, asio::redirect_error(asio::use_awaitable, ec));
        if (device->closed || ec == asio::error::operation_aborted) break;
        if (ec) continue;
        const std::span<const std::uint8_t> bytes(datagram.data(), n);
        const auto decoded = decode_request(device->framing, bytes, true);
        const bool frame = decoded.verdict == framing::Verdict::frame;
        device->record(decoded.frame.unit, modbus::TrafficDirection::rx, bytes,
                       frame ? "" : "no request frame: dropped");
        if (!frame) continue;
        DatagramLink link{*device->datagrams, peer};
        co_await answer(*device, link, decoded.frame);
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

SimDevices::SimDevices(modbus::TrafficLog* traffic) : traffic_(traffic) {}
SimDevices::~SimDevices() { stop(); }

modbus::Outcome<SimDeviceInfo> SimDevices::start(const asio::any_io_executor& executor, SimDeviceSettings settings) {
    if (devices_.size() >= MAX_DEVICES)
        return modbus::Failure{.fault = modbus::Fault::argument_refused,
                               .detail = fmt::format("at most {} simulated devices", MAX_DEVICES)};
    auto device = std::make_shared<Device>(executor, traffic_);
    boost::system::error_code ec;
    const auto address = asio::ip::make_address(settings.host, ec);
    std::uint16_t bound = 0;
    if (!ec && settings.udp) {
        const udp::endpoint endpoint(address, settings.port);
        device->datagrams.emplace(executor);
        device->datagrams->open(endpoint.protocol(), ec);
        if (!ec) device->datagrams->bind(endpoint, ec);
        if (!ec) bound = device->datagrams->local_endpoint(ec).port();
    } else if (!ec) {
        const tcp::endpoint endpoint(address, settings.port);
        device->acceptor.open(endpoint.protocol(), ec);
        if (!ec) device->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
        if (!ec) device->acceptor.bind(endpoint, ec);
        if (!ec) device->acceptor.listen(asio::socket_base::max_listen_connections, ec);
        if (!ec) bound = device->acceptor.local_endpoint(ec).port();
    }
    if (ec)
        return modbus::Failure{
            .fault = modbus::Fault::unreachable, .detail = ec.message(), .host = settings.host, .port = settings.port};
    device->framing = settings.framing;
    device->info = SimDeviceInfo{.id = next_id_++,
                                 .name = std::move(settings.name),
                                 .transport = settings.udp ? "udp" : "tcp",
                                 .framing = settings.framing,
                                 .listen = fmt::format("{}:{}", settings.host, bound),
                                 .units = settings.units};
    device->link = "sim " + device->info.listen;
    for (const auto unit : settings.units) device->units[unit].server_id = unit;
    for (auto& [number, tables] : device->units) tables.identification = {{0, "Korvane"}, {1, "SIM"}, {2, "1.0"}};
    devices_.emplace(device->info.id, device);
    if (settings.udp)
        asio::co_spawn(executor, serve_datagrams(device), asio::detached);
    else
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
    if (device.datagrams) device.datagrams->close(ec);
    for (const auto& weak : device.sockets)
        if (auto socket = weak.lock()) socket->close(ec);
    devices_.erase(found);
    return true;
}

modbus::UnitTables* SimDevices::unit(SimDeviceId id, std::uint8_t unit) {
    const auto found = devices_.find(id);
    if (found == devices_.end()) return nullptr;
    const auto tables = found->second->units.find(unit);
    if (tables == found->second->units.end()) return nullptr;
    found->second->refresh();
    return &tables->second;
}

std::optional<std::vector<SimFault>> SimDevices::faults(SimDeviceId id) const {
    const auto found = devices_.find(id);
    if (found == devices_.end()) return std::nullopt;
    return found->second->faults;
}

std::optional<modbus::Outcome<SimFault>> SimDevices::add_fault(SimDeviceId id, SimFault fault) {
    const auto found = devices_.find(id);
    if (found == devices_.end()) return std::nullopt;
    auto& device = *found->second;
    if (device.faults.size() >= MAX_FAULTS)
        return modbus::Outcome<SimFault>(
            modbus::Failure{.fault = modbus::Fault::argument_refused,
                            .detail = fmt::format("at most {} faults per device", MAX_FAULTS)});
    fault.id = device.next_fault_id++;
    fault.taken = fault.fired = 0;
    device.faults.push_back(fault);
    return modbus::Outcome<SimFault>(fault);
}

bool SimDevices::remove_fault(SimDeviceId id, std::int64_t fault_id) {
    const auto found = devices_.find(id);
    if (found == devices_.end()) return false;
    return std::erase_if(found->second->faults, [&](const SimFault& f) { return f.id == fault_id; }) > 0;
}

std::optional<std::vector<SimGenerator>> SimDevices::generators(SimDeviceId id) const {
    const auto found = devices_.find(id);
    if (found == devices_.end()) return std::nullopt;
    return found->second->generators;
}

std::optional<modbus::Outcome<SimGenerator>> SimDevices::add_generator(SimDeviceId id, SimGenerator generator) {
    const auto found = devices_.find(id);
    if (found == devices_.end()) return std::nullopt;
    auto& device = *found->second;
    const auto refuse = [](std::string why) {
        return modbus::Outcome<SimGenerator>(
            modbus::Failure{.fault = modbus::Fault::argument_refused, .detail = std::move(why)});
    };
    if (device.generators.size() >= MAX_GENERATORS)
        return refuse(fmt::format("at most {} generators per device", MAX_GENERATORS));
    if (!device.units.contains(generator.unit))
        return refuse(fmt::format("unit: the device has no unit {}", generator.unit));
    const bool bits = generator.table == modbus::Table::coils || generator.table == modbus::Table::discrete;
    const std::size_t words = bits ? 1 : format_words(generator.format);
    if (generator.address + words > modbus::TABLE_ADDRESSES)
        return refuse(fmt::format("address: {} registers of {} from {} reach past 65535", words, generator.format,
                                  generator.address));
    generator.id = device.next_generator_id++;
    generator.started = std::chrono::steady_clock::now();
    generator.walked = (generator.minimum + generator.maximum) / 2;
    device.generators.push_back(generator);
    return modbus::Outcome<SimGenerator>(generator);
}

bool SimDevices::remove_generator(SimDeviceId id, std::int64_t generator_id) {
    const auto found = devices_.find(id);
    if (found == devices_.end()) return false;
    return std::erase_if(found->second->generators, [&](const SimGenerator& g) { return g.id == generator_id; }) > 0;
}

void SimDevices::stop() {
    while (!devices_.empty()) remove(devices_.begin()->first);
}

}  // namespace korvane

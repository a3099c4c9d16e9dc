#pragma once
// Inside a simulated device (for sim_devices.cpp and sim_serial.cpp only): its state, what
// serves it while it runs, and how one request is answered whatever carries it.

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/serial_port.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "modbus/framing/frame.hpp"
#include "modbus/server/device_answers.hpp"
#include "modbus/rtu/serial_port.hpp"
#include "modbus/traffic_log.hpp"
#include "services/sim_devices.hpp"

namespace korvane {

// What serves a running device: its listener and connections, its socket, or its port. Made
// anew at each start; coroutines of an earlier start see it closed and end.
struct SimDevices::Serving {
    explicit Serving(const boost::asio::any_io_executor& executor) : acceptor(executor) {}

    boost::asio::ip::tcp::acceptor acceptor;
    std::optional<boost::asio::ip::udp::socket> datagrams;  // a UDP device's socket
    std::optional<boost::asio::serial_port> serial;         // a serial device's port
    std::function<void(rtu::NativeSerialHandle)> restore_port;
    std::vector<std::weak_ptr<boost::asio::ip::tcp::socket>> sockets;  // to close them with the device
    bool closed = false;

    std::size_t open_connections() {
        std::erase_if(sockets, [](const auto& s) { return s.expired(); });
        return sockets.size();
    }
    void close();
};

struct SimDevices::Device {
    Device(const boost::asio::any_io_executor& executor_, modbus::TrafficLog* traffic_log)
        : executor(executor_), traffic(traffic_log) {}

    boost::asio::any_io_executor executor;
    SimDeviceInfo info;
    std::string link;  // "sim host:port" or "sim <port>", in the traffic log
    modbus::TrafficLog* traffic;
    std::shared_ptr<Serving> serving;  // null while stopped
    std::map<std::uint8_t, modbus::UnitTables> units;
    std::vector<SimFault> faults;
    std::int64_t next_fault_id = 1;
    std::vector<SimGenerator> generators;
    std::int64_t next_generator_id = 1;
    std::mt19937 random{std::random_device{}()};

    const std::string& framing() const { return info.settings.framing; }

    // The generators' values of now, written into their tables.
    void refresh() {
        const auto now = std::chrono::steady_clock::now();
        for (auto& generator : generators) apply_generator(generator, units.at(generator.unit), now, random);
    }

    void record(int unit, modbus::TrafficDirection direction, std::span<const std::uint8_t> bytes,
                std::string_view note = {}) const {
        if (traffic) traffic->record(link, unit, direction, bytes, note);
    }
};

namespace sim {

boost::asio::awaitable<void> pause(const boost::asio::any_io_executor& executor,
                                   std::chrono::steady_clock::duration time);

// The request at the start of `pending` in the device's framing. `quiet`: nothing more came
// after these bytes, which ends an RTU request whose length its function code does not tell.
framing::Decoded decode_request(const std::string& framing_name, std::span<const std::uint8_t> pending, bool quiet);
std::vector<std::uint8_t> encode_reply(const std::string& framing_name, const framing::Frame& reply);
// A reply's check spoilt: the CRC's last byte, or one digit of the LRC. MBAP carries no check.
void spoil_check(const std::string& framing_name, std::vector<std::uint8_t>& bytes);

// Opens the serial device's port and starts serving it; the system's text when it cannot.
std::optional<std::string> open_serial(const std::shared_ptr<SimDevices::Device>& device,
                                       const std::shared_ptr<SimDevices::Serving>& serving);

// Sends `bytes` as the fault (if any) says: twice, cut short, a byte at a time (streams
// only), after the line's silence (serial). false once the link failed.
template <class Link>
boost::asio::awaitable<bool> send_reply(SimDevices::Device& device, Link& link, std::uint8_t unit,
                                        std::vector<std::uint8_t> bytes, const SimFault* fault) {
    const auto kind = fault ? std::optional(fault->kind) : std::nullopt;
    if (kind == SimFaultKind::cut_short) bytes.resize(bytes.size() / 2);
    if (kind == SimFaultKind::bad_check) spoil_check(device.framing(), bytes);
    boost::system::error_code ec;
    const int times = kind == SimFaultKind::duplicate ? 2 : 1;
    for (int n = 0; n < times && !ec; ++n) {
        if (link.gap.count() > 0) co_await pause(link.executor(), link.gap);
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

// A request to unit 0 on a serial line: carried out by every unit, answered by none.
void apply_broadcast(SimDevices::Device& device, const framing::Frame& request);

// One request: answered from the unit's tables, the fault (if one fires) applied. false when
// the connection is to end.
template <class Link>
boost::asio::awaitable<bool> answer(SimDevices::Device& device, SimDevices::Serving& serving, Link& link,
                                    const framing::Frame& request) {
    if (request.unit == 0 && device.info.settings.serial()) {
        apply_broadcast(device, request);
        co_return true;
    }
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
        if (serving.closed) co_return false;
    }
    framing::Frame reply{request.unit, {}, request.transaction_id};
    if (kind == SimFaultKind::exception)
        reply.pdu = {static_cast<std::uint8_t>(request.pdu[0] | 0x80), fault->code};
    else
        reply.pdu = modbus::answer_request(unit->second, request.pdu);
    if (kind == SimFaultKind::wrong_transaction) ++reply.transaction_id;
    if (kind == SimFaultKind::other_unit) ++reply.unit;
    co_return co_await send_reply(device, link, request.unit, encode_reply(device.framing(), reply), fault);
}

}  // namespace sim

}  // namespace korvane

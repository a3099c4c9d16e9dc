/*
 * Keeps a table of simulated Modbus devices and serves each one on its executor through
 * coroutines. A network device's address is bound by open_network, which spawns an accept loop
 * with one coroutine per TCP connection, or a single loop for UDP. Received bytes go through
 * decode_request to answer, whose reply leaves through a small link object that hides the
 * transport. Every coroutine holds shared pointers to its Device and Serving, so stopping a device
 * means closing its Serving and letting the coroutines notice the closed flag. Tables, faults and
 * generators belong to the Device, so they last from one start to the next.
 */
#include "services/sim_devices.hpp"

#include "services/sim_device.hpp"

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

namespace sim {

// Closing a device does not cut this wait short, so a caller that goes on to use the link must
// look at the closed flag again afterwards, as answer does after a delay fault. The timer's error
// goes into ec and is dropped, so nothing is thrown here for it.
asio::awaitable<void> pause(const asio::any_io_executor& executor, std::chrono::steady_clock::duration time) {
    asio::steady_timer timer(executor, time);
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

// An RTU frame carries no length field, so the first pass takes only what can be told from the
// bytes themselves. The second pass, with its last argument true, needs all three: more bytes
// wanted, a length that cannot be told, and a quiet link. A request of known length that is only
// partly here therefore stays need_more even when quiet.
framing::Decoded decode_request(const std::string& framing_name, std::span<const std::uint8_t> pending, bool quiet) {
    if (framing_name == "rtu") {
        const auto decoded = framing::rtu::decode(pending, framing::Side::request, false);
        const bool unknown = framing::rtu::request_frame_length(pending).kind == framing::Length::Kind::unknown;
        if (decoded.verdict == framing::Verdict::need_more && unknown && quiet)
            return framing::rtu::decode(pending, framing::Side::request, true);
        return decoded;
    }
    if (framing_name == "ascii") return framing::ascii::decode(pending);
    // Any name other than "rtu" and "ascii" is read as MBAP; encode_reply falls back the same way,
    // so requests and replies stay in one framing.
    return mbap::decode(pending);
}

std::vector<std::uint8_t> encode_reply(const std::string& framing_name, const framing::Frame& reply) {
    if (framing_name == "rtu") return framing::rtu::encode(reply);
    if (framing_name == "ascii") return framing::ascii::encode(reply);
    return mbap::encode(reply);
}

void spoil_check(const std::string& framing_name, std::vector<std::uint8_t>& bytes) {
    // Flipping all eight bits guarantees a different byte whatever the CRC was: 0x3C becomes 0xC3.
    if (framing_name == "rtu" && !bytes.empty()) bytes.back() ^= 0xFF;
    if (framing_name == "ascii" && bytes.size() >= 5) {
        auto& digit = bytes[bytes.size() - 3];  // the LRC's low digit, before CR LF
        // The digit must change and still be a hex digit, so that the frame stays readable and
        // only the check is wrong: an LRC of "F2" becomes "F0", and "F0" becomes "F1".
        digit = digit == '0' ? '1' : '0';
    }
}

// Runs the request against each unit's tables for its effect and throws the answers away. answer
// calls this before it counts the request, refreshes generators or picks a fault, so a broadcast
// does none of these.
void apply_broadcast(SimDevices::Device& device, const framing::Frame& request) {
    for (auto& [number, tables] : device.units) modbus::answer_request(tables, request.pdu);
    device.record(0, modbus::TrafficDirection::event, {}, "broadcast: carried out, not answered");
}

}  // namespace sim

// Sets the flag before closing anything, so a coroutine woken by its aborted operation finds
// closed already true and ends. Errors are collected in ec and ignored, because parts this device
// never opened are closed here too.
void SimDevices::Serving::close() {
    closed = true;
    boost::system::error_code ec;
    acceptor.close(ec);
    if (datagrams) datagrams->close(ec);
    if (serial && serial->is_open()) {
        // Must come before the close, since the native handle is only usable while the port is
        // open. The is_open test also keeps a second call from restoring the port again.
        if (restore_port) restore_port(serial->native_handle());
        serial->close(ec);
    }
    // Only weak pointers are kept here; the connection's coroutine owns the socket. One that has
    // already ended gives a null lock and is skipped.
    for (const auto& weak : sockets)
        if (auto socket = weak.lock()) socket->close(ec);
}

namespace {

using sim::answer;
using sim::decode_request;

// Where replies go: the connection, or the datagram's sender.
struct StreamLink {
    // Borrowed from serve_connection, whose shared pointer keeps the socket alive for as long as
    // the link is used.
    tcp::socket& socket;
    static constexpr bool stream = true;
    // Zero, so send_reply does not pause before writing.
    std::chrono::microseconds gap{};
    asio::any_io_executor executor() const { return socket.get_executor(); }
    asio::awaitable<boost::system::error_code> write(std::span<const std::uint8_t> bytes) {
        boost::system::error_code ec;
        // async_write goes on until all the bytes are sent or an error occurs, so a reply is not
        // left half written by a short send. The error is returned as a value, which send_reply
        // uses to stop repeating or trickling.
        co_await asio::async_write(socket, asio::buffer(bytes.data(), bytes.size()),
                                   asio::redirect_error(asio::use_awaitable, ec));
        co_return ec;
    }
};

// Has the same members as StreamLink, because answer and send_reply are templates that take either
// one. With stream false, a trickle fault sends the reply whole and a close fault turns into no
// reply.
struct DatagramLink {
    udp::socket& socket;
    // A copy of the sender's address, so the reply's destination does not depend on the receive
    // loop's variable.
    udp::endpoint peer;
    static constexpr bool stream = false;
    std::chrono::microseconds gap{};
    asio::any_io_executor executor() const { return socket.get_executor(); }
    asio::awaitable<boost::system::error_code> write(std::span<const std::uint8_t> bytes) {
        boost::system::error_code ec;
        // Each call sends one datagram, so a duplicate fault reaches the master as two separate
        // datagrams.
        co_await socket.async_send_to(asio::buffer(bytes.data(), bytes.size()), peer,
                                      asio::redirect_error(asio::use_awaitable, ec));
        co_return ec;
    }
};

// One connection: frames read as they come (several may be in flight), each answered in turn.
// MBAP bytes that make no frame put the connection out of step: it is closed. RTU and ASCII
// bytes that make none are dropped, as a device on a line drops what it cannot read.
asio::awaitable<void> serve_connection(std::shared_ptr<SimDevices::Device> device,
                                       std::shared_ptr<SimDevices::Serving> serving,
                                       std::shared_ptr<tcp::socket> socket) {
    // Bytes received but not yet used up. A request split over several reads gathers here, and the
    // start of the next one stays here while the current one is answered.
    std::vector<std::uint8_t> pending;
    std::array<std::uint8_t, 1024> chunk{};
    StreamLink link{*socket};
    boost::system::error_code ec;
    bool open = true;
    while (open && !serving->closed) {
        const std::size_t n =
            co_await socket->async_read_some(asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
        // The device may have been closed during the wait, so the flag is tested again before the
        // bytes are used.
        if (ec || serving->closed) break;
        pending.insert(pending.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
        while (open && !pending.empty()) {
            // Quiet here means that no further bytes are waiting in the socket at this moment; if
            // the query fails, it also counts as none waiting.
            const auto decoded = decode_request(device->framing(), pending, socket->available(ec) == 0);
            if (decoded.verdict == framing::Verdict::need_more) break;
            const bool frame = decoded.verdict == framing::Verdict::frame;
            // At least one byte is taken on each pass, so the loop moves forward. With 20 bytes
            // pending, a decoded size of 8 leaves 12 for the next pass, while a size of 0 means no
            // boundary was found and all 20 go.
            const auto size = decoded.size > 0 ? std::min(decoded.size, pending.size()) : pending.size();
            // Recorded before the erase, because the span looks straight into pending.
            device->record(decoded.frame.unit, modbus::TrafficDirection::rx, std::span(pending).first(size),
                           frame ? "" : "no request frame: dropped");
            if (!frame && device->framing() == "mbap") open = false;
            pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(size));
            // Waiting for the answer before decoding the next frame keeps replies in the order of
            // the requests; a delay fault on one therefore holds back those behind it. A false
            // result ends both loops.
            if (frame) open = co_await answer(*device, *serving, link, decoded.frame);
        }
        if (pending.size() > 2 * framing::ascii::MAX_FRAME) pending.clear();  // never a request: bound the wait
    }
    // Reached however the loop ended. When the coroutine then finishes, its shared pointer goes
    // and the connection stops counting towards MAX_CONNECTIONS.
    socket->close(ec);
}

// Datagrams: each one request, answered to its sender, one at a time.
asio::awaitable<void> serve_datagrams(std::shared_ptr<SimDevices::Device> device,
                                      std::shared_ptr<SimDevices::Serving> serving) {
    std::array<std::uint8_t, 1024> datagram{};
    udp::endpoint peer;
    boost::system::error_code ec;
    while (!serving->closed) {
        const std::size_t n = co_await serving->datagrams->async_receive_from(
            asio::buffer(datagram), peer, asio::redirect_error(asio::use_awaitable, ec));
        // An aborted receive means the socket was closed. Other errors fall through to the next
        // line and the loop goes on, so one failed receive does not end service for all masters.
        if (serving->closed || ec == asio::error::operation_aborted) break;
        if (ec) continue;
        const std::span<const std::uint8_t> bytes(datagram.data(), n);
        // Always quiet: a datagram arrives whole, so nothing more of this request can follow.
        const auto decoded = decode_request(device->framing(), bytes, true);
        const bool frame = decoded.verdict == framing::Verdict::frame;
        device->record(decoded.frame.unit, modbus::TrafficDirection::rx, bytes,
                       frame ? "" : "no request frame: dropped");
        if (!frame) continue;
        DatagramLink link{*serving->datagrams, peer};
        // The result is ignored because there is no connection to end; if the device was closed
        // meanwhile, the loop condition sees it.
        co_await answer(*device, *serving, link, decoded.frame);
    }
}

// Takes connections until the Serving is closed, giving each its own socket and coroutine. The
// coroutine's copies of the shared pointers keep the device's state alive even if the device is
// removed while a request is being answered.
asio::awaitable<void> accept_connections(std::shared_ptr<SimDevices::Device> device,
                                         std::shared_ptr<SimDevices::Serving> serving) {
    for (;;) {
        auto socket = std::make_shared<tcp::socket>(device->executor);
        boost::system::error_code ec;
        co_await serving->acceptor.async_accept(*socket, asio::redirect_error(asio::use_awaitable, ec));
        if (serving->closed) co_return;
        if (ec) continue;
        // open_connections first discards the sockets of ended connections, so their places are
        // free again. With 32 still open, the next one is accepted and closed at once.
        if (serving->open_connections() >= SimDevices::MAX_CONNECTIONS) {
            socket->close(ec);  // a master that opens without end does not exhaust Korvane
            continue;
        }
        // Stored before the coroutine is spawned, so that Serving::close can reach the connection
        // from its start. The vector holds it weakly and does not prolong its life.
        serving->sockets.push_back(socket);
        asio::co_spawn(device->executor, serve_connection(device, serving, socket), asio::detached);
    }
}

// Binds the network device's address and starts serving it; the system's text when it cannot.
std::optional<std::string> open_network(const std::shared_ptr<SimDevices::Device>& device,
                                        const std::shared_ptr<SimDevices::Serving>& serving) {
    const auto& settings = device->info.settings;
    // One error code runs through all the steps below: each runs only if those before it
    // succeeded, so the first failure is the one reported.
    boost::system::error_code ec;
    const auto address = asio::ip::make_address(settings.host, ec);
    std::uint16_t bound = 0;
    if (!ec && settings.transport == "udp") {
        const udp::endpoint endpoint(address, settings.port);
        serving->datagrams.emplace(device->executor);
        serving->datagrams->open(endpoint.protocol(), ec);
        if (!ec) serving->datagrams->bind(endpoint, ec);
        if (!ec) bound = serving->datagrams->local_endpoint(ec).port();
    } else if (!ec) {
        const tcp::endpoint endpoint(address, settings.port);
        serving->acceptor.open(endpoint.protocol(), ec);
        // Has to be set before bind. It lets a device that was just stopped take its port again
        // while old connections linger in the system.
        if (!ec) serving->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
        if (!ec) serving->acceptor.bind(endpoint, ec);
        if (!ec) serving->acceptor.listen(asio::socket_base::max_listen_connections, ec);
        // Asks the system for the port actually bound, which differs from the setting when that is
        // 0.
        if (!ec) bound = serving->acceptor.local_endpoint(ec).port();
    }
    if (ec) {
        // Releases whatever was opened before the failing step. close has an error code of its
        // own, so the message returned below is still that of the failure.
        serving->close();
        return ec.message();
    }
    // Only the shown address takes the bound port; settings.port stays as asked. A device set to
    // port 0 therefore asks for a free port again at each resume and may get another one.
    device->info.listen = fmt::format("{}:{}", settings.host, bound);
    if (settings.transport == "udp")
        asio::co_spawn(device->executor, serve_datagrams(device, serving), asio::detached);
    else
        asio::co_spawn(device->executor, accept_connections(device, serving), asio::detached);
    return std::nullopt;
}

// Starts serving the device; the reason when it cannot, the device then stopped.
std::optional<std::string> open_device(const std::shared_ptr<SimDevices::Device>& device) {
    // A fresh Serving for each start, because a closed one stays closed and coroutines of the
    // earlier start may still be looking at it. The device takes it only on success, so a null
    // serving means stopped.
    auto serving = std::make_shared<SimDevices::Serving>(device->executor);
    const auto failed =
        device->info.settings.serial() ? sim::open_serial(device, serving) : open_network(device, serving);
    device->info.running = !failed;
    device->info.error = failed.value_or("");
    if (!failed) device->serving = serving;
    // Serial devices already have their link from add. For port 0, if the first start binds 49152,
    // the log goes on showing 49152 even when a later resume binds another port.
    if (device->link.empty())  // the name the traffic shows stays that of the first start
        device->link = "sim " + device->info.listen;
    return failed;
}

// Copies the info and fills in the connection count at the moment of asking, since the stored info
// does not follow it. Counting prunes the ended sockets, which is why the device is not const.
SimDeviceInfo snapshot(SimDevices::Device& device) {
    SimDeviceInfo info = device.info;
    info.connections = device.serving ? device.serving->open_connections() : 0;
    return info;
}

modbus::Failure refusal(std::string why) {
    return modbus::Failure{.fault = modbus::Fault::argument_refused, .detail = std::move(why)};
}

}  // namespace

// The pointer may be null, which turns recording off. It is passed to each device, and a coroutine
// can hold its device beyond this object's life, so the log has to outlive them.
SimDevices::SimDevices(modbus::TrafficLog* traffic) : traffic_(traffic) {}
SimDevices::~SimDevices() { stop(); }

// Shared by start and restore. Both refusals come before anything is built, so a refused call
// changes nothing. A device that fails to open is still stored and returned as a success with
// running false; the callers decide what becomes of it.
modbus::Outcome<SimDeviceInfo> SimDevices::add(const asio::any_io_executor& executor, SimDeviceId id,
                                               SimDeviceSettings settings, bool run) {
    if (devices_.size() >= MAX_DEVICES) return refusal(fmt::format("at most {} simulated devices", MAX_DEVICES));
    if (devices_.contains(id)) return refusal(fmt::format("a simulated device {} exists already", id));
    auto device = std::make_shared<Device>(executor, traffic_);
    device->info.id = id;
    device->info.name = settings.name;
    device->info.transport = settings.transport;
    device->info.framing = settings.framing;
    device->info.listen = settings.serial() ? settings.line.port : fmt::format("{}:{}", settings.host, settings.port);
    if (settings.serial()) device->link = "sim " + settings.line.port;
    for (const auto& unit : settings.units) {
        // A unit listed twice shares one entry, and the sizes given last win.
        auto& tables = device->units[unit.unit];
        tables.server_id = unit.unit;
        tables.identification = {{0, "Korvane"}, {1, "SIM"}, {2, "1.0"}};
        tables.coils.resize(unit.coils);
        tables.discrete.resize(unit.discrete);
        tables.holding.resize(unit.holding);
        tables.input.resize(unit.input);
    }
    // Moved only now because the lines above still read from settings, and before open_device,
    // which takes the address and framing from info.settings.
    device->info.settings = std::move(settings);
    if (run) open_device(device);
    devices_.emplace(id, device);
    // Keeps new ids clear of restored ones: restoring id 7 while the next is 3 makes it 8, and
    // restoring id 2 after that leaves it at 8.
    next_id_ = std::max(next_id_, id + 1);
    return snapshot(*device);
}

// Turns add's stored but not running device into an unreachable failure. The id it was given is
// used up all the same, as add has already moved next_id_ on.
modbus::Outcome<SimDeviceInfo> SimDevices::start(const asio::any_io_executor& executor, SimDeviceSettings settings) {
    auto added = add(executor, next_id_, std::move(settings), true);
    if (!added.ok() || added.value().running) return added;
    const auto id = added.value().id;
    const auto& settings_tried = added.value().settings;
    modbus::Failure failure{.fault = modbus::Fault::unreachable, .detail = added.value().error};
    if (!settings_tried.serial()) {
        failure.host = settings_tried.host;
        failure.port = settings_tried.port;
    }
    devices_.erase(id);  // a device asked for that cannot start is not made
    return failure;
}

modbus::Outcome<SimDeviceInfo> SimDevices::restore(const asio::any_io_executor& executor, SimDeviceId id,
                                                   SimDeviceSettings settings, bool wanted, bool run) {
    auto added = add(executor, id, std::move(settings), run);
    // Set in both places, because the returned info is a copy made before wanted was known. Unlike
    // start, a device that could not open is kept.
    if (added.ok()) added.value().wanted = devices_.at(id)->info.wanted = wanted;
    return added;
}

std::optional<modbus::Outcome<SimDeviceInfo>> SimDevices::resume(SimDeviceId id) {
    const auto found = devices_.find(id);
    if (found == devices_.end()) return std::nullopt;
    auto& device = found->second;
    // Set before the attempt, so a device that fails to open here still counts as wanted.
    device->info.wanted = true;
    if (!device->serving) {
        if (const auto failed = open_device(device))
            return modbus::Outcome<SimDeviceInfo>(
                modbus::Failure{.fault = modbus::Fault::unreachable, .detail = *failed});
    }
    return modbus::Outcome<SimDeviceInfo>(snapshot(*device));
}

bool SimDevices::pause(SimDeviceId id) {
    const auto found = devices_.find(id);
    if (found == devices_.end()) return false;
    auto& device = *found->second;
    // Closing comes before letting go of the pointer: the coroutines have their own references and
    // learn of the stop only through the closed flag. A device that is already stopped passes
    // through and also gives true.
    if (device.serving) device.serving->close();
    device.serving.reset();
    device.info.running = false;
    device.info.error.clear();
    device.info.wanted = false;
    return true;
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
    // The name is held twice, in the info and in its settings, and both must agree. The traffic
    // log's link is built from the address, so it does not change.
    found->second->info.name = name;
    found->second->info.settings.name = std::move(name);
    return true;
}

// pause does the closing and the check for an unknown id. Erasing drops only the map's reference;
// the Device itself goes when its last coroutine ends.
bool SimDevices::remove(SimDeviceId id) {
    if (!pause(id)) return false;
    devices_.erase(id);
    return true;
}

modbus::UnitTables* SimDevices::unit(SimDeviceId id, std::uint8_t unit) {
    const auto found = devices_.find(id);
    if (found == devices_.end()) return nullptr;
    const auto tables = found->second->units.find(unit);
    if (tables == found->second->units.end()) return nullptr;
    // Brings generated values up to date, as answer does before a reply. A value the caller writes
    // over a generated one lasts only until the next refresh.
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
        return modbus::Outcome<SimFault>(refusal(fmt::format("at most {} faults per device", MAX_FAULTS)));
    // A UDP device passes this test: a close fault there is carried out as no reply.
    if (device.info.settings.serial() &&
        (fault.kind == SimFaultKind::close || fault.kind == SimFaultKind::wrong_transaction))
        return modbus::Outcome<SimFault>(
            refusal(fmt::format("kind: {} needs a network link; a serial line has no connection and no transaction id",
                                fault_kind_name(fault.kind))));
    // Ids come from a counter on the device and are not given out again after a removal. The
    // counts are reset below, so whatever the caller put in them is ignored.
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
    const auto refuse = [](std::string why) { return modbus::Outcome<SimGenerator>(refusal(std::move(why))); };
    if (device.generators.size() >= MAX_GENERATORS)
        return refuse(fmt::format("at most {} generators per device", MAX_GENERATORS));
    // refresh looks the unit up with at(), which throws for a missing one, so an unknown unit must
    // be refused here.
    const auto unit = device.units.find(generator.unit);
    if (unit == device.units.end()) return refuse(fmt::format("unit: the device has no unit {}", generator.unit));
    const bool bits = generator.table == modbus::Table::coils || generator.table == modbus::Table::discrete;
    // A coil or discrete input takes one address whatever the format says; a register value takes
    // as many as its format needs.
    const std::size_t words = bits ? 1 : format_words(generator.format);
    const std::size_t size = modbus::table_size(unit->second, generator.table);
    // The last word must still lie inside the table. In a table of 100, a two-word value at 98
    // fills 98 and 99 and is taken, while one at 99 would need 100 and is refused.
    if (generator.address + words > size)
        return refuse(fmt::format("address: {} registers of {} from {} reach past {}", words, generator.format,
                                  generator.address, size - 1));
    generator.id = device.next_generator_id++;
    generator.started = std::chrono::steady_clock::now();
    // Begins halfway between the limits: 10 and 30 give 20.
    generator.walked = (generator.minimum + generator.maximum) / 2;
    device.generators.push_back(generator);
    return modbus::Outcome<SimGenerator>(generator);
}

bool SimDevices::remove_generator(SimDeviceId id, std::int64_t generator_id) {
    const auto found = devices_.find(id);
    if (found == devices_.end()) return false;
    return std::erase_if(found->second->generators, [&](const SimGenerator& g) { return g.id == generator_id; }) > 0;
}

// Takes the first device each time instead of iterating, because remove erases from the map. With
// no devices left it does nothing, so the destructor may call it again after an explicit stop.
void SimDevices::stop() {
    while (!devices_.empty()) remove(devices_.begin()->first);
}

}  // namespace korvane

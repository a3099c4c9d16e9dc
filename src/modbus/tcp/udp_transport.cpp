/*
 * Carries Modbus requests and replies as single UDP datagrams, written as coroutines on an asio
 * executor. connect() comes first: it fills device_ and opens the non-blocking socket, and without
 * an open socket exchange() and send_broadcast() return not_connected. Both read off waiting
 * datagrams, encode the request, arm the time limit and send; exchange() then receives until
 * judge() finds a datagram that settles the request. The socket is tried directly and awaited only
 * when it would block; expire() cancels such a wait and sets timed_out_ to tell the resumed
 * coroutine why. The deadline, the flag and the datagram buffer are shared, so operations on one
 * object must not overlap.
 */
#include "modbus/tcp/udp_transport.hpp"

#include <algorithm>
#include <chrono>
#include <memory>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

namespace korvane::modbus_tcp {

namespace asio = boost::asio;
using boost::system::error_code;
using udp = asio::ip::udp;

namespace {

// Datagrams that answer nothing, looked at per exchange before the device counts as flooding.
constexpr int MOST_IGNORED = 32;

bool would_block(const error_code& ec) { return ec == asio::error::would_block || ec == asio::error::try_again; }

// The cast cuts toward zero to whole clock ticks: 1.5 becomes 1500 ms, and anything finer than a
// tick is lost.
asio::steady_timer::duration limit_of(double timeout_s) {
    return std::chrono::duration_cast<asio::steady_timer::duration>(std::chrono::duration<double>(timeout_s));
}

}  // namespace

// The executor is moved into socket_, so watch_ has to ask the socket for it; this relies on
// socket_ being declared before watch_. Without a traffic log link_ stays empty, as it is only
// used when there is one.
ModbusUdpTransport::ModbusUdpTransport(asio::any_io_executor executor, std::string host, std::uint16_t port,
                                       double timeout_s, ResolveStart resolve, modbus::TrafficLog* traffic)
    : socket_(std::move(executor)),
      host_(std::move(host)),
      port_(port),
      limit_(limit_of(timeout_s)),
      resolve_(std::move(resolve)),
      traffic_(traffic),
      watch_(DeadlineWatch::of(socket_.get_executor())) {
    if (traffic_) link_ = fmt::format("udp {}:{}", host_, port_);
}

// The watch holds a raw pointer to this object, so the entry must be gone before the object is.
ModbusUdpTransport::~ModbusUdpTransport() { disarm(); }

// Takes effect at the next arm(); a limit already running keeps its old deadline.
void ModbusUdpTransport::set_time_limit(double timeout_s) { limit_ = limit_of(timeout_s); }

void ModbusUdpTransport::close() noexcept {
    disarm();
    error_code ignored;
    socket_.close(ignored);
}

std::uint16_t ModbusUdpTransport::local_port() const {
    error_code ec;
    const auto local = socket_.local_endpoint(ec);
    return ec ? 0 : local.port();
}

// At most one deadline is held, so an earlier one is removed first. The flag is cleared here
// because an expiry left over from the previous phase would make this one count as timed out.
void ModbusUdpTransport::arm() {
    disarm();
    timed_out_ = false;
    watched_ = watch_.add(socket_.get_executor(), std::chrono::steady_clock::now() + limit_,
                          &ModbusUdpTransport::expire, this);
}

// Harmless when nothing is armed. It leaves timed_out_ alone, so callers can still read after
// disarming whether the limit ran out.
void ModbusUdpTransport::disarm() noexcept {
    if (watched_) watch_.remove(*watched_);
    watched_.reset();
}

// Called by the watch when the limit runs out. The handle is dropped first, so that a later
// disarm() does not remove it again. Cancelling ends only waits already under way; a coroutine
// that is not waiting at that moment has to look at timed_out_ before it starts a wait.
void ModbusUdpTransport::expire(void* target) {
    auto* self = static_cast<ModbusUdpTransport*>(target);
    self->watched_.reset();
    self->timed_out_ = true;
    error_code ignored;
    self->socket_.cancel(ignored);
    if (self->resolve_wait_) self->resolve_wait_->cancel();
}

void ModbusUdpTransport::record(int unit, std::span<const std::uint8_t> bytes, std::string_view note) {
    if (traffic_) traffic_->record(link_, unit, modbus::TrafficDirection::rx, bytes, note);
}

// Can be called again on an open transport: the old socket and its deadline go first. After an
// expiry the resolver's own error is replaced by timed_out, and no socket is opened.
asio::awaitable<ConnectOutcome> ModbusUdpTransport::connect() {
    close();
    arm();
    error_code ec = co_await resolve();
    disarm();
    if (timed_out_) ec = asio::error::timed_out;
    if (!ec) {
        // A fresh local port: whatever answered an earlier socket never reaches this one.
        socket_.open(device_.protocol(), ec);
        // Port 0 lets the system choose. Binding here gives the socket its port before the first
        // send, which matters because take_stale() receives before anything has been sent.
        if (!ec) socket_.bind(udp::endpoint(device_.protocol(), 0), ec);
        // The receive and send loops rely on would_block coming back at once; a blocking socket
        // would hold up the executor's thread, and the time limit with it.
        if (!ec) socket_.non_blocking(true, ec);
        // A half-prepared socket must not stay open, since is_open() is what exchange() and
        // send_broadcast() go by.
        if (ec) close();
    }
    if (traffic_ && ec) {
        if (ec == asio::error::timed_out)
            traffic_->event(link_, modbus::NO_UNIT, "host name not resolved in time");
        else
            traffic_->event(link_, modbus::NO_UNIT, fmt::format("no socket to the device: {}", ec.message()));
    }
    co_return ConnectOutcome{ec};
}

asio::awaitable<error_code> ModbusUdpTransport::resolve() {
    error_code ec;
    // A literal address needs no resolver (which would run on a helper thread).
    const auto literal = asio::ip::make_address(host_, ec);
    if (!ec) {
        device_ = udp::endpoint(literal, port_);
        co_return ec;
    }
    Endpoints endpoints;
    // While the resolver runs, resolve_wait_ points to its wait, which is how expire() can end it.
    if (const auto failed =
            co_await await_resolution(resolve_, socket_.get_executor(), host_, port_, resolve_wait_, endpoints))
        co_return failed;
    if (endpoints.empty()) co_return asio::error::host_not_found;
    // Only the first address is used: opening a UDP socket contacts nobody, so there is no failed
    // connect that could lead on to the next one.
    device_ = udp::endpoint(endpoints.front().address(), port_);
    co_return error_code{};
}

// Never waits, and so runs before the limit is armed. It looks at no more than MOST_IGNORED
// datagrams, so a steady stream cannot hold it here; what is left over is met by the receive loop
// of exchange().
void ModbusUdpTransport::take_stale() {
    for (int n = 0; n < MOST_IGNORED; ++n) {
        udp::endpoint sender;
        error_code ec;
        const std::size_t size = socket_.receive_from(asio::buffer(datagram_), sender, 0, ec);
        if (would_block(ec)) return;
        if (ec == asio::error::message_size) continue;
        if (ec) return;
        record(modbus::NO_UNIT, std::span(datagram_.data(), size),
               sender == device_
                   ? std::string("stale: waited before the request")
                   : fmt::format("stale: from {}:{}, not the device", sender.address().to_string(), sender.port()));
    }
}

asio::awaitable<error_code> ModbusUdpTransport::send(std::uint8_t unit, std::span<const std::uint8_t> adu) {
    error_code ec;
    for (;;) {
        socket_.send_to(asio::buffer(adu.data(), adu.size()), device_, 0, ec);
        if (!would_block(ec) || timed_out_) break;  // out of time: nothing would end the wait
        co_await socket_.async_wait(udp::socket::wait_write, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) break;
    }
    // A wait cancelled by expire() ends with an abort error, which is turned into timed_out here.
    // A send that succeeded just as the limit ran out stays a success.
    if (timed_out_ && ec) ec = asio::error::timed_out;
    if (traffic_) traffic_->record(link_, unit, modbus::TrafficDirection::tx, adu);
    co_return ec;
}

ModbusUdpTransport::Judged ModbusUdpTransport::judge(std::span<const std::uint8_t> datagram, std::uint8_t unit,
                                                     const framing::Codec& codec, std::uint16_t asked) const {
    using Kind = framing::ReplyCheck::Kind;
    // A datagram too short to reach the unit's position is logged under the unit that was asked.
    const std::uint8_t named = datagram.size() > codec.unit_at ? datagram[codec.unit_at] : unit;
    const auto not_whole = [&](std::string why) { return Judged{std::nullopt, std::move(why), named}; };
    // The datagram's end is the frame's end, as the line's silence is on a serial line.
    framing::ReplyCheck check = codec.check_reply(datagram, unit, asked, true);
    switch (check.kind) {
    case Kind::need_more: return not_whole(std::string(codec.cut_short));
    case Kind::malformed:
        if (check.verdict == framing::Verdict::bad_header)
            return not_whole(fmt::format("not an {} header", codec.title));
        return not_whole(std::move(check.why));
    default: break;
    }
    // Compared before the check value is looked at, so a frame of 11 bytes in a datagram of 13 is
    // reported for its size, even if its CRC is wrong too.
    if (check.size != datagram.size())
        return not_whole(fmt::format("a frame of {} bytes in a datagram of {}", check.size, datagram.size()));
    if (check.kind == Kind::bad_check) return not_whole(std::move(check.why));
    // What gets here is one whole frame: an answer, another transaction's frame, or one that
    // exchange() refuses as a protocol violation.
    return Judged{std::move(check), {}, named};
}

asio::awaitable<ExchangeOutcome> ModbusUdpTransport::exchange(std::uint8_t unit,
                                                              std::span<const std::uint8_t> request_pdu,
                                                              TcpFraming framing) {
    if (!socket_.is_open()) co_return ExchangeOutcome{std::nullopt, asio::error::not_connected};
    take_stale();
    const auto pdu = request_pdu.first(std::min(request_pdu.size(), modbus::MAX_PDU_SIZE));
    const std::uint16_t asked = framing->transaction_ids ? next_transaction_id() : 0;
    const framing::Bytes adu = framing->encode(unit, pdu, asked);
    arm();
    error_code ec = co_await send(unit, adu);
    std::optional<std::string> set_aside;  // the last frame of another transaction that came
    // A failed send skips the loop and is reported below. Each `continue`, also those inside the
    // switch, counts one more datagram that did not answer; after 32 of them the next pass throws
    // without reading again.
    for (int ignored = 0; !ec; ++ignored) {
        if (ignored >= MOST_IGNORED) {
            disarm();
            const std::string why = fmt::format("{} datagrams and none answered the request", ignored);
            if (traffic_) traffic_->event(link_, unit, fmt::format("refused: {}", why));
            throw modbus::ProtocolViolation(why);
        }
        udp::endpoint sender;
        std::size_t size = 0;
        for (;;) {
            // A datagram that is already there is taken even if the limit has just run out; only
            // the lack of one leads to the time-out check.
            size = socket_.receive_from(asio::buffer(datagram_), sender, 0, ec);
            if (!would_block(ec)) break;
            if (timed_out_) {  // the limit ran out while no wait was under way: nothing would end one now
                ec = asio::error::timed_out;
                break;
            }
            co_await socket_.async_wait(udp::socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
            // The flag wins over the wait's own result, be it an abort or a socket that became
            // ready at the same moment.
            if (timed_out_) ec = asio::error::timed_out;
            if (ec) break;
        }
        if (ec == asio::error::message_size) {  // Windows says so of a datagram larger than the room
            // The size returned with an error is 0, so the whole buffer is logged instead.
            record(modbus::NO_UNIT, std::span(datagram_.data(), datagram_.size()), "ignored: datagram too long");
            // The loop runs only while ec is empty; left set, this error would end the exchange.
            ec = {};
            continue;
        }
        if (ec) break;
        const std::span<const std::uint8_t> datagram(datagram_.data(), size);
        if (sender != device_) {
            record(modbus::NO_UNIT, datagram,
                   fmt::format("dropped: from {}:{}, not the device", sender.address().to_string(), sender.port()));
            continue;
        }
        const Judged judged = judge(datagram, unit, *framing, asked);
        if (!judged.match) {
            record(judged.unit, datagram, fmt::format("ignored: {}", judged.why));
            continue;
        }
        switch (judged.match->kind) {
        case framing::ReplyCheck::Kind::answer:
            // The deadline has to go before every return or throw, or it would later cancel waits
            // of whatever uses the socket next.
            disarm();
            record(unit, datagram);
            co_return ExchangeOutcome{Reply{judged.match->frame.unit, judged.match->frame.pdu}, {}};
        case framing::ReplyCheck::Kind::other_transaction:
            set_aside = judged.match->why;
            record(judged.unit, datagram, fmt::format("not an answer: {}", judged.match->why));
            continue;
        default:
            disarm();
            record(judged.unit, datagram, fmt::format("refused: {}", judged.match->why));
            throw modbus::ProtocolViolation(judged.match->why);
        }
    }
    disarm();
    if (ec == asio::error::timed_out) {
        if (traffic_) traffic_->event(link_, unit, "no reply: time-out");
        // What came answered other transactions only: say so rather than "no reply".
        if (set_aside) throw modbus::ProtocolViolation(*set_aside);
    } else if (traffic_) {
        // Windows reports an ICMP "port unreachable" for an earlier datagram on the next receive.
        traffic_->event(link_, unit, fmt::format("no reply: {}", ec.message()));
    }
    co_return ExchangeOutcome{std::nullopt, ec};
}

// The limit covers the send alone. Unit 0 addresses every device, and the transaction id is a
// fixed 0 because there is no reply to match.
asio::awaitable<error_code> ModbusUdpTransport::send_broadcast(std::span<const std::uint8_t> request_pdu,
                                                               TcpFraming framing) {
    if (!socket_.is_open()) co_return asio::error::not_connected;
    take_stale();
    const auto pdu = request_pdu.first(std::min(request_pdu.size(), modbus::MAX_PDU_SIZE));
    const auto request = framing->encode(0, pdu, 0);
    arm();
    const error_code ec = co_await send(0, request);
    disarm();
    if (traffic_) {
        if (ec)
            traffic_->event(link_, 0, fmt::format("broadcast not sent: {}", ec.message()));
        else
            traffic_->event(link_, 0, "broadcast: no reply expected");
    }
    co_return ec;
}

}  // namespace korvane::modbus_tcp

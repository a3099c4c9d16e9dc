#include "modbus/tcp/tcp_transport.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <memory>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "modbus/exchange/exchange.hpp"

namespace korvane::modbus_tcp {

namespace asio = boost::asio;
using boost::system::error_code;
using tcp = asio::ip::tcp;

std::uint16_t next_transaction_id() {
    // splitmix64 over a counter seeded once per process: cheap, lock-free, and no id follows
    // from the one before.
    static std::atomic<std::uint64_t> state{
        static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
        0x9E3779B97F4A7C15ull};
    std::uint64_t z = state.fetch_add(0x9E3779B97F4A7C15ull, std::memory_order_relaxed) + 0x9E3779B97F4A7C15ull;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return static_cast<std::uint16_t>(z ^ (z >> 31));
}

ModbusTcpTransport::ModbusTcpTransport(asio::any_io_executor executor, std::string host, std::uint16_t port,
                                       double timeout_s, ResolveStart resolve, modbus::TrafficLog* traffic)
    : socket_(std::move(executor)),
      host_(std::move(host)),
      port_(port),
      limit_(std::chrono::duration_cast<asio::steady_timer::duration>(std::chrono::duration<double>(timeout_s))),
      resolve_(std::move(resolve)),
      traffic_(traffic),
      watch_(DeadlineWatch::of(socket_.get_executor())) {
    if (traffic_) link_ = fmt::format("tcp {}:{}", host_, port_);
}

ModbusTcpTransport::~ModbusTcpTransport() { disarm(); }

void ModbusTcpTransport::set_time_limit(double timeout_s) {
    limit_ = std::chrono::duration_cast<asio::steady_timer::duration>(std::chrono::duration<double>(timeout_s));
}

void ModbusTcpTransport::close() noexcept {
    disarm();
    error_code ignored;
    socket_.close(ignored);
}

void ModbusTcpTransport::arm(bool close_on_expiry) {
    disarm();
    timed_out_ = false;
    close_on_expiry_ = close_on_expiry;
    watched_ = watch_.add(socket_.get_executor(), std::chrono::steady_clock::now() + limit_,
                          &ModbusTcpTransport::expire, this);
}

void ModbusTcpTransport::disarm() noexcept {
    if (watched_) watch_.remove(*watched_);
    watched_.reset();
}

void ModbusTcpTransport::expire(void* target) {
    auto* self = static_cast<ModbusTcpTransport*>(target);
    self->watched_.reset();
    self->timed_out_ = true;
    error_code ignored;
    // A connect to many addresses would go on to the next one after a mere cancel.
    if (self->close_on_expiry_)
        self->socket_.close(ignored);
    else
        self->socket_.cancel(ignored);
    if (self->resolve_wait_) self->resolve_wait_->cancel();
}

asio::awaitable<ConnectOutcome> ModbusTcpTransport::connect() {
    arm(true);
    error_code ec = co_await resolve_and_connect();
    disarm();
    if (timed_out_) {
        close();
        record_connect(asio::error::timed_out);
        co_return ConnectOutcome{asio::error::timed_out};
    }
    record_connect(ec);
    if (!ec) {
        untrusted_ = false;
        error_code ignored;
        socket_.set_option(tcp::no_delay(true), ignored);
        // the exchange moves bytes straight through the socket and must never block the loop
        if (!socket_.non_blocking()) socket_.non_blocking(true, ec);
    }
    co_return ConnectOutcome{ec};
}

asio::awaitable<error_code> ModbusTcpTransport::resolve_and_connect() {
    error_code ec;
    // A literal address needs no resolver (which would run on a helper thread).
    const auto literal = asio::ip::make_address(host_, ec);
    if (!ec) {
        const tcp::endpoint endpoint(literal, port_);
        socket_.close(ec);
        socket_.open(endpoint.protocol(), ec);
        if (!ec) socket_.non_blocking(true, ec);  // one system call; the connect then needs none
        if (!ec) co_await socket_.async_connect(endpoint, asio::redirect_error(asio::use_awaitable, ec));
        co_return ec;
    }
    Endpoints endpoints;
    if (const auto resolve_error = co_await resolve(endpoints)) co_return resolve_error;
    if (timed_out_) co_return asio::error::timed_out;
    ec = {};
    co_await asio::async_connect(socket_, endpoints, asio::redirect_error(asio::use_awaitable, ec));
    co_return ec;
}

asio::awaitable<error_code> ModbusTcpTransport::resolve(Endpoints& endpoints) {
    co_return co_await await_resolution(resolve_, socket_.get_executor(), host_, port_, resolve_wait_, endpoints);
}

asio::awaitable<ExchangeOutcome> ModbusTcpTransport::exchange(std::uint8_t unit,
                                                              std::span<const std::uint8_t> request_pdu,
                                                              TcpFraming framing) {
    clear_bytes();
    error_code ignored;
    if (socket_.is_open() && !socket_.non_blocking()) socket_.non_blocking(true, ignored);
    if (take_stale())
        throw modbus::ProtocolViolation("bytes waited on the connection before the request; nothing was sent");
    std::uint16_t transaction_id = 0;
    if (framing->transaction_ids) {
        transaction_id = next_transaction_id();
        if (transaction_id == last_transaction_id_) ++transaction_id;
        last_transaction_id_ = transaction_id;
    }
    exchange_unit_ = unit;
    arm(false);
    auto running =
        exchange::run_exchange(*this, *framing, unit, request_pdu, transaction_id, bytes_, {traffic_, link_});
    const exchange::Exchanged exchanged = co_await std::move(running);  // named: g++ 12 and co_await temporaries
    disarm();
    Received received = take_exchanged(exchanged);
    // A reply that came whole is taken even when the limit ran out just as it did.
    if (timed_out_ && !received.violation && !received.outcome.reply) {
        received.outcome.error = asio::error::timed_out;
        // What came answered other transactions only: say so rather than "no reply".
        if (exchanged.set_aside)
            received.violation = std::make_exception_ptr(modbus::ProtocolViolation(*exchanged.set_aside));
    }
    record_exchange(unit, received.outcome, received);
    if (received.violation) std::rethrow_exception(received.violation);
    co_return std::move(received.outcome);
}

asio::awaitable<error_code> ModbusTcpTransport::send_broadcast(std::span<const std::uint8_t> request_pdu,
                                                               TcpFraming framing) {
    clear_bytes();
    error_code ignored;
    if (socket_.is_open() && !socket_.non_blocking()) socket_.non_blocking(true, ignored);
    take_stale();  // recorded; nothing answers a broadcast, so nothing can be mistaken for its answer
    const auto pdu = request_pdu.first(std::min(request_pdu.size(), modbus::MAX_PDU_SIZE));
    const auto request = framing->encode(0, pdu, 0);
    arm(false);
    const error_code ec = co_await send(0, request);
    disarm();
    bytes_.request = request;
    if (traffic_) {
        if (ec)
            traffic_->event(link_, 0, fmt::format("broadcast not sent: {}", ec.message()));
        else
            traffic_->event(link_, 0, "broadcast: no reply expected");
    }
    co_return timed_out_&& ec ? error_code(asio::error::timed_out) : ec;
}

bool ModbusTcpTransport::take_stale() {
    if (!socket_.is_open()) return false;
    // Bounded: a device that floods the connection is met by the next request's failure.
    constexpr std::size_t MOST = 64 * 1024;
    std::array<std::uint8_t, 512> chunk{};
    std::vector<std::uint8_t> kept;
    std::size_t taken = 0;
    bool closed = false;
    while (taken < MOST) {
        error_code ec;
        const std::size_t n = socket_.read_some(asio::buffer(chunk), ec);
        if (n > 0) {
            taken += n;
            if (kept.size() < MBAP_ADU_MAX * 4) kept.insert(kept.end(), chunk.begin(), chunk.begin() + n);
        }
        if (ec == asio::error::would_block || ec == asio::error::try_again) break;
        if (ec) {
            closed = true;  // the device closed the connection or it failed: nothing will go out on it
            break;
        }
    }
    if (taken == 0 && !closed) return false;
    untrusted_ = true;
    if (traffic_) {
        if (taken > 0)
            traffic_->record(link_, modbus::NO_UNIT, modbus::TrafficDirection::rx, kept,
                             "stale: on the connection before the request");
        if (closed) traffic_->event(link_, modbus::NO_UNIT, "connection closed by the device while idle");
    }
    return true;
}

void ModbusTcpTransport::record_connect(const error_code& error) {
    if (!traffic_) return;
    if (!error) return;  // a connect that worked shows in the frames that follow
    if (error == asio::error::timed_out)
        traffic_->event(link_, modbus::NO_UNIT, "connect time-out");
    else if (error == asio::error::connection_refused)
        traffic_->event(link_, modbus::NO_UNIT, "connect refused");
    else
        traffic_->event(link_, modbus::NO_UNIT, fmt::format("connect failed: {}", error.message()));
}

void ModbusTcpTransport::record_exchange(std::uint8_t unit, const ExchangeOutcome& outcome, const Received& received) {
    if (!traffic_) return;
    const std::span<const std::uint8_t> got(bytes_.received);
    if (received.violation) {
        std::string why = "refused";
        try {
            std::rethrow_exception(received.violation);
        } catch (const std::exception& e) {
            why = fmt::format("refused: {}", e.what());
        }
        traffic_->record(link_, unit, modbus::TrafficDirection::rx, got, why);
        return;
    }
    if (outcome.reply) {
        const std::size_t frame = reply_size_ > 0 ? std::min(reply_size_, got.size()) : got.size();
        traffic_->record(link_, unit, modbus::TrafficDirection::rx, got.first(frame));
        if (got.size() > frame)
            traffic_->record(link_, unit, modbus::TrafficDirection::rx, got.subspan(frame),
                             "trailing bytes after the reply");
        return;
    }
    if (outcome.error == boost::system::errc::bad_message) {
        traffic_->record(link_, unit, modbus::TrafficDirection::rx, got, bad_check_);
        return;
    }
    const bool timed_out = outcome.error == asio::error::timed_out;
    if (!got.empty())
        traffic_->record(link_, unit, modbus::TrafficDirection::rx, got,
                         timed_out ? "incomplete reply: time-out" : "incomplete reply");
    if (timed_out)
        traffic_->event(link_, unit, "no reply: time-out");
    else if (outcome.error == asio::error::eof)
        traffic_->event(link_, unit, "connection closed by the device");
    else
        traffic_->event(link_, unit, fmt::format("connection failed: {}", outcome.error.message()));
}

void ModbusTcpTransport::clear_bytes() {
    bytes_.stale.clear();
    bytes_.request.clear();
    bytes_.received.clear();
    reply_size_ = 0;
}

asio::awaitable<error_code> ModbusTcpTransport::send(std::uint8_t unit, std::span<const std::uint8_t> adu) {
    const error_code ec = co_await write_all(adu);
    // The request is recorded as it went out, before anything that comes back; even when the
    // exchange was cut short while sending it.
    if (traffic_) traffic_->record(link_, unit, modbus::TrafficDirection::tx, adu);
    co_return ec;
}

// Stale bytes are taken before the exchange starts: on a connection they refuse the request.
asio::awaitable<exchange::LinkStep> ModbusTcpTransport::clear(std::vector<std::uint8_t>&) {
    co_return exchange::LinkStep{};
}

asio::awaitable<exchange::LinkStep> ModbusTcpTransport::write(std::span<const std::uint8_t> bytes) {
    const error_code ec = co_await send(exchange_unit_, bytes);  // named: g++ 12 and co_await in a braced init
    co_return exchange::LinkStep{ec};
}

// As much as the frame still needs where its length is known; else what comes until the
// connection falls quiet for RTU_QUIET_GAP (framings that end a frame at silence), or at least
// a byte. Bytes are counted as they come, so that a reply cut short still shows what arrived.
asio::awaitable<exchange::LinkStep> ModbusTcpTransport::read(std::vector<std::uint8_t>& received,
                                                             exchange::ReadGoal goal) {
    const std::size_t before = received.size();
    error_code ec;
    if (goal.wanted > before) {
        const std::size_t wanted = std::min(goal.wanted, TCP_FRAME_MAX);
        std::size_t moved = 0;
        received.resize(std::max(wanted, before));
        ec = co_await read_exactly(received.data() + before, received.size() - before, moved);
        received.resize(before + moved);
        co_return exchange::LinkStep{ec};
    }
    if (goal.ends_at_silence) {
        ec = co_await read_until_quiet(received);
        co_return exchange::LinkStep{.error = ec, .silent = !ec && received.size() == before};
    }
    ec = co_await receive_some(received);
    co_return exchange::LinkStep{ec};
}

// The caller closes a connection whose exchange failed: nothing to do here.
asio::awaitable<void> ModbusTcpTransport::settle() { co_return; }

ModbusTcpTransport::Received ModbusTcpTransport::take_exchanged(const exchange::Exchanged& exchanged) {
    using Kind = framing::ReplyCheck::Kind;
    const framing::ReplyCheck& check = exchanged.check;
    if (exchanged.set_aside) untrusted_ = true;
    if (exchanged.flooded) {
        untrusted_ = true;
        return Received{{}, std::make_exception_ptr(modbus::ProtocolViolation(*exchanged.flooded))};
    }
    if (check.kind == Kind::need_more) return Received{{std::nullopt, exchanged.link.error}, nullptr};
    reply_size_ = check.size;
    if (bytes_.received.size() > reply_size_) untrusted_ = true;
    if (check.kind == Kind::answer) return Received{{Reply{check.frame.unit, check.frame.pdu}, {}}, nullptr};
    untrusted_ = true;
    if (check.kind == Kind::bad_check) {
        bad_check_ = check.why;
        return Received{{std::nullopt, boost::system::errc::make_error_code(boost::system::errc::bad_message)},
                        nullptr};
    }
    return Received{{}, std::make_exception_ptr(modbus::ProtocolViolation(check.why))};
}

asio::awaitable<error_code> ModbusTcpTransport::receive_some(std::vector<std::uint8_t>& received) {
    for (;;) {
        if (timed_out_) co_return asio::error::timed_out;
        const std::size_t before = received.size();
        if (before >= TCP_FRAME_MAX) co_return asio::error::message_size;  // the decoder judges a full buffer first
        error_code ec;
        received.resize(TCP_FRAME_MAX);
        const std::size_t n = socket_.read_some(asio::buffer(received.data() + before, TCP_FRAME_MAX - before), ec);
        received.resize(before + n);
        if (n > 0) co_return error_code{};
        if (ec != asio::error::would_block && ec != asio::error::try_again) co_return ec;
        co_await socket_.async_wait(tcp::socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return ec;
    }
}

asio::awaitable<error_code> ModbusTcpTransport::read_until_quiet(std::vector<std::uint8_t>& received) {
    if (timed_out_) co_return asio::error::timed_out;
    // The quiet timer cancels the wait; `waiting` keeps a timer that fires after the wait ended
    // (its handler already queued) from cancelling anything else.
    auto waiting = std::make_shared<bool>(true);
    auto quiet_passed = std::make_shared<bool>(false);
    asio::steady_timer quiet(socket_.get_executor(), RTU_QUIET_GAP);
    quiet.async_wait([this, waiting, quiet_passed](error_code ec) {
        if (ec || !*waiting) return;
        *quiet_passed = true;
        error_code ignored;
        socket_.cancel(ignored);
    });
    error_code ec;
    co_await socket_.async_wait(tcp::socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
    *waiting = false;
    quiet.cancel();
    if (timed_out_) co_return asio::error::timed_out;
    if (*quiet_passed) co_return error_code{};  // nothing came within the gap
    if (ec) co_return ec;
    // Whatever is there now, without waiting; the frame cannot outgrow the buffer.
    co_return read_ready(received);
}

// Whatever the socket has now, without waiting (it is non-blocking), as far as it fits.
error_code ModbusTcpTransport::read_ready(std::vector<std::uint8_t>& received) {
    const std::size_t before = received.size();
    if (before >= TCP_FRAME_MAX) return {};
    error_code ec;
    received.resize(TCP_FRAME_MAX);
    const std::size_t n = socket_.read_some(asio::buffer(received.data() + before, TCP_FRAME_MAX - before), ec);
    received.resize(before + n);
    if (ec == asio::error::would_block || ec == asio::error::try_again) return {};
    return ec;
}

// Bytes that came right behind the reply frame are read off the connection (as far as
// they fit), so that they are shown and never taken for the start of the next reply; they
// leave the connection untrusted.
void ModbusTcpTransport::take_ready(std::vector<std::uint8_t>& received) {
    const std::size_t before = received.size();
    error_code ec;
    if (before >= TCP_FRAME_MAX) {
        if (socket_.available(ec) > 0) untrusted_ = true;
        return;
    }
    read_ready(received);
    if (received.size() > before) untrusted_ = true;
}

asio::awaitable<error_code> ModbusTcpTransport::write_all(std::span<const std::uint8_t> bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        // Out of time while a wait was already over: nothing would bound the next one.
        if (timed_out_) co_return asio::error::timed_out;
        error_code ec;
        done += socket_.write_some(asio::buffer(bytes.data() + done, bytes.size() - done), ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) {
            co_await socket_.async_wait(tcp::socket::wait_write, asio::redirect_error(asio::use_awaitable, ec));
            if (ec) co_return ec;
        } else if (ec) {
            co_return ec;
        }
    }
    co_return error_code{};
}

// Straight away while the socket has the bytes, waiting for readiness only when it has not:
// saves a trip through the event loop for nearly every read.
asio::awaitable<error_code> ModbusTcpTransport::read_exactly(std::uint8_t* data, std::size_t bytes,
                                                             std::size_t& moved) {
    while (moved < bytes) {
        // Out of time while a wait was already over: nothing would bound the next one.
        if (timed_out_) co_return asio::error::timed_out;
        error_code ec;
        moved += socket_.read_some(asio::buffer(data + moved, bytes - moved), ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) {
            co_await socket_.async_wait(tcp::socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
            if (ec) co_return ec;
        } else if (ec) {
            co_return ec;
        }
    }
    co_return error_code{};
}

}  // namespace korvane::modbus_tcp

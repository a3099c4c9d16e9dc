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
    sent_size_ = 0;
    received_size_ = 0;
    reply_size_ = 0;
    set_aside_.reset();
    error_code ignored;
    if (socket_.is_open() && !socket_.non_blocking()) socket_.non_blocking(true, ignored);
    if (take_stale())
        throw modbus::ProtocolViolation("bytes waited on the connection before the request; nothing was sent");
    arm(false);
    Received received = co_await send_and_receive(unit, request_pdu, *framing);
    disarm();
    // A reply that came whole is taken even when the limit ran out just as it did.
    if (timed_out_ && !received.violation && !received.outcome.reply) {
        received.outcome.error = asio::error::timed_out;
        // What came answered other transactions only: say so rather than "no reply".
        if (set_aside_) received.violation = std::make_exception_ptr(modbus::ProtocolViolation(*set_aside_));
    }
    record_exchange(unit, received.outcome, received);
    if (received.violation) std::rethrow_exception(received.violation);
    co_return std::move(received.outcome);
}

asio::awaitable<error_code> ModbusTcpTransport::send_broadcast(std::span<const std::uint8_t> request_pdu,
                                                               TcpFraming framing) {
    sent_size_ = 0;
    received_size_ = 0;
    reply_size_ = 0;
    error_code ignored;
    if (socket_.is_open() && !socket_.non_blocking()) socket_.non_blocking(true, ignored);
    take_stale();  // recorded; nothing answers a broadcast, so nothing can be mistaken for its answer
    const auto pdu = request_pdu.first(std::min(request_pdu.size(), modbus::MAX_PDU_SIZE));
    const auto request = framing->encode(0, pdu, 0);
    arm(false);
    const error_code ec = co_await send(0, request);
    disarm();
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
    const std::span<const std::uint8_t> got(received_.data(), received_size_);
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

asio::awaitable<error_code> ModbusTcpTransport::send(std::uint8_t unit, std::span<const std::uint8_t> adu) {
    sent_size_ = std::min(adu.size(), sent_.size());
    std::copy_n(adu.begin(), sent_size_, sent_.begin());
    std::size_t written = 0;
    const error_code ec = co_await transfer(false, sent_.data(), sent_size_, written);
    // The request is recorded as it went out, before anything that comes back; even when the
    // exchange was cut short while sending it.
    if (traffic_) traffic_->record(link_, unit, modbus::TrafficDirection::tx, std::span(sent_.data(), sent_size_));
    co_return ec;
}

asio::awaitable<ModbusTcpTransport::Received> ModbusTcpTransport::send_and_receive(
    std::uint8_t unit, std::span<const std::uint8_t> request_pdu, const framing::Codec& codec) {
    using Kind = framing::ReplyCheck::Kind;
    std::uint16_t transaction_id = 0;
    if (codec.transaction_ids) {
        transaction_id = next_transaction_id();
        if (transaction_id == last_transaction_id_) ++transaction_id;
        last_transaction_id_ = transaction_id;
    }
    const auto request =
        codec.encode(unit, request_pdu.first(std::min(request_pdu.size(), modbus::MAX_PDU_SIZE)), transaction_id);
    error_code ec = co_await send(unit, request);
    if (ec) co_return Received{{std::nullopt, ec}, nullptr};

    // The reply is read as far as the codec tells its length: exactly that many bytes where a
    // length field or the function code tells it, else what comes until its delimiter or,
    // where the framing ends a frame at silence, until the connection falls quiet for
    // RTU_QUIET_GAP. Bytes are counted as they come, so that a reply cut short still shows
    // what arrived. Whole frames of other transactions are set aside; a bounded number of
    // them, and only within the exchange's time limit.
    constexpr int MOST_SET_ASIDE = 16;
    int set_aside_frames = 0;
    bool quiet = false;
    for (;;) {
        const framing::ReplyCheck check = codec.check_reply(
            std::span<const std::uint8_t>(received_.data(), received_size_), unit, transaction_id, quiet);
        // A header of another transaction past the bound is refused before its PDU is read.
        const bool header_in = codec.transaction_ids && received_size_ > codec.unit_at &&
                               (check.kind == Kind::need_more || check.kind == Kind::other_transaction);
        if (header_in && check.frame.transaction_id != transaction_id && set_aside_frames >= MOST_SET_ASIDE) {
            untrusted_ = true;
            co_return Received{{},
                               std::make_exception_ptr(modbus::ProtocolViolation(
                                   fmt::format("{} frames of other transactions and none with transaction id {}",
                                               set_aside_frames, transaction_id)))};
        }
        if (check.kind == Kind::other_transaction) {
            set_aside(check, transaction_id);
            ++set_aside_frames;
            continue;
        }
        if (check.kind != Kind::need_more) {
            reply_size_ = check.size;
            if (received_size_ > reply_size_) untrusted_ = true;
            // Past a header that is none, the frame's end is not known: nothing more is read.
            if (check.verdict != framing::Verdict::bad_header) take_trailing_bytes();
            co_return take_check(check);
        }
        if (check.wanted > received_size_) {
            const std::size_t wanted = std::min(check.wanted, received_.size());
            ec = co_await transfer(true, received_.data() + received_size_, wanted - received_size_, received_size_);
        } else if (codec.ends_at_silence) {
            const std::size_t before = received_size_;
            ec = co_await read_until_quiet();
            quiet = received_size_ == before;
        } else {
            ec = co_await receive_some();
        }
        if (ec) co_return Received{{std::nullopt, ec}, nullptr};
    }
}

// Records the whole frame of another transaction at the start of received_ and drops it.
void ModbusTcpTransport::set_aside(const framing::ReplyCheck& check, std::uint16_t asked) {
    untrusted_ = true;
    set_aside_ = check.why;
    const std::size_t size = std::min(check.size, received_size_);
    if (traffic_)
        traffic_->record(link_, check.frame.unit, modbus::TrafficDirection::rx,
                         std::span<const std::uint8_t>(received_.data(), size),
                         fmt::format("not an answer: transaction id {} (asked {})", check.frame.transaction_id, asked));
    std::copy(received_.begin() + static_cast<std::ptrdiff_t>(size),
              received_.begin() + static_cast<std::ptrdiff_t>(received_size_), received_.begin());
    received_size_ -= size;
}

ModbusTcpTransport::Received ModbusTcpTransport::take_check(const framing::ReplyCheck& check) {
    using Kind = framing::ReplyCheck::Kind;
    if (check.kind == Kind::answer) return Received{{Reply{check.frame.unit, check.frame.pdu}, {}}, nullptr};
    untrusted_ = true;
    if (check.kind == Kind::bad_check) {
        bad_check_ = check.why;
        return Received{{std::nullopt, boost::system::errc::make_error_code(boost::system::errc::bad_message)},
                        nullptr};
    }
    return Received{{}, std::make_exception_ptr(modbus::ProtocolViolation(check.why))};
}

asio::awaitable<error_code> ModbusTcpTransport::receive_some() {
    for (;;) {
        if (timed_out_) co_return asio::error::timed_out;
        const std::size_t room = received_.size() - received_size_;
        if (room == 0) co_return asio::error::message_size;  // the decoder judges a full buffer first
        error_code ec;
        const std::size_t n = socket_.read_some(asio::buffer(received_.data() + received_size_, room), ec);
        received_size_ += n;
        if (n > 0) co_return error_code{};
        if (ec != asio::error::would_block && ec != asio::error::try_again) co_return ec;
        co_await socket_.async_wait(tcp::socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return ec;
    }
}

asio::awaitable<error_code> ModbusTcpTransport::read_until_quiet() {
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
    const std::size_t room = received_.size() - received_size_;
    if (room == 0) co_return error_code{};
    const std::size_t n = socket_.read_some(asio::buffer(received_.data() + received_size_, room), ec);
    received_size_ += n;
    if (ec == asio::error::would_block || ec == asio::error::try_again) co_return error_code{};
    co_return ec;
}

// Bytes that came right behind the reply frame are read off the connection (as far as
// they fit), so that they are shown and never taken for the start of the next reply; they
// leave the connection untrusted.
void ModbusTcpTransport::take_trailing_bytes() {
    error_code ec;
    const std::size_t room = received_.size() - received_size_;
    if (room == 0) {
        if (socket_.available(ec) > 0) untrusted_ = true;
        return;
    }
    // The socket is non-blocking: this never waits.
    const std::size_t n = socket_.read_some(asio::buffer(received_.data() + received_size_, room), ec);
    if (!ec && n > 0) {
        received_size_ += n;
        untrusted_ = true;
    }
}

// Straight away while the socket can take or give the bytes, waiting for readiness only
// when it cannot: saves a trip through the event loop for nearly every transfer.
asio::awaitable<error_code> ModbusTcpTransport::transfer(bool reading, std::uint8_t* data, std::size_t bytes,
                                                         std::size_t& moved) {
    std::size_t done = 0;
    while (done < bytes) {
        // Out of time while a wait was already over: nothing would bound the next one.
        if (timed_out_) co_return asio::error::timed_out;
        error_code ec;
        const std::size_t n = reading ? socket_.read_some(asio::buffer(data + done, bytes - done), ec)
                                      : socket_.write_some(asio::buffer(data + done, bytes - done), ec);
        done += n;
        moved += n;
        if (ec == asio::error::would_block || ec == asio::error::try_again) {
            co_await socket_.async_wait(reading ? tcp::socket::wait_read : tcp::socket::wait_write,
                                        asio::redirect_error(asio::use_awaitable, ec));
            if (ec) co_return ec;
        } else if (ec) {
            co_return ec;
        }
    }
    co_return error_code{};
}

}  // namespace korvane::modbus_tcp

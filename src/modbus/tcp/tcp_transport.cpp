#include "modbus/tcp/tcp_transport.hpp"

#include "modbus/tcp/deadline_watch.hpp"

#include <atomic>
#include <chrono>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace korvane::modbus_tcp {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// The socket and the resolver, and the time limit of the current phase, watched by the
// event loop's DeadlineWatch (a timer per phase would cost system calls on every request).
struct ModbusTcpTransport::State {
    explicit State(asio::any_io_executor ex) : socket(ex), watch(DeadlineWatch::of(ex)) {}
    ~State() { disarm(); }
    tcp::socket socket;
    std::optional<tcp::resolver> resolver;
    DeadlineWatch& watch;
    std::optional<DeadlineWatch::Handle> watched;
    std::chrono::steady_clock::duration limit{};
    bool timed_out = false;

    // Starts a new time-limited phase: when the limit runs out first, pending socket and
    // resolver operations are cancelled and the phase counts as timed out.
    void arm() {
        disarm();
        timed_out = false;
        watched = watch.add(socket.get_executor(), std::chrono::steady_clock::now() + limit, &State::expire, this);
    }
    void disarm() {
        if (watched) watch.remove(*watched);
        watched.reset();
    }
    static void expire(void* target) {
        auto* self = static_cast<State*>(target);
        self->watched.reset();
        self->timed_out = true;
        error_code ignored;
        self->socket.cancel(ignored);
        if (self->resolver) self->resolver->cancel();
    }
    // The error of an operation of the current phase, with a watchdog cancel told as a time-out.
    error_code outcome(error_code ec) const {
        if (ec && timed_out) return asio::error::timed_out;
        return ec;
    }
};

std::uint16_t next_transaction_id() {
    static std::atomic<std::uint16_t> counter{0};
    return ++counter;
}

ModbusTcpTransport::ModbusTcpTransport(asio::any_io_executor executor, std::string host, std::uint16_t port,
                                       double timeout_s)
    : state_(std::make_shared<State>(std::move(executor))), host_(std::move(host)), port_(port) {
    state_->limit = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(timeout_s));
}

ModbusTcpTransport::~ModbusTcpTransport() { close(); }

void ModbusTcpTransport::close() noexcept {
    state_->disarm();
    error_code ignored;
    if (state_->resolver) state_->resolver->cancel();
    state_->socket.close(ignored);
}

asio::awaitable<ConnectOutcome> ModbusTcpTransport::connect() {
    auto s = state_;
    s->arm();
    error_code ec;
    // A literal address needs no resolver (which would run on a helper thread).
    const auto literal = asio::ip::make_address(host_, ec);
    if (!ec) {
        const tcp::endpoint endpoint(literal, port_);
        s->socket.open(endpoint.protocol(), ec);
        if (!ec) s->socket.non_blocking(true, ec);  // one system call; the connect then needs none
        if (!ec)
            co_await s->socket.async_connect(endpoint, asio::redirect_error(asio::use_awaitable, ec));
    } else {
        s->resolver.emplace(s->socket.get_executor());
        ec = {};
        auto endpoints = co_await s->resolver->async_resolve(host_, std::to_string(port_),
                                                            asio::redirect_error(asio::use_awaitable, ec));
        if (!ec) co_await asio::async_connect(s->socket, endpoints, asio::redirect_error(asio::use_awaitable, ec));
    }
    ec = s->outcome(ec);
    s->disarm();
    if (!ec) {
        error_code ignored;
        s->socket.set_option(tcp::no_delay(true), ignored);
        // the exchange moves bytes straight through the socket and must never block the loop
        if (!s->socket.non_blocking()) s->socket.non_blocking(true, ec);
    }
    co_return ConnectOutcome{ec};
}

namespace {

// Moves exactly `bytes` through the (non-blocking) socket: straight away while the socket
// can take or give them, waiting for readiness only when it cannot. Saves a trip through
// the event loop for every transfer that can be done at once, which is nearly all of them.
template <bool Reading>
asio::awaitable<error_code> transfer_exactly(tcp::socket& socket, std::uint8_t* data, std::size_t bytes) {
    std::size_t done = 0;
    while (done < bytes) {
        error_code ec;
        done += Reading ? socket.read_some(asio::buffer(data + done, bytes - done), ec)
                        : socket.write_some(asio::buffer(data + done, bytes - done), ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) {
            co_await socket.async_wait(Reading ? tcp::socket::wait_read : tcp::socket::wait_write,
                                       asio::redirect_error(asio::use_awaitable, ec));
            if (ec) co_return ec;
        } else if (ec) {
            co_return ec;
        }
    }
    co_return error_code{};
}

}  // namespace

asio::awaitable<ExchangeOutcome> ModbusTcpTransport::exchange(std::uint8_t unit, std::uint8_t function,
                                                              std::uint16_t first, std::uint16_t second) {
    auto s = state_;
    const std::uint16_t transaction_id = next_transaction_id();
    RequestFrame request = encode_request(transaction_id, unit, function, first, second);
    std::array<std::uint8_t, MBAP_HEADER_SIZE + MAX_PDU_SIZE> buffer{};

    s->arm();
    error_code ec = co_await transfer_exactly<false>(s->socket, request.data(), request.size());
    // The reply is read exactly as its header announces: first the header, then the PDU.
    if (!ec) ec = co_await transfer_exactly<true>(s->socket, buffer.data(), MBAP_HEADER_SIZE);
    if (ec) {
        ec = s->outcome(ec);
        s->disarm();
        co_return ExchangeOutcome{std::nullopt, ec};
    }
    const ReplyHeader header = decode_header(std::span<const std::uint8_t, MBAP_HEADER_SIZE>(buffer.data(), MBAP_HEADER_SIZE));
    const std::size_t pdu_size = check_header(header, transaction_id);  // throws for a broken header
    ec = s->outcome(co_await transfer_exactly<true>(s->socket, buffer.data() + MBAP_HEADER_SIZE, pdu_size));
    s->disarm();
    if (ec) co_return ExchangeOutcome{std::nullopt, ec};
    co_return ExchangeOutcome{
        decode_pdu(header.unit, function, std::span<const std::uint8_t>(buffer.data() + MBAP_HEADER_SIZE, pdu_size)),
        {}};
}

}  // namespace korvane::modbus_tcp

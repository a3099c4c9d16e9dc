#pragma once
// One Modbus TCP connection: resolve and connect, request/reply exchanges, close. Never
// throws for network trouble: every outcome of the network comes back as an error_code and
// the caller decides what it means. The only failure it raises is a reply whose MBAP header
// breaks the protocol (modbus::ProtocolViolation).
//
// The time limit bounds resolving and connecting together, every address the name resolves
// to included; then each exchange (sending the request and reading the whole reply) from its
// start. The limits are kept by the event loop's DeadlineWatch (one ticking timer for every
// transport instead of a timer per phase), and the exchange moves its bytes straight through
// the non-blocking socket, waiting on the loop only when the socket is not ready. A connect
// out of time closes the socket; an exchange out of time only cancels what waits on it, so
// the connection stays open for the caller to use or close.
//
// With a traffic log it records what went over the wire: a failed connect as an event, each
// request ADU as sent, the bytes received as they came (a reply cut short or refused marked
// so), and a reply that never came as an event.

#include <array>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

#include "modbus/operations.hpp"
#include "modbus/tcp/deadline_watch.hpp"
#include "modbus/traffic_log.hpp"

namespace korvane::modbus_tcp {

// How requests and replies are framed on the connection: MBAP (the Modbus TCP header), or
// RTU frames (unit, PDU, CRC) as serial-to-Ethernet converters pass them through.
enum class TcpFraming { mbap, rtu };

// The largest Modbus TCP ADU: the MBAP header and the largest PDU.
inline constexpr std::size_t MBAP_ADU_MAX = 7 + modbus::MAX_PDU_SIZE;

using Endpoints = std::vector<boost::asio::ip::tcp::endpoint>;
using ResolveDone = std::function<void(boost::system::error_code, Endpoints)>;
// Starts resolving a host name; calls `done` once, on the executor, whenever the answer
// comes. The system's resolver cannot be cancelled: an answer that comes after the time
// limit is simply dropped, and nothing waits for it.
using ResolveStart = std::function<void(const boost::asio::any_io_executor& executor, const std::string& host,
                                        std::uint16_t port, ResolveDone done)>;
ResolveStart system_resolver();

struct ConnectOutcome {
    // empty: connected; boost::asio::error::timed_out: the time limit ran out;
    // anything else: the error of the resolver or of the socket layer.
    boost::system::error_code error;
    bool connected() const { return !error; }
};

struct Reply {
    std::uint8_t unit = 0;  // as the reply's header carries it
    modbus::Pdu pdu;
};

struct ExchangeOutcome {
    // nullopt: no reply (time limit ran out, or the connection failed or closed before a whole reply)
    std::optional<Reply> reply;
    boost::system::error_code error;  // why there is no reply
};

class ModbusTcpTransport {
public:
    ModbusTcpTransport(boost::asio::any_io_executor executor, std::string host, std::uint16_t port, double timeout_s,
                       ResolveStart resolve = system_resolver(), modbus::TrafficLog* traffic = nullptr);
    ~ModbusTcpTransport();
    ModbusTcpTransport(const ModbusTcpTransport&) = delete;
    ModbusTcpTransport& operator=(const ModbusTcpTransport&) = delete;

    boost::asio::awaitable<ConnectOutcome> connect();

    // Sends one request PDU to `unit` and reads exactly its reply. MBAP: under a fresh
    // transaction id, the reply as long as its length field announces. RTU: the reply as
    // long as its function code and byte count tell; a reply whose CRC is wrong is no reply
    // (error bad_message), one from another unit breaks the protocol.
    boost::asio::awaitable<ExchangeOutcome> exchange(std::uint8_t unit, std::span<const std::uint8_t> request_pdu,
                                                     TcpFraming framing = TcpFraming::mbap);

    // Closes the socket; harmless when called again or when never connected.
    void close() noexcept;
    bool is_open() const { return socket_.is_open(); }

    // A held connection serves callers with their own time limits: each sets its own.
    void set_time_limit(double timeout_s);

private:
    boost::asio::awaitable<boost::system::error_code> resolve_and_connect();
    boost::asio::awaitable<boost::system::error_code> resolve(Endpoints& endpoints);
    // A reply that breaks the protocol comes back as its exception, so that it is recorded
    // before it is raised.
    struct Received {
        ExchangeOutcome outcome;
        std::exception_ptr violation;
    };
    boost::asio::awaitable<Received> send_and_receive(std::uint8_t unit, std::span<const std::uint8_t> request_pdu);
    boost::asio::awaitable<Received> send_and_receive_rtu(std::uint8_t unit, std::span<const std::uint8_t> request_pdu);
    void take_trailing_bytes();
    // Moves exactly `bytes` through the socket, adding each piece to `moved` as it crosses.
    boost::asio::awaitable<boost::system::error_code> transfer(bool reading, std::uint8_t* data, std::size_t bytes,
                                                               std::size_t& moved);
    // Starts a time-limited phase: when the limit runs out first, the socket is closed (a
    // connect) or its waits cancelled (an exchange), and the phase counts as timed out.
    void arm(bool close_on_expiry);
    void disarm() noexcept;
    static void expire(void* target);
    void record_connect(const boost::system::error_code& error);
    void record_exchange(std::uint8_t unit, const ExchangeOutcome& outcome, const Received& received);

    boost::asio::ip::tcp::socket socket_;
    std::string host_;
    std::uint16_t port_;
    boost::asio::steady_timer::duration limit_;
    ResolveStart resolve_;
    modbus::TrafficLog* traffic_;
    DeadlineWatch& watch_;
    std::optional<DeadlineWatch::Handle> watched_;
    bool close_on_expiry_ = false;
    bool timed_out_ = false;
    boost::asio::steady_timer* resolve_wait_ = nullptr;  // the wait for the resolver's answer, while it runs
    std::string link_;  // "tcp host:port", as the traffic log names this connection
    // The bytes of the exchange under way, as they crossed the socket.
    std::array<std::uint8_t, MBAP_ADU_MAX> sent_{};
    std::size_t sent_size_ = 0;
    std::array<std::uint8_t, MBAP_ADU_MAX> received_{};
    std::size_t received_size_ = 0;
    std::size_t reply_size_ = 0;  // RTU: the length of the reply frame within received_
};

// Transaction ids: one per request, process-wide, wrapping at 65535.
std::uint16_t next_transaction_id();

}  // namespace korvane::modbus_tcp

#pragma once
// What the Modbus client asks of a link to one device, over TCP (tcp_transport.hpp) or UDP
// (udp_transport.hpp): set it up, exchange a request for its reply, send a broadcast, close.
// Network trouble comes back as an error_code; a reply that breaks the protocol is raised as
// modbus::ProtocolViolation. A TCP connection reads and matches its replies in the exchange
// loop (exchange/exchange.hpp); UDP still in its own; the judgement of a whole frame is the
// framing's codec's (framing/codec.hpp).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include "modbus/framing/ascii.hpp"
#include "modbus/framing/mbap.hpp"
#include "modbus/framing/rtu.hpp"
#include "modbus/operations.hpp"
#include "modbus/traffic_log.hpp"

namespace korvane::modbus_tcp {

// How requests and replies are framed: one of the registered framings (framing/codecs.hpp),
// MBAP (the Modbus TCP header) unless told. The constants name the framings Korvane comes with
// for callers that want one of them; any registered codec will do.
struct TcpFraming {
    const framing::Codec* codec = &framing::mbap::CODEC;

    static const TcpFraming mbap;
    static const TcpFraming rtu;
    static const TcpFraming ascii;

    const framing::Codec& operator*() const { return *codec; }
    const framing::Codec* operator->() const { return codec; }
    friend bool operator==(const TcpFraming&, const TcpFraming&) = default;
};
inline constexpr TcpFraming TcpFraming::mbap{&framing::mbap::CODEC};
inline constexpr TcpFraming TcpFraming::rtu{&framing::rtu::CODEC};
inline constexpr TcpFraming TcpFraming::ascii{&framing::ascii::CODEC};

// What carries the frames: a TCP connection, or UDP datagrams (one frame each).
enum class LinkKind { tcp, udp };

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

// Starts `resolve` and waits for its answer. While it waits, `wait` points at the timer whose
// cancellation ends the wait (the transport's time limit cancels it): then operation_aborted.
boost::asio::awaitable<boost::system::error_code> await_resolution(const ResolveStart& resolve,
                                                                   const boost::asio::any_io_executor& executor,
                                                                   const std::string& host, std::uint16_t port,
                                                                   boost::asio::steady_timer*& wait,
                                                                   Endpoints& endpoints);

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
    // nullopt: no reply (time limit ran out, or the link failed or closed before a whole reply)
    std::optional<Reply> reply;
    boost::system::error_code error;  // why there is no reply
};

class ModbusTransport {
public:
    virtual ~ModbusTransport() = default;

    virtual boost::asio::awaitable<ConnectOutcome> connect() = 0;
    // One request PDU to `unit` and exactly its reply.
    virtual boost::asio::awaitable<ExchangeOutcome> exchange(std::uint8_t unit,
                                                             std::span<const std::uint8_t> request_pdu,
                                                             TcpFraming framing) = 0;
    // A broadcast (unit 0) over RTU or ASCII framing: sent once, nothing answers it. The error
    // of the send, empty when it went out whole.
    virtual boost::asio::awaitable<boost::system::error_code> send_broadcast(std::span<const std::uint8_t> request_pdu,
                                                                             TcpFraming framing) = 0;
    // Something came that answered nothing asked: close before anything else is sent.
    virtual bool untrusted() const = 0;
    virtual void close() noexcept = 0;
    virtual bool is_open() const = 0;
    // Each caller sets its own time limit.
    virtual void set_time_limit(double timeout_s) = 0;
};

// Transaction ids: one per request, drawn from a process-wide pseudo-random sequence, so that a
// device repeating a reply under the next id (id + 1) does not hit the next request's id.
std::uint16_t next_transaction_id();

// A transport of `kind` to host:port, not yet set up.
std::unique_ptr<ModbusTransport> make_transport(LinkKind kind, boost::asio::any_io_executor executor, std::string host,
                                                std::uint16_t port, double timeout_s,
                                                modbus::TrafficLog* traffic = nullptr);

}  // namespace korvane::modbus_tcp

#pragma once
// One Modbus TCP connection: resolve and connect, request/reply exchanges, close. Never
// throws for network trouble: every outcome of the network comes back as an error_code and
// the caller decides what it means. The only failure it raises is a reply that breaks the
// protocol (modbus::ProtocolViolation).
//
// The connection is a byte link of the exchange loop (exchange/exchange.hpp), which reads the
// reply and matches it to its request; what the connection adds (every framing):
// - Before the request goes out, whatever already waits on the connection is read off and
//   recorded as stale, and the exchange fails without sending: such bytes answer nothing the
//   caller asked now, so the connection is no longer trusted (a held connection is replaced).
// - MBAP: a whole frame of another transaction, which the loop sets aside, leaves the
//   connection untrusted.
// - RTU and ASCII framing: no transaction id, so the unit, the function and the frame's size (judged
//   by the operation) are all there is. A repeated or late reply of an earlier request would
//   be indistinguishable from this one's, so the caller never sends a second request on the
//   connection (see modbus_client.cpp): whatever comes late dies with it.
// - Bytes behind a reply leave the reply standing but the connection untrusted.
// The caller closes an untrusted connection before anything else is sent on it (see
// held_connections.hpp): a reply that comes after its request's time dies with it.
//
// The time limit bounds resolving and connecting together, every address the name resolves
// to included; then each exchange (sending the request and reading the whole reply) from its
// start. The limits are kept by the event loop's DeadlineWatch (one ticking timer for every
// transport instead of a timer per phase), and the exchange moves its bytes straight through
// the non-blocking socket, waiting on the loop only when the socket is not ready. A connect
// out of time closes the socket; an exchange out of time only cancels what waits on it (the
// caller closes the connection: a late reply may still come).
//
// With a traffic log it records what went over the wire: a failed connect as an event, the
// stale bytes read off before a request, each request ADU as sent, the bytes received as
// they came (a frame of another transaction, a reply cut short or refused marked so), and a
// reply that never came as an event.

#include <array>
#include <chrono>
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

#include "modbus/exchange/byte_link.hpp"
#include "modbus/exchange/exchange.hpp"
#include "modbus/framing/ascii.hpp"
#include "modbus/framing/codec.hpp"
#include "modbus/framing/rtu.hpp"
#include "modbus/operations.hpp"
#include "modbus/tcp/modbus_transport.hpp"
#include "modbus/tcp/deadline_watch.hpp"
#include "modbus/traffic_log.hpp"

namespace korvane::modbus_tcp {

// The largest frame either way on the connection: an ASCII frame of the largest PDU.
inline constexpr std::size_t TCP_FRAME_MAX = framing::ascii::MAX_FRAME;

// RTU framing over TCP: the quiet that ends a reply whose length its function code does not tell.
using framing::rtu::RTU_QUIET_GAP;

class ModbusTcpTransport final : public ModbusTransport, private exchange::ByteLink {
public:
    ModbusTcpTransport(boost::asio::any_io_executor executor, std::string host, std::uint16_t port, double timeout_s,
                       ResolveStart resolve = system_resolver(), modbus::TrafficLog* traffic = nullptr);
    ~ModbusTcpTransport();
    ModbusTcpTransport(const ModbusTcpTransport&) = delete;
    ModbusTcpTransport& operator=(const ModbusTcpTransport&) = delete;

    boost::asio::awaitable<ConnectOutcome> connect() override;

    // Sends one request PDU to `unit` and reads exactly its reply (see the matching rule
    // above). MBAP: under a fresh transaction id, the reply as long as its length field
    // announces. RTU: the reply as long as its function code and byte count tell; a reply
    // whose CRC is wrong is no reply (error bad_message), one from another unit breaks the
    // protocol. ASCII: the reply up to its LF, judged as RTU (LRC for CRC).
    boost::asio::awaitable<ExchangeOutcome> exchange(std::uint8_t unit, std::span<const std::uint8_t> request_pdu,
                                                     TcpFraming framing) override;

    // A broadcast over RTU or ASCII framing (unit 0): the request goes out once and nothing
    // answers it. The error of the send, empty when it went out whole.
    boost::asio::awaitable<boost::system::error_code> send_broadcast(std::span<const std::uint8_t> request_pdu,
                                                                     TcpFraming framing) override;

    // Reads off whatever waits on the connection without waiting, records it as stale and
    // marks the connection untrusted; true when there was anything.
    bool take_stale();

    // Bytes came on this connection that answered nothing asked (stale bytes, a frame of another
    // transaction, bytes behind a reply): close it before anything else is sent on it.
    bool untrusted() const override { return untrusted_; }

    // Closes the socket; harmless when called again or when never connected.
    void close() noexcept override;
    bool is_open() const override { return socket_.is_open(); }

    // A held connection serves callers with their own time limits: each sets its own.
    void set_time_limit(double timeout_s) override;

private:
    boost::asio::awaitable<boost::system::error_code> resolve_and_connect();
    boost::asio::awaitable<boost::system::error_code> resolve(Endpoints& endpoints);
    // A reply that breaks the protocol comes back as its exception, so that it is recorded
    // before it is raised.
    struct Received {
        ExchangeOutcome outcome;
        std::exception_ptr violation;
    };
    // What the exchange loop came to: the reply, or why there is none.
    Received take_exchanged(const exchange::Exchanged& exchanged);
    void clear_bytes();
    boost::asio::awaitable<boost::system::error_code> send(std::uint8_t unit, std::span<const std::uint8_t> adu);

    // The connection as the exchange loop's byte link.
    boost::asio::awaitable<exchange::LinkStep> clear(std::vector<std::uint8_t>& stale) override;
    boost::asio::awaitable<exchange::LinkStep> write(std::span<const std::uint8_t> bytes) override;
    boost::asio::awaitable<exchange::LinkStep> read(std::vector<std::uint8_t>& received,
                                                    exchange::ReadGoal goal) override;
    void take_ready(std::vector<std::uint8_t>& received) override;
    boost::asio::awaitable<void> settle() override;

    // RTU framing: reads what comes until the connection stays quiet for RTU_QUIET_GAP (then
    // nothing was added) or the buffer is full.
    boost::asio::awaitable<boost::system::error_code> read_until_quiet(std::vector<std::uint8_t>& received);
    // Reads what the socket has, at least a byte (waiting when it has nothing).
    boost::asio::awaitable<boost::system::error_code> receive_some(std::vector<std::uint8_t>& received);
    boost::system::error_code read_ready(std::vector<std::uint8_t>& received);
    // Reads exactly `bytes` into `data`, counting each piece in `moved` as it comes.
    boost::asio::awaitable<boost::system::error_code> read_exactly(std::uint8_t* data, std::size_t bytes,
                                                                   std::size_t& moved);
    boost::asio::awaitable<boost::system::error_code> write_all(std::span<const std::uint8_t> bytes);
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
    bool untrusted_ = false;
    std::uint16_t last_transaction_id_ = 0;
    std::uint8_t exchange_unit_ = 0;                     // the unit of the exchange under way
    std::string bad_check_ = "bad CRC";                  // how the traffic log names a frame whose check is wrong
    boost::asio::steady_timer* resolve_wait_ = nullptr;  // the wait for the resolver's answer, while it runs
    std::string link_;                                   // "tcp host:port", as the traffic log names this connection
    exchange::ExchangeBytes bytes_;                      // the bytes of the exchange under way, as they crossed
    std::size_t reply_size_ = 0;                         // the length of the reply frame within them (0: the whole)
};

}  // namespace korvane::modbus_tcp

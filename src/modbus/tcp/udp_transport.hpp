#pragma once
// Modbus over UDP to one device: one datagram a request, one a reply, each holding one whole
// frame (MBAP, RTU or ASCII). Never throws for network trouble; a reply that breaks the
// protocol is raised as modbus::ProtocolViolation, as over TCP.
//
// How a reply is matched to its request (the frame itself is judged by its codec, as over TCP,
// see framing/codec.hpp):
// - A datagram from another address or port than the device's is dropped (and recorded so).
// - A datagram that is not one whole valid frame (cut short, bytes behind the frame, a bad
//   header, a wrong CRC or LRC) is recorded and the wait goes on within the time limit: a
//   datagram stands alone, so a damaged one leaves nothing out of step and the answer may
//   still come in the next.
// - MBAP: a frame of another transaction is set aside and the wait goes on.
// - Datagrams already waiting before a request are read off and recorded as stale.
// Each attempt of the client sets up its own socket on a fresh local port (connect() opens
// it), so a late reply to an earlier attempt dies with that socket. The socket is not
// connect()ed to the device: a connected socket would have the system drop datagrams of
// other senders unseen, and the traffic log is to show them.
//
// The time limit bounds resolving a host name; then each exchange from sending the request
// to the whole reply. A bounded number of datagrams that answer nothing are looked at per
// exchange; past that the device is taken to flood and the exchange fails.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "modbus/tcp/deadline_watch.hpp"
#include "modbus/tcp/modbus_transport.hpp"
#include "modbus/framing/codec.hpp"

namespace korvane::modbus_tcp {

class ModbusUdpTransport final : public ModbusTransport {
public:
    ModbusUdpTransport(boost::asio::any_io_executor executor, std::string host, std::uint16_t port, double timeout_s,
                       ResolveStart resolve = system_resolver(), modbus::TrafficLog* traffic = nullptr);
    ~ModbusUdpTransport() override;
    ModbusUdpTransport(const ModbusUdpTransport&) = delete;
    ModbusUdpTransport& operator=(const ModbusUdpTransport&) = delete;

    // Resolves the host and opens a socket on a fresh local port; nothing goes to the device.
    boost::asio::awaitable<ConnectOutcome> connect() override;
    boost::asio::awaitable<ExchangeOutcome> exchange(std::uint8_t unit, std::span<const std::uint8_t> request_pdu,
                                                     TcpFraming framing) override;
    boost::asio::awaitable<boost::system::error_code> send_broadcast(std::span<const std::uint8_t> request_pdu,
                                                                     TcpFraming framing) override;
    // Nothing carries over from one exchange to the next but stale datagrams, read off each time.
    bool untrusted() const override { return false; }
    void close() noexcept override;
    bool is_open() const override { return socket_.is_open(); }
    void set_time_limit(double timeout_s) override;

    // The local port of the socket (0 when closed), for tests.
    std::uint16_t local_port() const;

private:
    // What one datagram from the device is to the waiting request.
    struct Judged {
        std::optional<framing::ReplyCheck> match;  // nullopt: not one whole valid frame
        std::string why;                           // nullopt match: what was wrong with it
        std::uint8_t unit = 0;                     // the unit it names, for the traffic log
    };
    Judged judge(std::span<const std::uint8_t> datagram, std::uint8_t unit, const framing::Codec& codec,
                 std::uint16_t asked) const;
    boost::asio::awaitable<boost::system::error_code> resolve();
    boost::asio::awaitable<boost::system::error_code> send(std::uint8_t unit, std::span<const std::uint8_t> adu);
    void take_stale();
    void arm();
    void disarm() noexcept;
    static void expire(void* target);
    void record(int unit, std::span<const std::uint8_t> bytes, std::string_view note = {});

    boost::asio::ip::udp::socket socket_;
    std::string host_;
    std::uint16_t port_;
    boost::asio::steady_timer::duration limit_;
    ResolveStart resolve_;
    modbus::TrafficLog* traffic_;
    DeadlineWatch& watch_;
    std::optional<DeadlineWatch::Handle> watched_;
    bool timed_out_ = false;
    boost::asio::ip::udp::endpoint device_;
    boost::asio::steady_timer* resolve_wait_ = nullptr;  // the wait for the resolver's answer, while it runs
    std::string link_;                                   // "udp host:port"
    // One datagram: room for the largest frame and more, so that an oversized one shows.
    std::array<std::uint8_t, framing::ascii::MAX_FRAME + 64> datagram_{};
};

}  // namespace korvane::modbus_tcp

#pragma once
// A fake Modbus TCP device on 127.0.0.1 (ephemeral port), on its own thread. A reply
// function decides what it sends back for each request; the builders below cover the usual
// behaviours, and a test can write its own in a line. Every connection is recorded with its
// times and the unit id, function code and fields of its request.
//
// Values it serves (answer_values): holding register a = 0x1000 + a, input register
// a = 0x2000 + a, coil a is on when a % 3 == 0, discrete input a is on when a % 2 == 1. Fill
// bits after the requested bits are set, so that a client which keeps them shows it.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "support/device_request.hpp"

namespace korvane::test {

// What the device does with one request: waits `delay` (reading nothing meanwhile), sends
// `bytes` as they are (header included; nothing: stays silent and reads on), then closes the
// connection when asked. `later` goes out `later_after` after that on its own, while the device
// reads and answers on: a repeated or late reply that lands in the middle of later exchanges.
struct DeviceReply {
    Bytes bytes;
    bool close = false;
    std::chrono::milliseconds delay{0};
    Bytes later{};
    std::chrono::milliseconds later_after{0};
};
using ReplyFunction = std::function<DeviceReply(const DeviceRequest&)>;

// The PDU a well-behaved device answers, and a PDU framed as the reply to a request.
Bytes normal_pdu(const DeviceRequest& request);
Bytes frame(const DeviceRequest& request, const Bytes& pdu);

ReplyFunction answer_values();
ReplyFunction answer_pdu(std::function<Bytes(const DeviceRequest&)> pdu);  // framed as the reply
ReplyFunction exception_reply(std::optional<int> code);                    // nullopt: function code alone
ReplyFunction silent();
ReplyFunction close_mid_reply();  // half a header, then the connection closes
// The well-behaved reply with its bytes edited: edit_reply([](Bytes& b) { b[3] = 1; }).
ReplyFunction edit_reply(std::function<void(Bytes&)> edit);
// The first `n` requests get `first`, the later ones `then`.
ReplyFunction first_then(int n, ReplyFunction first, ReplyFunction then);
// RTU mode: the well-behaved reply as an RTU frame (unit, PDU, CRC), edited as a test needs.
ReplyFunction rtu_reply(std::function<void(Bytes&)> edit = {});
// ASCII mode: the well-behaved reply as an ASCII frame, edited as a test needs.
ReplyFunction ascii_reply(std::function<void(Bytes&)> edit = {});

struct FakeConnection {
    std::chrono::steady_clock::time_point accepted;
    std::optional<std::chrono::steady_clock::time_point> replied;  // just before the reply went out
    std::optional<int> unit;
    std::optional<int> function;
    std::optional<int> first;   // address
    std::optional<int> second;  // count or value
    int requests = 0;           // requests read on this connection (the fields above: the last one)
    bool closed = false;        // the connection has ended, from either side
};

struct FakeTcpOptions {
    // Replies are held back until this many connections wait for theirs at once; then all
    // are answered (bounded: after 20 s they are answered anyway).
    int hold_until = 0;
    // Requests come as RTU frames (unit, PDU, CRC) without the MBAP header, as through a
    // serial-to-Ethernet converter; replies go out as the reply function gives them (see
    // rtu_reply). The request's CRC is not checked.
    bool rtu = false;
    // Requests come as Modbus ASCII frames (':', hex, LRC, CR LF); a request that is no valid
    // ASCII frame closes the connection. Replies go out as the reply function gives them (see
    // ascii_reply).
    bool ascii = false;
};

class FakeTcpDevice {
public:
    explicit FakeTcpDevice(ReplyFunction reply = answer_values(), FakeTcpOptions options = {});
    ~FakeTcpDevice();
    FakeTcpDevice(const FakeTcpDevice&) = delete;
    FakeTcpDevice& operator=(const FakeTcpDevice&) = delete;

    unsigned short port() const { return port_; }
    std::vector<FakeConnection> connections() const;
    // Connections not closed yet, by the client or by the device.
    int open_connections() const;
    // The largest number of connections that waited for a reply at the same time.
    int max_waiting() const;
    // Replies sent `later` so far (on loopback they are in the client's socket once counted).
    int later_sent() const;

    static std::uint16_t holding_value(int address) { return static_cast<std::uint16_t>(0x1000 + address); }
    static std::uint16_t input_value(int address) { return static_cast<std::uint16_t>(0x2000 + address); }
    static bool coil_value(int address) { return address % 3 == 0; }
    static bool discrete_value(int address) { return address % 2 == 1; }

    // A loopback port with nothing listening: connections to it are refused.
    static unsigned short closed_port();

    struct Shared;

private:
    boost::asio::io_context io_;
    std::shared_ptr<Shared> shared_;
    unsigned short port_ = 0;
    std::thread thread_;
};

}  // namespace korvane::test

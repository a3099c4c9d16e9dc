#pragma once
// One configurable fake Modbus TCP device on 127.0.0.1 (ephemeral port), on its own
// thread. The behaviour chosen per test decides how it answers; every connection is
// recorded with its times and the unit id and function code of its request.
//
// Values it serves: holding register a = 0x1000 + a, input register a = 0x2000 + a,
// coil a is on when a % 3 == 0, discrete input a is on when a % 2 == 1. Fill bits after
// the requested bits are set, so that a client which keeps them shows it.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace korvane::test {

enum class Malformed {
    none,
    protocol_id,       // protocol id 1
    transaction_id,    // transaction id of another request
    length_too_small,  // length field 1: not even a function code
    length_too_large,  // length field 300: more than Modbus carries
    function_code,     // a function code that answers another request
    byte_count,        // byte count larger than the data that follows
    close_mid_reply,   // half a header, then the connection closes (not malformed: no reply)
};

struct FakeTcpBehaviour {
    enum class Mode { answer, silent, exception };
    Mode mode = Mode::answer;
    // Mode::exception: the code of the exception reply; nullopt: an exception reply that
    // carries the function code alone.
    std::optional<int> exception_code = 2;
    // Mode::exception: only the first this-many requests get it, the later ones are
    // answered; -1: every request.
    int exceptions_first = -1;
    int register_delta = 0;                   // register replies carry count + delta registers
    std::optional<int> bit_bytes;             // bit replies carry this many data bytes (default: enough)
    std::optional<std::uint16_t> write_echo;  // write replies echo this value instead of the written one
    bool without_data = false;                // read replies are the function code alone
    Malformed malformed = Malformed::none;
    // Replies are held back until this many connections wait for theirs at once; then
    // all are answered (bounded: after 20 s they are answered anyway).
    int hold_until = 0;
};

struct FakeConnection {
    std::chrono::steady_clock::time_point accepted;
    std::optional<std::chrono::steady_clock::time_point> replied;  // when the reply went out
    std::optional<int> unit;
    std::optional<int> function;
    std::optional<int> first;   // address
    std::optional<int> second;  // count or value
};

class FakeTcpDevice {
public:
    explicit FakeTcpDevice(FakeTcpBehaviour behaviour = {});
    ~FakeTcpDevice();
    FakeTcpDevice(const FakeTcpDevice&) = delete;
    FakeTcpDevice& operator=(const FakeTcpDevice&) = delete;

    unsigned short port() const { return port_; }
    std::vector<FakeConnection> connections() const;
    // The largest number of connections that waited for a reply at the same time.
    int max_waiting() const;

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

#pragma once
// A small Modbus RTU device on the far end of a pty pair, on its own thread, framing its
// requests and replies with the codecs under test's own (RTU, or ASCII when asked). It
// answers unit `unit` only; requests to other units get no reply.
//
// Values it serves (as the fake TCP device does): holding register a = 0x1000 + a, input
// register a = 0x2000 + a, coil a is on when a % 3 == 0, discrete input a is on when
// a % 2 == 1; written holding registers keep the written value.
//
// Faults at known addresses (the first address of a request, any function):
//   9001..9011  an exception reply with code (address - 9000)
//   9997        a reply whose CRC (ASCII: LRC) is wrong (unreadable reply)
//   9998        a well-formed reply from another unit (protocol violation)
//   9999        silence: the request is received and never answered
//
// A user function code, USER_FUNCTION (65) without data, is answered with USER_REPLY after the
// function code: a reply whose length nothing but the line falling silent tells.
//
// Behaviours for every request (set_behaviour), as hostile devices on a real line show them:
// each reply sent twice, stray bytes after each reply (both as a write of their own, `pace`
// after the reply), replies trickling in one byte at a time, a wrong CRC, replies from
// another unit, a write echo naming another register, device identification that pages on
// for ever, silence. A reply delay (set_reply_delay) makes replies come late.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace korvane::test {

class FakeRtuSlave {
public:
    static constexpr int EXCEPTION_BASE = 9000;
    static constexpr int BAD_CRC = 9997;
    static constexpr int WRONG_UNIT = 9998;
    static constexpr int SILENT = 9999;
    static constexpr int USER_FUNCTION = 65;
    static constexpr const char* USER_REPLY = "kor";

    enum class Behaviour {
        normal,
        double_reply,       // every reply twice, the copy `pace` after the reply
        trailing_bytes,     // three stray bytes `pace` after every reply
        trickle,            // every reply one byte at a time, `pace` apart (stops when the behaviour changes)
        bad_crc,            // every reply with a wrong CRC
        other_unit,         // every reply from the next unit up
        wrong_echo,         // a write's echo names the next register up (a read is answered as usual)
        endless_device_id,  // only device identification (FC 43/14) is answered, `pace` after the
                            // request: one object a page, "more follows" on every page
        silent,             // no reply at all
    };

    struct Request {
        int unit;
        int function;
        int address;
        int second;  // count or value
    };

    enum class Framing { rtu, ascii };

    explicit FakeRtuSlave(std::string device, int unit = 1, Framing framing = Framing::rtu);
    ~FakeRtuSlave();
    FakeRtuSlave(const FakeRtuSlave&) = delete;
    FakeRtuSlave& operator=(const FakeRtuSlave&) = delete;

    // Delay before each reply (to stand in for the time a real line takes, or to reply late).
    void set_reply_delay(std::chrono::microseconds delay);
    void set_behaviour(Behaviour behaviour, std::chrono::milliseconds pace = {});

    std::vector<Request> requests() const;
    // Polls until a request with this first address has come in (bounded by `limit`).
    bool wait_for_request(int address, std::chrono::milliseconds limit) const;
    std::size_t replies_sent() const;  // replies that went out whole
    std::size_t extras_sent() const;   // copies and stray bytes that went out after a reply
    // Polls until `count` replies have gone out whole (bounded by `limit`).
    bool wait_for_replies(std::size_t count, std::chrono::milliseconds limit) const;
    std::uint16_t holding(int address) const;

    static std::uint16_t holding_value(int address) { return static_cast<std::uint16_t>(0x1000 + address); }
    static std::uint16_t input_value(int address) { return static_cast<std::uint16_t>(0x2000 + address); }
    static bool coil_value(int address) { return address % 3 == 0; }
    static bool discrete_value(int address) { return address % 2 == 1; }

    struct State;

private:
    std::shared_ptr<State> state_;
    std::thread thread_;
};

}  // namespace korvane::test

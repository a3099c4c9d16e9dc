#pragma once
// A small Modbus RTU device on the far end of a pty pair, on its own thread, framing its
// requests and replies with the codecs under test's own (RTU, or ASCII when asked). It reads
// requests to unit `unit` only; requests to other units get no reply. A reply function
// (settable while it runs) decides what goes on the line for each request; the builders in
// rtu_replies cover the usual behaviours, and a test can write its own in a line.
//
// Values it serves (rtu_replies::answer_values, as the fake TCP device does): holding register
// a = 0x1000 + a, input register a = 0x2000 + a, coil a is on when a % 3 == 0, discrete input a
// is on when a % 2 == 1; written holding registers keep the written value.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/device_request.hpp"

namespace korvane::test {

// What the device puts on the line for one request: waits `delay` (reading nothing
// meanwhile), then sends `bytes` as they are (nothing: silence), one byte every `pace` when a
// pace is given. `later` goes out `later_after` after that as a write of its own: a repeated
// reply or stray bytes that reach the near end after the reply. A reply `until_replaced` is
// dropped, even half sent, once the test sets another reply function.
struct RtuReply {
    Bytes bytes;
    std::chrono::microseconds delay{0};
    std::chrono::milliseconds pace{0};
    Bytes later{};
    std::chrono::milliseconds later_after{0};
    bool until_replaced = false;
};

// What a reply function has at hand besides the request: the device's unit, its framing and
// its registers.
class RtuDeviceSide {
public:
    virtual int unit() const = 0;
    // A frame of the device's framing (RTU or ASCII) from `unit`.
    virtual Bytes frame(int unit, const Bytes& pdu) const = 0;
    // The frame with a wrong CRC (ASCII: LRC).
    virtual Bytes spoil_check(Bytes frame) const = 0;
    // The reply PDU of a well-behaved device, served from (and writing to) the stored registers;
    // an exception for a function it lacks or registers it does not have.
    virtual Bytes answer(const DeviceRequest& request) = 0;

protected:
    ~RtuDeviceSide() = default;
};

using RtuReplyFunction = std::function<RtuReply(const DeviceRequest&, RtuDeviceSide&)>;

namespace rtu_replies {

RtuReplyFunction answer_values();
RtuReplyFunction silent();
RtuReplyFunction exception_reply(int code);
RtuReplyFunction bad_check();   // the well-behaved reply with a wrong CRC (ASCII: LRC)
RtuReplyFunction other_unit();  // the well-behaved reply from the next unit up
// A write's echo (FC 5, 6) naming the next register up; other requests answered as usual.
RtuReplyFunction wrong_echo();
// Every reply twice, the copy `pace` after the reply.
RtuReplyFunction double_reply(std::chrono::milliseconds pace = {});
// Three stray bytes (00 FF 55) `pace` after every reply.
RtuReplyFunction trailing_bytes(std::chrono::milliseconds pace = {});
// Every reply one byte at a time, `pace` apart.
RtuReplyFunction trickle(std::chrono::milliseconds pace);
// Only device identification (FC 43/14) is answered, `pace` after the request: one object a
// page, "more follows" on every page.
RtuReplyFunction endless_device_id(std::chrono::milliseconds pace);
// `function` is answered with `data` after the function code, a reply whose length nothing but
// the line falling silent tells; other requests go to `otherwise`.
RtuReplyFunction user_function(int function, Bytes data, RtuReplyFunction otherwise = answer_values());
// What `reply` does, `delay` later.
RtuReplyFunction delayed(std::chrono::microseconds delay, RtuReplyFunction reply = answer_values());

}  // namespace rtu_replies

class FakeRtuDevice {
public:
    enum class Framing { rtu, ascii };

    explicit FakeRtuDevice(std::string device, int unit = 1, Framing framing = Framing::rtu,
                           RtuReplyFunction reply = rtu_replies::answer_values());
    ~FakeRtuDevice();
    FakeRtuDevice(const FakeRtuDevice&) = delete;
    FakeRtuDevice& operator=(const FakeRtuDevice&) = delete;

    // From the next request on (a reply under way finishes unless it is `until_replaced`).
    void set_reply(RtuReplyFunction reply);

    std::vector<DeviceRequest> requests() const;
    // Polls until a request with this first address has come in (bounded by `limit`).
    bool wait_for_request(int address, std::chrono::milliseconds limit) const;
    std::size_t replies_sent() const;  // replies that went out whole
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

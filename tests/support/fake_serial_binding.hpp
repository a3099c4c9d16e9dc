#pragma once
// A scripted serial binding for tests of the RTU client: each create/open/close/exchange
// takes its outcome from a script (a reply PDU or a failure of the line), every call is
// recorded with the thread that made it.
// Also RtuLogCapture, which collects the records of the "app.modbus_rtu_client" channel.

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <spdlog/common.h>
#include <spdlog/sinks/base_sink.h>

#include "modbus/rtu/serial_binding.hpp"

namespace korvane::test {

struct FakeOpen {
    enum class Kind { opens, returns_false, fails } kind = Kind::opens;
    std::string text;  // failure text
};

// What the next exchange gets. A reply is, in this order of precedence: exactly `pdu`; an
// exception reply with `exception` as its code; `registers` or `bits` in a reply to the
// request's function; else a well-formed answer (zeros read, a write echoed: all of a single
// write, the address and quantity of a write of many).
struct FakeRequest {
    enum class Kind { reply, io_failure, protocol_failure, other_failure } kind = Kind::reply;
    std::string text;  // failure text
    std::vector<std::uint16_t> registers;
    std::vector<bool> bits;
    std::optional<int> exception;
    std::vector<std::uint8_t> pdu;
    // The bytes the line shows with it, as a real line keeps them: `stale` were waiting before
    // the request; `received` came after a failure, or after a reply's frame (trailing bytes).
    std::vector<std::uint8_t> stale;
    std::vector<std::uint8_t> received;
    std::chrono::milliseconds delay{0};  // how long the exchange takes before its outcome
};

// Reply PDUs.
std::vector<std::uint8_t> registers_pdu(int function, const std::vector<std::uint16_t>& values);
std::vector<std::uint8_t> bits_pdu(int function, const std::vector<bool>& bits);  // padded to whole bytes
std::vector<std::uint8_t> exception_pdu(int function, int code);

struct FakeCall {
    std::string what;  // "create /dev/x", "open", "close", "unit 1: 03 00 00 00 03", ...
    std::thread::id thread;
};

class FakeSerialBinding : public rtu::SerialBinding, public std::enable_shared_from_this<FakeSerialBinding> {
public:
    // Script: consumed front first; an empty queue means "opens" / a well-formed answer.
    void push_create_failure(std::string text);
    void push_open(FakeOpen outcome);
    void push_request(FakeRequest outcome);
    // What an exchange gets once the script is used up (at first: a well-formed answer at once).
    void set_default_request(FakeRequest outcome);
    void set_close_failure(std::optional<std::string> text);

    std::vector<FakeCall> calls() const;
    std::vector<std::string> call_names() const;
    std::vector<rtu::LineSettings> created() const;

    std::unique_ptr<rtu::SerialModbusClient> create(const rtu::LineSettings& settings) override;

    // used by the fake clients
    void record(std::string what);
    FakeOpen next_open();
    FakeRequest next_request();
    std::optional<std::string> close_failure() const;

private:
    mutable std::mutex lock_;
    std::deque<std::string> create_failures_;
    std::deque<FakeOpen> opens_;
    std::deque<FakeRequest> requests_;
    FakeRequest default_request_;
    std::optional<std::string> close_failure_;
    std::vector<FakeCall> calls_;
    std::vector<rtu::LineSettings> created_;
};

struct LogRecord {
    spdlog::level::level_enum level;
    std::string text;
    bool operator==(const LogRecord&) const = default;
};

// Collects the RTU channel's records (info and up) while it lives.
class RtuLogCapture {
public:
    RtuLogCapture();
    ~RtuLogCapture();
    std::vector<LogRecord> records() const;
    void clear();

    class Sink;

private:
    std::shared_ptr<Sink> sink_;
    spdlog::level::level_enum previous_level_;
};

}  // namespace korvane::test

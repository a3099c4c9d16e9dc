#pragma once
// The serial line underneath ModbusRtuClient, behind a small interface so that tests can put
// a scripted line in place of the real one. The line only moves PDUs: a request PDU goes to
// a unit, the reply PDU comes back; what the PDUs mean is not its business.
//
// Outcomes of an exchange, as ModbusRtuClient sees them:
//   - a SerialReply: a whole frame from the unit asked, its CRC right; its PDU may be a
//     normal or an exception reply, or may not answer the request at all (the caller judges);
//   - a LineFailure of kind io: nothing came back in time, the reply did not complete in time,
//     the reply could not be read (bad CRC or LRC), reading/writing the device file failed, or
//     the line was closed under the exchange. The line is closed afterwards;
//   - a LineFailure of kind protocol: a frame came but broke the protocol (from another unit);
//   - an exception: a failure outside the line (for example a unit the line cannot address).

#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "modbus/exchange/byte_link.hpp"

namespace korvane::rtu {

// The six line settings of a connection, in the order the connection info lists them, and
// the framing the line speaks.
struct LineSettings {
    std::string port;
    int baudrate = 9600;
    std::string parity = "N";
    int stopbits = 1;
    int bytesize = 8;
    double timeout = 3.0;         // seconds; the response time limit of the line
    std::string framing = "rtu";  // "rtu" or "ascii"
    bool rs485 = false;           // the driver switches the RS-485 transceiver's direction itself
};

// The bytes of one exchange as they crossed the line, never rebuilt: stale, the request frame
// (unit, PDU, CRC; ASCII: its characters), what was received after it.
using LineBytes = exchange::ExchangeBytes;

// A failed exchange as its outcome: the kind, the text and the bytes it saw.
struct LineFailure {
    enum class Kind { io, protocol } kind = Kind::io;
    std::string text;
    LineBytes bytes;
};

// A failed exchange, with the bytes it saw, as the RTU client throws it on.
class SerialLineFailure : public std::runtime_error {
public:
    SerialLineFailure(const std::string& text, LineBytes bytes) : std::runtime_error(text), bytes_(std::move(bytes)) {}
    const LineBytes& bytes() const { return bytes_; }

private:
    LineBytes bytes_;
};

class SerialIoFailure : public SerialLineFailure {
public:
    explicit SerialIoFailure(const std::string& text, LineBytes bytes = {})
        : SerialLineFailure(text, std::move(bytes)) {}
};

class SerialProtocolFailure : public SerialLineFailure {
public:
    explicit SerialProtocolFailure(const std::string& text, LineBytes bytes = {})
        : SerialLineFailure(text, std::move(bytes)) {}
};

struct SerialReply {
    std::vector<std::uint8_t> pdu;  // function code and data of the reply frame
    LineBytes bytes;
    std::size_t frame = 0;  // the reply frame's length at the start of bytes.received
};

using LineOutcome = std::variant<SerialReply, LineFailure>;

// The failure as the exception the RTU client throws for it.
[[noreturn]] inline void throw_failure(LineFailure failure) {
    if (failure.kind == LineFailure::Kind::io) throw SerialIoFailure(failure.text, std::move(failure.bytes));
    throw SerialProtocolFailure(failure.text, std::move(failure.bytes));
}

// One serial line: created closed, opened once, closed when done. Exchanges run on the event
// loop of their caller, one at a time (the caller sees to that).
class SerialModbusClient {
public:
    virtual ~SerialModbusClient() = default;
    // true/false as the client reports it; a failure carries its message text.
    virtual bool open() = 0;
    // Also ends an exchange under way: it comes back as an io failure. The client must live
    // until that exchange has come back.
    virtual void close() = 0;
    // Sends `request_pdu` to `unit` once; the frame that came back, or what went wrong.
    virtual boost::asio::awaitable<LineOutcome> exchange(int unit, std::span<const std::uint8_t> request_pdu) = 0;
    // The time limit of the exchanges that follow, in seconds (the line's own at creation).
    virtual void set_response_timeout(double seconds) = 0;
};

class SerialBinding {
public:
    virtual ~SerialBinding() = default;
    // A client for these settings, not yet open; a failure carries its message text.
    virtual std::unique_ptr<SerialModbusClient> create(const LineSettings& settings) = 0;
};

// The real line: the system's serial port, driven by Korvane itself.
std::shared_ptr<SerialBinding> native_binding();

// The name under which a port is opened. On Windows, ports above COM9 only open
// through the \\.\COMn form; every other name is opened as given.
std::string serial_open_name(const std::string& port, bool windows);

}  // namespace korvane::rtu

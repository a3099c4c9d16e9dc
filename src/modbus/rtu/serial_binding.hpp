#pragma once
// The serial Modbus client underneath ModbusRtuClient, behind a small interface so that
// tests can put a scripted client in place of the real line.
//
// Outcomes of a request, as ModbusRtuClient sees them:
//   - a SerialReply; `is_error` set when the device answered with an exception reply,
//     `text` then being its text form (function, exception code and its meaning);
//   - SerialIoFailure: nothing came back in time, the reply could not be read (bad CRC),
//     or reading/writing the device file failed. The line is closed afterwards;
//   - SerialProtocolFailure: a reply came but broke the protocol (wrong unit or function,
//     wrong length, malformed exception);
//   - any other exception: a failure outside the line (for example an address that does
//     not fit the 16-bit field of the request).

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace korvane::rtu {

// The six line settings of a connection, in the order the connection info lists them.
struct LineSettings {
    std::string port;
    int baudrate = 9600;
    std::string parity = "N";
    int stopbits = 1;
    int bytesize = 8;
    double timeout = 3.0;  // seconds; the response time limit of the line
};

class SerialIoFailure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class SerialProtocolFailure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct SerialReply {
    bool is_error = false;   // the device sent an exception reply
    std::string text;        // text form of an exception reply
    std::vector<std::uint16_t> registers;
    std::vector<bool> bits;  // in protocol order; may hold more than asked for
};

// One serial Modbus client: created closed, opened once, closed when done.
class SerialModbusClient {
public:
    virtual ~SerialModbusClient() = default;
    // true/false as the client reports it; a failure carries its message text.
    virtual bool open() = 0;
    virtual void close() = 0;
    virtual SerialReply read_holding_registers(std::int64_t address, std::int64_t count, int unit) = 0;
    virtual SerialReply read_input_registers(std::int64_t address, std::int64_t count, int unit) = 0;
    virtual SerialReply read_coils(std::int64_t address, std::int64_t count, int unit) = 0;
    virtual SerialReply read_discrete_inputs(std::int64_t address, std::int64_t count, int unit) = 0;
    virtual SerialReply write_register(std::int64_t address, std::int64_t value, int unit) = 0;
};

class SerialBinding {
public:
    virtual ~SerialBinding() = default;
    // A client for these settings, not yet open; a failure carries its message text.
    virtual std::unique_ptr<SerialModbusClient> create(const LineSettings& settings) = 0;
};

// The real line, on libmodbus.
std::shared_ptr<SerialBinding> libmodbus_binding();

// The name under which a port is opened. On Windows, ports above COM9 only open
// through the \\.\COMn form; every other name is opened as given.
std::string serial_open_name(const std::string& port, bool windows);

}  // namespace korvane::rtu

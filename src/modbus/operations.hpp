#pragma once
// The Modbus operations Korvane offers, written once for every transport.
//
// A row (Operation) holds the protocol of one function: its code, its published name, how its
// request PDU is built and checked, how its reply PDU is judged, how it pages. What the HTTP
// face says about it (route name, answer member names, summaries, failure texts) lives in
// src/api/operation_records.cpp, one record per operation keyed by the function code. The
// transports only move PDUs: TCP puts the MBAP header around them, RTU the unit address and
// the CRC. The TCP client, the RTU client and the route groups run any row, and return its
// failures as values (modbus/failure.hpp) that the routes alone word as errors.
//
// Adding a function code:
//   1. What the request carries goes into OperationRequest: `values` for writes of many
//      coils or registers, `category` for a device identification. A member that no row has
//      needed yet is added there, once.
//   2. Its result shape is one of OperationResult's; a new shape (device identification
//      objects) is added to the variant and to the answer shaping in src/api/answers.hpp.
//   3. One row in operations.cpp: code, title, request form, argument check, request PDU
//      builder, reply judge (usually the shared ones below). A row answered in several
//      exchanges (device identification, page by page) also names its `next_exchange`; the
//      transports run any row through take_reply below.
//   4. One record in src/api/operation_records.cpp under the same function code: route name,
//      answer forms, TCP and RTU summaries and texts. The route groups, /openapi.json and the
//      RTU client's log records read it from there.
//   5. A RequestForm the records do not know yet gets its request record in src/api
//      (tcp_routes.cpp and rtu_routes.cpp, one per form for both transports).
//   6. Tests: its PDUs and judgement in tests/unit/modbus_operations_test.cpp, its routes
//      against the fake devices.

#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "modbus/failure.hpp"

namespace korvane::modbus {

using Pdu = std::vector<std::uint8_t>;

// Protocol limits of one PDU: function code + at most 252 bytes of data.
inline constexpr std::size_t MAX_PDU_SIZE = 253;
inline constexpr std::int64_t MAX_ADDRESS = 0xFFFF;
// What one write request can carry: the PDU's data holds at most 246 bytes of values.
inline constexpr std::size_t MAX_WRITE_COILS = 1968;
inline constexpr std::size_t MAX_WRITE_REGISTERS = 123;
// Read/write registers: the read fits a reply of 250 bytes, the write a request of 242.
inline constexpr std::size_t MAX_READ_WRITE_READ = 125;
inline constexpr std::size_t MAX_READ_WRITE_WRITE = 121;
// Diagnostics echo: the sub-function takes 2 of the PDU's 252 data bytes.
inline constexpr std::size_t MAX_ECHO_DATA = 250;
inline constexpr std::size_t MAX_RAW_DATA = 252;

// What a caller asks of one operation. Each row reads the members its RequestForm names.
struct OperationRequest {
    std::int64_t address{};               // zero-based protocol address of the first register or bit
    std::int64_t count{};                 // reads: how many registers or bits
    std::int64_t value{};                 // single writes: the value
    std::vector<std::uint16_t> values{};  // writes of many: one entry per coil (0/1) or register
    std::string category{};               // device identification: "basic", "regular" or "extended"
    std::uint8_t object_id{};             // device identification: the first object of this exchange
    std::int64_t and_mask{};              // mask write
    std::int64_t or_mask{};               // mask write
    std::int64_t write_address{};         // read/write registers: the first register written
    std::int64_t function{};              // raw frames: the function code sent
    std::string data{};                   // diagnostics echo and raw frames: the bytes sent, as hex text
};

// Which request members a row reads, and so which request record carries them.
enum class RequestForm {
    address_count,      // address + count
    address_value,      // address + value
    address_coil,       // address + value (a boolean)
    address_coils,      // address + values (booleans)
    address_registers,  // address + values (registers)
    device_category,    // category
    address_masks,      // address + and_mask + or_mask
    read_write,         // address + count (read), write_address + values (registers written)
    no_arguments,       // nothing but the function code
    echo_data,          // data (hex)
    raw_frame,          // function + data (hex)
};

using Registers = std::vector<std::uint16_t>;
using Bits = std::vector<bool>;
struct Written {
    std::int64_t value{};  // single writes: the value asked; writes of many: how many coils or registers
    bool operator==(const Written&) const = default;
};
// One object of a device identification, its value as the device sent it.
struct DeviceObject {
    std::uint8_t id{};
    std::string value{};
    bool operator==(const DeviceObject&) const = default;
};
struct DeviceObjects {
    std::vector<DeviceObject> objects{};
    std::optional<std::uint8_t> next_object_id{};  // one reply: present when more objects follow
    bool operator==(const DeviceObjects&) const = default;
};
// Mask write: the register and masks the device echoed.
struct MaskWritten {
    std::int64_t address{};
    std::int64_t and_mask{};
    std::int64_t or_mask{};
    bool operator==(const MaskWritten&) const = default;
};
// Read exception status: the device's one status byte.
struct ExceptionStatus {
    std::uint8_t status{};
    bool operator==(const ExceptionStatus&) const = default;
};
// Diagnostics return query data: the data the device echoed.
struct EchoedData {
    Pdu data{};
    bool operator==(const EchoedData&) const = default;
};
// Report server id: the id byte, the run indicator and the additional bytes that follow.
struct ServerId {
    std::uint8_t server_id{};
    bool running{};
    Pdu data{};
    bool operator==(const ServerId&) const = default;
};
// A raw frame's reply: its function code (the one sent) and the data after it.
struct RawReply {
    std::uint8_t function{};
    Pdu data{};
    bool operator==(const RawReply&) const = default;
};
using OperationResult =
    std::variant<Registers, Bits, Written, DeviceObjects, MaskWritten, ExceptionStatus, EchoedData, ServerId, RawReply>;

struct Operation;
using RequestCheck = void (*)(const OperationRequest& request);
using RequestBuilder = Pdu (*)(const Operation& operation, const OperationRequest& request);
using ReplyJudge = OperationResult (*)(const Operation& operation, const OperationRequest& request,
                                       std::span<const std::uint8_t> reply);
// Adds `reply`, the judged reply to `answered`, to `whole` (empty before the first reply) and
// returns the request of the next exchange, or nothing when `whole` is complete. `exchanges`:
// how many have been made. Throws ProtocolViolation for a device that pages without end.
using NextExchange = std::optional<OperationRequest> (*)(const OperationRequest& answered, OperationResult reply,
                                                         OperationResult& whole, int exchanges);

struct Operation {
    std::uint8_t function{};   // Modbus function code (0: raw frames, whose request names it)
    std::string_view title{};  // the function's published name, for text forms of replies
    RequestForm form{};
    RequestCheck check{};          // throws InvalidArgumentError for what the request cannot carry
    RequestBuilder request_pdu{};  // the request PDU, function code first
    ReplyJudge judge_reply{};      // result, or ExceptionReply / ReplyWithoutData / ProtocolViolation
    NextExchange next_exchange{};  // rows of several exchanges only
    bool once = false;             // never sent again once a request went out (raw frames: what
                                   // they do is unknown, a retry could do it twice)
};

// Writes change the device; a broadcast may carry them, and they are never sent twice but
// under the one retry after a failure. Read/write registers and raw frames may change the
// device too, but need their reply: they are no writes here, so a broadcast refuses them.
bool is_write(const Operation& operation);

// What a write sent as a broadcast answers, no device having answered it: the value or the
// number of values asked.
OperationResult broadcast_result(const Operation& operation, const OperationRequest& request);

// The operations, one row per function code.
std::span<const Operation> operations();

// The row of a function code (0: raw frames); throws std::out_of_range for none.
const Operation& operation(std::uint8_t function);

// What the clients make of a row's own tests, as values: the request refused and why
// (Fault::argument_refused), nothing when it can be sent.
std::optional<Failure> refusal(const Operation& operation, const OperationRequest& request);
// The reply judged: the result, or the exception reply, the reply without data or how the
// reply broke the protocol.
Outcome<OperationResult> judge(const Operation& operation, const OperationRequest& request,
                               std::span<const std::uint8_t> reply);
// take_reply, a device that pages without end given as Fault::protocol_broken.
Outcome<std::optional<OperationRequest>> take(const Operation& operation, const OperationRequest& answered,
                                              OperationResult reply, OperationResult& whole, int exchanges);

// What the transports do with each judged reply: the row's next_exchange, or for a row of one
// exchange the reply as the whole result. Returns the next request, or nothing when done.
std::optional<OperationRequest> take_reply(const Operation& operation, const OperationRequest& answered,
                                           OperationResult reply, OperationResult& whole, int exchanges);

// Device identification pages an operation may take before the device counts as paging
// without end (each page carries one object at least; a device's objects fit in a few).
inline constexpr int MAX_DEVICE_ID_EXCHANGES = 32;

// The published name of a device identification object ("VendorName"), "object N" past them.
std::string device_object_name(std::uint8_t id);
// Bytes as text: UTF-8 as it is, every byte that is not part of valid UTF-8 as \xNN.
std::string printable_text(std::string_view bytes);

// ---- what a reply judge raises ----

// The device answered with an exception reply; what() is its text form.
class ExceptionReply : public std::runtime_error {
public:
    ExceptionReply(std::optional<int> code, const std::string& text) : std::runtime_error(text), code(code) {}
    std::optional<int> code;  // absent when the reply carried the function code alone
};

// A normal reply without the data a read needs: the function code alone.
class ReplyWithoutData : public std::runtime_error {
public:
    explicit ReplyWithoutData(Pdu reply) : std::runtime_error("reply without data"), reply(std::move(reply)) {}
    Pdu reply;
};

// A reply that breaks the protocol; what() names what was wrong.
class ProtocolViolation : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// ---- the shared pieces rows are made of ----

// Argument tests, before anything is sent: what the 16-bit fields of a request cannot carry
// is refused instead of wrapped to another register.
void check_address_count(const OperationRequest& request);
void check_address_value(const OperationRequest& request);
void check_address_coil(const OperationRequest& request);
// Writes of many: 1..`most` values, every one of them fitting, the last address at most 65535.
void check_address_coils(const OperationRequest& request);
void check_address_registers(const OperationRequest& request);
void check_device_category(const OperationRequest& request);
void check_address_masks(const OperationRequest& request);
// Read/write registers: 1..125 registers read, 1..121 written, both ranges within 65535.
void check_read_write(const OperationRequest& request);
void check_nothing(const OperationRequest& request);
// Diagnostics echo: hex data of at most MAX_ECHO_DATA bytes.
void check_echo_data(const OperationRequest& request);
// Raw frames: function 1..127, hex data of at most MAX_RAW_DATA bytes.
void check_raw_frame(const OperationRequest& request);

// function, address, second 16-bit field (count or value)
Pdu address_count_pdu(const Operation& operation, const OperationRequest& request);
Pdu address_value_pdu(const Operation& operation, const OperationRequest& request);
// Write single coil: 0xFF00 for on, 0x0000 for off.
Pdu address_coil_pdu(const Operation& operation, const OperationRequest& request);
// Writes of many: address, quantity, byte count, the coils packed first one lowest bit or the
// registers high byte first.
Pdu address_coils_pdu(const Operation& operation, const OperationRequest& request);
Pdu address_registers_pdu(const Operation& operation, const OperationRequest& request);
// Read device identification: MEI type 14, the category's read code, the first object id.
Pdu device_id_pdu(const Operation& operation, const OperationRequest& request);
// Mask write: address, and mask, or mask.
Pdu address_masks_pdu(const Operation& operation, const OperationRequest& request);
// Read/write registers: read address, read quantity, write address, write quantity, byte count, values.
Pdu read_write_pdu(const Operation& operation, const OperationRequest& request);
Pdu function_only_pdu(const Operation& operation, const OperationRequest& request);
// Diagnostics sub-function 0 (return query data), then the data.
Pdu echo_data_pdu(const Operation& operation, const OperationRequest& request);
// The request's own function code, then the data.
Pdu raw_frame_pdu(const Operation& operation, const OperationRequest& request);

// Register reads: exactly the registers asked for; a reply of another size answers another request.
OperationResult judge_registers(const Operation& operation, const OperationRequest& request,
                                std::span<const std::uint8_t> reply);
// Bit reads: the first `count` bits of a reply of exactly the bytes they need; fill bits are dropped.
OperationResult judge_bits(const Operation& operation, const OperationRequest& request,
                           std::span<const std::uint8_t> reply);
// Single writes: the echo must be function + address + value; the value asked is the result.
OperationResult judge_write_echo(const Operation& operation, const OperationRequest& request,
                                 std::span<const std::uint8_t> reply);

// Write single coil: the echo must repeat the request exactly.
OperationResult judge_coil_echo(const Operation& operation, const OperationRequest& request,
                                std::span<const std::uint8_t> reply);
// Writes of many: the reply must repeat the address and quantity; the quantity is the result.
OperationResult judge_quantity_echo(const Operation& operation, const OperationRequest& request,
                                    std::span<const std::uint8_t> reply);
// Device identification: one page of objects, with the next object id when more follow.
OperationResult judge_device_id(const Operation& operation, const OperationRequest& request,
                                std::span<const std::uint8_t> reply);
// Mask write: the echo must repeat the request exactly.
OperationResult judge_mask_echo(const Operation& operation, const OperationRequest& request,
                                std::span<const std::uint8_t> reply);
// Read exception status: exactly the function code and one status byte.
OperationResult judge_exception_status(const Operation& operation, const OperationRequest& request,
                                       std::span<const std::uint8_t> reply);
// Diagnostics echo: the reply must repeat sub-function and data exactly.
OperationResult judge_echo_data(const Operation& operation, const OperationRequest& request,
                                std::span<const std::uint8_t> reply);
// Report server id: byte count matching the PDU, id, run indicator 0xFF (on) or 0x00 (off), additional data.
OperationResult judge_server_id(const Operation& operation, const OperationRequest& request,
                                std::span<const std::uint8_t> reply);
// Raw frames: a reply to the function sent (its data as it came), or its exception reply.
OperationResult judge_raw_reply(const Operation& operation, const OperationRequest& request,
                                std::span<const std::uint8_t> reply);
// Device identification pages joined; the next page starts at the object the device named.
std::optional<OperationRequest> next_device_id_page(const OperationRequest& answered, OperationResult reply,
                                                    OperationResult& whole, int exchanges);

// "exception reply to function 3 (Read Holding Registers): code 2, Illegal data address"
std::string exception_reply_text(const Operation& operation, std::optional<int> code);

// Bytes as "03 02 00 01".
std::string hex_bytes(std::span<const std::uint8_t> bytes);
// Bytes as "030200ff": how answers carry data.
std::string hex_text(std::span<const std::uint8_t> bytes);
// Hex text as bytes: two digits a byte, either case, spaces between bytes allowed; nothing
// for odd or non-hex text.
std::optional<Pdu> bytes_from_hex(std::string_view text);

}  // namespace korvane::modbus

/*
 * Describes the Modbus operations as a table of functions and runs requests and replies through
 * it. A request passes refusal, which calls the row's check; request_pdu then builds the bytes,
 * judge compares the reply PDU with the request, and take adds the result to the whole and may
 * hand back a further request. The row functions throw, while refusal, judge and take turn the
 * expected exceptions into Failure values. State that outlives one exchange, the collected result
 * and the exchange count, belongs to the caller.
 */
#include "modbus/operations.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "errors/error_types.hpp"
#include "util/utf8_text.hpp"

namespace korvane::modbus {

namespace {

// A row ties a function code to its check, its PDU builder and its judge, so these must agree on
// which request members they use. A row without next_exchange is complete after one reply. For a
// new form, see also is_write and broadcast_result, which choose by form and not by function code.
const std::array<Operation, 15> OPERATIONS{{
    {
        .function = 3,
        .title = "Read Holding Registers",
        .form = RequestForm::address_count,
        .check = check_address_count,
        .request_pdu = address_count_pdu,
        .judge_reply = judge_registers,
    },
    {
        .function = 4,
        .title = "Read Input Registers",
        .form = RequestForm::address_count,
        .check = check_address_count,
        .request_pdu = address_count_pdu,
        .judge_reply = judge_registers,
    },
    {
        .function = 1,
        .title = "Read Coils",
        .form = RequestForm::address_count,
        .check = check_address_count,
        .request_pdu = address_count_pdu,
        .judge_reply = judge_bits,
    },
    {
        .function = 2,
        .title = "Read Discrete Inputs",
        .form = RequestForm::address_count,
        .check = check_address_count,
        .request_pdu = address_count_pdu,
        .judge_reply = judge_bits,
    },
    {
        .function = 6,
        .title = "Write Single Register",
        .form = RequestForm::address_value,
        .check = check_address_value,
        .request_pdu = address_value_pdu,
        .judge_reply = judge_write_echo,
    },
    {
        .function = 5,
        .title = "Write Single Coil",
        .form = RequestForm::address_coil,
        .check = check_address_coil,
        .request_pdu = address_coil_pdu,
        .judge_reply = judge_coil_echo,
    },
    {
        .function = 15,
        .title = "Write Multiple Coils",
        .form = RequestForm::address_coils,
        .check = check_address_coils,
        .request_pdu = address_coils_pdu,
        .judge_reply = judge_quantity_echo,
    },
    {
        .function = 16,
        .title = "Write Multiple Registers",
        .form = RequestForm::address_registers,
        .check = check_address_registers,
        .request_pdu = address_registers_pdu,
        .judge_reply = judge_quantity_echo,
    },
    {
        .function = 43,
        .title = "Read Device Identification",
        .form = RequestForm::device_category,
        .check = check_device_category,
        .request_pdu = device_id_pdu,
        .judge_reply = judge_device_id,
        .next_exchange = next_device_id_page,
    },
    {
        .function = 22,
        .title = "Mask Write Register",
        .form = RequestForm::address_masks,
        .check = check_address_masks,
        .request_pdu = address_masks_pdu,
        .judge_reply = judge_mask_echo,
    },
    {
        .function = 23,
        .title = "Read/Write Multiple Registers",
        .form = RequestForm::read_write,
        .check = check_read_write,
        .request_pdu = read_write_pdu,
        .judge_reply = judge_registers,
    },
    {
        .function = 7,
        .title = "Read Exception Status",
        .form = RequestForm::no_arguments,
        .check = check_nothing,
        .request_pdu = function_only_pdu,
        .judge_reply = judge_exception_status,
    },
    {
        .function = 8,
        .title = "Diagnostics",
        .form = RequestForm::echo_data,
        .check = check_echo_data,
        .request_pdu = echo_data_pdu,
        .judge_reply = judge_echo_data,
    },
    {
        .function = 17,
        .title = "Report Server ID",
        .form = RequestForm::no_arguments,
        .check = check_nothing,
        .request_pdu = function_only_pdu,
        .judge_reply = judge_server_id,
    },
    {
        .function = 0,  // the request names it
        .title = "Raw Frame",
        .form = RequestForm::raw_frame,
        .check = check_raw_frame,
        .request_pdu = raw_frame_pdu,
        .judge_reply = judge_raw_reply,
        .once = true,
    },
}};

// The MEI type that selects device identification within function 43; it is sent in the request
// and required again in the reply.
constexpr std::uint8_t MEI_DEVICE_ID = 0x0E;

// The read codes of the stream access of device identification, by category.
std::optional<std::uint8_t> read_code(std::string_view category) {
    if (category == "basic") return 1;
    if (category == "regular") return 2;
    if (category == "extended") return 3;
    return std::nullopt;
}

// Indexed by object id, so the order is part of the meaning: id 0 is VendorName and id 6
// UserApplicationName.
constexpr std::array<std::string_view, 7> OBJECT_NAMES{"VendorName",  "ProductCode", "MajorMinorRevision", "VendorUrl",
                                                       "ProductName", "ModelName",   "UserApplicationName"};

// Appends the low 16 bits, high byte first: 258 becomes 01 02. Anything above them is dropped
// without a word, so 65536 would be sent as 0; the range checks have to run before a PDU is built.
void put16(Pdu& pdu, std::int64_t value) {
    pdu.push_back(static_cast<std::uint8_t>((value >> 8) & 0xFF));
    pdu.push_back(static_cast<std::uint8_t>(value & 0xFF));
}

void check_address(std::int64_t address) {
    if (address < 0 || address > MAX_ADDRESS) throw InvalidArgumentError("address must be 0..65535");
}

// Codes outside the list, 9 among them, get the default text, so an odd code from a device still
// gives a readable message.
const char* exception_meaning(int code) {
    switch (code) {
    case 1: return "Illegal function";
    case 2: return "Illegal data address";
    case 3: return "Illegal data value";
    case 4: return "Slave device or server failure";
    case 5: return "Acknowledge";
    case 6: return "Slave device or server is busy";
    case 7: return "Negative acknowledge";
    case 8: return "Memory parity error";
    case 10: return "Gateway path unavailable";
    case 11: return "Gateway target device failed to respond";
    default: return "Unknown exception";
    }
}

// What every reply is tested for first: an exception reply, or a reply to another function.
void judge_function(const Operation& op, std::span<const std::uint8_t> reply) {
    // Comes first because the tests below read the function code.
    if (reply.empty()) throw ProtocolViolation("empty reply");
    // An exception reply carries the request's function code with the top bit set: 3 is answered
    // with 131 (0x83).
    if (reply[0] == (op.function | 0x80)) {
        if (reply.size() > 2)
            throw ProtocolViolation(fmt::format("exception reply of {} bytes (at most 2)", reply.size()));
        // A lone function byte is still taken as an exception reply, with its code left empty, so
        // the caller learns of the refusal although the reason is missing.
        const std::optional<int> code = reply.size() == 2 ? std::optional<int>(reply[1]) : std::nullopt;
        throw ExceptionReply(code, exception_reply_text(op, code));
    }
    if (reply[0] != op.function)
        throw ProtocolViolation(
            fmt::format("reply with function code {} to a request of function {}", reply[0], op.function));
}

// The data of a read reply: byte count, then exactly that many bytes.
std::span<const std::uint8_t> read_data(std::span<const std::uint8_t> reply) {
    // Callers run judge_function first, so at least the function code is there. A reply that stops
    // right behind it gets its own exception, which carries the bytes along; past this line the
    // byte count can be read.
    if (reply.size() == 1) throw ReplyWithoutData(Pdu(reply.begin(), reply.end()));
    const std::size_t byte_count = reply[1];
    // The byte count must match what arrived in both directions: 03 04 followed by three bytes is
    // refused, and so is the same start with five.
    if (byte_count != reply.size() - 2)
        throw ProtocolViolation(
            fmt::format("reply with byte count {} but {} data bytes", byte_count, reply.size() - 2));
    return reply.subspan(2);
}

}  // namespace

std::span<const Operation> operations() { return OPERATIONS; }

// Builds the result from the request alone, as there is no reply to read. Multiple writes report
// how many values were sent, a mask write its address and masks, and the remaining forms the
// single value.
OperationResult broadcast_result(const Operation& op, const OperationRequest& request) {
    if (op.form == RequestForm::address_masks) return MaskWritten{request.address, request.and_mask, request.or_mask};
    if (op.form == RequestForm::address_coils || op.form == RequestForm::address_registers)
        return Written{static_cast<std::int64_t>(request.values.size())};
    return Written{request.value};
}

// The switch has no default, so a compiler that warns about unhandled enumerators points here when
// a form is added.
bool is_write(const Operation& op) {
    switch (op.form) {
    case RequestForm::address_value:
    case RequestForm::address_coil:
    case RequestForm::address_coils:
    case RequestForm::address_registers:
    case RequestForm::address_masks: return true;
    case RequestForm::address_count:
    case RequestForm::device_category:
    case RequestForm::read_write:
    case RequestForm::no_arguments:
    case RequestForm::echo_data:
    case RequestForm::raw_frame: return false;
    }
    return false;
}

// Searches by function code and returns a reference into the static table, valid for the life of
// the program. Code 0 finds the raw frame row; a code without a row throws instead of giving a
// result.
const Operation& operation(std::uint8_t function) {
    for (const auto& op : OPERATIONS)
        if (op.function == function) return op;
    throw std::out_of_range(fmt::format("no Modbus operation of function {}", function));
}

// An empty result means the request may be sent. Only InvalidArgumentError counts as a refusal;
// other exceptions pass through to the caller.
std::optional<Failure> refusal(const Operation& op, const OperationRequest& request) {
    try {
        op.check(request);
    } catch (const InvalidArgumentError& e) {
        return Failure{.fault = Fault::argument_refused, .detail = e.what()};
    }
    return std::nullopt;
}

// Hands the reply PDU, without its framing, to the row's judge and sorts what it throws by fault.
// An exception reply keeps its code and a reply without data keeps its bytes, so callers can act
// on them without parsing the text.
Outcome<OperationResult> judge(const Operation& op, const OperationRequest& request,
                               std::span<const std::uint8_t> reply) {
    try {
        return op.judge_reply(op, request, reply);
    } catch (const ExceptionReply& e) {
        return Failure{.fault = Fault::exception_reply, .detail = e.what(), .code = e.code};
    } catch (const ReplyWithoutData& e) {
        return Failure{.fault = Fault::reply_without_data, .detail = e.what(), .reply = e.reply};
    } catch (const ProtocolViolation& e) {
        return Failure{.fault = Fault::protocol_broken, .detail = e.what()};
    }
}

// Called with a reply that judge accepted. An empty optional means the operation is complete and
// whole holds the result; a request in it is the next one to send. A failure can leave whole
// partly filled, as objects are added before the paging tests.
Outcome<std::optional<OperationRequest>> take(const Operation& op, const OperationRequest& answered,
                                              OperationResult reply, OperationResult& whole, int exchanges) {
    try {
        return take_reply(op, answered, std::move(reply), whole, exchanges);
    } catch (const ProtocolViolation& e) {
        return Failure{.fault = Fault::protocol_broken, .detail = e.what()};
    }
}

// The count is bounded by the 16-bit field that carries it, not by what one reply can hold. The
// last address touched must exist too: address 65535 with count 1 passes, with count 2 it is
// refused.
void check_address_count(const OperationRequest& request) {
    if (request.count < 1) throw InvalidArgumentError("count must be >= 1");
    check_address(request.address);
    if (request.count > 0xFFFF) throw InvalidArgumentError("count must be at most 65535");
    if (request.address + request.count - 1 > MAX_ADDRESS)
        throw InvalidArgumentError("address + count - 1 must be at most 65535");
}

// Shared by the coil and register writes and by the write half of function 23, which differ in how
// many values fit and how large one may be. The emptiness test comes before the sum, where an
// empty list would give an end address in front of the start.
void check_values(const OperationRequest& request, std::size_t most, std::uint16_t largest) {
    check_address(request.address);
    if (request.values.empty() || request.values.size() > most)
        throw InvalidArgumentError(fmt::format("values must hold 1..{} entries", most));
    for (const auto v : request.values)
        if (v > largest) throw InvalidArgumentError(fmt::format("values must be 0..{}", largest));
    // The size is made signed first so that the sum and the comparison stay signed: 10 values from
    // address 65526 end at 65535 and pass, from 65527 they do not.
    if (request.address + static_cast<std::int64_t>(request.values.size()) - 1 > MAX_ADDRESS)
        throw InvalidArgumentError("address + number of values - 1 must be at most 65535");
}

void check_address_value(const OperationRequest& request) {
    if (request.value < 0 || request.value > 0xFFFF)
        throw InvalidArgumentError("value must be 0..65535 for 16-bit register");
    check_address(request.address);
}

// The value is a number here, so 0 and 1 stand for false and true; address_coil_pdu turns them
// into the codes sent.
void check_address_coil(const OperationRequest& request) {
    if (request.value != 0 && request.value != 1) throw InvalidArgumentError("value must be true or false for a coil");
    check_address(request.address);
}

// With 1 as the largest value the entries are held to 0 and 1, which address_coils_pdu packs as
// bits.
void check_address_coils(const OperationRequest& request) { check_values(request, MAX_WRITE_COILS, 1); }

void check_address_registers(const OperationRequest& request) { check_values(request, MAX_WRITE_REGISTERS, 0xFFFF); }

void check_device_category(const OperationRequest& request) {
    if (!read_code(request.category)) throw InvalidArgumentError("category must be basic, regular or extended");
}

void check_address_masks(const OperationRequest& request) {
    check_address(request.address);
    if (request.and_mask < 0 || request.and_mask > 0xFFFF) throw InvalidArgumentError("and_mask must be 0..65535");
    if (request.or_mask < 0 || request.or_mask > 0xFFFF) throw InvalidArgumentError("or_mask must be 0..65535");
}

// The plain address and count describe the read half, write_address and values the write half.
// Each half has its own limit and must stay inside the address range by itself; the two ranges may
// overlap.
void check_read_write(const OperationRequest& request) {
    if (request.count < 1 || request.count > static_cast<std::int64_t>(MAX_READ_WRITE_READ))
        throw InvalidArgumentError(fmt::format("read_count must be 1..{}", MAX_READ_WRITE_READ));
    check_address(request.address);
    if (request.address + request.count - 1 > MAX_ADDRESS)
        throw InvalidArgumentError("read_address + read_count - 1 must be at most 65535");
    // check_values looks at address and values, so the write half is copied into a request of its
    // own where write_address takes the place of the read address.
    OperationRequest written;
    written.address = request.write_address;
    written.values = request.values;
    try {
        check_values(written, MAX_READ_WRITE_WRITE, 0xFFFF);
    } catch (const InvalidArgumentError& e) {
        // The prefix tells the caller which half was refused, since both halves can fail on an
        // address.
        throw InvalidArgumentError(fmt::format("write: {}", e.what()));
    }
}

// For forms without arguments: the row still needs a function, because refusal calls check without
// testing it.
void check_nothing(const OperationRequest&) {}

// The request's hex data as bytes, at most `most` of them.
static Pdu checked_data(const OperationRequest& request, std::size_t most) {
    // Bad hex and too much data are told apart, and the limit applies to the decoded bytes, not to
    // the text. Empty text passes and gives no bytes.
    auto bytes = bytes_from_hex(request.data);
    if (!bytes) throw InvalidArgumentError("data must be hex text, two digits a byte");
    if (bytes->size() > most) throw InvalidArgumentError(fmt::format("data must hold at most {} bytes", most));
    return std::move(*bytes);
}

// The decoded bytes are dropped here; what counts is whether decoding throws. echo_data_pdu
// decodes the text again when it builds the PDU.
void check_echo_data(const OperationRequest& request) { checked_data(request, MAX_ECHO_DATA); }

void check_raw_frame(const OperationRequest& request) {
    // 128 and up are exception replies: no request carries them.
    if (request.function < 1 || request.function > 127) throw InvalidArgumentError("function must be 1..127");
    checked_data(request, MAX_RAW_DATA);
}

Pdu address_masks_pdu(const Operation& op, const OperationRequest& request) {
    Pdu pdu{op.function};
    put16(pdu, request.address);
    put16(pdu, request.and_mask);
    put16(pdu, request.or_mask);
    return pdu;
}

// Layout: function, read address, read count, write address, write count, byte count, values.
// Three registers to write give a byte count of 6. The byte count has one byte, which holds
// because check_read_write limits the values before this runs.
Pdu read_write_pdu(const Operation& op, const OperationRequest& request) {
    Pdu pdu{op.function};
    put16(pdu, request.address);
    put16(pdu, request.count);
    put16(pdu, request.write_address);
    put16(pdu, static_cast<std::int64_t>(request.values.size()));
    pdu.push_back(static_cast<std::uint8_t>(request.values.size() * 2));
    for (const auto v : request.values) put16(pdu, v);
    return pdu;
}

Pdu function_only_pdu(const Operation& op, const OperationRequest&) { return Pdu{op.function}; }

Pdu echo_data_pdu(const Operation& op, const OperationRequest& request) {
    Pdu pdu{op.function, 0x00, 0x00};  // sub-function 0: return query data
    // The bytes follow the two sub-function bytes directly, without a count of their own; the end
    // of the PDU ends them.
    const Pdu data = checked_data(request, MAX_ECHO_DATA);
    pdu.insert(pdu.end(), data.begin(), data.end());
    return pdu;
}

Pdu raw_frame_pdu(const Operation&, const OperationRequest& request) {
    // Checked again because the cast below keeps one byte: function 300 would otherwise go out as
    // 44.
    check_raw_frame(request);
    // The function comes from the request, as the table row holds 0 in its place.
    Pdu pdu{static_cast<std::uint8_t>(request.function)};
    const Pdu data = checked_data(request, MAX_RAW_DATA);
    pdu.insert(pdu.end(), data.begin(), data.end());
    return pdu;
}

Pdu address_count_pdu(const Operation& op, const OperationRequest& request) {
    Pdu pdu{op.function};
    put16(pdu, request.address);
    put16(pdu, request.count);
    return pdu;
}

Pdu address_value_pdu(const Operation& op, const OperationRequest& request) {
    Pdu pdu{op.function};
    put16(pdu, request.address);
    put16(pdu, request.value);
    return pdu;
}

Pdu address_coil_pdu(const Operation& op, const OperationRequest& request) {
    Pdu pdu{op.function};
    put16(pdu, request.address);
    // On the wire a coil is FF00 for on and 0000 for off, not 1 and 0.
    put16(pdu, request.value ? 0xFF00 : 0x0000);
    return pdu;
}

Pdu address_coils_pdu(const Operation& op, const OperationRequest& request) {
    Pdu pdu{op.function};
    put16(pdu, request.address);
    put16(pdu, static_cast<std::int64_t>(request.values.size()));
    // Eight coils to a byte, rounded up: 10 coils need (10 + 7) / 8 = 2 bytes.
    const std::size_t bytes = (request.values.size() + 7) / 8;
    pdu.push_back(static_cast<std::uint8_t>(bytes));
    // The zero fill matters: the loop only sets bits, so coils that are off and the unused bits of
    // the last byte get their 0 from here.
    pdu.resize(pdu.size() + bytes, 0);
    // The data starts at offset 6, behind function, address, quantity and byte count. Lowest bit
    // first: coil 9 of 10 lands in pdu[7], bit 1.
    for (std::size_t i = 0; i < request.values.size(); ++i)
        if (request.values[i]) pdu[6 + i / 8] |= static_cast<std::uint8_t>(1u << (i % 8));
    return pdu;
}

Pdu address_registers_pdu(const Operation& op, const OperationRequest& request) {
    Pdu pdu{op.function};
    put16(pdu, request.address);
    put16(pdu, static_cast<std::int64_t>(request.values.size()));
    // Two bytes to a register, so 3 values announce 6. The single count byte relies on the limit
    // that check_address_registers sets.
    pdu.push_back(static_cast<std::uint8_t>(request.values.size() * 2));
    for (const auto v : request.values) put16(pdu, v);
    return pdu;
}

Pdu device_id_pdu(const Operation& op, const OperationRequest& request) {
    // Looked up again so that an unknown category throws here as well, instead of an empty code
    // being read below.
    const auto code = read_code(request.category);
    if (!code) throw InvalidArgumentError("category must be basic, regular or extended");
    // object_id is where the device starts its list; next_device_id_page raises it to fetch the
    // following page.
    return Pdu{op.function, MEI_DEVICE_ID, *code, request.object_id};
}

// Turns a read reply into 16-bit values, high byte first: 03 04 00 0A 01 02 to a request for two
// registers gives 10 and 258. Function 23 uses it as well, where count is the read half, so its
// result shows nothing of the registers written.
OperationResult judge_registers(const Operation& op, const OperationRequest& request,
                                std::span<const std::uint8_t> reply) {
    judge_function(op, reply);
    const auto data = read_data(reply);
    // Without a transaction id (RTU framing, a serial line) the size is part of what tells
    // this request's answer from a stray or late one; a device that sends another count
    // answers something else.
    const auto wanted = static_cast<std::size_t>(std::max<std::int64_t>(request.count, 0));
    // The odd size is tested first because the division below would round it away: 5 bytes would
    // pass as 2 registers.
    if (data.size() % 2 != 0)
        throw ProtocolViolation(fmt::format("register reply with odd byte count {}", data.size()));
    if (data.size() / 2 != wanted)
        throw ProtocolViolation(fmt::format("reply with {} registers to a request for {}", data.size() / 2, wanted));
    Registers registers;
    registers.reserve(data.size() / 2);
    for (std::size_t i = 0; i < data.size(); i += 2)
        registers.push_back(static_cast<std::uint16_t>(data[i] << 8 | data[i + 1]));
    return registers;
}

OperationResult judge_bits(const Operation& op, const OperationRequest& request, std::span<const std::uint8_t> reply) {
    judge_function(op, reply);
    const auto data = read_data(reply);
    const std::size_t wanted = request.count < 0 ? 0 : static_cast<std::size_t>(request.count);
    // A request for 10 bits must be answered with exactly 2 bytes. The reply does not tell the
    // number of bits, so it has to come from the request.
    if (data.size() != (wanted + 7) / 8)
        throw ProtocolViolation(fmt::format("reply with {} data bytes to a request for {} bits", data.size(), wanted));
    Bits bits;
    bits.reserve(std::min(wanted, data.size() * 8));
    // Lowest bit first: a byte 05 gives true, false, true. The loop stops at the bits asked for,
    // so the padding in the last byte is neither returned nor tested.
    for (std::size_t i = 0; i < data.size() * 8 && bits.size() < wanted; ++i)
        bits.push_back(((data[i / 8] >> (i % 8)) & 1) != 0);
    return bits;
}

OperationResult judge_write_echo(const Operation& op, const OperationRequest& request,
                                 std::span<const std::uint8_t> reply) {
    judge_function(op, reply);
    // A wrong size gets a message of its own before the contents are compared.
    if (reply.size() != 5) throw ProtocolViolation(fmt::format("write reply of {} bytes (expected 5)", reply.size()));
    // The echo is the only proof that this write was the one answered (RTU framing has no
    // transaction id), and a device that names another register or value did not do what was asked.
    const Pdu sent = address_value_pdu(op, request);
    if (!std::equal(reply.begin(), reply.end(), sent.begin(), sent.end()))
        throw ProtocolViolation(
            fmt::format("write reply {} does not echo the request {}", hex_bytes(reply), hex_bytes(sent)));
    return Written{request.value};
}

OperationResult judge_coil_echo(const Operation& op, const OperationRequest& request,
                                std::span<const std::uint8_t> reply) {
    judge_function(op, reply);
    // The request is built anew and compared as bytes, so the reply must hold FF00 or 0000 as
    // sent. The form of std::equal with both ends also fails on a different length, which makes a
    // separate size test needless.
    const Pdu sent = address_coil_pdu(op, request);
    if (!std::equal(reply.begin(), reply.end(), sent.begin(), sent.end()))
        throw ProtocolViolation(
            fmt::format("write reply {} does not echo the request {}", hex_bytes(reply), hex_bytes(sent)));
    return Written{request.value};
}

OperationResult judge_quantity_echo(const Operation& op, const OperationRequest& request,
                                    std::span<const std::uint8_t> reply) {
    judge_function(op, reply);
    // The reply to a multiple write repeats function, address and quantity but not the values, so
    // it is compared with those 5 bytes and not with the whole request. Ten registers from address
    // 1 are answered with 10 00 01 00 0A.
    Pdu expected{op.function};
    put16(expected, request.address);
    put16(expected, static_cast<std::int64_t>(request.values.size()));
    if (!std::equal(reply.begin(), reply.end(), expected.begin(), expected.end()))
        throw ProtocolViolation(fmt::format("write reply {} does not repeat the address and quantity {}",
                                            hex_bytes(reply), hex_bytes(expected)));
    return Written{static_cast<std::int64_t>(request.values.size())};
}

// Reads one page of objects. The judge leaves the joining of pages to next_device_id_page and
// passes it the next object id inside the page.
OperationResult judge_device_id(const Operation& op, const OperationRequest& request,
                                std::span<const std::uint8_t> reply) {
    judge_function(op, reply);
    // function, MEI type, read code, conformity level, more follows, next object id, number of objects
    if (reply.size() < 7)
        throw ProtocolViolation(fmt::format("device identification reply of {} bytes (at least 7)", reply.size()));
    if (reply[1] != MEI_DEVICE_ID)
        throw ProtocolViolation(fmt::format("device identification reply with MEI type {} (expected 14)", reply[1]));
    // read_code gives an optional; an unknown category leaves it empty, which differs from the
    // byte received, so the reply is refused and the text shows 0.
    if (reply[2] != read_code(request.category))
        throw ProtocolViolation(fmt::format("device identification reply with read code {} to a request for {}",
                                            reply[2], read_code(request.category).value_or(0)));
    const std::uint8_t more = reply[4];
    // Only the two defined values are taken, because this byte decides whether another request is
    // sent.
    if (more != 0x00 && more != 0xFF)
        throw ProtocolViolation(fmt::format("device identification reply with more-follows {} (0 or 255)", more));
    const std::size_t count = reply[6];
    DeviceObjects page;
    page.objects.reserve(count);
    std::size_t at = 7;
    for (std::size_t i = 0; i < count; ++i) {
        // The id and length bytes must both be there before they are read; i is at this point the
        // number of objects that were complete.
        if (at + 2 > reply.size())
            throw ProtocolViolation(
                fmt::format("device identification reply announces {} objects but holds {}", count, i));
        const std::uint8_t id = reply[at];
        const std::size_t length = reply[at + 1];
        // The announced length is tested before the bytes are copied. An object at offset 7 with
        // length 3 takes offsets 7 to 11, and the next one starts at 12.
        if (at + 2 + length > reply.size())
            throw ProtocolViolation(
                fmt::format("device identification object {} of {} bytes runs past the reply", id, length));
        page.objects.push_back({id, std::string(reinterpret_cast<const char*>(reply.data() + at + 2), length)});
        at += 2 + length;
    }
    // The objects must use up the reply exactly; left-over bytes show that the count and the
    // contents disagree.
    if (at != reply.size())
        throw ProtocolViolation(
            fmt::format("device identification reply with {} bytes after its {} objects", reply.size() - at, count));
    // The next object id in byte 5 is read only when more follows. Otherwise it is ignored, and
    // the empty member ends the paging.
    if (more == 0xFF) page.next_object_id = reply[5];
    return page;
}

OperationResult judge_mask_echo(const Operation& op, const OperationRequest& request,
                                std::span<const std::uint8_t> reply) {
    judge_function(op, reply);
    // The reply to a mask write repeats the whole request of 7 bytes. The result holds the masks
    // as sent, not the value the register has afterwards, which the reply does not tell.
    const Pdu sent = address_masks_pdu(op, request);
    if (!std::equal(reply.begin(), reply.end(), sent.begin(), sent.end()))
        throw ProtocolViolation(
            fmt::format("mask write reply {} does not echo the request {}", hex_bytes(reply), hex_bytes(sent)));
    return MaskWritten{request.address, request.and_mask, request.or_mask};
}

OperationResult judge_exception_status(const Operation& op, const OperationRequest&,
                                       std::span<const std::uint8_t> reply) {
    judge_function(op, reply);
    // There is no byte count in this reply: function code and one status byte are the whole of it,
    // so read_data is not used.
    if (reply.size() != 2)
        throw ProtocolViolation(fmt::format("exception status reply of {} bytes (expected 2)", reply.size()));
    return ExceptionStatus{reply[1]};
}

OperationResult judge_echo_data(const Operation& op, const OperationRequest& request,
                                std::span<const std::uint8_t> reply) {
    judge_function(op, reply);
    // Only an exact echo shows the device got what was sent.
    const Pdu sent = echo_data_pdu(op, request);
    if (!std::equal(reply.begin(), reply.end(), sent.begin(), sent.end()))
        throw ProtocolViolation(
            fmt::format("diagnostics reply {} does not echo the request {}", hex_bytes(reply), hex_bytes(sent)));
    // The first three bytes are function and sub-function, so the data starts behind them. sent
    // equals the reply here, so either could be the source.
    return EchoedData{Pdu(sent.begin() + 3, sent.end())};
}

OperationResult judge_server_id(const Operation& op, const OperationRequest&, std::span<const std::uint8_t> reply) {
    judge_function(op, reply);
    const auto data = read_data(reply);
    // The id and the run indicator are read by position, so both must be there; what follows them
    // may be empty.
    if (data.size() < 2)
        throw ProtocolViolation(fmt::format("server id reply with {} data bytes (at least 2)", data.size()));
    // The run indicator has two values; any other byte shows the reply is not laid out as read here.
    if (data[1] != 0x00 && data[1] != 0xFF)
        throw ProtocolViolation(fmt::format("server id reply with run indicator {:02X} (00 or FF)", data[1]));
    // The id is taken to be one byte. Data 11 FF 41 gives id 17, running, and one further byte.
    return ServerId{data[0], data[1] == 0xFF, Pdu(data.begin() + 2, data.end())};
}

OperationResult judge_raw_reply(const Operation&, const OperationRequest& request,
                                std::span<const std::uint8_t> reply) {
    // Taken from the request because the row's function is 0, which is also why judge_function
    // cannot serve here. The function is within 1 to 127 after check_raw_frame, so the top bit is
    // free to mark an exception.
    const auto function = static_cast<std::uint8_t>(request.function);
    if (reply.empty()) throw ProtocolViolation("empty reply");
    if (reply[0] == (function | 0x80)) {
        if (reply.size() > 2)
            throw ProtocolViolation(fmt::format("exception reply of {} bytes (at most 2)", reply.size()));
        if (reply.size() == 1)
            throw ExceptionReply(std::nullopt, fmt::format("exception reply to function {} without a code", function));
        throw ExceptionReply(reply[1], fmt::format("exception reply to function {}: code {}, {}", function, reply[1],
                                                   exception_meaning(reply[1])));
    }
    if (reply[0] != function)
        throw ProtocolViolation(
            fmt::format("reply with function code {} to a request of function {}", reply[0], function));
    // Past the function code nothing is tested, as the layout is not known for a free request. A
    // reply of the function code alone is a result with no data, not a failure.
    return RawReply{function, Pdu(reply.begin() + 1, reply.end())};
}

// Adds a page to the objects collected so far and works out the request for the next one.
// exchanges counts the replies so far, this one included, so it is 1 for the first page.
std::optional<OperationRequest> next_device_id_page(const OperationRequest& answered, OperationResult reply,
                                                    OperationResult& whole, int exchanges) {
    auto& page = std::get<DeviceObjects>(reply);
    // The first page starts a fresh result. It also makes whole hold the type that std::get asks
    // for; with another type in it, the next line would throw.
    if (exchanges == 1) whole = DeviceObjects{};
    auto& objects = std::get<DeviceObjects>(whole).objects;
    // The objects are moved one by one, so page.objects keeps its size and the test for an empty
    // page below still tells whether the device sent any.
    objects.insert(objects.end(), std::make_move_iterator(page.objects.begin()),
                   std::make_move_iterator(page.objects.end()));
    if (!page.next_object_id) return std::nullopt;
    // Each page must move on, and the pages must end: a device that repeats itself would
    // otherwise be asked for ever.
    if (*page.next_object_id <= answered.object_id || page.objects.empty())
        throw ProtocolViolation(fmt::format("device identification does not advance: next object {} after object {}",
                                            *page.next_object_id, answered.object_id));
    // The last page is let through above, so the limit applies only when the device announces yet
    // another one.
    if (exchanges >= MAX_DEVICE_ID_EXCHANGES)
        throw ProtocolViolation(
            fmt::format("device identification still not complete after {} replies", MAX_DEVICE_ID_EXCHANGES));
    // The copy keeps the category and the rest of the request; only the starting object changes.
    OperationRequest next = answered;
    next.object_id = *page.next_object_id;
    return next;
}

// The step behind take, where violations are still exceptions. Without next_exchange the first
// reply is the whole result and replaces what whole held.
std::optional<OperationRequest> take_reply(const Operation& op, const OperationRequest& answered, OperationResult reply,
                                           OperationResult& whole, int exchanges) {
    if (!op.next_exchange) {
        whole = std::move(reply);
        return std::nullopt;
    }
    return op.next_exchange(answered, std::move(reply), whole, exchanges);
}

// Ids past the seven named ones get a numbered text: 2 gives MajorMinorRevision, 128 gives "object
// 128".
std::string device_object_name(std::uint8_t id) {
    if (id < OBJECT_NAMES.size()) return std::string(OBJECT_NAMES[id]);
    return fmt::format("object {}", id);
}

// Makes device bytes fit for display: characters that util::utf8_character_length accepts stay as
// they are, other bytes become a hex escape. The bytes 41 FF give A followed by \xff.
std::string printable_text(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        const std::size_t length = util::utf8_character_length(bytes.substr(i));
        // A length of 0 is taken to mean that no character starts here. One byte is then escaped
        // and the search goes on at the next, so a bad byte does not swallow the good text behind
        // it.
        if (length != 0) {
            out.append(bytes.substr(i, length));
            i += length;
        } else {
            out += fmt::format("\\x{:02x}", static_cast<unsigned char>(bytes[i]));
            ++i;
        }
    }
    return out;
}

// A missing code is said in words instead of being shown as a number, as 0 would look like
// something the device sent.
std::string exception_reply_text(const Operation& op, std::optional<int> code) {
    if (!code) return fmt::format("exception reply to function {} ({}) without a code", op.function, op.title);
    return fmt::format("exception reply to function {} ({}): code {}, {}", op.function, op.title, *code,
                       exception_meaning(*code));
}

// Lower case without spaces: 03 and 0A give "030a". bytes_from_hex reads this form back, and that
// of hex_bytes too.
std::string hex_text(std::span<const std::uint8_t> bytes) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(bytes.size() * 2);
    for (const auto b : bytes) {
        hex += DIGITS[b >> 4];
        hex += DIGITS[b & 0x0F];
    }
    return hex;
}

// Reads pairs of hex digits in either case, with spaces allowed between the pairs: "03 0a" and
// "030A" both give 3 and 10. Empty text gives an empty list; nullopt is kept for text that is not
// hex. Other white space, such as a tab, is refused.
std::optional<Pdu> bytes_from_hex(std::string_view text) {
    const auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    Pdu bytes;
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] == ' ') {
            ++i;
            continue;
        }
        // two digits a byte: a lone digit before a space or the end is refused
        if (i + 1 >= text.size()) return std::nullopt;
        // Both digits are converted before either is used. In "0 1" the second one is a space,
        // which gives -1, so a pair split by a space is refused.
        const int high = digit(text[i]);
        const int low = digit(text[i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        bytes.push_back(static_cast<std::uint8_t>(high << 4 | low));
        i += 2;
    }
    return bytes;
}

// The form used in messages: upper case with a space between bytes, none in front or behind, so 03
// and 0A give "03 0A". No bytes give empty text.
std::string hex_bytes(std::span<const std::uint8_t> bytes) {
    std::string hex;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i) hex += ' ';
        hex += fmt::format("{:02X}", bytes[i]);
    }
    return hex;
}

}  // namespace korvane::modbus

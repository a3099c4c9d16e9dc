#include "modbus/operations.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "errors/error_types.hpp"

namespace korvane::modbus {

namespace {

constexpr std::string_view NO_REPLY = "Нет ответа от устройства";
constexpr std::string_view UNEXPECTED_REPLY = "Неожиданный ответ: ";

const std::array<Operation, 5> OPERATIONS{{
    {
        .name = "read_holding",
        .function = 3,
        .title = "Read Holding Registers",
        .form = RequestForm::address_count,
        .check = check_address_count,
        .request_pdu = address_count_pdu,
        .judge_reply = judge_registers,
        .tcp_answer = {.member = "registers"},
        .rtu_answer = {.member = "registers"},
        .tcp = {.summary = "Read holding registers",
                .no_reply = NO_REPLY,
                .failure = "Ошибка чтения регистра",
                .without_data = "Неожиданный ответ от устройства: "},
        .rtu = {.summary = "Чтение holding регистров (FC 3)",
                .error_reply = "Ошибка чтения holding регистров: {response}",
                .io_failure = "Ошибка ввода-вывода Modbus RTU: {error}",
                .protocol_failure = "Ошибка протокола Modbus RTU: {error}",
                .other_failure = "Неожиданная ошибка при чтении holding регистров: {error}",
                .opening_record = "Чтение holding регистров: address={address}, count={count}, unit={unit}",
                .success_record = "Прочитано {n} holding регистров с адреса {address}"},
    },
    {
        .name = "read_input",
        .function = 4,
        .title = "Read Input Registers",
        .form = RequestForm::address_count,
        .check = check_address_count,
        .request_pdu = address_count_pdu,
        .judge_reply = judge_registers,
        .tcp_answer = {.member = "registers"},
        .rtu_answer = {.member = "registers"},
        .tcp = {.summary = "Read input registers",
                .no_reply = NO_REPLY,
                .failure = "Ошибка чтения INPUT",
                .without_data = UNEXPECTED_REPLY},
        .rtu = {.summary = "Чтение input регистров (FC 4)",
                .error_reply = "Ошибка чтения input регистров: {response}",
                .io_failure = "Ошибка ввода-вывода при чтении input регистров: {error}",
                .protocol_failure = "Ошибка протокола при чтении input регистров: {error}",
                .other_failure = "Неожиданная ошибка при чтении input регистров: {error}",
                .success_record = "Прочитано {n} input регистров с адреса {address}"},
    },
    {
        .name = "read_coils",
        .function = 1,
        .title = "Read Coils",
        .form = RequestForm::address_count,
        .check = check_address_count,
        .request_pdu = address_count_pdu,
        .judge_reply = judge_bits,
        .tcp_answer = {.member = "bits"},
        .rtu_answer = {.member = "coils"},
        .tcp = {.summary = "Read coils",
                .no_reply = NO_REPLY,
                .failure = "Ошибка чтения COILS",
                .names_code_3 = false,
                .without_data = UNEXPECTED_REPLY},
        .rtu = {.summary = "Чтение coils (FC 1)",
                .error_reply = "Ошибка чтения coils: {response}",
                .io_failure = "Ошибка ввода-вывода при чтении coils: {error}",
                .protocol_failure = "Ошибка протокола при чтении coils: {error}",
                .other_failure = "Неожиданная ошибка при чтении coils: {error}",
                .success_record = "Прочитано {n} coils с адреса {address}"},
    },
    {
        .name = "read_discrete",
        .function = 2,
        .title = "Read Discrete Inputs",
        .form = RequestForm::address_count,
        .check = check_address_count,
        .request_pdu = address_count_pdu,
        .judge_reply = judge_bits,
        .tcp_answer = {.member = "bits"},
        .rtu_answer = {.member = "inputs"},
        .tcp = {.summary = "Read discrete inputs",
                .no_reply = NO_REPLY,
                .failure = "Ошибка чтения DISCRETE",
                .names_code_3 = false,
                .without_data = UNEXPECTED_REPLY},
        .rtu = {.summary = "Чтение discrete inputs (FC 2)",
                .error_reply = "Ошибка чтения discrete inputs: {response}",
                .io_failure = "Ошибка ввода-вывода при чтении discrete inputs: {error}",
                .protocol_failure = "Ошибка протокола при чтении discrete inputs: {error}",
                .other_failure = "Неожиданная ошибка при чтении discrete inputs: {error}",
                .success_record = "Прочитано {n} discrete inputs с адреса {address}"},
    },
    {
        .name = "write_holding_single",
        .function = 6,
        .title = "Write Single Register",
        .form = RequestForm::address_value,
        .check = check_address_value,
        .request_pdu = address_value_pdu,
        .judge_reply = judge_write_echo,
        .tcp_answer = {.member = "written"},
        .rtu_answer = {.member = "written", .written_as_flag = true},
        .tcp = {.summary = "Write a single holding register",
                .no_reply = "Нет ответа от устройства при записи",
                .failure = "Ошибка записи регистра"},
        .rtu = {.summary = "Запись одного holding регистра (FC 6)",
                .error_reply = "Ошибка записи регистра {address}: {response}",
                .io_failure = "Ошибка ввода-вывода при записи регистра: {error}",
                .protocol_failure = "Ошибка протокола при записи регистра: {error}",
                .other_failure = "Неожиданная ошибка при записи регистра: {error}",
                .opening_record = "Запись регистра: address={address}, value={value}, unit={unit}",
                .success_record = "Записано значение {value} в регистр {address}"},
    },
}};

void put16(Pdu& pdu, std::int64_t value) {
    pdu.push_back(static_cast<std::uint8_t>((value >> 8) & 0xFF));
    pdu.push_back(static_cast<std::uint8_t>(value & 0xFF));
}

void check_address(std::int64_t address) {
    if (address < 0 || address > MAX_ADDRESS) throw InvalidArgumentError("address must be 0..65535");
}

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
    if (reply.empty()) throw ProtocolViolation("empty reply");
    if (reply[0] == (op.function | 0x80)) {
        if (reply.size() > 2)
            throw ProtocolViolation(fmt::format("exception reply of {} bytes (at most 2)", reply.size()));
        const std::optional<int> code = reply.size() == 2 ? std::optional<int>(reply[1]) : std::nullopt;
        throw ExceptionReply(code, exception_reply_text(op, code));
    }
    if (reply[0] != op.function)
        throw ProtocolViolation(
            fmt::format("reply with function code {} to a request of function {}", reply[0], op.function));
}

// The data of a read reply: byte count, then exactly that many bytes.
std::span<const std::uint8_t> read_data(std::span<const std::uint8_t> reply) {
    if (reply.size() == 1) throw ReplyWithoutData(Pdu(reply.begin(), reply.end()));
    const std::size_t byte_count = reply[1];
    if (byte_count != reply.size() - 2)
        throw ProtocolViolation(
            fmt::format("reply with byte count {} but {} data bytes", byte_count, reply.size() - 2));
    return reply.subspan(2);
}

}  // namespace

std::span<const Operation> operations() { return OPERATIONS; }

const Operation& operation(std::string_view name) {
    for (const auto& op : OPERATIONS)
        if (op.name == name) return op;
    throw std::out_of_range(fmt::format("no Modbus operation named {}", name));
}

void check_address_count(const OperationRequest& request) {
    if (request.count < 1) throw InvalidArgumentError("count must be >= 1");
    check_address(request.address);
    if (request.count > 0xFFFF) throw InvalidArgumentError("count must be at most 65535");
    if (request.address + request.count - 1 > MAX_ADDRESS)
        throw InvalidArgumentError("address + count - 1 must be at most 65535");
}

void check_address_value(const OperationRequest& request) {
    if (request.value < 0 || request.value > 0xFFFF)
        throw InvalidArgumentError("value must be 0..65535 for 16-bit register");
    check_address(request.address);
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

OperationResult judge_registers(const Operation& op, const OperationRequest&, std::span<const std::uint8_t> reply) {
    judge_function(op, reply);
    const auto data = read_data(reply);
    if (data.size() % 2 != 0)
        throw ProtocolViolation(fmt::format("register reply with odd byte count {}", data.size()));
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
    Bits bits;
    bits.reserve(std::min(wanted, data.size() * 8));
    for (std::size_t i = 0; i < data.size() * 8 && bits.size() < wanted; ++i)
        bits.push_back(((data[i / 8] >> (i % 8)) & 1) != 0);
    return bits;
}

OperationResult judge_write_echo(const Operation& op, const OperationRequest& request,
                                 std::span<const std::uint8_t> reply) {
    judge_function(op, reply);
    if (reply.size() != 5) throw ProtocolViolation(fmt::format("write reply of {} bytes (expected 5)", reply.size()));
    return Written{request.value};
}

std::string exception_reply_text(const Operation& op, std::optional<int> code) {
    if (!code) return fmt::format("exception reply to function {} ({}) without a code", op.function, op.title);
    return fmt::format("exception reply to function {} ({}): code {}, {}", op.function, op.title, *code,
                       exception_meaning(*code));
}

std::string hex_bytes(std::span<const std::uint8_t> bytes) {
    std::string hex;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i) hex += ' ';
        hex += fmt::format("{:02X}", bytes[i]);
    }
    return hex;
}

}  // namespace korvane::modbus

/*
 * Turns a failed Modbus TCP operation into a thrown error whose type follows the fault and whose
 * message follows the operation's record. raise_tcp_error picks the branch, exception_message
 * words a device's exception code, and raise_protocol_error takes the faults that have no branch
 * of their own. Control never returns to the caller.
 */
#include "api/tcp_errors.hpp"

#include <fmt/format.h>

#include "errors/error_types.hpp"
#include "modbus/framing/mbap.hpp"

namespace korvane::api {

namespace {

constexpr std::string_view NO_REPLY = "Нет ответа от устройства";

// Code 2 is worded for every operation, code 3 only where names_code_3 is set; otherwise a 3 ends
// in "код 3", just as a 4 ends in "код 4".
std::string exception_message(const TcpTexts& texts, std::optional<int> code) {
    if (!code) return std::string(texts.failure);
    if (*code == 2) return fmt::format("{}: неверный адрес", texts.failure);
    if (*code == 3 && texts.names_code_3) return fmt::format("{}: неверное значение", texts.failure);
    return fmt::format("{}: код {}", texts.failure, *code);
}

[[noreturn]] void raise_protocol_error(std::string_view how) {
    throw ModbusError(fmt::format("Ошибка протокола Modbus TCP: {}", how));
}

}  // namespace

void raise_tcp_error(const modbus::Failure& failure, const OperationRecord* record) {
    using modbus::Fault;
    const TcpTexts texts = record ? record->tcp : TcpTexts{.no_reply = NO_REPLY};
    switch (failure.fault) {
    case Fault::argument_refused: throw InvalidArgumentError(failure.detail);
    case Fault::connect_timed_out:
        throw ModbusTimeoutError(fmt::format("Таймаут подключения к {}:{}", failure.host, failure.port));
    case Fault::unreachable:
        throw ModbusConnectionError(fmt::format("Устройство недоступно: {}:{}", failure.host, failure.port));
    case Fault::no_reply: throw ModbusTimeoutError(std::string(texts.no_reply));
    case Fault::exception_reply: throw ModbusExceptionError(exception_message(texts, failure.code), failure.code);
    case Fault::reply_without_data:
        // The record is dereferenced only past this check, so a null record relies on without_data
        // being empty.
        if (texts.without_data.empty()) raise_protocol_error(failure.detail);
        throw ModbusError(std::string(texts.without_data) +
                          framing::mbap::reply_text(failure.unit, record->function, failure.reply));
    // Listed by name with no default label, so a compiler that checks switches can warn when a new
    // Fault has no case.
    case Fault::protocol_broken:
    case Fault::serial_io:
    case Fault::serial_protocol:
    case Fault::not_connected:
    case Fault::line_replaced:
    case Fault::other: break;
    }
    raise_protocol_error(failure.detail);
}

}  // namespace korvane::api

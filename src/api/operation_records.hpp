#pragma once
// What the HTTP face says about each operation of the Modbus table: the route it is served
// under, the member names of its answers, the route summaries and the texts of its failures
// on each transport. The table itself (src/modbus/operations.hpp) knows only the protocol.

#include <cstdint>
#include <span>
#include <string_view>

#include "modbus/operations.hpp"

namespace korvane::api {

// How a success answer names its result: lists as {"ok": true, "values": [...], "<member>": [...]},
// writes as {"ok": true, "<member>": <the value written>, true when written_as_flag, the value
// as true/false when written_as_boolean}, device objects as {"ok": true, "<member>": [...]}.
struct AnswerForm {
    std::string_view member{};
    bool written_as_flag = false;
    bool written_as_boolean = false;
};

// Texts of one operation on Modbus TCP. An exception reply gives `failure`, followed by
// ": неверный адрес" (code 2), ": неверное значение" (code 3, when names_code_3), or
// ": код {code}"; an exception reply without a code gives `failure` alone.
struct TcpTexts {
    std::string_view summary{};  // route summary in the API description
    std::string_view no_reply{};
    std::string_view failure{};
    bool names_code_3 = true;
    std::string_view without_data{};  // prefix before the reply's text form; empty: no such test
};

// Texts of one operation on Modbus RTU, with named fields: {address}, {count}, {value},
// {unit}, {params}, {n} (values read), {response} (text form of an exception reply) and
// {error} (the failure's text).
struct RtuTexts {
    std::string_view summary{};           // route summary in the API description
    std::string_view error_reply{};       // exception reply of the device
    std::string_view io_failure{};        // no reply or an unreadable one; the line is closed
    std::string_view protocol_failure{};  // a reply that breaks the protocol
    std::string_view other_failure{};     // anything else, the exception reply included (nested)
    std::string_view opening_record{};    // logged before the request, followed by the settings
                                        // record "Используемые настройки подключения: {params}";
                                        // empty: neither is logged
    std::string_view success_record{};
};

struct OperationRecord {
    std::uint8_t function{};  // the operation's row in the table (0: raw frames)
    std::string_view name{};  // route "/<name>"; handlers "<name>_api" (TCP), "rtu_<name>_api" (RTU)
    AnswerForm tcp_answer{};
    AnswerForm rtu_answer{};
    TcpTexts tcp{};
    RtuTexts rtu{};

    const modbus::Operation& operation() const { return modbus::operation(function); }
};

// The records in the order their routes are registered.
std::span<const OperationRecord> operation_records();

// The record of an operation by its route name ("read_holding"); throws std::out_of_range for none.
const OperationRecord& operation_record(std::string_view name);

// The table's row of an operation by its route name.
inline const modbus::Operation& operation(std::string_view name) { return operation_record(name).operation(); }

}  // namespace korvane::api

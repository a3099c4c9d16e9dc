// How a failure value becomes the error a route answers with: one table per error family.

#include <functional>
#include <optional>
#include <string>
#include <typeindex>
#include <vector>

#include <gtest/gtest.h>

#include "api/operation_records.hpp"
#include "api/rtu_errors.hpp"
#include "api/tcp_errors.hpp"
#include "errors/error_types.hpp"
#include "modbus/failure.hpp"

namespace korvane {
namespace {

using modbus::Failure;
using modbus::Fault;

// Feeds Failure values to the functions that turn them into thrown errors, and compares what was
// thrown with the expected class and text. In the TCP and RTU tables a row takes one path: its
// operation name is looked up as an OperationRecord or left null, the raise call runs inside
// raised_by, and the caught error comes back as a Raised value to compare. TCP rows also compare
// the exception code. The last test throws nothing and checks the log lines built for one failure.
// Rows share no changing state, so their order does not matter.
struct Raised {
    // std::type_index has no default constructor, so the empty result of raised_by needs this
    // initializer. No thrown object has type void, so the type check fails too when nothing was
    // raised.
    std::type_index type = typeid(void);
    std::string message;
    std::optional<int> code;  // ModbusExceptionError only
};

// typeid on a reference to a polymorphic object gives its dynamic class, so the exact error class
// is recorded even when it is caught as std::exception.
Raised raised_by(const std::function<void()>& raise) {
    try {
        raise();
    } catch (const ModbusExceptionError& e) {
        // Handlers are tried in order, so this one must stay ahead of the std::exception handler,
        // which would catch the error first and drop its code.
        return {typeid(e), e.what(), e.exception_code};
    } catch (const std::exception& e) {
        return {typeid(e), e.what(), std::nullopt};
    }
    // ADD_FAILURE records the failure and carries on. The ASSERT and FAIL macros return void and
    // would not compile in a function that returns a value.
    ADD_FAILURE() << "nothing raised";
    return {};
}

struct TcpCase {
    const char* name;
    const char* operation;  // nullptr: no operation (a scan)
    Failure failure;
    std::type_index type;
    std::string message;
    // Rows that leave this out expect nullopt, and that is still compared: an error that arrives
    // with a code fails the row.
    std::optional<int> code{};
};

// The operation decides the wording as much as the fault does. Code 3 is named for
// write_holding_single but given by number for read_coils, and a reply without data has three
// outcomes, the last falling back to the general protocol text plus the detail. In the printed
// reply the function is decimal and the PDU hexadecimal: the byte 23 appears as function=23 and
// pdu=[17], since 1*16+7 is 23.
TEST(FailureMapping, TcpFamily) {
    const std::vector<TcpCase> cases{
        {"refused",
         "read_holding",
         {.fault = Fault::argument_refused, .detail = "count must be >= 1"},
         typeid(InvalidArgumentError),
         "count must be >= 1"},
        {"connect timed out",
         "read_holding",
         {.fault = Fault::connect_timed_out, .host = "dev.local", .port = 502},
         typeid(ModbusTimeoutError),
         "Таймаут подключения к dev.local:502"},
        {"unreachable, no operation",
         nullptr,
         {.fault = Fault::unreachable, .host = "10.0.0.9", .port = 1502},
         typeid(ModbusConnectionError),
         "Устройство недоступно: 10.0.0.9:1502"},
        {"no reply, read",
         "read_input",
         {.fault = Fault::no_reply},
         typeid(ModbusTimeoutError),
         "Нет ответа от устройства"},
        {"no reply, write",
         "write_coils",
         {.fault = Fault::no_reply},
         typeid(ModbusTimeoutError),
         "Нет ответа от устройства при записи"},
        {"no reply, no operation",
         nullptr,
         {.fault = Fault::no_reply},
         typeid(ModbusTimeoutError),
         "Нет ответа от устройства"},
        {"exception code 2",
         "read_holding",
         {.fault = Fault::exception_reply, .code = 2},
         typeid(ModbusExceptionError),
         "Ошибка чтения регистра: неверный адрес",
         2},
        {"exception code 3 named",
         "write_holding_single",
         {.fault = Fault::exception_reply, .code = 3},
         typeid(ModbusExceptionError),
         "Ошибка записи регистра: неверное значение",
         3},
        {"exception code 3 by number",
         "read_coils",
         {.fault = Fault::exception_reply, .code = 3},
         typeid(ModbusExceptionError),
         "Ошибка чтения COILS: код 3",
         3},
        {"exception code 11",
         "raw",
         {.fault = Fault::exception_reply, .code = 11},
         typeid(ModbusExceptionError),
         "Ошибка запроса: код 11",
         11},
        {"exception without a code",
         "mask_write",
         {.fault = Fault::exception_reply},
         typeid(ModbusExceptionError),
         "Ошибка записи регистра по маске"},
        {"without data, own text",
         "read_holding",
         {.fault = Fault::reply_without_data, .detail = "reply without data", .reply = {3}, .unit = 9},
         typeid(ModbusError),
         "Неожиданный ответ от устройства: unit=9 function=3 pdu=[03]"},
        {"without data, shared text",
         "read_write_multiple",
         {.fault = Fault::reply_without_data, .detail = "reply without data", .reply = {23}, .unit = 1},
         typeid(ModbusError),
         "Неожиданный ответ: unit=1 function=23 pdu=[17]"},
        {"without data, no such test",
         "report_server_id",
         {.fault = Fault::reply_without_data, .detail = "reply without data", .reply = {17}, .unit = 1},
         typeid(ModbusError),
         "Ошибка протокола Modbus TCP: reply without data"},
        {"protocol broken",
         "read_device_id",
         {.fault = Fault::protocol_broken, .detail = "reply with protocol id 1 (expected 0)"},
         typeid(ModbusError),
         "Ошибка протокола Modbus TCP: reply with protocol id 1 (expected 0)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A null record is itself a tested input. The address is taken of what the lookup returns,
        // so operation_record has to keep returning a reference to a record that outlives this
        // iteration.
        const api::OperationRecord* record = c.operation ? &api::operation_record(c.operation) : nullptr;
        const Raised got = raised_by([&] { api::raise_tcp_error(c.failure, record); });
        // Type indexes match only for the same class, so a subclass of ModbusError fails a row
        // that expects ModbusError.
        EXPECT_EQ(got.type, c.type);
        EXPECT_EQ(got.message, c.message);
        EXPECT_EQ(got.code, c.code);
    }
}

// Has no code field: for an RTU exception reply the number is checked only as part of the message
// text.
struct RtuCase {
    const char* name;
    const char* operation;  // nullptr: no operation ran (a scan)
    Failure failure;
    std::type_index type;
    std::string message;
};

// A refused argument shows how the record changes the result. With read_holding it becomes a
// ModbusRtuExceptionError under an "unexpected" prefix, while without an operation it stays an
// InvalidArgumentError with the bare detail. The TCP table expects InvalidArgumentError even with
// an operation.
TEST(FailureMapping, RtuFamily) {
    // Shared by the whole table, yet only the exception reply row shows a part of it: address 7,
    // in the inner text that the outer message wraps.
    const modbus::OperationRequest request{.address = 7, .count = 3, .value = 1};
    const std::vector<RtuCase> cases{
        {"not connected",
         "read_holding",
         {.fault = Fault::not_connected},
         typeid(ModbusRtuConnectionError),
         "Нет подключения к Modbus RTU устройству"},
        {"not connected, no operation",
         nullptr,
         {.fault = Fault::not_connected},
         typeid(ModbusRtuConnectionError),
         "Нет подключения к Modbus RTU устройству"},
        {"line failed, shared text",
         "read_holding",
         {.fault = Fault::serial_io, .detail = "Connection timed out"},
         typeid(ModbusRtuTimeoutError),
         "Ошибка ввода-вывода Modbus RTU: Connection timed out"},
        {"line failed, own text",
         "read_input",
         {.fault = Fault::serial_io, .detail = "Invalid CRC"},
         typeid(ModbusRtuTimeoutError),
         "Ошибка ввода-вывода при чтении input регистров: Invalid CRC"},
        {"frame from another unit",
         "write_holding_single",
         {.fault = Fault::serial_protocol, .detail = "Response not from requested slave"},
         typeid(ModbusRtuExceptionError),
         "Ошибка протокола при записи регистра: Response not from requested slave"},
        {"reply broke the protocol",
         "read_coils",
         {.fault = Fault::protocol_broken, .detail = "reply with 2 data bytes to a request for 3 bits"},
         typeid(ModbusRtuExceptionError),
         "Ошибка протокола при чтении coils: reply with 2 data bytes to a request for 3 bits"},
        {"reply without data",
         "read_discrete",
         {.fault = Fault::reply_without_data, .detail = "reply without data"},
         typeid(ModbusRtuExceptionError),
         "Ошибка протокола при чтении discrete inputs: reply without data"},
        {"exception reply, told inside the unexpected failure",
         "write_holding_single",
         {.fault = Fault::exception_reply,
          .detail = "exception reply to function 6 (Write Single Register): code 2, Illegal data address",
          .code = 2},
         typeid(ModbusRtuExceptionError),
         "Неожиданная ошибка при записи регистра: Ошибка записи регистра 7: exception reply to function 6 (Write "
         "Single Register): code 2, Illegal data address"},
        {"refused by the client",
         "read_holding",
         {.fault = Fault::argument_refused, .detail = "count 0 does not fit a Modbus request (1..65535)"},
         typeid(ModbusRtuExceptionError),
         "Неожиданная ошибка при чтении holding регистров: count 0 does not fit a Modbus request (1..65535)"},
        {"refused scan range",
         nullptr,
         {.fault = Fault::argument_refused, .detail = "last_unit: at most 32 units"},
         typeid(InvalidArgumentError),
         "last_unit: at most 32 units"},
        {"anything else",
         "raw",
         {.fault = Fault::other, .detail = "unit 300 cannot be addressed"},
         typeid(ModbusRtuExceptionError),
         "Неожиданная ошибка запроса: unit 300 cannot be addressed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const api::OperationRecord* record = c.operation ? &api::operation_record(c.operation) : nullptr;
        const Raised got = raised_by([&] { api::raise_rtu_error(c.failure, record, request, 2); });
        EXPECT_EQ(got.type, c.type);
        EXPECT_EQ(got.message, c.message);
    }
}

// The client logs every record of a failure, the error's own message last.
TEST(FailureMapping, RtuExceptionReplyIsLoggedTwice) {
    const Failure failure{.fault = Fault::exception_reply,
                          .detail =
                              "exception reply to function 5 (Write Single Coil): code 4, Slave device or server "
                              "failure",
                          .code = 4};
    const auto records =
        api::rtu_failure_records(failure, api::operation_record("write_coil_single"), {.address = 12, .value = 1}, 1);
    // Comparing whole vectors fixes the number, order and text of the lines. The second line is
    // the operation's prefix followed by the complete first line, so a change to the inner wording
    // alters both. The extra parentheses keep the macro from splitting its argument at the commas
    // inside the braces.
    EXPECT_EQ(records, (std::vector<std::string>{
                           "Ошибка записи coil 12: exception reply to function 5 (Write Single Coil): code 4, Slave "
                           "device or server failure",
                           "Неожиданная ошибка при записи coil: Ошибка записи coil 12: exception reply to function 5 "
                           "(Write Single Coil): code 4, Slave device or server failure"}));
}

}  // namespace
}  // namespace korvane

// How each operation turns the transport's outcome into a result or a typed error.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/error.hpp>
#include <gtest/gtest.h>

#include "errors/error_types.hpp"
#include "modbus/tcp/modbus_client.hpp"

namespace korvane {
namespace {

using modbus_tcp::ExchangeOutcome;
using modbus_tcp::Reply;

ExchangeOutcome no_reply() { return ExchangeOutcome{std::nullopt, boost::asio::error::timed_out}; }
ExchangeOutcome exception_reply(std::uint8_t function, std::optional<int> code) {
    std::vector<std::uint8_t> pdu{static_cast<std::uint8_t>(function | 0x80)};
    if (code) pdu.push_back(static_cast<std::uint8_t>(*code));
    return ExchangeOutcome{modbus_tcp::decode_pdu(1, function, pdu), {}};
}
ExchangeOutcome bare_reply(std::uint8_t function) {
    return ExchangeOutcome{modbus_tcp::decode_pdu(1, function, std::vector<std::uint8_t>{function}), {}};
}

struct Operation {
    std::string name;
    std::uint8_t function;
    std::function<void(const ExchangeOutcome&)> judge;
};

const std::vector<Operation> operations{
    {"read_holding", 3, [](const ExchangeOutcome& o) { _judge_read_holding(o); }},
    {"read_input_registers", 4, [](const ExchangeOutcome& o) { _judge_read_input_registers(o); }},
    {"read_coils", 1, [](const ExchangeOutcome& o) { _judge_read_coils(o, 1); }},
    {"read_discrete_inputs", 2, [](const ExchangeOutcome& o) { _judge_read_discrete_inputs(o, 1); }},
    {"write_holding_single", 6, [](const ExchangeOutcome& o) { _judge_write_holding_single(o, 1); }},
};

enum class Kind { timeout, exception, modbus };

struct Expected {
    Kind kind;
    std::string message;  // for "normal reply without data": the message's beginning
    std::optional<int> code;
};

void expect_error(const std::function<void()>& call, const Expected& want) {
    try {
        call();
        ADD_FAILURE() << "no error";
    } catch (const ModbusExceptionError& e) {
        EXPECT_EQ(want.kind, Kind::exception);
        EXPECT_EQ(std::string(e.what()), want.message);
        EXPECT_EQ(e.exception_code, want.code);
    } catch (const ModbusTimeoutError& e) {
        EXPECT_EQ(want.kind, Kind::timeout);
        EXPECT_EQ(std::string(e.what()), want.message);
    } catch (const ModbusConnectionError& e) {
        ADD_FAILURE() << "connection error " << e.what();
    } catch (const ModbusError& e) {
        EXPECT_EQ(want.kind, Kind::modbus);
        EXPECT_EQ(std::string(e.what()).rfind(want.message, 0), 0u) << e.what();
    }
}

TEST(TcpReplyJudgement, EveryOperationEveryFailure) {
    // operation -> {no reply, code 2, code 3, code 4, code 1, no code, without data}
    const std::vector<std::vector<Expected>> table{
        {{Kind::timeout, "Нет ответа от устройства"},
         {Kind::exception, "Ошибка чтения регистра: неверный адрес", 2},
         {Kind::exception, "Ошибка чтения регистра: неверное значение", 3},
         {Kind::exception, "Ошибка чтения регистра: код 4", 4},
         {Kind::exception, "Ошибка чтения регистра: код 1", 1},
         {Kind::exception, "Ошибка чтения регистра", std::nullopt},
         {Kind::modbus, "Неожиданный ответ от устройства: unit=1 function=3 pdu=[03]"}},
        {{Kind::timeout, "Нет ответа от устройства"},
         {Kind::exception, "Ошибка чтения INPUT: неверный адрес", 2},
         {Kind::exception, "Ошибка чтения INPUT: неверное значение", 3},
         {Kind::exception, "Ошибка чтения INPUT: код 4", 4},
         {Kind::exception, "Ошибка чтения INPUT: код 1", 1},
         {Kind::exception, "Ошибка чтения INPUT", std::nullopt},
         {Kind::modbus, "Неожиданный ответ: unit=1 function=4 pdu=[04]"}},
        {{Kind::timeout, "Нет ответа от устройства"},
         {Kind::exception, "Ошибка чтения COILS: неверный адрес", 2},
         {Kind::exception, "Ошибка чтения COILS: код 3", 3},
         {Kind::exception, "Ошибка чтения COILS: код 4", 4},
         {Kind::exception, "Ошибка чтения COILS: код 1", 1},
         {Kind::exception, "Ошибка чтения COILS", std::nullopt},
         {Kind::modbus, "Неожиданный ответ: unit=1 function=1 pdu=[01]"}},
        {{Kind::timeout, "Нет ответа от устройства"},
         {Kind::exception, "Ошибка чтения DISCRETE: неверный адрес", 2},
         {Kind::exception, "Ошибка чтения DISCRETE: код 3", 3},
         {Kind::exception, "Ошибка чтения DISCRETE: код 4", 4},
         {Kind::exception, "Ошибка чтения DISCRETE: код 1", 1},
         {Kind::exception, "Ошибка чтения DISCRETE", std::nullopt},
         {Kind::modbus, "Неожиданный ответ: unit=1 function=2 pdu=[02]"}},
        {{Kind::timeout, "Нет ответа от устройства при записи"},
         {Kind::exception, "Ошибка записи регистра: неверный адрес", 2},
         {Kind::exception, "Ошибка записи регистра: неверное значение", 3},
         {Kind::exception, "Ошибка записи регистра: код 4", 4},
         {Kind::exception, "Ошибка записи регистра: код 1", 1},
         {Kind::exception, "Ошибка записи регистра", std::nullopt},
         {Kind::modbus, ""}},  // the write has no such test: its bare reply breaks the framing instead
    };
    for (std::size_t i = 0; i < operations.size(); ++i) {
        const auto& op = operations[i];
        SCOPED_TRACE(op.name);
        const std::vector<std::function<ExchangeOutcome()>> outcomes{
            [] { return no_reply(); },
            [&] { return exception_reply(op.function, 2); },
            [&] { return exception_reply(op.function, 3); },
            [&] { return exception_reply(op.function, 4); },
            [&] { return exception_reply(op.function, 1); },
            [&] { return exception_reply(op.function, std::nullopt); },
            [&] { return bare_reply(op.function); },
        };
        for (std::size_t j = 0; j < outcomes.size(); ++j) {
            SCOPED_TRACE(j);
            if (op.function == 6 && j == 6) {
                EXPECT_THROW(outcomes[j](), modbus_tcp::ModbusProtocolError);
                continue;
            }
            const auto outcome = outcomes[j]();
            expect_error([&] { op.judge(outcome); }, table[i][j]);
        }
    }
}

TEST(TcpReplyJudgement, ConnectFailures) {
    struct Case {
        boost::system::error_code error;
        Kind kind;
        std::string message;
    };
    const std::vector<Case> cases{
        {boost::asio::error::timed_out, Kind::timeout, "Таймаут подключения к Dev.local:502"},
        {boost::asio::error::connection_refused, Kind::modbus, "Устройство недоступно: Dev.local:502"},
        {boost::asio::error::host_unreachable, Kind::modbus, "Устройство недоступно: Dev.local:502"},
        {boost::asio::error::host_not_found, Kind::modbus, "Устройство недоступно: Dev.local:502"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error.message());
        try {
            _judge_connect(modbus_tcp::ConnectOutcome{c.error}, "Dev.local", 502);
            ADD_FAILURE() << "no error";
        } catch (const ModbusTimeoutError& e) {
            EXPECT_EQ(c.kind, Kind::timeout);
            EXPECT_EQ(std::string(e.what()), c.message);
        } catch (const ModbusConnectionError& e) {
            EXPECT_EQ(c.kind, Kind::modbus);
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
    EXPECT_NO_THROW(_judge_connect(modbus_tcp::ConnectOutcome{}, "Dev.local", 502));
}

ExchangeOutcome reply(std::uint8_t function, std::vector<std::uint8_t> pdu) {
    return ExchangeOutcome{modbus_tcp::decode_pdu(1, function, pdu), {}};
}

TEST(TcpReplyJudgement, ResultShaping) {
    // 10 bits asked, 16 came: the fill bits are dropped
    const auto sixteen = reply(1, {1, 2, 0b0000'0101, 0b1111'1110});
    EXPECT_EQ(_judge_read_coils(sixteen, 10),
              (std::vector<bool>{true, false, true, false, false, false, false, false, false, true}));
    // 10 asked, 8 came: returned whole, no error
    EXPECT_EQ(_judge_read_discrete_inputs(reply(2, {2, 1, 0xFF}), 10).size(), 8u);
    // registers as they came, whatever count was asked
    EXPECT_EQ(_judge_read_holding(reply(3, {3, 6, 0, 1, 0, 2, 0, 3})), (std::vector<std::uint16_t>{1, 2, 3}));
    EXPECT_EQ(_judge_read_input_registers(reply(4, {4, 0})), std::vector<std::uint16_t>{});
    // the write answers the value asked for, not the echo
    EXPECT_EQ(_judge_write_holding_single(reply(6, {6, 0, 1, 0x12, 0x34}), 777), 777);
}

}  // namespace
}  // namespace korvane

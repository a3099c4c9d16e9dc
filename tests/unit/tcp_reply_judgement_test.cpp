// How the TCP client turns the transport's outcome into a result or a typed error, for every
// operation of the table.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/error.hpp>
#include <gtest/gtest.h>

#include "api/operation_records.hpp"
#include "api/tcp_errors.hpp"
#include "errors/error_types.hpp"
#include "modbus/tcp/modbus_client.hpp"

namespace korvane {
namespace {

using modbus::OperationRequest;
using modbus_tcp::ExchangeOutcome;
using modbus_tcp::Reply;

// Feeds made-up exchange outcomes to the client's judgement and checks the value or the typed
// error that comes out, with no connection involved. The small builders make an outcome, judge
// runs it through the operation's record and raises any failure, and expect_error compares what
// was thrown. Connect failures take a separate path, since they belong to no operation.
ExchangeOutcome no_reply() { return ExchangeOutcome{std::nullopt, boost::asio::error::timed_out}; }
// The reply comes from unit 1, which is why the expected texts say unit=1; the empty error code
// marks the exchange as completed.
ExchangeOutcome reply(modbus::Pdu pdu) { return ExchangeOutcome{Reply{1, std::move(pdu)}, {}}; }
// A Modbus exception reply sets the top bit of the function code and follows it with the code:
// function 3 with code 2 becomes 83 02. Without a code the PDU is that single first byte.
ExchangeOutcome exception_reply(std::uint8_t function, std::optional<int> code) {
    modbus::Pdu pdu{static_cast<std::uint8_t>(function | 0x80)};
    if (code) pdu.push_back(static_cast<std::uint8_t>(*code));
    return reply(pdu);
}

// The default request asks for one item at address 1, enough for the failure table; tests of
// result shape pass their own where size or value matters.
modbus::OperationResult judge(const char* name, const ExchangeOutcome& outcome,
                              const OperationRequest& request = {.address = 1, .count = 1, .value = 1}) {
    const auto& record = api::operation_record(name);
    auto judged = modbus_tcp::judge_exchange(record.operation(), request, outcome);
    // This call has to leave by throwing, because value() below is only meaningful for a judgement
    // that succeeded.
    if (!judged.ok()) api::raise_tcp_error(judged.failure(), &record);
    return judged.value();
}

// A connect's failure as the routes answer it.
void raise_connect_failure(const modbus_tcp::ConnectOutcome& outcome, const std::string& host, std::int64_t port) {
    // A successful connect yields no failure, so the function then returns quietly.
    if (auto failure = modbus_tcp::connect_failure(outcome, host, port)) api::raise_tcp_error(*failure, nullptr);
}

// In the exchange tests modbus means a plain ModbusError; in ConnectFailures the same value stands
// for ModbusConnectionError.
enum class Kind { timeout, exception, modbus };

struct Expected {
    Kind kind;
    std::string message;
    // Compared for Kind::exception only; the other kinds leave it out.
    std::optional<int> code;
};

// Clauses are tried from top to bottom, so ModbusError stands last: placed earlier, it would
// swallow any type derived from it. Each clause also checks the kind, so an error of the wrong
// type fails even if its text matches.
void expect_error(const std::function<void()>& call, const Expected& want) {
    try {
        call();
        ADD_FAILURE() << "no error";
    } catch (const ModbusExceptionError& e) {
        EXPECT_EQ(want.kind, Kind::exception);
        EXPECT_EQ(std::string(e.what()), want.message);
        // Compared as an optional, so an exception reply that carried no code must be reported
        // with none, not with 0.
        EXPECT_EQ(e.exception_code, want.code);
    } catch (const ModbusTimeoutError& e) {
        EXPECT_EQ(want.kind, Kind::timeout);
        EXPECT_EQ(std::string(e.what()), want.message);
    } catch (const ModbusConnectionError& e) {
        // A connection error is wrong for every row here, so it fails without looking at the
        // expectation.
        ADD_FAILURE() << "connection error " << e.what();
    } catch (const ModbusError& e) {
        EXPECT_EQ(want.kind, Kind::modbus);
        EXPECT_EQ(std::string(e.what()), want.message);
    }
}

TEST(TcpReplyJudgement, EveryOperationEveryFailure) {
    // operation -> {no reply, code 2, code 3, code 4, code 1, no code, without data}
    const std::vector<std::pair<const char*, std::vector<Expected>>> table{
        {"read_holding",
         {{Kind::timeout, "Нет ответа от устройства"},
          {Kind::exception, "Ошибка чтения регистра: неверный адрес", 2},
          {Kind::exception, "Ошибка чтения регистра: неверное значение", 3},
          {Kind::exception, "Ошибка чтения регистра: код 4", 4},
          {Kind::exception, "Ошибка чтения регистра: код 1", 1},
          {Kind::exception, "Ошибка чтения регистра", std::nullopt},
          {Kind::modbus, "Неожиданный ответ от устройства: unit=1 function=3 pdu=[03]"}}},
        {"read_input",
         {{Kind::timeout, "Нет ответа от устройства"},
          {Kind::exception, "Ошибка чтения INPUT: неверный адрес", 2},
          {Kind::exception, "Ошибка чтения INPUT: неверное значение", 3},
          {Kind::exception, "Ошибка чтения INPUT: код 4", 4},
          {Kind::exception, "Ошибка чтения INPUT: код 1", 1},
          {Kind::exception, "Ошибка чтения INPUT", std::nullopt},
          {Kind::modbus, "Неожиданный ответ: unit=1 function=4 pdu=[04]"}}},
        {"read_coils",
         {{Kind::timeout, "Нет ответа от устройства"},
          {Kind::exception, "Ошибка чтения COILS: неверный адрес", 2},
          {Kind::exception, "Ошибка чтения COILS: код 3", 3},
          {Kind::exception, "Ошибка чтения COILS: код 4", 4},
          {Kind::exception, "Ошибка чтения COILS: код 1", 1},
          {Kind::exception, "Ошибка чтения COILS", std::nullopt},
          {Kind::modbus, "Неожиданный ответ: unit=1 function=1 pdu=[01]"}}},
        {"read_discrete",
         {{Kind::timeout, "Нет ответа от устройства"},
          {Kind::exception, "Ошибка чтения DISCRETE: неверный адрес", 2},
          {Kind::exception, "Ошибка чтения DISCRETE: код 3", 3},
          {Kind::exception, "Ошибка чтения DISCRETE: код 4", 4},
          {Kind::exception, "Ошибка чтения DISCRETE: код 1", 1},
          {Kind::exception, "Ошибка чтения DISCRETE", std::nullopt},
          {Kind::modbus, "Неожиданный ответ: unit=1 function=2 pdu=[02]"}}},
        // the write has no "without data" test: its bare reply breaks the protocol instead
        {"write_holding_single",
         {{Kind::timeout, "Нет ответа от устройства при записи"},
          {Kind::exception, "Ошибка записи регистра: неверный адрес", 2},
          {Kind::exception, "Ошибка записи регистра: неверное значение", 3},
          {Kind::exception, "Ошибка записи регистра: код 4", 4},
          {Kind::exception, "Ошибка записи регистра: код 1", 1},
          {Kind::exception, "Ошибка записи регистра", std::nullopt},
          {Kind::modbus, "Ошибка протокола Modbus TCP: write reply of 1 bytes (expected 5)"}}},
    };
    // Wording differs by operation as well as by code: the register operations spell out code 3,
    // while coils and discrete inputs give it as a number.
    for (const auto& [name, expected] : table) {
        SCOPED_TRACE(name);
        const auto function = api::operation(name).function;
        // The order must match the columns of the table above, since outcome and expectation are
        // paired by index alone.
        const std::vector<ExchangeOutcome> outcomes{
            no_reply(),
            exception_reply(function, 2),
            exception_reply(function, 3),
            exception_reply(function, 4),
            exception_reply(function, 1),
            exception_reply(function, std::nullopt),
            reply({function}),
        };
        // The bound comes from the outcomes, so each operation's row needs all seven expectations;
        // a shorter one would be read past its end.
        for (std::size_t j = 0; j < outcomes.size(); ++j) {
            SCOPED_TRACE(j);
            expect_error([&] { judge(name, outcomes[j]); }, expected[j]);
        }
    }
}

TEST(TcpReplyJudgement, ConnectFailures) {
    struct Case {
        boost::system::error_code error;
        Kind kind;
        std::string message;
    };
    // Only the timeout gets its own type and text; refusal, no route and an unknown name all read
    // as an unavailable device. The mixed-case host shows that the name is repeated as it was
    // given.
    const std::vector<Case> cases{
        {boost::asio::error::timed_out, Kind::timeout, "Таймаут подключения к Dev.local:502"},
        {boost::asio::error::connection_refused, Kind::modbus, "Устройство недоступно: Dev.local:502"},
        {boost::asio::error::host_unreachable, Kind::modbus, "Устройство недоступно: Dev.local:502"},
        {boost::asio::error::host_not_found, Kind::modbus, "Устройство недоступно: Dev.local:502"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error.message());
        // expect_error cannot serve here, because it counts ModbusConnectionError as a failure.
        try {
            raise_connect_failure(modbus_tcp::ConnectOutcome{c.error}, "Dev.local", 502);
            ADD_FAILURE() << "no error";
        } catch (const ModbusTimeoutError& e) {
            EXPECT_EQ(c.kind, Kind::timeout);
            EXPECT_EQ(std::string(e.what()), c.message);
        } catch (const ModbusConnectionError& e) {
            EXPECT_EQ(c.kind, Kind::modbus);
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
    EXPECT_NO_THROW(raise_connect_failure(modbus_tcp::ConnectOutcome{}, "Dev.local", 502));
}

TEST(TcpReplyJudgement, ResultShaping) {
    // 10 bits asked, 16 came: the fill bits are dropped
    const OperationRequest ten{.address = 0, .count = 10};
    // Coils are packed from the lowest bit up. 0b00000101 gives items 0 and 2, and the second byte
    // gives item 8 off and item 9 on; its six upper ones lie beyond the ten asked for.
    EXPECT_EQ(std::get<modbus::Bits>(judge("read_coils", reply({1, 2, 0b0000'0101, 0b1111'1110}), ten)),
              (modbus::Bits{true, false, true, false, false, false, false, false, false, true}));
    // a reply of another size answers another request
    EXPECT_THROW(judge("read_discrete", reply({2, 1, 0xFF}), ten), ModbusError);
    // The default request asks for one register, two data bytes, but six arrive.
    EXPECT_THROW(judge("read_holding", reply({3, 6, 0, 1, 0, 2, 0, 3})), ModbusError);
    EXPECT_EQ(std::get<modbus::Registers>(judge("read_holding", reply({3, 2, 0, 1}))), (modbus::Registers{1}));
    // the write answers the value asked for, once the echo repeats it
    EXPECT_EQ(std::get<modbus::Written>(
                  judge("write_holding_single", reply({6, 0, 1, 0x03, 0x09}), {.address = 1, .value = 777}))
                  .value,
              777);
    // The echo carries 0x1234, which is 4660, so the device did not confirm 777 (0x0309).
    EXPECT_THROW(judge("write_holding_single", reply({6, 0, 1, 0x12, 0x34}), {.address = 1, .value = 777}),
                 ModbusError);
}

}  // namespace
}  // namespace korvane

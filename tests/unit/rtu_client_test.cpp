// ModbusRtuClient against a scripted serial binding: connect steps, the busy-port retry,
// the failure kinds of each request, the states, and every log record in order.

#include <gtest/gtest.h>

#include <functional>

#include "api/operation_records.hpp"
#include "api/rtu_errors.hpp"
#include "errors/error_types.hpp"
#include "http/http_types.hpp"
#include "modbus/rtu/modbus_rtu_client.hpp"
#include "support/fake_serial_binding.hpp"
#include "support/on_loop.hpp"

namespace korvane {
namespace {

using spdlog::level::err;
using spdlog::level::info;
using spdlog::level::warn;
using test::FakeOpen;
using test::FakeRequest;
using test::LogRecord;
using Records = std::vector<LogRecord>;

// The expected records and messages below spell this path out in full, so a change here has to be
// made in those texts as well.
constexpr const char* PORT = "/dev/ttyUSB0";
const std::string NOT_CONNECTED = "Нет подключения к Modbus RTU устройству";

// The settings in this record are the ones connect fills in when it is given just a port. A
// changed default shows up here, in the two records below and in PARAMS_TEXT.
const LogRecord CREATE{info,
                       "Создание RTU клиента с настройками: port=/dev/ttyUSB0, baudrate=9600, parity=N, stopbits=1, "
                       "bytesize=8, timeout=3.0"};
// Written after the serial client has been created and before it is opened: a failed creation
// leaves CREATE without this record.
const LogRecord ATTEMPT{
    info, "Попытка подключения к /dev/ttyUSB0 с настройками: 9600 baud, N parity, 1 stopbits, 8 bytesize"};
const LogRecord SUCCESS{info,
                        "Подключение к Modbus RTU успешно: /dev/ttyUSB0@9600 baud, N parity, 1 stopbits, 8 bytesize"};
// An operation by its route name, its failure raised as the routes raise it.
modbus::OperationResult run_or_raise(ModbusRtuClient& client, std::string_view name,
                                     const modbus::OperationRequest& request, int unit) {
    // client.run hands a failure back as a value instead of throwing it. The record supplies both
    // the operation to run and the wording for raise_rtu_error, so the same record must be used
    // for both steps.
    const auto& record = api::operation_record(name);
    auto outcome = test::on_loop(client.run(record.operation(), request, unit));
    if (!outcome.ok()) api::raise_rtu_error(outcome.failure(), &record, request, unit);
    return outcome.value();
}

// Compared as text, so the order of the keys and the form of the numbers (3.0, not 3) count. The
// same text appears in the connection info and in the log record of some operations.
const std::string PARAMS_TEXT =
    R"({"port":"/dev/ttyUSB0","baudrate":9600,"parity":"N","stopbits":1,"bytesize":8,"timeout":3.0})";

// Each test gets its own binding, client and log capture. A test scripts the binding first, then
// calls the client, then compares the log and the binding's calls. The binding has to be declared
// before the client, because members are initialised in that order and the client takes it.
class RtuClientTest : public ::testing::Test {
protected:
    // Shared with the client, so the test can go on scripting replies and reading calls after
    // handing it over.
    std::shared_ptr<test::FakeSerialBinding> binding = std::make_shared<test::FakeSerialBinding>();
    ModbusRtuClient client{api::rtu_words(), binding};
    // The capture is not tied to the fixture's client: records of other clients made inside a test
    // arrive here too.
    test::RtuLogCapture log;

    // Clears the log so that a test sees just the records of its own steps. The binding's calls
    // are not cleared, so its list still starts with the create and the open. A failed ASSERT
    // leaves this helper, not the calling test.
    void connect_ok() {
        ASSERT_TRUE(client.connect(PORT));
        log.clear();
    }

    // Returns the message of the expected failure. A connect that succeeds is reported and gives
    // an empty text, so the caller's comparison fails as well; an exception of another type passes
    // through to the test framework.
    std::string connect_failure() {
        try {
            client.connect(PORT);
        } catch (const ModbusRtuConnectionError& e) {
            return e.what();
        }
        ADD_FAILURE() << "connect did not fail";
        return {};
    }

    std::string info_text() const { return http::to_json_text(client.get_connection_info()); }
};

TEST_F(RtuClientTest, ConnectWithDefaultsLogsEachStepAndReportsTheSettings) {
    // Before the first connect there are no settings to report; later states keep the last ones
    // tried.
    EXPECT_EQ(info_text(), R"({"connected":false,"params":{}})");
    ASSERT_TRUE(client.connect(PORT));
    EXPECT_EQ(log.records(), (Records{CREATE, ATTEMPT, {info, "Результат подключения: True"}, SUCCESS}));
    EXPECT_EQ(info_text(), R"({"connected":true,"params":)" + PARAMS_TEXT + "}");
    // A first connect has nothing to close, so no close may appear between or after these two
    // calls.
    EXPECT_EQ(binding->call_names(), (std::vector<std::string>{"create /dev/ttyUSB0", "open"}));
}

TEST_F(RtuClientTest, ConnectPassesTheSixSettingsAndWritesThemIntoTheRecords) {
    // All five optional settings differ from their defaults, so one that is dropped or replaced by
    // its default shows up below.
    ASSERT_TRUE(client.connect("COM12", 115200, "E", 2, 7, 0.5));
    // ASSERT rather than EXPECT, because the next line reads the first element.
    ASSERT_EQ(binding->created().size(), 1u);
    const auto s = binding->created()[0];
    EXPECT_EQ(std::tie(s.port, s.baudrate, s.parity, s.stopbits, s.bytesize, s.timeout),
              std::make_tuple(std::string("COM12"), 115200, std::string("E"), 2, 7, 0.5));
    const auto records = log.records();
    ASSERT_EQ(records.size(), 4u);
    EXPECT_EQ(records[0].text,
              "Создание RTU клиента с настройками: port=COM12, baudrate=115200, parity=E, stopbits=2, bytesize=7, "
              "timeout=0.5");
    EXPECT_EQ(records[3].text, "Подключение к Modbus RTU успешно: COM12@115200 baud, E parity, 2 stopbits, 7 bytesize");
}

TEST_F(RtuClientTest, OpenReturningFalseClosesTheClientAndFails) {
    // Here the port does not open but gives no reason either, unlike a failing open, which carries
    // a text that decides about a retry.
    binding->push_open({FakeOpen::Kind::returns_false});
    EXPECT_EQ(connect_failure(), "Ошибка подключения к Modbus RTU: Не удалось подключиться к /dev/ttyUSB0");
    // Two error records are right: the first tells what open returned, the second is the wrapped
    // message that the caller receives.
    EXPECT_EQ(log.records(),
              (Records{CREATE,
                       ATTEMPT,
                       {info, "Результат подключения: False"},
                       {err, "connect() вернул False для /dev/ttyUSB0"},
                       {err, "Ошибка подключения к Modbus RTU: Не удалось подключиться к /dev/ttyUSB0"}}));
    // The client is closed although its open did not succeed, and there is no second attempt.
    EXPECT_EQ(binding->call_names(), (std::vector<std::string>{"create /dev/ttyUSB0", "open", "close"}));
    // Failed connect: not connected, the tried settings kept, no client held.
    EXPECT_FALSE(client.holds_client());
    EXPECT_EQ(info_text(), R"({"connected":false,"params":)" + PARAMS_TEXT + "}");
}

TEST_F(RtuClientTest, CloseFailureAfterOpenReturnedFalseIsIgnored) {
    binding->push_open({FakeOpen::Kind::returns_false});
    binding->set_close_failure("close broke");
    EXPECT_EQ(connect_failure(), "Ошибка подключения к Modbus RTU: Не удалось подключиться к /dev/ttyUSB0");
    // The same five records as when the close works, so its failure adds none, and the message
    // above does not mention it either.
    EXPECT_EQ(log.records().size(), 5u);
    EXPECT_FALSE(client.holds_client());
}

TEST_F(RtuClientTest, OpenFailuresAreRetriedOnlyWhenThePortIsBusy) {
    struct Case {
        std::string text;
        bool busy;
    };
    // Each of the two busy texts is recognised by its wording. The third one differs from the busy
    // wording just by its small first letter and is not retried, so the match is case-sensitive.
    for (const Case& c : {Case{"could not lock port /dev/ttyUSB0: Resource temporarily unavailable", true},
                          Case{"[Errno 11] Could not exclusively lock port /dev/ttyUSB0", true},
                          Case{"resource temporarily unavailable", false},
                          Case{"could not open port /dev/ttyUSB0: No such file or directory", false},
                          Case{"Permission denied", false}}) {
        SCOPED_TRACE(c.text);
        // A new binding and client for each case: in the cases without a retry the second scripted
        // open stays unused and would otherwise be taken by the next case.
        auto b = std::make_shared<test::FakeSerialBinding>();
        ModbusRtuClient fresh(api::rtu_words(), b);
        // The log is shared by all cases, so the records of the previous one have to go first.
        log.clear();
        b->push_open({FakeOpen::Kind::fails, c.text});
        b->push_open({FakeOpen::Kind::opens});
        if (c.busy) {
            EXPECT_TRUE(fresh.connect(PORT));
            EXPECT_EQ(log.records(),
                      (Records{CREATE,
                               ATTEMPT,
                               {err, "Ошибка при вызове connect(): " + c.text},
                               {warn, "Порт /dev/ttyUSB0 занят, пытаемся закрыть старое соединение и повторить"},
                               {info, "Результат повторного подключения: True"},
                               SUCCESS}));
            // The retry closes the first client and opens a new one.
            EXPECT_EQ(b->call_names(), (std::vector<std::string>{"create /dev/ttyUSB0", "open", "close",
                                                                 "create /dev/ttyUSB0", "open"}));
            EXPECT_TRUE(fresh.is_connected());
        } else {
            // The text is wrapped twice: the inner part names the port, the outer one is the
            // prefix shared by connect failures.
            const std::string expected =
                "Ошибка подключения к Modbus RTU: Ошибка при подключении к /dev/ttyUSB0: " + c.text;
            try {
                fresh.connect(PORT);
                ADD_FAILURE() << "connect did not fail";
            } catch (const ModbusRtuConnectionError& e) {
                EXPECT_EQ(std::string(e.what()), expected);
            }
            // No warning about a busy port and no second result: the failure goes straight to the
            // caller.
            EXPECT_EQ(log.records(),
                      (Records{CREATE, ATTEMPT, {err, "Ошибка при вызове connect(): " + c.text}, {err, expected}}));
            EXPECT_EQ(b->call_names(), (std::vector<std::string>{"create /dev/ttyUSB0", "open"}));
            EXPECT_FALSE(fresh.is_connected());
        }
    }
}

TEST_F(RtuClientTest, BusyPortRetriedOnceAndTheRetryFails) {
    // The retry fails with a busy text too, so a client that retried for as long as the port is
    // busy would go on past the second open. The added "(again)" tells which of the two failures
    // is reported.
    const std::string busy = "could not lock port /dev/ttyUSB0: Resource temporarily unavailable";
    binding->push_open({FakeOpen::Kind::fails, busy});
    binding->push_open({FakeOpen::Kind::fails, busy + " (again)"});
    // The caller gets the reason of the last attempt; the first one is found in the log alone.
    const std::string expected =
        "Ошибка подключения к Modbus RTU: Ошибка при подключении к /dev/ttyUSB0: " + busy + " (again)";
    EXPECT_EQ(connect_failure(), expected);
    EXPECT_EQ(log.records(), (Records{CREATE,
                                      ATTEMPT,
                                      {err, "Ошибка при вызове connect(): " + busy},
                                      {warn, "Порт /dev/ttyUSB0 занят, пытаемся закрыть старое соединение и повторить"},
                                      {err, "Ошибка при повторной попытке подключения: " + busy + " (again)"},
                                      {err, expected}}));
    // No second retry.
    EXPECT_EQ(binding->call_names(),
              (std::vector<std::string>{"create /dev/ttyUSB0", "open", "close", "create /dev/ttyUSB0", "open"}));
    EXPECT_FALSE(client.is_connected());
}

TEST_F(RtuClientTest, BusyPortRetryThatReturnsFalse) {
    binding->push_open({FakeOpen::Kind::fails, "Resource temporarily unavailable"});
    binding->push_open({FakeOpen::Kind::returns_false});
    EXPECT_EQ(connect_failure(), "Ошибка подключения к Modbus RTU: Не удалось подключиться к /dev/ttyUSB0");
    const auto records = log.records();
    // Create, attempt, open error, busy warning, result of the retry, then the two errors of an
    // open that returned false. From the fifth record on, the retry follows the same path as a
    // first attempt with that result.
    ASSERT_EQ(records.size(), 7u);
    EXPECT_EQ(records[4], (LogRecord{info, "Результат повторного подключения: False"}));
    EXPECT_EQ(records[5], (LogRecord{err, "connect() вернул False для /dev/ttyUSB0"}));
}

TEST_F(RtuClientTest, CloseFailureDuringTheRetryCountsAsTheRetryFailing) {
    binding->push_open({FakeOpen::Kind::fails, "Resource temporarily unavailable"});
    // The close that fails is the one made before the retry, on the client whose open found the
    // port busy.
    binding->set_close_failure("close broke");
    // The close error takes the place of the busy text in the message, so the caller learns what
    // stopped the retry.
    EXPECT_EQ(connect_failure(), "Ошибка подключения к Modbus RTU: Ошибка при подключении к /dev/ttyUSB0: close broke");
    // Index 4 follows the create, attempt, open error and warning records.
    EXPECT_EQ(log.records()[4], (LogRecord{err, "Ошибка при повторной попытке подключения: close broke"}));
}

TEST_F(RtuClientTest, CreateFailureIsWrappedOnce) {
    binding->push_create_failure("Invalid argument");
    // One prefix here, without the part that names the port, because that part is added to
    // failures of the open.
    EXPECT_EQ(connect_failure(), "Ошибка подключения к Modbus RTU: Invalid argument");
    // The attempt record is absent since the failure comes before the open.
    EXPECT_EQ(log.records(), (Records{CREATE, {err, "Ошибка подключения к Modbus RTU: Invalid argument"}}));
}

TEST_F(RtuClientTest, ConnectAgainClosesTheClientItHolds) {
    connect_ok();
    ASSERT_TRUE(client.connect(PORT));
    // The old client is closed before anything of the new connect is logged, so this record comes
    // even before CREATE.
    EXPECT_EQ(log.records().front(), (LogRecord{info, "Закрыто существующее соединение перед новым подключением"}));

    // A line that will not close must not block a new connection: the failure becomes a warning
    // and connect goes on with a new client.
    binding->set_close_failure("close broke");
    log.clear();
    ASSERT_TRUE(client.connect(PORT));
    EXPECT_EQ(log.records().front(), (LogRecord{warn, "Ошибка при закрытии существующего соединения: close broke"}));
    EXPECT_TRUE(client.is_connected());
}

TEST_F(RtuClientTest, DisconnectClosesOnceAndKeepsTheSettings) {
    // With no client held there is nothing to close, so neither a record nor a binding call may
    // result.
    client.disconnect();  // fresh: nothing happens
    EXPECT_TRUE(log.records().empty());
    EXPECT_TRUE(binding->calls().empty());

    connect_ok();
    client.disconnect();
    EXPECT_EQ(log.records(), (Records{{info, "Отключение от Modbus RTU успешно"}}));
    // The connected flag drops, but the settings remain for display.
    EXPECT_EQ(info_text(), R"({"connected":false,"params":)" + PARAMS_TEXT + "}");
    // Holding a client and being connected are separate states: disconnect ends the second and not
    // the first, while an input/output failure ends both.
    EXPECT_TRUE(client.holds_client());  // the closed client stays

    log.clear();
    client.disconnect();  // a second one does nothing
    EXPECT_TRUE(log.records().empty());
    const auto names = binding->call_names();
    // The binding's list covers the whole test, so one close in it means that the second
    // disconnect did not reach the port.
    EXPECT_EQ(std::count(names.begin(), names.end(), "close"), 1);

    try {
        // The closed client is still held, so the refusal must come from the connected state and
        // not from the lack of a client.
        test::on_loop(client.read_coils(0, 1));
        ADD_FAILURE();
    } catch (const ModbusRtuConnectionError& e) {
        EXPECT_EQ(std::string(e.what()), NOT_CONNECTED);
    }
}

TEST_F(RtuClientTest, DisconnectWhoseCloseFailsStaysConnected) {
    connect_ok();
    binding->set_close_failure("close broke");
    // Disconnect does not throw when the close fails; the log record and the unchanged state are
    // how it shows.
    client.disconnect();
    EXPECT_EQ(log.records(), (Records{{err, "Ошибка при отключении: close broke"}}));
    // The port was not released, so the client goes on reporting the connection, unlike after an
    // input/output failure, where it is dropped even if its close fails.
    EXPECT_TRUE(client.is_connected());
}

// ---- the five operations ----

struct Operation {
    std::string name;
    std::function<void(ModbusRtuClient&)> call;  // address 7, count 3 / value 65535, unit 2
    std::string binding_call;                    // the request PDU as it reaches the line
    std::string exception_reply;                 // text form of an exception reply with code 2
    // Empty for the operations that log nothing until they have an outcome.
    Records opening;                             // records before the request
    // Prefix put before the text of an exception reply; the result is then wrapped once more in
    // `other`.
    std::string error_reply;
    // Prefix for failures of the line itself, the kind that closes the connection.
    std::string io;
    // Prefix for replies that arrive but cannot be accepted; the connection stays.
    std::string protocol;
    // Prefix for the remaining failures, and the outer one for exception replies and for requests
    // refused before sending.
    std::string other;
};

// The expected wording and bytes of each operation, so that one loop can check a failure kind for
// all five. In the request bytes the function code comes first, then 16-bit fields with the high
// byte first: writing 65535 to address 7 is 06 00 07 FF FF. The prefixes follow no common pattern,
// so they are written out for each entry.
std::vector<Operation> operations() {
    // Part of the opening records of reading holding registers and of writing; the other three
    // reads do not log it.
    const LogRecord params{info, "Используемые настройки подключения: " + PARAMS_TEXT};
    return {
        {"read_holding_registers",
         [](ModbusRtuClient& c) { test::on_loop(c.read_holding_registers(7, 3, 2)); },
         "unit 2: 03 00 07 00 03",
         "exception reply to function 3 (Read Holding Registers): code 2, Illegal data address",
         {{info, "Чтение holding регистров: address=7, count=3, unit=2"}, params},
         "Ошибка чтения holding регистров: ",
         "Ошибка ввода-вывода Modbus RTU: ",
         "Ошибка протокола Modbus RTU: ",
         "Неожиданная ошибка при чтении holding регистров: "},
        {"read_input_registers",
         [](ModbusRtuClient& c) { test::on_loop(c.read_input_registers(7, 3, 2)); },
         "unit 2: 04 00 07 00 03",
         "exception reply to function 4 (Read Input Registers): code 2, Illegal data address",
         {},
         "Ошибка чтения input регистров: ",
         "Ошибка ввода-вывода при чтении input регистров: ",
         "Ошибка протокола при чтении input регистров: ",
         "Неожиданная ошибка при чтении input регистров: "},
        {"read_coils",
         [](ModbusRtuClient& c) { test::on_loop(c.read_coils(7, 3, 2)); },
         "unit 2: 01 00 07 00 03",
         "exception reply to function 1 (Read Coils): code 2, Illegal data address",
         {},
         "Ошибка чтения coils: ",
         "Ошибка ввода-вывода при чтении coils: ",
         "Ошибка протокола при чтении coils: ",
         "Неожиданная ошибка при чтении coils: "},
        {"read_discrete_inputs",
         [](ModbusRtuClient& c) { test::on_loop(c.read_discrete_inputs(7, 3, 2)); },
         "unit 2: 02 00 07 00 03",
         "exception reply to function 2 (Read Discrete Inputs): code 2, Illegal data address",
         {},
         "Ошибка чтения discrete inputs: ",
         "Ошибка ввода-вывода при чтении discrete inputs: ",
         "Ошибка протокола при чтении discrete inputs: ",
         "Неожиданная ошибка при чтении discrete inputs: "},
        {"write_single_register",
         [](ModbusRtuClient& c) { test::on_loop(c.write_single_register(7, 65535, 2)); },
         "unit 2: 06 00 07 FF FF",
         "exception reply to function 6 (Write Single Register): code 2, Illegal data address",
         {{info, "Запись регистра: address=7, value=65535, unit=2"}, params},
         "Ошибка записи регистра 7: ",
         "Ошибка ввода-вывода при записи регистра: ",
         "Ошибка протокола при записи регистра: ",
         "Неожиданная ошибка при записи регистра: "},
    };
}

// Runs the call and returns the message of the expected failure type, also accepting types derived
// from it. The handler for E has to stand before the general one, which would otherwise catch the
// expected failure first. A wrong type or no failure at all is reported and gives an empty text.
template <class E>
std::string failure_of(const std::function<void()>& call) {
    try {
        call();
    } catch (const E& e) {
        return e.what();
    } catch (const std::exception& e) {
        ADD_FAILURE() << "other failure type: " << e.what();
        return {};
    }
    ADD_FAILURE() << "no failure";
    return {};
}

// The head is taken by value, so adding the tail does not change the table entry it came from.
Records with(Records head, const Records& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

TEST_F(RtuClientTest, OperationsOnAFreshObjectFailBeforeAnythingIsSentOrLogged) {
    for (const auto& op : operations()) {
        SCOPED_TRACE(op.name);
        // The connection check comes before the opening records, so even the operations that have
        // such records must leave the log empty.
        EXPECT_EQ(failure_of<ModbusRtuConnectionError>([&] { op.call(client); }), NOT_CONNECTED);
    }
    EXPECT_TRUE(log.records().empty());
    EXPECT_TRUE(binding->calls().empty());
}

TEST_F(RtuClientTest, ExceptionReplyIsLoggedTwiceAndLeavesTheLineOpen) {
    connect_ok();
    for (const auto& op : operations()) {
        SCOPED_TRACE(op.name);
        log.clear();
        // Code 2 is the Modbus exception for an illegal data address; it comes back as a reply, so
        // the line is known to work.
        binding->push_request({.exception = 2});
        // For coils the inner text is "Ошибка чтения coils: " and the reply, and the failure
        // raised puts "Неожиданная ошибка при чтении coils: " in front of that.
        const std::string inner = op.error_reply + op.exception_reply;
        EXPECT_EQ(failure_of<ModbusRtuExceptionError>([&] { op.call(client); }), op.other + inner);
        // The first error is the bare reply text, the second the message as the caller gets it.
        // Both are logged, in this order.
        EXPECT_EQ(log.records(), with(op.opening, {{err, inner}, {err, op.other + inner}}));
        // The last binding call being the request also shows that no close followed it.
        EXPECT_EQ(binding->call_names().back(), op.binding_call);
        EXPECT_TRUE(client.is_connected());
    }
}

TEST_F(RtuClientTest, ProtocolAndOtherFailuresLeaveTheLineOpen) {
    // Connected once for all ten combinations: as none of them may close the line, each later one
    // runs on the same connection.
    connect_ok();
    for (const auto& op : operations()) {
        for (auto kind : {FakeRequest::Kind::protocol_failure, FakeRequest::Kind::other_failure}) {
            SCOPED_TRACE(op.name + (kind == FakeRequest::Kind::other_failure ? " other" : " protocol"));
            log.clear();
            binding->push_request({kind, "Invalid data"});
            // Both kinds carry the same detail, so the prefix alone shows how the failure was
            // classed.
            const std::string expected =
                (kind == FakeRequest::Kind::protocol_failure ? op.protocol : op.other) + "Invalid data";
            EXPECT_EQ(failure_of<ModbusRtuExceptionError>([&] { op.call(client); }), expected);
            // One error record, not two as for an exception reply, because no inner text is built
            // first.
            EXPECT_EQ(log.records(), with(op.opening, {{err, expected}}));
            EXPECT_TRUE(client.is_connected());
        }
    }
}

TEST_F(RtuClientTest, InputOutputFailureClosesTheLineAndLaterOperationsFail) {
    for (const auto& op : operations()) {
        SCOPED_TRACE(op.name);
        // Inside the loop, because the previous operation has lost the line and the next one needs
        // a new connection.
        connect_ok();
        binding->push_request({FakeRequest::Kind::io_failure, "Connection timed out"});
        const std::string expected = op.io + "Connection timed out";
        // Input/output failures share the timeout error type, also those that are not time-outs,
        // such as a bad CRC.
        EXPECT_EQ(failure_of<ModbusRtuTimeoutError>([&] { op.call(client); }), expected);
        // The failure is logged before the close, so the cause stands ahead of its consequence in
        // the log.
        EXPECT_EQ(log.records(), with(op.opening, {{err, expected}, {info, "Соединение закрыто из-за ошибки"}}));
        EXPECT_EQ(binding->call_names().back(), "close");
        // Line lost: no client, not connected, the settings still reported.
        EXPECT_FALSE(client.holds_client());
        EXPECT_EQ(info_text(), R"({"connected":false,"params":)" + PARAMS_TEXT + "}");
        log.clear();
        // Nothing is reconnected by itself: until the next connect, operations are refused at the
        // connection check, which logs nothing.
        EXPECT_EQ(failure_of<ModbusRtuConnectionError>([&] { op.call(client); }), NOT_CONNECTED);
        EXPECT_TRUE(log.records().empty());
    }
}

TEST_F(RtuClientTest, InputOutputFailureWhoseCloseFailsStillDropsTheClient) {
    connect_ok();
    binding->set_close_failure("close broke");
    binding->push_request({FakeRequest::Kind::io_failure, "Invalid CRC"});
    // The caller gets the original cause; the failing close is just logged and does not replace
    // it.
    EXPECT_EQ(failure_of<ModbusRtuTimeoutError>([&] { test::on_loop(client.read_coils(0, 1)); }),
              "Ошибка ввода-вывода при чтении coils: Invalid CRC");
    // The warning stands where the record of a completed close would be.
    EXPECT_EQ(log.records(), (Records{{err, "Ошибка ввода-вывода при чтении coils: Invalid CRC"},
                                      {warn, "Ошибка при закрытии соединения: close broke"}}));
    // The client is let go even though its close failed, so a later connect starts with a new one.
    EXPECT_FALSE(client.holds_client());
    EXPECT_FALSE(client.is_connected());
}

TEST_F(RtuClientTest, SuccessfulOperationsReturnValuesAndLogTheirRecord) {
    connect_ok();
    binding->push_request({.registers = {0x1234, 0xABCD, 7}});
    EXPECT_EQ(test::on_loop(client.read_holding_registers(7, 3, 2)), (std::vector<std::uint16_t>{0x1234, 0xABCD, 7}));
    // The last record is compared, since this operation also logs opening records before the
    // request.
    EXPECT_EQ(log.records().back(), (LogRecord{info, "Прочитано 3 holding регистров с адреса 7"}));

    binding->push_request({.registers = {9}});
    // The unit is left out here, so the call goes to the default unit.
    EXPECT_EQ(test::on_loop(client.read_input_registers(4, 1)), (std::vector<std::uint16_t>{9}));
    EXPECT_EQ(log.records().back(), (LogRecord{info, "Прочитано 1 input регистров с адреса 4"}));

    // A bit reply carries whole bytes: only the first `count` bits are returned.
    const std::vector<bool> byte{true, false, true, true, true, true, true, true};
    // The five bits after the third are all set, so a client that returned the whole byte would
    // give eight values instead of true, false, true.
    binding->push_request({.bits = byte});
    EXPECT_EQ(test::on_loop(client.read_coils(0, 3)), (std::vector<bool>{true, false, true}));
    EXPECT_EQ(log.records().back(), (LogRecord{info, "Прочитано 3 coils с адреса 0"}));
    binding->push_request({.bits = byte});
    EXPECT_EQ(test::on_loop(client.read_discrete_inputs(5, 3)), (std::vector<bool>{true, false, true}));
    EXPECT_EQ(log.records().back(), (LogRecord{info, "Прочитано 3 discrete inputs с адреса 5"}));

    // No reply is scripted: the fake then answers by itself with one that the client accepts, here
    // an echo of the write.
    EXPECT_TRUE(test::on_loop(client.write_single_register(7, 65535, 2)));
    EXPECT_EQ(log.records().back(), (LogRecord{info, "Записано значение 65535 в регистр 7"}));
    // 65535 is the largest register value and must reach the line as FF FF.
    EXPECT_EQ(binding->call_names().back(), "unit 2: 06 00 07 FF FF");
}

// Frames from the unit asked whose PDU does not answer the request: protocol failures,
// never values; the line stays open.
TEST_F(RtuClientTest, RepliesThatDoNotAnswerTheRequestAreProtocolFailures) {
    connect_ok();
    using Call = std::function<void(ModbusRtuClient&)>;
    // Asks for two registers, so that a reply with one is too short.
    const Call holding = [](ModbusRtuClient& c) { test::on_loop(c.read_holding_registers(0, 2)); };
    const Call input = [](ModbusRtuClient& c) { test::on_loop(c.read_input_registers(0, 1)); };
    // Nine bits need two data bytes, so a reply with one byte cannot hold them.
    const Call coils = [](ModbusRtuClient& c) { test::on_loop(c.read_coils(0, 9)); };
    // One bit fits in one data byte; the nine bits of the scripted reply take two.
    const Call discrete = [](ModbusRtuClient& c) { test::on_loop(c.read_discrete_inputs(0, 1)); };
    const Call write = [](ModbusRtuClient& c) { test::on_loop(c.write_single_register(7, 1)); };
    struct Case {
        const char* what;
        Call call;
        // The reply as raw PDU bytes, function code first. In {4, 4, 0, 1} the second byte
        // announces four data bytes while two follow.
        std::vector<std::uint8_t> reply;
        std::string detail;
    };
    // An exception reply carries the function code with the top bit set: to function 4 that is 4 +
    // 128 = 132, which a request of function 3 must not take for its own exception (131). A write
    // is answered by an echo, so a difference in either the address or the value refuses it.
    for (const Case& c : {
             Case{"another function", holding, test::registers_pdu(4, {1, 2}),
                  "Ошибка протокола Modbus RTU: reply with function code 4 to a request of function 3"},
             Case{"fewer registers", holding, test::registers_pdu(3, {1}),
                  "Ошибка протокола Modbus RTU: reply with 1 registers to a request for 2"},
             Case{"more registers", input, test::registers_pdu(4, {1, 2}),
                  "Ошибка протокола при чтении input регистров: reply with 2 registers to a request for 1"},
             Case{"byte count against the data",
                  input,
                  {4, 4, 0, 1},
                  "Ошибка протокола при чтении input регистров: reply with byte count 4 but 2 data bytes"},
             Case{"bits in too few bytes", coils, test::bits_pdu(1, {true}),
                  "Ошибка протокола при чтении coils: reply with 1 data bytes to a request for 9 bits"},
             Case{"bits in too many bytes", discrete, test::bits_pdu(2, std::vector<bool>(9)),
                  "Ошибка протокола при чтении discrete inputs: reply with 2 data bytes to a request for 1 bits"},
             Case{"exception to another function", holding, test::exception_pdu(4, 2),
                  "Ошибка протокола Modbus RTU: reply with function code 132 to a request of function 3"},
             Case{"write echo of another value",
                  write,
                  {6, 0, 7, 0, 2},
                  "Ошибка протокола при записи регистра: write reply 06 00 07 00 02 does not echo the request 06 00 07 "
                  "00 01"},
             Case{"write echo of another address",
                  write,
                  {6, 0, 8, 0, 1},
                  "Ошибка протокола при записи регистра: write reply 06 00 08 00 01 does not echo the request 06 00 07 "
                  "00 01"},
         }) {
        SCOPED_TRACE(c.what);
        log.clear();
        binding->push_request({.pdu = c.reply});
        EXPECT_EQ(failure_of<ModbusRtuExceptionError>([&] { c.call(client); }), c.detail);
        // Some of these operations log opening records first, so the last record is the one to
        // compare.
        EXPECT_EQ(log.records().back(), (LogRecord{err, c.detail}));
        EXPECT_TRUE(client.is_connected());
    }
}

// Device identification that pages on for ever, each page in good time: all pages together
// have twice the line's limit, each page what is left of it; then the operation is out of
// time (the line's time-out failure), and the line's own limit is back for what follows.
TEST_F(RtuClientTest, DeviceIdentificationPagesShareOneBoundedTime) {
    // A limit of 0.5 s gives all pages together 1 s, which keeps the test short and still leaves
    // room for several pages.
    ASSERT_TRUE(client.connect(PORT, 9600, "N", 1, 8, 0.5));
    log.clear();
    // Each page says that more follows (0xFF) and names the next object, page + 1, so the client
    // has a reason to ask again. Forty pages are more than the 32 it would accept, so the script
    // does not run out before a limit stops it. At 150 ms a page is well inside the line's own 0.5
    // s and would not time out alone.
    for (int page = 0; page < 40; ++page)
        binding->push_request({.pdu = {0x2B, 0x0E, 0x01, 0x01, 0xFF, static_cast<std::uint8_t>(page + 1), 0x01,
                                       static_cast<std::uint8_t>(page), 0x01, 'x'},
                               .delay = std::chrono::milliseconds(150)});
    // The operation goes through run and its record, so the failure is worded the way the routes
    // word it.
    const std::string detail =
        failure_of<ModbusRtuTimeoutError>([&] { run_or_raise(client, "read_device_id", {.category = "basic"}, 1); });
    EXPECT_TRUE(detail.starts_with("Ошибка ввода-вывода при чтении идентификации: Connection timed out")) << detail;
    // Running out of the shared time counts as a failure of the line, so the connection is closed
    // as after other input/output failures.
    EXPECT_FALSE(client.is_connected());

    // 1 s for pages of 0.15 s: seven at most, not the 32 the paging rule would allow.
    std::vector<double> limits;
    int pages = 0;
    for (const auto& name : binding->call_names()) {
        if (name.starts_with("unit 1: 2B")) ++pages;
        // The number starts after the eight characters of "timeout ".
        if (name.starts_with("timeout ")) limits.push_back(std::stod(name.substr(8)));
    }
    // The exact count depends on how fast the machine is, so a range is checked: 1 s / 0.15 s is a
    // little under seven, with one to spare above and a low floor for slow runs.
    EXPECT_GE(pages, 2);
    EXPECT_LE(pages, 8);
    ASSERT_EQ(limits.size(), static_cast<std::size_t>(pages) + 1);  // one per page, then the line's own back
    EXPECT_DOUBLE_EQ(limits.front(), 0.5);                          // never more than the line's own
    // The last entry is left out because there the limit goes back up to the line's own.
    for (std::size_t i = 1; i + 1 < limits.size(); ++i) {
        // Equal limits are allowed: with about 1.0, 0.85, 0.7 and 0.55 s left, the first four
        // pages are all held to 0.5 s, and the values fall from the fifth page on, to about 0.4 s.
        EXPECT_LE(limits[i], limits[i - 1]);  // what is left shrinks page by page
        EXPECT_GT(limits[i], 0.0);
    }
    // Shows that the shared time was really in force: with the line's limit alone this would still
    // be 0.5.
    EXPECT_LT(limits[limits.size() - 2], 0.5);  // the last page had only what was left
    // The limit is put back even though the operation failed.
    EXPECT_DOUBLE_EQ(limits.back(), 0.5);
}

// A request whose fields do not fit, or whose last address lies past 65535 (the device
// would wrap to address 0), is refused before anything reaches the line.
TEST_F(RtuClientTest, RequestsPastTheAddressSpaceAreRefusedBeforeTheLine) {
    // Connected first, so that a refusal comes from the check of the fields and not from a missing
    // connection.
    connect_ok();
    struct Case {
        std::function<void(ModbusRtuClient&)> call;
        std::string detail;
    };
    // The last address is the start plus the count minus one: 65000 + 537 - 1 = 65536 is one too
    // far, and 65535 with three registers ends at 65537. A start address that does not fit is
    // reported alone, without a range, and a count of 0 is refused because it asks for nothing.
    for (const Case& c : {
             Case{[](ModbusRtuClient& m) { test::on_loop(m.read_holding_registers(65535, 3)); },
                  "Неожиданная ошибка при чтении holding регистров: addresses 65535..65537 do not fit a Modbus request "
                  "(0..65535)"},
             Case{[](ModbusRtuClient& m) { test::on_loop(m.read_input_registers(65536, 1)); },
                  "Неожиданная ошибка при чтении input регистров: address 65536 does not fit a Modbus request "
                  "(0..65535)"},
             Case{[](ModbusRtuClient& m) { test::on_loop(m.read_coils(65000, 537)); },
                  "Неожиданная ошибка при чтении coils: addresses 65000..65536 do not fit a Modbus request (0..65535)"},
             Case{[](ModbusRtuClient& m) { test::on_loop(m.read_discrete_inputs(0, 0)); },
                  "Неожиданная ошибка при чтении discrete inputs: count 0 does not fit a Modbus request (1..65535)"},
             Case{[](ModbusRtuClient& m) { test::on_loop(m.write_single_register(0, 65536)); },
                  "Неожиданная ошибка при записи регистра: value 65536 does not fit a Modbus request (0..65535)"},
             Case{[](ModbusRtuClient& m) { test::on_loop(m.write_single_register(65536, 1)); },
                  "Неожиданная ошибка при записи регистра: address 65536 does not fit a Modbus request (0..65535)"},
         }) {
        SCOPED_TRACE(c.detail);
        // Refusals have the exception error type and the prefix of unexpected failures, although
        // no device replied.
        EXPECT_EQ(failure_of<ModbusRtuExceptionError>([&] { c.call(client); }), c.detail);
    }
    // The two calls of connect_ok and nothing after them: no request was sent, and the line was
    // not closed.
    EXPECT_EQ(binding->call_names(), (std::vector<std::string>{"create /dev/ttyUSB0", "open"}));
    // The last address itself is fine.
    EXPECT_EQ(test::on_loop(client.read_holding_registers(65534, 2)).size(), 2u);
    // FF FE is 65534 and 00 02 the count; unit 1 is the default for a call that names none.
    EXPECT_EQ(binding->call_names().back(), "unit 1: 03 FF FE 00 02");
}

}  // namespace
}  // namespace korvane

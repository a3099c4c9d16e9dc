// The RTU client manager and the RTU service against a scripted binding:
// replacement of the current client, the Empty/Open/Lost states, the connection info,
// byte settings, all serial work on the loop, and the turns a line's requests take.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "api/rtu_errors.hpp"
#include "errors/error_types.hpp"
#include "http/http_types.hpp"
#include "modbus/framing/rtu.hpp"
#include "modbus/traffic_log.hpp"
#include "services/line_turns.hpp"
#include "services/modbus_rtu_service.hpp"
#include "services/unit_scan.hpp"
#include "support/fake_serial_binding.hpp"

namespace korvane {
namespace {

namespace asio = boost::asio;
using test::FakeOpen;
using test::FakeRequest;

// An operation fails with these words both when there is no client at all and when the line was
// lost, so a caller cannot tell the two states apart by the text.
const std::string NOT_CONNECTED = "Нет подключения к Modbus RTU устройству";

// Runs one coroutine to its end on a loop of the test thread.
template <class T>
T run_on_loop(asio::awaitable<T> task) {
    // A fresh loop for each call. The manager outlives them, so its connection has to carry over
    // from one loop to the next.
    asio::io_context io;
    auto result = asio::co_spawn(io, std::move(task), asio::use_future);
    // Returns once the loop has no work left, which means the coroutine has ended and the future
    // below is ready.
    io.run();
    // Hands back the value, or throws again what the coroutine threw; failure() relies on that.
    return result.get();
}

// The units a scan found, or its failure raised as the scan route raises it.
std::vector<UnitAnswer> units_of(const ScanOutcome& scanned) {
    if (!scanned.ok()) api::raise_rtu_error(scanned.failure(), nullptr);
    return scanned.value();
}

// Manager and service share one scripted binding. A test queues outcomes with push_open and
// push_request, runs operations through run_on_loop, then reads the calls the binding recorded.
// Opens and requests without a queued outcome succeed.
class RtuManagerTest : public ::testing::Test {
protected:
    // Declared before the manager and the service because members are built in this order and each
    // of them takes an earlier one.
    std::shared_ptr<test::FakeSerialBinding> binding = std::make_shared<test::FakeSerialBinding>();
    ModbusRtuClientManager manager{api::rtu_words(), binding};
    ModbusRtuService service{manager};
    test::RtuLogCapture log;  // keeps the channel quiet

    // The text and not the parsed value, so that the order of the keys is compared as well.
    std::string info() const { return http::to_json_text(manager.get_connection_info()); }

    // Runs an operation that must fail with E and returns the text of the failure. Success, or a
    // failure of another type, is recorded as a test failure and gives an empty string. E is named
    // by the caller, T is deduced from the task.
    template <class E, class T>
    std::string failure(asio::awaitable<T> task) {
        try {
            run_on_loop(std::move(task));
        } catch (const E& e) {
            return e.what();
        } catch (const std::exception& e) {
            ADD_FAILURE() << "other failure: " << e.what();
            return {};
        }
        ADD_FAILURE() << "no failure";
        return {};
    }
};

// With no client, operations fail with the same error, while a disconnect does nothing and raises
// nothing.
TEST_F(RtuManagerTest, EmptyManagerRefusesOperationsAndDisconnectsQuietly) {
    EXPECT_EQ(info(), R"({"connected":false,"params":{}})");
    EXPECT_EQ(failure<ModbusRtuConnectionError>(manager.read_holding_registers(0, 1)), NOT_CONNECTED);
    EXPECT_EQ(failure<ModbusRtuConnectionError>(manager.read_input_registers(0, 1)), NOT_CONNECTED);
    EXPECT_EQ(failure<ModbusRtuConnectionError>(manager.read_coils(0, 1)), NOT_CONNECTED);
    EXPECT_EQ(failure<ModbusRtuConnectionError>(manager.read_discrete_inputs(0, 1)), NOT_CONNECTED);
    EXPECT_EQ(failure<ModbusRtuConnectionError>(manager.write_single_register(0, 1)), NOT_CONNECTED);
    run_on_loop(manager.disconnect());
    EXPECT_EQ(info(), R"({"connected":false,"params":{}})");
    // The refusals come from the manager itself: nothing reached the serial side.
    EXPECT_TRUE(binding->calls().empty());
}

// Only the port is given, so the other five settings in the text are the manager's defaults.
TEST_F(RtuManagerTest, ConnectWithDefaultsReportsTheSettingsInOrder) {
    EXPECT_TRUE(run_on_loop(manager.connect("/dev/ttyUSB0")));
    EXPECT_EQ(
        info(),
        R"({"connected":true,"params":{"port":"/dev/ttyUSB0","baudrate":9600,"parity":"N","stopbits":1,"bytesize":8,"timeout":3.0}})");
}

TEST_F(RtuManagerTest, FailedConnectLeavesTheOpenConnectionCurrent) {
    run_on_loop(manager.connect("/dev/ttyUSB0"));
    // Meant for the next open, that of the second port; the first connect has already taken its
    // own.
    binding->push_open({FakeOpen::Kind::fails, "could not open port /dev/ttyUSB1: No such file or directory"});
    EXPECT_EQ(failure<ModbusRtuConnectionError>(manager.connect("/dev/ttyUSB1", 19200)),
              "Ошибка подключения к Modbus RTU: Ошибка при подключении к /dev/ttyUSB1: could not open port "
              "/dev/ttyUSB1: No such file or directory");
    EXPECT_EQ(manager.get_connection_info().at("connected"), true);
    EXPECT_EQ(manager.get_connection_info().at("params").at("port"), "/dev/ttyUSB0");
    // The open client was never closed, and still serves.
    const auto names = binding->call_names();
    // A close here would mean that the manager gave up the working line before it knew whether the
    // new one opens.
    EXPECT_EQ(std::count(names.begin(), names.end(), "close"), 0);
    EXPECT_EQ(run_on_loop(manager.read_holding_registers(0, 2)).size(), 2u);
}

// On a different port the new line can be opened while the old one is still held, so the old one
// is closed last. This order is what lets a failed connect keep the open connection.
TEST_F(RtuManagerTest, ConnectToASecondPortOpensItBeforeClosingTheFirst) {
    run_on_loop(manager.connect("/dev/ttyUSB0"));
    run_on_loop(manager.connect("/dev/ttyUSB1", 115200));
    EXPECT_EQ(binding->call_names(),
              (std::vector<std::string>{"create /dev/ttyUSB0", "open", "create /dev/ttyUSB1", "open", "close"}));
    EXPECT_EQ(manager.get_connection_info().at("params").at("port"), "/dev/ttyUSB1");
    EXPECT_EQ(manager.get_connection_info().at("connected"), true);
}

// A port that is already held has to be let go before it can be opened with other settings, so
// here the close comes first. The price is that a failed open leaves no connection to fall back
// on.
TEST_F(RtuManagerTest, NewSettingsOnTheOpenPortCloseItBeforeOpeningAgain) {
    run_on_loop(manager.connect("/dev/ttyUSB0"));
    run_on_loop(manager.connect("/dev/ttyUSB0", 19200));
    EXPECT_EQ(binding->call_names(),
              (std::vector<std::string>{"create /dev/ttyUSB0", "open", "close", "create /dev/ttyUSB0", "open"}));
    EXPECT_EQ(
        info(),
        R"({"connected":true,"params":{"port":"/dev/ttyUSB0","baudrate":19200,"parity":"N","stopbits":1,"bytesize":8,"timeout":3.0}})");
    EXPECT_EQ(run_on_loop(manager.read_holding_registers(0, 1)).size(), 1u);

    // When the port does not open again, the state is "not connected" with the settings asked for.
    binding->push_open({FakeOpen::Kind::fails, "could not open port /dev/ttyUSB0: Device or resource busy"});
    EXPECT_EQ(failure<ModbusRtuConnectionError>(manager.connect("/dev/ttyUSB0", 38400)),
              "Ошибка подключения к Modbus RTU: Ошибка при подключении к /dev/ttyUSB0: could not open port "
              "/dev/ttyUSB0: Device or resource busy");
    EXPECT_EQ(
        info(),
        R"({"connected":false,"params":{"port":"/dev/ttyUSB0","baudrate":38400,"parity":"N","stopbits":1,"bytesize":8,"timeout":3.0}})");
    EXPECT_EQ(failure<ModbusRtuConnectionError>(manager.read_coils(0, 1)), NOT_CONNECTED);
}

// An input/output failure during a request takes the manager from Open to Lost: not connected, but
// with the settings still shown. A connect leads back to Open, a disconnect to Empty.
TEST_F(RtuManagerTest, LineLostAfterInputOutputFailureUntilTheNextConnect) {
    run_on_loop(manager.connect("/dev/ttyUSB0"));
    binding->push_request({FakeRequest::Kind::io_failure, "Connection timed out"});
    // The request that loses the line reports the cause itself; later ones get the "not connected"
    // error.
    EXPECT_EQ(failure<ModbusRtuTimeoutError>(manager.read_holding_registers(0, 1)),
              "Ошибка ввода-вывода Modbus RTU: Connection timed out");
    EXPECT_EQ(
        info(),
        R"({"connected":false,"params":{"port":"/dev/ttyUSB0","baudrate":9600,"parity":"N","stopbits":1,"bytesize":8,"timeout":3.0}})");
    EXPECT_EQ(failure<ModbusRtuConnectionError>(manager.write_single_register(0, 1)), NOT_CONNECTED);

    // Lost -> Open again by a connect; the lost client's disconnect does nothing.
    run_on_loop(manager.connect("/dev/ttyUSB0"));
    EXPECT_EQ(manager.get_connection_info().at("connected"), true);
    EXPECT_EQ(run_on_loop(manager.read_coils(0, 2)).size(), 2u);

    // Lost -> Empty by a disconnect.
    binding->push_request({FakeRequest::Kind::io_failure, "Invalid CRC"});
    // Called for its effect, to lose the line again; the text is not compared, but another type of
    // failure would still be recorded.
    failure<ModbusRtuTimeoutError>(manager.read_coils(0, 1));
    run_on_loop(manager.disconnect());
    // The settings are gone too, which tells Empty from Lost.
    EXPECT_EQ(info(), R"({"connected":false,"params":{}})");
}

TEST_F(RtuManagerTest, DisconnectDropsTheCurrentClient) {
    run_on_loop(manager.connect("/dev/ttyUSB0"));
    run_on_loop(manager.disconnect());
    EXPECT_EQ(binding->call_names().back(), "close");
    EXPECT_EQ(info(), R"({"connected":false,"params":{}})");
    EXPECT_EQ(failure<ModbusRtuConnectionError>(manager.read_coils(0, 1)), NOT_CONNECTED);
}

TEST_F(RtuManagerTest, ServiceAppliesByteSettingsToRegisterReadsOnly) {
    run_on_loop(service.connect("/dev/ttyUSB0", 9600, "N", 1, 8, 3.0));
    binding->push_request({FakeRequest::Kind::reply, "", {0x1234, 0xABCD, 0x5678}, {}});
    // "little" swaps the bytes of each register: 1234 ABCD 5678 becomes 3412 CDAB 7856. The last
    // argument then swaps registers in pairs, giving CDAB 3412. The third has no partner and stays
    // in its place.
    EXPECT_EQ(run_on_loop(service.read_holding_registers(0, 3, 1, 2.0, "little", true)),
              (std::vector<std::uint16_t>{0xCDAB, 0x3412, 0x7856}));
    binding->push_request({FakeRequest::Kind::reply, "", {0x1234}, {}});
    // Without the word swap only the bytes change places.
    EXPECT_EQ(run_on_loop(service.read_input(0, 1, 1, 2.0, "little")), (std::vector<std::uint16_t>{0x3412}));

    const std::vector<bool> bits{true, false, true};
    // Bits and written values must come out the same under both orders, even with the word swap
    // asked for.
    for (const char* order : {"big", "little"}) {
        SCOPED_TRACE(order);
        binding->push_request({FakeRequest::Kind::reply, "", {}, bits});
        EXPECT_EQ(run_on_loop(service.read_coils(0, 3, 1, 2.0, order, true)), bits);
        binding->push_request({FakeRequest::Kind::reply, "", {}, bits});
        EXPECT_EQ(run_on_loop(service.read_discrete_inputs(0, 3, 1, 2.0, order, true)), bits);
        EXPECT_TRUE(run_on_loop(service.write_single_register(3, 0x1234, 1, 2.0, order, true)));
        // The value goes out high byte first, 12 34, whatever order was passed.
        EXPECT_EQ(binding->call_names().back(), "unit 1: 06 00 03 12 34");
    }
    const std::string open_line =
        R"({"connected":true,"params":{"port":"/dev/ttyUSB0","baudrate":9600,"parity":"N","stopbits":1,"bytesize":8,"timeout":3.0}})";
    EXPECT_EQ(http::to_json_text(service.get_connection_info()), open_line);
    EXPECT_EQ(http::to_json_text(service.status()), open_line);
}

TEST_F(RtuManagerTest, AllSerialWorkRunsOnTheLoopThread) {
    run_on_loop(manager.connect("/dev/ttyUSB0"));
    run_on_loop(manager.read_holding_registers(0, 1));
    run_on_loop(manager.connect("/dev/ttyUSB1"));
    run_on_loop(manager.disconnect());
    const auto calls = binding->calls();
    // First connect: create and open. Read: one request. Second connect: create, open and the
    // close of the old line. Disconnect: one close. A wrong count ends the test here, so the loop
    // below cannot pass on an empty list.
    ASSERT_EQ(calls.size(), 7u);
    for (const auto& call : calls) {
        SCOPED_TRACE(call.what);
        // run_on_loop runs its loop on the test's own thread, so work handed to another thread
        // would show a different id.
        EXPECT_EQ(call.thread, std::this_thread::get_id());
    }
}

// ---- unit scan on the line ----

class RtuScanOnTheLineTest : public RtuManagerTest {
protected:
    // Declared before the manager that holds a pointer to it, so it is destroyed after that
    // manager.
    modbus::TrafficLog traffic;
    ModbusRtuClientManager recorded{api::rtu_words(), binding, &traffic};

    // Bounds are inclusive: units(1, 3) probes three units. Function 3 and address 9 reappear in
    // the probe bytes the tests expect.
    static RtuScanCall units(std::int64_t first, std::int64_t last) {
        return RtuScanCall{
            ScanRange{.first_unit = first, .last_unit = last, .function = 3, .address = 9, .timeout = 0.1}};
    }
    std::vector<modbus::TrafficFrame> frames() const { return traffic.after(0, 1000).frames; }
};

// Every probe and what came back are on the traffic record, under the line they went on.
TEST_F(RtuScanOnTheLineTest, TheProbesAndTheirRepliesAreRecorded) {
    run_on_loop(recorded.connect("/dev/ttyA"));
    binding->push_request({FakeRequest::Kind::io_failure, "Connection timed out"});  // unit 1: silent
    binding->push_request({.registers = {7}, .stale = {0xEE}});                      // unit 2: there
    binding->push_request({.exception = 2});                                         // unit 3: exception
    const auto found = units_of(run_on_loop(scan_rtu_units(recorded, units(1, 3))));
    // Unit 3 counts as found although it answered with an exception, since an answer of either
    // kind shows a device. Silence from unit 1 neither counts nor ends the scan.
    ASSERT_EQ(found.size(), 2u);

    // The parts of a traffic frame that can be foretold. Comparing whole lists checks order and
    // number along with content.
    struct Seen {
        int unit;
        modbus::TrafficDirection direction;
        std::vector<std::uint8_t> bytes;
        std::string note;
        bool operator==(const Seen&) const = default;
    };
    std::vector<Seen> seen;
    for (const auto& f : frames()) {
        EXPECT_EQ(f.link, "rtu /dev/ttyA");
        seen.push_back({f.unit, f.direction, f.bytes, f.note});
    }
    using D = modbus::TrafficDirection;
    // Reads one register at address 9; only the unit, and with it the CRC, differs between probes.
    const auto probe = [](int unit) {
        return framing::rtu::frame(unit, std::vector<std::uint8_t>{0x03, 0x00, 0x09, 0x00, 0x01});
    };
    // The stale byte stands before the probe of unit 2 because it was on the line before that
    // request went out. The timeout of unit 1 is an event without bytes, and the exception of unit
    // 3 is recorded as an ordinary received frame, 0x83 0x02.
    const std::vector<Seen> expected{
        {1, D::tx, probe(1), ""},
        {1, D::event, {}, "Connection timed out"},
        {2, D::rx, {0xEE}, "stale: on the line before the request"},
        {2, D::tx, probe(2), ""},
        {2, D::rx, framing::rtu::frame(2, std::vector<std::uint8_t>{0x03, 0x02, 0x00, 0x07}), ""},
        {3, D::tx, probe(3), ""},
        {3, D::rx, framing::rtu::frame(3, std::vector<std::uint8_t>{0x83, 0x02}), ""},
    };
    EXPECT_EQ(seen, expected);
}

// A scan keeps to the line it started on: a connect to another port, or a disconnect, while
// it runs ends it with an error, and no probe of it reaches the other line.
TEST_F(RtuScanOnTheLineTest, ALineClosedOrReplacedDuringTheScanEndsIt) {
    // What to run against the scan. The lambdas capture nothing and get the manager as an
    // argument, so their coroutines do not depend on a closure staying alive.
    struct Row {
        const char* what;
        std::function<asio::awaitable<void>(ModbusRtuClientManager&)> meanwhile;
    };
    const Row rows[] = {
        {"a connect to another port",
         [](ModbusRtuClientManager& m) -> asio::awaitable<void> { co_await m.connect("/dev/ttyB"); }},
        {"a disconnect", [](ModbusRtuClientManager& m) -> asio::awaitable<void> { co_await m.disconnect(); }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // The record is shared by both rows; without this the probes of the first would be counted
        // again in the second.
        traffic.clear();
        // Needed for each row, since the one before leaves the manager on another port or on none.
        run_on_loop(recorded.connect("/dev/ttyA"));
        asio::io_context io;
        // The scan is spawned first and both run on one loop, so the other operation gets in where
        // the scan waits, after the scan has fixed its line.
        auto scan = asio::co_spawn(io, scan_rtu_units(recorded, units(1, 16)), asio::use_future);
        auto other = asio::co_spawn(io, row.meanwhile(recorded), asio::use_future);
        io.run();
        // Throws if the connect or disconnect itself failed, so that the scan's error is not
        // credited to a change that did not happen.
        other.get();
        try {
            const auto found = units_of(scan.get());
            ADD_FAILURE() << "the scan answered " << found.size() << " units";
        } catch (const ModbusRtuConnectionError& e) {
            EXPECT_STREQ(e.what(), "Линия /dev/ttyA закрыта или заменена во время сканирования");
        }
        std::size_t probes = 0;
        for (const auto& f : frames()) {
            // After the switch the manager is on /dev/ttyB; a scan that followed the current
            // client would leave frames under that name.
            EXPECT_EQ(f.link, "rtu /dev/ttyA") << f.unit;
            if (f.direction == modbus::TrafficDirection::tx) ++probes;
        }
        EXPECT_LT(probes, 16u);  // it stopped, and did not go on to the end of the range
    }
}

// ---- the turns of a line ----

// Requests of one line take it one at a time in arrival order, each holding it across waits
// of its own, while the loop goes on serving other work.
TEST(LineTurnsTest, TurnsGoOneAtATimeInArrivalOrderWhileTheLoopStaysFree) {
    LineTurns turns;
    asio::io_context loop;
    // Set to the end of time, so it does not expire by itself; the cancel posted below is what
    // ends the wait.
    asio::steady_timer release(loop, asio::steady_timer::time_point::max());
    int holding = 0;
    int most_at_once = 0;
    std::vector<int> order;
    bool loop_ran_while_held = false;
    for (int i = 0; i < 5; ++i) {
        asio::co_spawn(
            loop,
            [&, i]() -> asio::awaitable<void> {
                // The turn belongs to this object and passes on when it is destroyed at the end of
                // the coroutine. It has to be named: a discarded result would give the turn back
                // at once.
                const auto turn = co_await turns.take();
                // Counted on entry, so two coroutines holding the turn together would raise the
                // maximum to 2.
                most_at_once = std::max(most_at_once, ++holding);
                // Cancelling the timer completes the wait with an error; it is stored here instead
                // of being thrown, so the first coroutine carries on.
                boost::system::error_code ignored;
                if (i == 0)  // the first exchange waits out its time limit
                    co_await release.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
                else
                    co_await asio::post(loop, asio::use_awaitable);  // any wait of the exchange
                order.push_back(i);
                --holding;
            },
            asio::detached);
    }
    // Posted after the five coroutines were spawned. If it runs while nobody has finished, the
    // loop was free during the first one's wait; if the held turn blocked the loop, the timer
    // would not be cancelled.
    asio::post(loop, [&] {
        loop_ran_while_held = order.empty();
        release.cancel();
    });
    loop.run();
    EXPECT_TRUE(loop_ran_while_held);
    EXPECT_EQ(most_at_once, 1);
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

// A waiter that goes away (its request cancelled, or the loop destroyed) leaves the queue; the
// ones behind it still get their turns.
TEST(LineTurnsTest, AWaiterThatGoesAwayPassesItsTurnOn) {
    LineTurns turns;
    asio::io_context loop;
    std::vector<std::string> seen;
    // Tied to the second coroutine alone, through the slot on its completion handler.
    asio::cancellation_signal cancel;
    asio::co_spawn(
        loop,
        [&]() -> asio::awaitable<void> {
            const auto turn = co_await turns.take();
            // Gives the other two the chance to start and to queue behind this turn before the
            // cancel.
            co_await asio::post(loop, asio::use_awaitable);
            cancel.emit(asio::cancellation_type::terminal);  // the second gives up while waiting
            // Lets the cancelled waiter finish while the turn is still held, which is why it is
            // reported ahead of "first".
            co_await asio::post(loop, asio::use_awaitable);
            seen.push_back("first");
        },
        asio::detached);
    asio::co_spawn(
        loop,
        [&]() -> asio::awaitable<void> {
            const auto turn = co_await turns.take();
            seen.push_back("second");
        },
        asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e) {
            // A cancelled take() leaves the coroutine with an exception, so "second" is not pushed
            // and this handler gets the cause.
            if (e) seen.push_back("second gave up");
        }));
    asio::co_spawn(
        loop,
        [&]() -> asio::awaitable<void> {
            const auto turn = co_await turns.take();
            seen.push_back("third");
        },
        asio::detached);
    loop.run();
    // "third" comes last: it waits for the first to end, and the abandoned place between them does
    // not hold it up.
    EXPECT_EQ(seen, (std::vector<std::string>{"second gave up", "first", "third"}));

    // A loop destroyed with a waiter in it: the line is free again for the next loop.
    {
        // Its own scope, so that the loop goes away with both coroutines unfinished. Destroying it
        // destroys their frames, and with them the turn one of them holds.
        asio::io_context gone;
        asio::co_spawn(
            gone,
            [&]() -> asio::awaitable<void> {
                const auto turn = co_await turns.take();
                co_await asio::post(gone, asio::use_awaitable);
            },
            asio::detached);
        asio::co_spawn(
            gone, [&]() -> asio::awaitable<void> { const auto turn = co_await turns.take(); }, asio::detached);
        gone.run_one();  // the first holds the turn, the second waits; neither ends
    }
    bool taken = false;
    // The same turns object on a new loop. The lambda lives until the end of this whole statement,
    // and run_on_loop finishes the coroutine within it, so the captured references stay valid.
    run_on_loop([&]() -> asio::awaitable<int> {
        const auto turn = co_await turns.take();
        taken = true;
        co_return 0;
    }());
    // Shows that the turn was given back when the first loop was destroyed, not merely when a
    // coroutine runs to its end.
    EXPECT_TRUE(taken);
}

}  // namespace
}  // namespace korvane

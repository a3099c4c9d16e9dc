// The Modbus TCP client against the fake device on loopback: attempts, pauses, unit ids,
// errors, result shaping, replies that break the protocol and the time limit of a connect.

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "errors/error_types.hpp"
#include "modbus/tcp/modbus_client.hpp"
#include "support/fake_tcp_device.hpp"
#include "support/tcp_operation.hpp"

namespace korvane {
namespace {

namespace asio = boost::asio;
using modbus::Bits;
using modbus::Registers;
using test::FakeTcpDevice;
using namespace std::chrono_literals;

template <class T>
T run(asio::awaitable<T> operation) {
    asio::io_context io;
    auto result = asio::co_spawn(io, std::move(operation), asio::use_future);
    io.run();
    return result.get();
}

const std::string LOCAL = "127.0.0.1";

// The five operations as the routes run them, with the client's parameters in their order.
template <class Result>
asio::awaitable<Result> call(std::string_view name, std::string host, std::int64_t port, std::int64_t unit,
                             modbus::OperationRequest request, double connect_timeout, double response_timeout) {
    const modbus_tcp::TcpDevice device{std::move(host), port, unit, connect_timeout, response_timeout};
    // Named before it is awaited: g++ 12 may destroy a temporary of a co_await expression twice.
    auto pending = test::run_tcp_operation(name, device, std::move(request));
    co_return std::get<Result>(co_await std::move(pending));
}
asio::awaitable<Registers> read_holding(std::string host, std::int64_t port, std::int64_t unit, std::int64_t address,
                                        std::int64_t count = 1, double connect_timeout = 3.0,
                                        double response_timeout = 2.0) {
    return call<Registers>("read_holding", std::move(host), port, unit, {.address = address, .count = count},
                           connect_timeout, response_timeout);
}
asio::awaitable<Registers> read_input_registers(std::string host, std::int64_t port, std::int64_t unit,
                                                std::int64_t address, std::int64_t count = 1) {
    return call<Registers>("read_input", std::move(host), port, unit, {.address = address, .count = count}, 3.0, 2.0);
}
asio::awaitable<Bits> read_coils(std::string host, std::int64_t port, std::int64_t unit, std::int64_t address,
                                 std::int64_t count = 1) {
    return call<Bits>("read_coils", std::move(host), port, unit, {.address = address, .count = count}, 3.0, 2.0);
}
asio::awaitable<Bits> read_discrete_inputs(std::string host, std::int64_t port, std::int64_t unit, std::int64_t address,
                                           std::int64_t count = 1) {
    return call<Bits>("read_discrete", std::move(host), port, unit, {.address = address, .count = count}, 3.0, 2.0);
}
asio::awaitable<std::int64_t> write_holding_single(std::string host, std::int64_t port, std::int64_t unit,
                                                   std::int64_t address, std::int64_t value,
                                                   double connect_timeout = 3.0, double response_timeout = 2.0) {
    auto pending = call<modbus::Written>("write_holding_single", std::move(host), port, unit,
                                         {.address = address, .value = value}, connect_timeout, response_timeout);
    co_return (co_await std::move(pending)).value;
}

TEST(TcpClient, ArgumentTestsFailBeforeAnyConnection) {
    FakeTcpDevice device;
    const int port = device.port();
    struct Case {
        std::string name;
        std::function<void()> call;
        std::string message;
    };
    const std::vector<Case> cases{
        {"holding count 0", [&] { run(read_holding(LOCAL, port, 1, 0, 0)); }, "count must be >= 1"},
        {"input count 0", [&] { run(read_input_registers(LOCAL, port, 1, 0, 0)); }, "count must be >= 1"},
        {"coils count -1", [&] { run(read_coils(LOCAL, port, 1, 0, -1)); }, "count must be >= 1"},
        {"discrete count 0", [&] { run(read_discrete_inputs(LOCAL, port, 1, 0, 0)); }, "count must be >= 1"},
        {"value 65536", [&] { run(write_holding_single(LOCAL, port, 1, 0, 65536)); },
         "value must be 0..65535 for 16-bit register"},
        {"value -1", [&] { run(write_holding_single(LOCAL, port, 1, 0, -1)); },
         "value must be 0..65535 for 16-bit register"},
        // beyond what the protocol carries: refused rather than wrapped to another register
        {"address 65536", [&] { run(read_holding(LOCAL, port, 1, 65536, 1)); }, "address must be 0..65535"},
        {"last register 65536", [&] { run(read_coils(LOCAL, port, 1, 65535, 2)); },
         "address + count - 1 must be at most 65535"},
        {"write address 65536", [&] { run(write_holding_single(LOCAL, port, 1, 65536, 1)); },
         "address must be 0..65535"},
        {"unit 256", [&] { run(read_holding(LOCAL, port, 256, 0, 1)); }, "unit must be 0..255"},
        {"port 65536", [&] { run(read_holding(LOCAL, 65536, 1, 0, 1)); }, "port must be 0..65535"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            c.call();
            ADD_FAILURE() << "no error";
        } catch (const InvalidArgumentError& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
    EXPECT_TRUE(device.connections().empty());

    // the last register the protocol can address is still read
    EXPECT_EQ(run(read_holding(LOCAL, port, 1, 65535, 1)),
              std::vector<std::uint16_t>{FakeTcpDevice::holding_value(65535)});
    ASSERT_EQ(device.connections().size(), 1u);
    EXPECT_EQ(device.connections()[0].first, 65535);
}

TEST(TcpClient, RefusedConnectionIsRetriedAfterAPause) {
    const auto port = FakeTcpDevice::closed_port();
    const auto start = std::chrono::steady_clock::now();
    try {
        run(read_holding(LOCAL, port, 1, 0, 1, 3.0));
        ADD_FAILURE() << "no error";
    } catch (const ModbusConnectionError& e) {
        EXPECT_EQ(std::string(e.what()), "Устройство недоступно: 127.0.0.1:" + std::to_string(port));
    }
    EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
}

// A listener whose accept queue is full: it drops further connection requests, so a connect
// to it waits until its time limit runs out.
class SilentListener {
public:
    SilentListener(asio::io_context& io, const std::string& address, unsigned short port = 0)
        : listener_(io, asio::ip::tcp::endpoint(asio::ip::make_address(address), port), true) {
        listener_.listen(0);
        for (int i = 0; i < 4; ++i) {
            auto socket = std::make_unique<asio::ip::tcp::socket>(io);
            socket->async_connect(listener_.local_endpoint(), [](boost::system::error_code) {});
            fillers_.push_back(std::move(socket));
        }
        io.run_for(300ms);
    }
    asio::ip::tcp::endpoint endpoint() const { return listener_.local_endpoint(); }

private:
    asio::ip::tcp::acceptor listener_;
    std::vector<std::unique_ptr<asio::ip::tcp::socket>> fillers_;
};

TEST(TcpClient, ConnectThatRunsOutOfTimeIsATimeout) {
    asio::io_context io;
    const SilentListener listener(io, LOCAL);
    const auto port = listener.endpoint().port();
    try {
        run(read_holding(LOCAL, port, 1, 0, 1, 0.5));
        ADD_FAILURE() << "no error";
    } catch (const ModbusTimeoutError& e) {
        EXPECT_EQ(std::string(e.what()), "Таймаут подключения к 127.0.0.1:" + std::to_string(port));
    }
}

// One time limit covers resolving the name and every address it resolves to.
TEST(TcpTransport, OneTimeLimitCoversResolvingAndEveryAddress) {
    asio::io_context io;
    const SilentListener first(io, "127.0.0.1");
    const SilentListener second(io, "127.0.0.2", first.endpoint().port());
    struct Case {
        std::string name;
        modbus_tcp::ResolveStart resolve;
    };
    const std::vector<Case> cases{
        {"resolver never answers", [](const auto&, const auto&, auto, modbus_tcp::ResolveDone) {}},
        {"two silent addresses",
         [&](const asio::any_io_executor& ex, const std::string&, std::uint16_t, modbus_tcp::ResolveDone done) {
             asio::post(ex, [&first, &second, done] { done({}, {first.endpoint(), second.endpoint()}); });
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        modbus_tcp::ModbusTcpTransport transport(io.get_executor(), "device.test", first.endpoint().port(), 1.0,
                                                 c.resolve);
        std::optional<modbus_tcp::ConnectOutcome> outcome;
        std::chrono::steady_clock::time_point ended;
        const auto connect = [&]() -> asio::awaitable<void> {
            outcome = co_await transport.connect();
            ended = std::chrono::steady_clock::now();
        };
        const auto start = std::chrono::steady_clock::now();
        asio::co_spawn(io, connect(), asio::detached);
        io.restart();
        // bounded: without one limit the second address alone waits minutes
        while (!outcome && std::chrono::steady_clock::now() - start < 5s) io.run_one_for(100ms);
        ASSERT_TRUE(outcome);
        const auto took = ended - start;
        EXPECT_EQ(outcome->error, asio::error::timed_out);
        EXPECT_GE(took, 1s);
        EXPECT_LT(took, 1900ms);  // one limit, not one per address
    }
}

// An exchange that runs out of time leaves the connection open (the caller decides) but its
// late reply is never taken for the next exchange's: it comes under another transaction id,
// is set aside, and leaves the connection untrusted so that the caller closes it.
TEST(TcpTransport, ALateReplyIsNeverTakenForTheNextExchange) {
    FakeTcpDevice device([](const test::DeviceRequest& r) {
        test::DeviceReply reply = test::answer_values()(r);
        if (r.number == 0) reply.delay = std::chrono::milliseconds(450);
        return reply;
    });
    asio::io_context io;
    modbus_tcp::ModbusTcpTransport transport(io.get_executor(), LOCAL, device.port(), 0.3);
    const modbus::Pdu first{0x03, 0x00, 0x05, 0x00, 0x02};
    const modbus::Pdu second{0x03, 0x00, 0x07, 0x00, 0x02};
    const auto exchanges = [&]() -> asio::awaitable<std::vector<modbus_tcp::ExchangeOutcome>> {
        std::vector<modbus_tcp::ExchangeOutcome> outcomes;
        if (!(co_await transport.connect()).connected()) co_return outcomes;
        outcomes.push_back(co_await transport.exchange(1, first, modbus_tcp::TcpFraming::mbap));
        const bool untrusted_after_time_out = transport.untrusted();
        EXPECT_FALSE(untrusted_after_time_out);  // nothing came yet; the caller closes it all the same
        outcomes.push_back(co_await transport.exchange(1, second, modbus_tcp::TcpFraming::mbap));
        co_return outcomes;
    };
    auto pending = asio::co_spawn(io, exchanges(), asio::use_future);
    io.run();
    const auto outcomes = pending.get();
    ASSERT_EQ(outcomes.size(), 2u);
    EXPECT_FALSE(outcomes[0].reply);
    EXPECT_EQ(outcomes[0].error, asio::error::timed_out);
    ASSERT_TRUE(outcomes[1].reply) << outcomes[1].error.message();
    const modbus::Pdu values{0x03, 0x04, 0x10, 0x07, 0x10, 0x08};  // address 7's, not 5's
    EXPECT_EQ(outcomes[1].reply->pdu, values);
    EXPECT_TRUE(transport.untrusted());
    EXPECT_EQ(device.connections().size(), 1u);
}

TEST(TcpClient, SilentDeviceGivesNoReplyOnEachAttempt) {
    struct Case {
        std::string name;
        std::function<void(int port)> call;
        std::string message;
    };
    const std::vector<Case> cases{
        {"read", [](int port) { run(read_holding(LOCAL, port, 1, 0, 1, 0.5, 30.0)); }, "Нет ответа от устройства"},
        {"write", [](int port) { run(write_holding_single(LOCAL, port, 1, 0, 5, 0.5, 30.0)); },
         "Нет ответа от устройства при записи"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeTcpDevice device(test::silent());
        try {
            c.call(device.port());
            ADD_FAILURE() << "no error";
        } catch (const ModbusTimeoutError& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
        EXPECT_EQ(device.connections().size(), 2u);
    }
}

TEST(TcpClient, ExceptionReplyIsRetriedOnANewConnectionWithTheSameUnit) {
    FakeTcpDevice device(test::exception_reply(3));
    try {
        run(read_holding(LOCAL, device.port(), 17, 4, 2));
        ADD_FAILURE() << "no error";
    } catch (const ModbusExceptionError& e) {
        EXPECT_EQ(std::string(e.what()), "Ошибка чтения регистра: неверное значение");
        EXPECT_EQ(e.exception_code, 3);
    }
    const auto connections = device.connections();
    ASSERT_EQ(connections.size(), 2u);
    for (const auto& c : connections) {
        EXPECT_EQ(c.unit, 17);
        EXPECT_EQ(c.function, 3);
        EXPECT_EQ(c.first, 4);
        EXPECT_EQ(c.second, 2);
    }
    ASSERT_TRUE(connections[0].replied);
    EXPECT_GE(connections[1].accepted - *connections[0].replied, 200ms);
}

TEST(TcpClient, ExceptionCodesReachTheCaller) {
    struct Case {
        std::optional<int> code;
        std::string message;
    };
    const std::vector<Case> cases{
        {1, "Ошибка чтения COILS: код 1"},     {2, "Ошибка чтения COILS: неверный адрес"},
        {3, "Ошибка чтения COILS: код 3"},     {4, "Ошибка чтения COILS: код 4"},
        {std::nullopt, "Ошибка чтения COILS"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        FakeTcpDevice device(test::exception_reply(c.code));
        try {
            run(read_coils(LOCAL, device.port(), 1, 0, 10));
            ADD_FAILURE() << "no error";
        } catch (const ModbusExceptionError& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
            EXPECT_EQ(e.exception_code, c.code);
        }
    }
}

TEST(TcpClient, SecondAttemptsResultWins) {
    FakeTcpDevice device(test::first_then(1, test::exception_reply(4), test::answer_values()));
    EXPECT_EQ(run(read_input_registers(LOCAL, device.port(), 1, 10, 2)),
              (std::vector<std::uint16_t>{FakeTcpDevice::input_value(10), FakeTcpDevice::input_value(11)}));
    EXPECT_EQ(device.connections().size(), 2u);
}

TEST(TcpClient, ResultsAreShapedFromTheReply) {
    {
        SCOPED_TRACE("more registers than asked");
        FakeTcpDevice device(test::answer_pdu([](const test::DeviceRequest& r) {
            auto pdu = test::normal_pdu(r);  // one register asked, three sent
            pdu[1] = 6;
            pdu.insert(pdu.end(), {0, 1, 0, 2});
            return pdu;
        }));
        // another count answers another request: refused on each attempt
        EXPECT_THROW(run(read_holding(LOCAL, device.port(), 1, 0, 1)), ModbusError);
        EXPECT_EQ(device.connections().size(), 2u);
    }
    {
        SCOPED_TRACE("fewer registers than asked");
        FakeTcpDevice device(test::answer_pdu([](const test::DeviceRequest& r) {
            auto pdu = test::normal_pdu(r);  // the last register left out
            pdu[1] -= 2;
            pdu.resize(pdu.size() - 2);
            return pdu;
        }));
        EXPECT_THROW(run(read_input_registers(LOCAL, device.port(), 1, 0, 3)), ModbusError);
    }
    {
        SCOPED_TRACE("16 bits for 10 coils");
        FakeTcpDevice device;  // the fill bits it sends are set
        std::vector<bool> expected;
        for (int a = 5; a < 15; ++a) expected.push_back(FakeTcpDevice::coil_value(a));
        EXPECT_EQ(run(read_coils(LOCAL, device.port(), 1, 5, 10)), expected);
    }
    {
        SCOPED_TRACE("8 bits for 10 discrete inputs");
        FakeTcpDevice device(test::answer_pdu([](const test::DeviceRequest& r) {
            auto pdu = test::normal_pdu(r);  // one data byte only
            pdu[1] = 1;
            pdu.resize(3);
            return pdu;
        }));
        EXPECT_THROW(run(read_discrete_inputs(LOCAL, device.port(), 1, 0, 10)), ModbusError);
    }
    {
        SCOPED_TRACE("write echo differs");
        FakeTcpDevice device(test::edit_reply([](test::Bytes& b) { b.back() = 1; }));
        // the device says it wrote another value: a failure, retried once like any other
        EXPECT_THROW(run(write_holding_single(LOCAL, device.port(), 9, 3, 4242)), ModbusError);
        ASSERT_EQ(device.connections().size(), 2u);
        EXPECT_EQ(device.connections()[0].function, 6);
        EXPECT_EQ(device.connections()[0].second, 4242);
    }
    {
        SCOPED_TRACE("write echoed");
        FakeTcpDevice device;
        EXPECT_EQ(run(write_holding_single(LOCAL, device.port(), 9, 3, 4242)), 4242);
        EXPECT_EQ(device.connections().size(), 1u);
    }
    {
        SCOPED_TRACE("host name goes through the resolver");
        FakeTcpDevice device;
        EXPECT_EQ(run(read_holding("localhost", device.port(), 1, 2, 1)),
                  std::vector<std::uint16_t>{FakeTcpDevice::holding_value(2)});
    }
}

TEST(TcpClient, NormalReplyWithoutDataIsAModbusError) {
    FakeTcpDevice device(test::answer_pdu([](const test::DeviceRequest& r) { return test::Bytes{r.pdu[0]}; }));
    try {
        run(read_holding(LOCAL, device.port(), 5, 0, 1));
        ADD_FAILURE() << "no error";
    } catch (const ModbusConnectionError&) {
        ADD_FAILURE() << "connection error";
    } catch (const ModbusTimeoutError&) {
        ADD_FAILURE() << "timeout";
    } catch (const ModbusExceptionError&) {
        ADD_FAILURE() << "exception reply";
    } catch (const ModbusError& e) {
        EXPECT_EQ(std::string(e.what()), "Неожиданный ответ от устройства: unit=5 function=3 pdu=[03]");
    }
}

TEST(TcpClient, ReplyThatBreaksTheProtocolIsAModbusErrorAfterTwoAttempts) {
    struct Case {
        std::string message;
        test::ReplyFunction reply;
    };
    const auto header = [](std::size_t at, std::uint8_t high, std::uint8_t low) {
        return test::edit_reply([=](test::Bytes& b) {
            b[at] = high;
            b[at + 1] = low;
        });
    };
    const std::vector<Case> cases{
        {"reply with protocol id 1 (expected 0)", header(2, 0, 1)},
        {"reply with length field 1 (must be 2..254)", header(4, 0, 1)},
        {"reply with length field 0 (must be 2..254)", header(4, 0, 0)},
        {"reply with length field 255 (must be 2..254)", header(4, 0, 255)},
        {"reply with length field 300 (must be 2..254)", header(4, 1, 44)},
        {"reply with length field 65535 (must be 2..254)", header(4, 0xFF, 0xFF)},
        {"reply with function code 17 to a request of function 3",
         test::edit_reply([](test::Bytes& b) { b[7] = 0x11; })},
        {"reply with byte count 4 but 2 data bytes", test::edit_reply([](test::Bytes& b) { b[8] = 4; })},
        {"register reply with odd byte count 3", test::edit_reply([](test::Bytes& b) {
             b[5] += 1;  // length
             b[8] = 3;   // byte count
             b.push_back(0);
         })},
        {"reply with protocol id 48879 (expected 0)",  // random bytes
         [](const test::DeviceRequest&) {
             return test::DeviceReply{{0xDE, 0xAD, 0xBE, 0xEF, 0x13, 0x37, 0x42, 0x00, 0x99, 0x5A, 0xC3}};
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        FakeTcpDevice device(c.reply);
        try {
            run(read_holding(LOCAL, device.port(), 1, 0, 1));
            ADD_FAILURE() << "no error";
        } catch (const ModbusConnectionError& e) {
            ADD_FAILURE() << "connection error " << e.what();
        } catch (const ModbusTimeoutError& e) {
            ADD_FAILURE() << "timeout " << e.what();
        } catch (const ModbusExceptionError& e) {
            ADD_FAILURE() << "exception reply " << e.what();
        } catch (const ModbusError& e) {
            EXPECT_EQ(std::string(e.what()), "Ошибка протокола Modbus TCP: " + c.message);
        }
        EXPECT_EQ(device.connections().size(), 2u);
    }
    {
        SCOPED_TRACE("wrong transaction id");
        FakeTcpDevice device(test::edit_reply([](test::Bytes& b) { b[1] ^= 0x01; }));
        try {
            run(read_holding(LOCAL, device.port(), 1, 0, 1));
            ADD_FAILURE() << "no error";
        } catch (const ModbusError& e) {
            EXPECT_EQ(std::string(e.what()).rfind("Ошибка протокола Modbus TCP: reply with transaction id ", 0), 0u)
                << e.what();
        }
        EXPECT_EQ(device.connections().size(), 2u);
    }
}

TEST(TcpClient, ConnectionClosedBeforeAWholeReplyIsNoReply) {
    FakeTcpDevice device(test::close_mid_reply());
    EXPECT_THROW(
        try { run(read_discrete_inputs(LOCAL, device.port(), 1, 0, 1)); } catch (const ModbusTimeoutError& e) {
            EXPECT_EQ(std::string(e.what()), "Нет ответа от устройства");
            throw;
        },
        ModbusTimeoutError);
    EXPECT_EQ(device.connections().size(), 2u);
}

}  // namespace
}  // namespace korvane

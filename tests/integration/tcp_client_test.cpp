// The Modbus TCP client against the fake device on loopback: attempts, pauses, unit ids,
// errors, result shaping and replies that break the protocol.

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "errors/error_types.hpp"
#include "modbus/tcp/modbus_client.hpp"
#include "support/fake_tcp_device.hpp"

namespace korvane {
namespace {

namespace asio = boost::asio;
using test::FakeTcpBehaviour;
using test::FakeTcpDevice;
using test::Malformed;
using namespace std::chrono_literals;

template <class T>
T run(asio::awaitable<T> operation) {
    asio::io_context io;
    auto result = asio::co_spawn(io, std::move(operation), asio::use_future);
    io.run();
    return result.get();
}

const std::string LOCAL = "127.0.0.1";

FakeTcpBehaviour exception_with(std::optional<int> code) {
    FakeTcpBehaviour b;
    b.mode = FakeTcpBehaviour::Mode::exception;
    b.exception_code = code;
    return b;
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

TEST(TcpClient, ConnectThatRunsOutOfTimeIsATimeout) {
    // A listener whose accept queue is full drops further connection requests, so the
    // connect waits until its time limit runs out.
    asio::io_context io;
    asio::ip::tcp::acceptor listener(io, asio::ip::tcp::endpoint(asio::ip::make_address(LOCAL), 0), true);
    listener.listen(0);
    const auto port = listener.local_endpoint().port();
    std::vector<std::unique_ptr<asio::ip::tcp::socket>> fillers;
    for (int i = 0; i < 4; ++i) {
        auto socket = std::make_unique<asio::ip::tcp::socket>(io);
        socket->async_connect(listener.local_endpoint(), [](boost::system::error_code) {});
        fillers.push_back(std::move(socket));
    }
    io.run_for(300ms);
    try {
        run(read_holding(LOCAL, port, 1, 0, 1, 0.5));
        ADD_FAILURE() << "no error";
    } catch (const ModbusTimeoutError& e) {
        EXPECT_EQ(std::string(e.what()), "Таймаут подключения к 127.0.0.1:" + std::to_string(port));
    }
}

TEST(TcpClient, SilentDeviceGivesNoReplyOnEachAttempt) {
    FakeTcpBehaviour silent;
    silent.mode = FakeTcpBehaviour::Mode::silent;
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
        FakeTcpDevice device(silent);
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
    FakeTcpDevice device(exception_with(3));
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
        {1, "Ошибка чтения COILS: код 1"},
        {2, "Ошибка чтения COILS: неверный адрес"},
        {3, "Ошибка чтения COILS: код 3"},
        {4, "Ошибка чтения COILS: код 4"},
        {std::nullopt, "Ошибка чтения COILS"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        FakeTcpDevice device(exception_with(c.code));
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
    auto b = exception_with(4);
    b.exceptions_first = 1;
    FakeTcpDevice device(b);
    EXPECT_EQ(run(read_input_registers(LOCAL, device.port(), 1, 10, 2)),
              (std::vector<std::uint16_t>{FakeTcpDevice::input_value(10), FakeTcpDevice::input_value(11)}));
    EXPECT_EQ(device.connections().size(), 2u);
}

TEST(TcpClient, ResultsAreShapedFromTheReply) {
    {
        SCOPED_TRACE("more registers than asked");
        FakeTcpBehaviour b;
        b.register_delta = 2;
        FakeTcpDevice device(b);
        EXPECT_EQ(run(read_holding(LOCAL, device.port(), 1, 0, 1)).size(), 3u);
    }
    {
        SCOPED_TRACE("fewer registers than asked");
        FakeTcpBehaviour b;
        b.register_delta = -1;
        FakeTcpDevice device(b);
        EXPECT_EQ(run(read_input_registers(LOCAL, device.port(), 1, 0, 3)),
                  (std::vector<std::uint16_t>{FakeTcpDevice::input_value(0), FakeTcpDevice::input_value(1)}));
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
        FakeTcpBehaviour b;
        b.bit_bytes = 1;
        FakeTcpDevice device(b);
        EXPECT_EQ(run(read_discrete_inputs(LOCAL, device.port(), 1, 0, 10)).size(), 8u);
    }
    {
        SCOPED_TRACE("write echo differs");
        FakeTcpBehaviour b;
        b.write_echo = 1;
        FakeTcpDevice device(b);
        EXPECT_EQ(run(write_holding_single(LOCAL, device.port(), 9, 3, 4242)), 4242);
        ASSERT_EQ(device.connections().size(), 1u);
        EXPECT_EQ(device.connections()[0].function, 6);
        EXPECT_EQ(device.connections()[0].second, 4242);
    }
    {
        SCOPED_TRACE("host name goes through the resolver");
        FakeTcpDevice device;
        EXPECT_EQ(run(read_holding("localhost", device.port(), 1, 2, 1)),
                  std::vector<std::uint16_t>{FakeTcpDevice::holding_value(2)});
    }
}

TEST(TcpClient, NormalReplyWithoutDataIsAModbusError) {
    FakeTcpBehaviour b;
    b.without_data = true;
    FakeTcpDevice device(b);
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

TEST(TcpClient, ReplyThatBreaksTheProtocolIsALayerFailureAfterTwoAttempts) {
    struct Case {
        Malformed kind;
        std::string message_start;
    };
    const std::vector<Case> cases{
        {Malformed::protocol_id, "Modbus TCP reply with protocol id 1"},
        {Malformed::transaction_id, "Modbus TCP reply with transaction id"},
        {Malformed::length_too_small, "Modbus TCP reply with length field 1"},
        {Malformed::length_too_large, "Modbus TCP reply with length field 300"},
        {Malformed::function_code, "Modbus TCP reply with function code 17"},
        {Malformed::byte_count, "Modbus TCP reply with byte count 4 but 2 data bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message_start);
        FakeTcpBehaviour b;
        b.malformed = c.kind;
        FakeTcpDevice device(b);
        try {
            run(read_holding(LOCAL, device.port(), 1, 0, 1));
            ADD_FAILURE() << "no error";
        } catch (const ModbusError& e) {
            ADD_FAILURE() << "typed Modbus error: " << e.what();
        } catch (const modbus_tcp::ModbusProtocolError& e) {
            EXPECT_EQ(std::string(e.what()).rfind(c.message_start, 0), 0u) << e.what();
        }
        EXPECT_EQ(device.connections().size(), 2u);
    }
}

TEST(TcpClient, ConnectionClosedBeforeAWholeReplyIsNoReply) {
    FakeTcpBehaviour b;
    b.malformed = Malformed::close_mid_reply;
    FakeTcpDevice device(b);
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

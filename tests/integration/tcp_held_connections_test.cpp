// Held Modbus TCP connections (keep_alive) against the fake device on loopback: one
// connection for many requests, turns taken by concurrent requests, the idle close, a
// dropped connection, a reply that never came, and the plain per-attempt connections.

#include <chrono>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "errors/error_types.hpp"
#include "http_test_client.hpp"
#include "in_process_server.hpp"
#include "modbus/tcp/held_connections.hpp"
#include "modbus/tcp/modbus_client.hpp"
#include "support/fake_tcp_device.hpp"
#include "support/tcp_operation.hpp"

namespace korvane {
namespace {

namespace asio = boost::asio;
using modbus::Registers;
using modbus_tcp::HeldConnections;
using test::FakeTcpDevice;
using namespace std::chrono_literals;

asio::awaitable<Registers> read_holding(HeldConnections& held, unsigned short port, int address, bool keep_alive = true,
                                        double timeout = 2.0) {
    const modbus_tcp::TcpDevice device{"127.0.0.1", port, 1, timeout, 2.0, keep_alive};
    // Named before it is awaited: g++ 12 may destroy a temporary of a co_await expression twice.
    auto pending = test::run_tcp_operation("read_holding", device, {.address = address, .count = 1}, {.held = &held});
    co_return std::get<Registers>(co_await std::move(pending));
}

asio::awaitable<std::vector<Registers>> read_in_turn(HeldConnections& held, unsigned short port, int n,
                                                     bool keep_alive = true) {
    std::vector<Registers> out;
    for (int i = 0; i < n; ++i) out.push_back(co_await read_holding(held, port, i, keep_alive));
    co_return out;
}

// Runs the loop until nothing is left in it: a held connection's idle close included.
template <class T>
T run_to_end(asio::io_context& io, asio::awaitable<T> operation) {
    auto result = asio::co_spawn(io, std::move(operation), asio::use_future);
    io.run();
    return result.get();
}

TEST(HeldConnections, ManyReadsShareOneConnectionClosedWhenIdle) {
    FakeTcpDevice device;
    asio::io_context io;
    HeldConnections held(200ms);
    const auto started = std::chrono::steady_clock::now();
    std::size_t open_after_reads = 0;
    const auto reads = [&]() -> asio::awaitable<std::vector<Registers>> {
        auto out = co_await read_in_turn(held, device.port(), 20);
        open_after_reads = held.open_count();
        co_return out;
    };
    const auto values = run_to_end(io, reads());
    // io.run() came back: the idle close ran and left nothing in the loop.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 200ms);
    ASSERT_EQ(values.size(), 20u);
    for (int i = 0; i < 20; ++i) EXPECT_EQ(values[i], Registers{FakeTcpDevice::holding_value(i)}) << i;
    EXPECT_EQ(open_after_reads, 1u);
    EXPECT_EQ(held.open_count(), 0u);
    const auto connections = device.connections();
    ASSERT_EQ(connections.size(), 1u);
    EXPECT_EQ(connections[0].requests, 20);
    for (int i = 0; i < 100 && device.open_connections() > 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(device.open_connections(), 0);
}

TEST(HeldConnections, ConcurrentRequestsTakeTurnsOnOneConnection) {
    FakeTcpDevice device;
    asio::io_context io;
    HeldConnections held(100ms);
    std::vector<std::future<Registers>> answers;
    for (int i = 0; i < 32; ++i)
        answers.push_back(asio::co_spawn(io, read_holding(held, device.port(), 100 + i), asio::use_future));
    io.run();
    for (int i = 0; i < 32; ++i) EXPECT_EQ(answers[i].get(), Registers{FakeTcpDevice::holding_value(100 + i)}) << i;
    const auto connections = device.connections();
    ASSERT_EQ(connections.size(), 1u);
    EXPECT_EQ(connections[0].requests, 32);
}

TEST(HeldConnections, AFailureDropsTheConnectionAndTheRetryOpensAFreshOne) {
    struct Case {
        std::string name;
        test::ReplyFunction reply;
    };
    const auto at_5 = [](test::ReplyFunction hostile) {
        return [hostile = std::move(hostile)](const test::DeviceRequest& r) {
            return r.number == 5 ? hostile(r) : test::answer_values()(r);
        };
    };
    const std::vector<Case> cases{
        {"device closes the connection mid-reply", at_5(test::close_mid_reply())},
        // The late reply of the request out of time must not become the next request's answer.
        {"a reply after the time limit", at_5([](const test::DeviceRequest& r) {
             auto reply = test::answer_values()(r);
             reply.delay = 450ms;
             return reply;
         })},
        {"a reply that breaks the protocol", at_5(test::edit_reply([](test::Bytes& b) { b[2] = 1; }))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeTcpDevice device(c.reply);
        asio::io_context io;
        // Longer than the pause before the retry: only the drop itself may close the connection.
        HeldConnections held(5s);
        const auto reads = [&]() -> asio::awaitable<std::vector<Registers>> {
            std::vector<Registers> out;
            for (int i = 0; i < 10; ++i) out.push_back(co_await read_holding(held, device.port(), i, true, 0.3));
            held.stop();
            co_return out;
        };
        const auto values = run_to_end(io, reads());
        for (int i = 0; i < 10; ++i) EXPECT_EQ(values[i], Registers{FakeTcpDevice::holding_value(i)}) << i;
        const auto connections = device.connections();
        ASSERT_EQ(connections.size(), 2u);
        EXPECT_EQ(connections[0].requests, 6);
        EXPECT_EQ(connections[1].requests, 5);
    }
}

// An exception reply is a whole, well-formed answer: the connection stays in step and the
// retry after it goes out on the same one.
TEST(HeldConnections, AnExceptionReplyKeepsTheConnection) {
    FakeTcpDevice device([](const test::DeviceRequest& r) {
        return r.number == 3 ? test::exception_reply(4)(r) : test::answer_values()(r);
    });
    asio::io_context io;
    HeldConnections held(5s);
    const auto reads = [&]() -> asio::awaitable<std::vector<Registers>> {
        std::vector<Registers> out;
        for (int i = 0; i < 4; ++i) out.push_back(co_await read_holding(held, device.port(), i, true, 1.0));
        held.stop();
        co_return out;
    };
    const auto values = run_to_end(io, reads());
    for (int i = 0; i < 4; ++i) EXPECT_EQ(values[i], Registers{FakeTcpDevice::holding_value(i)}) << i;
    const auto connections = device.connections();
    ASSERT_EQ(connections.size(), 1u);
    EXPECT_EQ(connections[0].requests, 5);  // four reads, one of them twice
}

TEST(HeldConnections, WithoutKeepAliveEveryRequestHasItsOwnConnection) {
    FakeTcpDevice device;
    asio::io_context io;
    HeldConnections held;
    const auto values = run_to_end(io, read_in_turn(held, device.port(), 5, false));
    ASSERT_EQ(values.size(), 5u);
    EXPECT_EQ(values[4], Registers{FakeTcpDevice::holding_value(4)});
    const auto connections = device.connections();
    ASSERT_EQ(connections.size(), 5u);
    for (const auto& c : connections) EXPECT_EQ(c.requests, 1);
    EXPECT_EQ(held.open_count(), 0u);
}

TEST(HeldConnections, AWaiterGivesUpAtItsOwnTimeLimit) {
    // The device never answers: the first request holds the turn for its whole time limit,
    // the second, with a shorter limit, gives up waiting for it, twice (its retry), long
    // before the first one's limit frees the turn.
    FakeTcpDevice device(test::silent());
    asio::io_context io;
    HeldConnections held(50ms);
    const auto port = device.port();
    const auto started = std::chrono::steady_clock::now();
    std::chrono::steady_clock::duration quick_took{};
    const auto quick_read = [&]() -> asio::awaitable<void> {
        try {
            co_await read_holding(held, port, 1, true, 0.1);
        } catch (const ModbusTimeoutError&) {
            quick_took = std::chrono::steady_clock::now() - started;
            throw;
        }
    };
    auto slow = asio::co_spawn(io, read_holding(held, port, 0, true, 1.0), asio::use_future);
    auto quick = asio::co_spawn(io, quick_read(), asio::use_future);
    io.run();
    EXPECT_THROW(quick.get(), ModbusTimeoutError);
    EXPECT_THROW(slow.get(), ModbusTimeoutError);
    // 0.1 s + 0.2 s pause + 0.1 s; waiting for the turn instead would take past 1 s
    EXPECT_LT(quick_took, 900ms);
    EXPECT_GT(quick_took, 300ms);
    EXPECT_EQ(held.open_count(), 0u);
}

TEST(HeldConnections, StopClosesEverythingAndEndsTheLoop) {
    FakeTcpDevice device;
    asio::io_context io;
    HeldConnections held;  // the 10 s idle close would keep the loop alive without stop()
    const auto reads = [&]() -> asio::awaitable<std::vector<Registers>> {
        auto out = co_await read_in_turn(held, device.port(), 3);
        held.stop();
        co_return out;
    };
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(run_to_end(io, reads()).size(), 3u);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    EXPECT_EQ(held.open_count(), 0u);
}

TEST(HeldConnections, KeepAliveOverHttp) {
    FakeTcpDevice device;
    test::InProcessServer server;
    for (int i = 0; i < 5; ++i) {
        const auto answer =
            test::post_json(server.port(), "/api/read_holding",
                            fmt::format(R"({{"port": {}, "address": {}, "keep_alive": true}})", device.port(), i));
        ASSERT_EQ(answer.status, 200u) << answer.body;
        EXPECT_EQ(answer.json().at("values").at(0).as_int64(), FakeTcpDevice::holding_value(i));
    }
    EXPECT_EQ(device.connections().size(), 1u);
    EXPECT_EQ(test::post_json(server.port(), "/api/read_holding", R"({"keep_alive": 1})").status, 422u);
}

}  // namespace
}  // namespace korvane

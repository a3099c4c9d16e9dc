// The real korvane executable on a socat pty pair against RTU devices that misbehave the
// way field devices do. Whatever a device did, every later answer must carry the values of
// its own addresses (never a reply left over from an earlier request), a failure must come
// within a bound of the line's time limit, and the line state must follow the failure.
// The time bounds are generous on purpose: they tell a bounded exchange from an unbounded
// one, not a fast machine from a slow one.

#include <gtest/gtest.h>

#include <chrono>
#include <iostream>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "support/fake_rtu_slave.hpp"
#include "support/http_test_client.hpp"
#include "support/korvane_process.hpp"
#include "support/pty_pair.hpp"

namespace korvane {
namespace {

using namespace std::chrono_literals;
using test::FakeRtuSlave;
using Behaviour = FakeRtuSlave::Behaviour;
using Clock = std::chrono::steady_clock;

class RtuHostileDeviceTest : public ::testing::Test {
protected:
    test::PtyPair pair;
    FakeRtuSlave slave{pair.far_end()};
    test::KorvaneProcess korvane;
    unsigned short port = korvane.port();

    test::HttpResult post(const std::string& route, const std::string& body) {
        return test::post_json(port, "/api/rtu/" + route, body);
    }

    void connect(double timeout) {
        const auto r = post("connect", fmt::format(R"({{"port":"{}","timeout":{:.1f}}})", pair.near_end(), timeout));
        ASSERT_EQ(r.status, 200u) << r.body;
    }

    // Reads of equal size at several addresses, a coil read and a write in between: each
    // answer must hold its own addresses' values.
    void expect_own_answers() {
        for (int address : {0, 40, 80, 120}) {
            SCOPED_TRACE(address);
            std::vector<int> values;
            for (int a = address; a < address + 3; ++a) values.push_back(FakeRtuSlave::holding_value(a));
            const auto r = post("read_holding", fmt::format(R"({{"address":{},"count":3}})", address));
            EXPECT_EQ(r.body, fmt::format(R"({{"ok":true,"values":[{0}],"registers":[{0}]}})", fmt::join(values, ",")));
        }
        EXPECT_EQ(post("read_coils", R"({"address":1,"count":3})").body,
                  R"({"ok":true,"values":[false,false,true],"coils":[false,false,true]})");
        EXPECT_EQ(post("write_holding_single", R"({"address":300,"value":4660})").body, R"({"ok":true,"written":true})");
        EXPECT_EQ(post("read_input", R"({"address":7,"count":2})").body,
                  R"({"ok":true,"values":[8199,8200],"registers":[8199,8200]})");
        EXPECT_EQ(post("read_holding", R"({"address":300,"count":1})").body,
                  R"({"ok":true,"values":[4660],"registers":[4660]})");
    }
};

// Devices whose every reply comes with something extra: the extra bytes must never be read
// as the answer to the next request.
TEST_F(RtuHostileDeviceTest, RepliesWithExtraBytesStillAnswerEachRequestWithItsOwnValues) {
    for (const Behaviour behaviour : {Behaviour::double_reply, Behaviour::trailing_bytes}) {
        SCOPED_TRACE(static_cast<int>(behaviour));
        connect(1.0);
        slave.set_behaviour(behaviour);
        const auto started = Clock::now();
        expect_own_answers();
        const auto took = std::chrono::duration<double>(Clock::now() - started).count();
        std::cout << "[ figures  ] behaviour " << static_cast<int>(behaviour) << ": 8 requests in " << took << " s\n";
        EXPECT_LT(took, 20.0);
        slave.set_behaviour(Behaviour::normal);
        EXPECT_EQ(post("disconnect", "{}").status, 200u);
    }
}

// Devices that fail one request: the answer, its time bound, the line state afterwards, and
// answers with their own values once the device behaves again.
TEST_F(RtuHostileDeviceTest, AFailedExchangeLeavesNothingBehindForTheNextOne) {
    struct Row {
        const char* what;
        Behaviour behaviour;
        std::chrono::milliseconds pace;
        std::chrono::milliseconds delay;
        double line_timeout;
        int count;
        unsigned status;
        const char* code;
        std::string detail;  // the start of the detail
        double bound_s;
    };
    const Row rows[] = {
        {"silence", Behaviour::silent, 0ms, 0ms, 0.5, 2, 504, "TIMEOUT_ERROR",
         "Ошибка ввода-вывода Modbus RTU: Connection timed out", 10.0},
        {"a reply after the time limit", Behaviour::normal, 0ms, 900ms, 0.5, 2, 504, "TIMEOUT_ERROR",
         "Ошибка ввода-вывода Modbus RTU: Connection timed out", 10.0},
        // One byte every 0.45 s: the whole reply would take 20 s; the line's limit is 1 s.
        {"a reply trickling in", Behaviour::trickle, 450ms, 0ms, 1.0, 20, 504, "TIMEOUT_ERROR",
         "Ошибка ввода-вывода Modbus RTU: Connection timed out", 6.0},
        {"a wrong CRC", Behaviour::bad_crc, 0ms, 0ms, 0.5, 2, 504, "TIMEOUT_ERROR",
         "Ошибка ввода-вывода Modbus RTU: Invalid CRC", 10.0},
        {"a reply from another unit", Behaviour::other_unit, 0ms, 0ms, 0.5, 2, 502, "MODBUS_ERROR",
         "Ошибка протокола Modbus RTU: Response not from requested slave", 10.0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        connect(row.line_timeout);
        ASSERT_EQ(post("read_holding", R"({"address":500,"count":2})").status, 200u);
        const auto replies_before = slave.replies_sent();

        slave.set_behaviour(row.behaviour, row.pace);
        slave.set_reply_delay(row.delay);
        const auto started = Clock::now();
        const auto r = post("read_holding", fmt::format(R"({{"address":0,"count":{}}})", row.count));
        const auto took = std::chrono::duration<double>(Clock::now() - started).count();
        std::cout << "[ figures  ] " << row.what << ": answered " << r.status << " in " << took << " s\n";
        EXPECT_EQ(r.status, row.status) << r.body;
        EXPECT_EQ(r.json().at("error").at("code"), row.code);
        EXPECT_TRUE(r.json().at("error").at("detail").as_string().starts_with(row.detail)) << r.body;
        EXPECT_LT(took, row.bound_s);

        const bool lost = row.status == 504;
        EXPECT_EQ(test::get(port, "/api/rtu/status").json().at("status").at("connected"), !lost);
        slave.set_behaviour(Behaviour::normal);
        slave.set_reply_delay(0ms);
        // A late reply is on its way: let it arrive before the next request, where it would
        // once have been taken for that request's answer.
        if (row.delay > 0ms) EXPECT_TRUE(slave.wait_for_replies(replies_before + 1, 10s));
        if (lost) {
            EXPECT_EQ(post("read_holding", R"({"address":0,"count":1})").status, 503u);
            connect(row.line_timeout);
        }
        expect_own_answers();
        EXPECT_EQ(post("disconnect", "{}").status, 200u);
    }
}

}  // namespace
}  // namespace korvane

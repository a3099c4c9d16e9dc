// The real korvane executable on a socat pty pair against RTU devices that misbehave the
// way field devices do. Whatever a device did, every later answer must carry the values of
// its own addresses (never a reply left over from an earlier request), a failure must come
// within a bound of the line's time limit, and the line state must follow the failure.
// The time bounds are generous on purpose: they tell a bounded exchange from an unbounded
// one, not a fast machine from a slow one.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <iostream>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "support/fake_rtu_device.hpp"
#include "support/http_test_client.hpp"
#include "support/korvane_process.hpp"
#include "support/pty_pair.hpp"

namespace korvane {
namespace {

using namespace std::chrono_literals;
using test::FakeRtuDevice;
namespace replies = test::rtu_replies;
using Clock = std::chrono::steady_clock;

class RtuHostileDeviceTest : public ::testing::Test {
protected:
    test::PtyPair pair;
    FakeRtuDevice slave{pair.far_end()};
    test::KorvaneProcess korvane;
    unsigned short port = korvane.port();

    test::HttpResult post(const std::string& route, const std::string& body) {
        return test::post_json(port, "/api/rtu/" + route, body);
    }

    void connect(double timeout) {
        const auto r = post("connect", fmt::format(R"({{"port":"{}","timeout":{:.2f}}})", pair.near_end(), timeout));
        ASSERT_EQ(r.status, 200u) << r.body;
    }

    // The answer a read of two holding registers at `address` must carry.
    static std::string own_registers(int address) {
        const int a = FakeRtuDevice::holding_value(address), b = FakeRtuDevice::holding_value(address + 1);
        return fmt::format(R"({{"ok":true,"values":[{0},{1}],"registers":[{0},{1}]}})", a, b);
    }

    // Eight reads of the same shape, each at an address of its own: a reply left over from
    // any earlier request would pass for one of them.
    void expect_eight_own_reads(int first_address) {
        for (int i = 0; i < 8; ++i) {
            const int address = first_address + 10 * i;
            SCOPED_TRACE(address);
            EXPECT_EQ(post("read_holding", fmt::format(R"({{"address":{},"count":2}})", address)).body,
                      own_registers(address));
        }
    }

    // Recorded frames of the line whose note begins with `note`, as hex.
    std::vector<std::string> recorded(std::string_view note) {
        std::vector<std::string> found;
        const auto answer = test::get(port, "/api/traffic?limit=5000").json();
        for (const auto& frame : answer.at("frames").as_array()) {
            const auto& f = frame.as_object();
            if (std::string_view(f.at("note").as_string()).starts_with(note))
                found.emplace_back(f.at("hex").as_string());
        }
        return found;
    }

    // Reads of equal size at several addresses, a coil read and a write in between: each
    // answer must hold its own addresses' values.
    void expect_own_answers() {
        for (int address : {0, 40, 80, 120}) {
            SCOPED_TRACE(address);
            std::vector<int> values;
            for (int a = address; a < address + 3; ++a) values.push_back(FakeRtuDevice::holding_value(a));
            const auto r = post("read_holding", fmt::format(R"({{"address":{},"count":3}})", address));
            EXPECT_EQ(r.body, fmt::format(R"({{"ok":true,"values":[{0}],"registers":[{0}]}})", fmt::join(values, ",")));
        }
        EXPECT_EQ(post("read_coils", R"({"address":1,"count":3})").body,
                  R"({"ok":true,"values":[false,false,true],"coils":[false,false,true]})");
        EXPECT_EQ(post("write_holding_single", R"({"address":300,"value":4660})").body,
                  R"({"ok":true,"written":true})");
        EXPECT_EQ(post("read_input", R"({"address":7,"count":2})").body,
                  R"({"ok":true,"values":[8199,8200],"registers":[8199,8200]})");
        EXPECT_EQ(post("read_holding", R"({"address":300,"count":1})").body,
                  R"({"ok":true,"values":[4660],"registers":[4660]})");
    }
};

// Devices whose every reply comes with something extra: the extra bytes must never be read
// as the answer to the next request.
TEST_F(RtuHostileDeviceTest, RepliesWithExtraBytesStillAnswerEachRequestWithItsOwnValues) {
    const std::pair<const char*, test::RtuReplyFunction> devices[] = {
        {"double reply", replies::double_reply()},
        {"trailing bytes", replies::trailing_bytes()},
    };
    for (const auto& [what, reply] : devices) {
        SCOPED_TRACE(what);
        connect(1.0);
        slave.set_reply(reply);
        const auto started = Clock::now();
        expect_own_answers();
        const auto took = std::chrono::duration<double>(Clock::now() - started).count();
        std::cout << "[ figures  ] " << what << ": 8 requests in " << took << " s\n";
        EXPECT_LT(took, 20.0);
        slave.set_reply(replies::answer_values());
        EXPECT_EQ(post("disconnect", "{}").status, 200u);
    }
}

// Devices that fail one request: the answer, its time bound, the line state afterwards, and
// answers with their own values once the device behaves again.
TEST_F(RtuHostileDeviceTest, AFailedExchangeLeavesNothingBehindForTheNextOne) {
    struct Row {
        const char* what;
        test::RtuReplyFunction reply;
        std::chrono::milliseconds delay;  // of the reply
        double line_timeout;
        int count;
        unsigned status;
        const char* code;
        std::string detail;  // the start of the detail
        double bound_s;
    };
    const Row rows[] = {
        {"silence", replies::silent(), 0ms, 0.5, 2, 504, "TIMEOUT_ERROR",
         "Ошибка ввода-вывода Modbus RTU: Connection timed out", 10.0},
        // Late enough for the line to be connected again when the reply comes.
        {"a reply after the time limit", replies::delayed(2000ms), 2000ms, 0.5, 2, 504, "TIMEOUT_ERROR",
         "Ошибка ввода-вывода Modbus RTU: Connection timed out", 10.0},
        // One byte every 0.45 s: the whole reply would take 20 s; the line's limit is 1 s.
        {"a reply trickling in", replies::trickle(450ms), 0ms, 1.0, 20, 504, "TIMEOUT_ERROR",
         "Ошибка ввода-вывода Modbus RTU: Connection timed out", 6.0},
        {"a wrong CRC", replies::bad_check(), 0ms, 0.5, 2, 504, "TIMEOUT_ERROR",
         "Ошибка ввода-вывода Modbus RTU: Invalid CRC", 10.0},
        {"a reply from another unit", replies::other_unit(), 0ms, 0.5, 2, 502, "MODBUS_ERROR",
         "Ошибка протокола Modbus RTU: Response not from requested slave", 10.0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        ASSERT_EQ(test::post_json(port, "/api/traffic/clear", "{}").status, 200u);
        connect(row.line_timeout);
        ASSERT_EQ(post("read_holding", R"({"address":500,"count":2})").status, 200u);
        const auto replies_before = slave.replies_sent();

        slave.set_reply(row.reply);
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
        slave.set_reply(replies::answer_values());
        if (lost) {
            EXPECT_EQ(post("read_holding", R"({"address":0,"count":1})").status, 503u);
            connect(row.line_timeout);
        }
        if (row.delay > 0ms) {
            // The late reply (unit, function, byte count, two registers, CRC) arrives at the
            // connected line before the next request: that request must drop it, not take it.
            ASSERT_TRUE(pair.wait_until_waiting(9, 10s));
            EXPECT_EQ(slave.replies_sent(), replies_before + 1);
        }
        expect_own_answers();
        if (row.delay > 0ms) {
            EXPECT_EQ(recorded("stale").size(), 1u);
        }
        EXPECT_EQ(post("disconnect", "{}").status, 200u);
    }
}

// One row per hostile device: what it does to one request and what that request answers;
// after each row, eight ordinary reads (each at an address of its own, all of one shape)
// must each carry their own values.
TEST_F(RtuHostileDeviceTest, HostileSerialDevicesNeverHandOneRequestAnothersAnswer) {
    struct Row {
        const char* what;
        double line_timeout;
        std::function<void()> provoke;  // the hostile part, with its own expectations
    };
    const std::vector<Row> rows{
        {"a reply 0.62 s late on a 0.5 s line, connecting again after each failure", 0.5,
         [&] {
             slave.set_reply(replies::delayed(620ms));
             int crossed = 0;
             for (int i = 0; i < 8; ++i) {
                 connect(0.5);
                 const int address = 1000 + 10 * i;
                 const auto r = post("read_holding", fmt::format(R"({{"address":{},"count":2}})", address));
                 SCOPED_TRACE(r.body);
                 if (r.status == 200u)
                     crossed += r.body != own_registers(address);
                 else
                     EXPECT_EQ(r.status, 504u);
             }
             EXPECT_EQ(crossed, 0) << "reads answered with another read's registers";
             slave.set_reply(replies::answer_values());
         }},
        {"every reply sent twice, the copy right behind it", 1.0,
         [&] {
             slave.set_reply(replies::double_reply());
             expect_eight_own_reads(2000);
         }},
        {"every reply sent twice, the copy after the reply was taken", 1.0,
         [&] {
             slave.set_reply(replies::double_reply(200ms));
             for (const int address : {2100, 2110}) {
                 EXPECT_EQ(post("read_holding", fmt::format(R"({{"address":{},"count":2}})", address)).body,
                           own_registers(address));
                 // The copy (9 bytes) waits at the line when the next request is about to go.
                 EXPECT_TRUE(pair.wait_until_waiting(9, 10s));
             }
             slave.set_reply(replies::answer_values());
             EXPECT_EQ(post("read_holding", R"({"address":2120,"count":2})").body, own_registers(2120));
             EXPECT_EQ(recorded("stale").size(), 2u);
         }},
        {"trailing garbage after every reply, after the reply was taken", 1.0,
         [&] {
             slave.set_reply(replies::trailing_bytes(200ms));
             EXPECT_EQ(post("read_holding", R"({"address":3000,"count":2})").body, own_registers(3000));
             EXPECT_TRUE(pair.wait_until_waiting(3, 10s));
             slave.set_reply(replies::answer_values());
             EXPECT_EQ(post("read_holding", R"({"address":3010,"count":2})").body, own_registers(3010));
             EXPECT_EQ(recorded("stale"), (std::vector<std::string>{"00 FF 55"}));
         }},
        {"a reply from another unit", 0.5,
         [&] {
             slave.set_reply(replies::other_unit());
             const auto r = post("read_holding", R"({"address":4000,"count":2})");
             EXPECT_EQ(r.status, 502u) << r.body;
             EXPECT_EQ(test::get(port, "/api/rtu/status").json().at("status").at("connected"), true);
         }},
        // Refused by the RTU client's own check of the echo today; the shared judge of write
        // replies will refuse it too (502) for every transport.
        {"an FC6 echo naming another register", 0.5,
         [&] {
             slave.set_reply(replies::wrong_echo());
             const auto before = slave.requests().size();
             const auto r = post("write_holding_single", R"({"address":5000,"value":77})");
             EXPECT_EQ(r.status, 502u) << r.body;
             EXPECT_EQ(slave.requests().size(), before + 1) << "the write went out more than once";
         }},
        {"device identification paging for ever, 0.3 s a page on a 1 s line", 1.0,
         [&] {
             slave.set_reply(replies::endless_device_id(300ms));
             const auto before = slave.requests().size();
             const auto r = post("read_device_id", "{}");
             EXPECT_EQ(r.status, 504u) << r.body;
             EXPECT_EQ(r.json().at("error").at("code"), "TIMEOUT_ERROR");
             // 2 s for all pages together: seven pages of 0.3 s, not the 32 the paging rule allows.
             const auto pages = slave.requests().size() - before;
             EXPECT_GE(pages, 2u);
             EXPECT_LE(pages, 8u);
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        ASSERT_EQ(test::post_json(port, "/api/traffic/clear", "{}").status, 200u);
        connect(row.line_timeout);
        const auto started = Clock::now();
        row.provoke();
        std::cout << "[ figures  ] " << row.what << ": "
                  << std::chrono::duration<double>(Clock::now() - started).count() << " s\n";
        slave.set_reply(replies::answer_values());
        connect(row.line_timeout);  // the row may have lost the line
        expect_eight_own_reads(100);
        EXPECT_EQ(post("disconnect", "{}").status, 200u);
    }
}

}  // namespace
}  // namespace korvane

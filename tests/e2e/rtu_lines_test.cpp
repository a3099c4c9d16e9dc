// Two RTU lines at once in the real korvane executable, each a socat pty pair with its own
// fake RTU device: requests go to the line their port names, a silent device on one line
// holds up no other line nor the routes that only read state, and a line that reopens
// after its failures counts what it saw.

#include <gtest/gtest.h>

#include <algorithm>
#include <future>

#include <fmt/format.h>

#include "support/fake_rtu_device.hpp"
#include "support/http_test_client.hpp"
#include "support/korvane_process.hpp"
#include "support/pty_pair.hpp"

namespace korvane {
namespace {

using namespace std::chrono_literals;
using test::FakeRtuDevice;
namespace replies = test::rtu_replies;

bool asked(const FakeRtuDevice& slave, int address) {
    const auto requests = slave.requests();
    return std::any_of(requests.begin(), requests.end(), [&](const auto& r) { return r.first() == address; });
}

class RtuLinesE2eTest : public ::testing::Test {
protected:
    test::PtyPair pair_a, pair_b;
    FakeRtuDevice slave_a{pair_a.far_end(), 1};
    FakeRtuDevice slave_b{pair_b.far_end(), 2};
    test::KorvaneProcess korvane;
    const unsigned short port = korvane.port();

    test::HttpResult post(const std::string& route, const std::string& body) {
        return test::post_json(port, "/api/rtu/" + route, body);
    }
    void connect(const std::string& device, const std::string& extra) {
        const auto r = post("connect", fmt::format(R"({{"port":"{}"{}}})", device, extra));
        ASSERT_EQ(r.status, 200u) << r.body;
    }
    test::HttpResult read(const std::string& device, int unit, int address) {
        return post("read_holding",
                    fmt::format(R"({{"address":{},"count":1,"unit":{},"port":"{}"}})", address, unit, device));
    }
    static std::string holding_answer(int address) {
        const int value = FakeRtuDevice::holding_value(address);
        return fmt::format(R"({{"ok":true,"values":[{0}],"registers":[{0}]}})", value);
    }
};

TEST_F(RtuLinesE2eTest, EachLineServesItsOwnDeviceAndASilentOneHoldsUpNoOther) {
    connect(pair_a.near_end(), R"(,"timeout":5.0)");
    connect(pair_b.near_end(), R"(,"timeout":0.5,"keep_others":true)");

    EXPECT_EQ(read(pair_a.near_end(), 1, 3).body, holding_answer(3));
    EXPECT_EQ(read(pair_b.near_end(), 2, 4).body, holding_answer(4));
    // Without a port: the current line, the one connected last.
    EXPECT_EQ(post("read_holding", R"({"address":5,"count":1,"unit":2})").body, holding_answer(5));
    EXPECT_TRUE(asked(slave_a, 3));
    EXPECT_FALSE(asked(slave_a, 4) || asked(slave_a, 5));
    EXPECT_TRUE(asked(slave_b, 4) && asked(slave_b, 5));
    EXPECT_FALSE(asked(slave_b, 3));

    // Line A waits out its silent device (5 s); line B and the state routes answer meanwhile.
    const std::string a = pair_a.near_end();
    slave_a.set_reply(replies::silent());
    auto slow = std::async(std::launch::async, [this, a] { return read(a, 1, 40); });
    ASSERT_TRUE(slave_a.wait_for_request(40, 10s));
    EXPECT_EQ(read(pair_b.near_end(), 2, 6).body, holding_answer(6));
    const auto listed = test::get(port, "/api/rtu/lines");
    EXPECT_EQ(listed.status, 200u);
    EXPECT_EQ(listed.json().at("lines").as_array().size(), 2u);
    EXPECT_EQ(test::get(port, "/api/rtu/status").status, 200u);
    EXPECT_EQ(slow.wait_for(0s), std::future_status::timeout) << "line A answered before line B was served";
    EXPECT_EQ(slow.get().status, 504u);

    // Disconnecting line A leaves line B serving.
    ASSERT_EQ(post("disconnect", fmt::format(R"({{"port":"{}"}})", a)).status, 200u);
    EXPECT_EQ(read(a, 1, 3).status, 503u);
    EXPECT_EQ(read(pair_b.near_end(), 2, 7).body, holding_answer(7));
}

TEST_F(RtuLinesE2eTest, AReopeningLineCountsTimeOutsCrcErrorsAndStaleBytes) {
    const std::string b = pair_b.near_end();
    connect(pair_a.near_end(), R"(,"timeout":0.5)");
    connect(b, R"(,"timeout":0.5,"keep_others":true,"reopen":true)");

    // Three stray bytes after the reply are still on the line when the next request goes out.
    slave_b.set_reply(replies::trailing_bytes(20ms));
    EXPECT_EQ(read(b, 2, 1).body, holding_answer(1));
    ASSERT_TRUE(pair_b.wait_until_waiting(3, 5s));
    slave_b.set_reply(replies::answer_values());
    EXPECT_EQ(read(b, 2, 2).body, holding_answer(2));

    slave_b.set_reply(replies::silent());
    EXPECT_EQ(read(b, 2, 3).status, 504u);
    slave_b.set_reply(replies::bad_check());
    EXPECT_EQ(read(b, 2, 4).status, 504u);  // reopened first
    slave_b.set_reply(replies::answer_values());
    EXPECT_EQ(read(b, 2, 8).body, holding_answer(8));  // reopened again

    const auto lines = test::get(port, "/api/rtu/lines").json().at("lines").as_array();
    ASSERT_EQ(lines.size(), 2u);
    const auto& line = lines.at(1).as_object();
    EXPECT_EQ(line.at("port").as_string(), b);
    EXPECT_EQ(line.at("current"), true);
    EXPECT_EQ(line.at("connected"), true);
    EXPECT_EQ(line.at("requests"), 5);
    EXPECT_EQ(line.at("timeouts"), 1);
    EXPECT_EQ(line.at("crc_errors"), 1);
    EXPECT_EQ(line.at("stale_bytes"), 3);
    EXPECT_EQ(line.at("reopened"), 2);
    // Line A saw none of it.
    EXPECT_EQ(lines.at(0).at("requests"), 0);

    const auto frames = test::get(port, "/api/traffic?limit=1000").json().at("frames").as_array();
    const auto reopens = std::count_if(frames.begin(), frames.end(), [&](const auto& f) {
        return f.at("link").as_string() == "rtu " + b && f.at("note") == "line reopened after a failure closed it";
    });
    EXPECT_EQ(reopens, 2);
}

}  // namespace
}  // namespace korvane

// Serial lines on the event loop of an in-process korvane, each a socat pty pair with a fake
// RTU device: lines cost no thread of their own, a line waiting out its limit holds up no
// other line nor HTTP, a line closed in the middle of an exchange ends it, and RS-485
// direction control is refused by a port that cannot do it.

#include <gtest/gtest.h>

#include <filesystem>
#include <future>

#include <fmt/format.h>

#include "support/fake_rtu_device.hpp"
#include "support/http_test_client.hpp"
#include "support/in_process_server.hpp"
#include "support/pty_pair.hpp"

namespace korvane {
namespace {

using namespace std::chrono_literals;
using test::FakeRtuDevice;
namespace replies = test::rtu_replies;

std::size_t threads_of_this_process() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
}

class RtuEventLoopLinesTest : public ::testing::Test {
protected:
    test::PtyPair pairs[3];
    FakeRtuDevice devices[3]{FakeRtuDevice{pairs[0].far_end(), 1}, FakeRtuDevice{pairs[1].far_end(), 1},
                             FakeRtuDevice{pairs[2].far_end(), 1}};
    test::InProcessServer server;

    test::HttpResult post(const std::string& route, const std::string& body) {
        return test::post_json(server.port(), "/api/rtu/" + route, body);
    }
    void connect(int line, const std::string& extra) {
        const auto r =
            post("connect", fmt::format(R"({{"port":"{}","keep_others":true{}}})", pairs[line].near_end(), extra));
        ASSERT_EQ(r.status, 200u) << r.body;
    }
    test::HttpResult read(int line, int address) {
        return post("read_holding",
                    fmt::format(R"({{"address":{},"count":1,"port":"{}"}})", address, pairs[line].near_end()));
    }
    static std::string holding_answer(int address) {
        const int value = FakeRtuDevice::holding_value(address);
        return fmt::format(R"({{"ok":true,"values":[{0}],"registers":[{0}]}})", value);
    }
};

TEST_F(RtuEventLoopLinesTest, LinesTakeNoThreadAndOneWaitingOutItsLimitHoldsUpNothingElse) {
    const std::size_t before = threads_of_this_process();
    connect(0, R"(,"timeout":5.0)");
    connect(1, "");
    connect(2, "");
    for (int line = 0; line < 3; ++line) EXPECT_EQ(read(line, line).body, holding_answer(line));
    EXPECT_EQ(threads_of_this_process(), before);

    devices[0].set_reply(replies::silent());
    auto waiting = std::async(std::launch::async, [&] { return read(0, 7); });
    ASSERT_TRUE(devices[0].wait_for_request(7, 5s));
    // While line 0 waits for its silent device, the other lines and HTTP answer.
    EXPECT_EQ(read(1, 8).body, holding_answer(8));
    EXPECT_EQ(read(2, 9).body, holding_answer(9));
    const auto lines = test::get(server.port(), "/api/rtu/lines");
    EXPECT_EQ(lines.status, 200u);
    EXPECT_EQ(waiting.wait_for(0s), std::future_status::timeout) << "line 0 ended before the others answered";
    const auto timed_out = waiting.get();
    EXPECT_NE(timed_out.body.find("Connection timed out"), std::string::npos) << timed_out.body;
}

// Requests on one line wait for each other, in arrival order: the second read goes out only
// after the first one's reply came.
TEST_F(RtuEventLoopLinesTest, RequestsOnOneLineTakeTurnsInArrivalOrder) {
    connect(0, "");
    devices[0].set_reply(replies::delayed(300ms));
    auto first = std::async(std::launch::async, [&] { return read(0, 1); });
    ASSERT_TRUE(devices[0].wait_for_request(1, 5s));
    auto second = std::async(std::launch::async, [&] { return read(0, 2); });
    EXPECT_EQ(first.get().body, holding_answer(1));
    EXPECT_EQ(second.get().body, holding_answer(2));
    const auto requests = devices[0].requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].first(), 1);
    EXPECT_EQ(requests[1].first(), 2);
    EXPECT_EQ(devices[0].replies_sent(), 2u);
}

// A disconnect while a read waits for its reply ends that read at once with the closed
// line's failure, not the time-out it was waiting for; the port is free for a new line.
TEST_F(RtuEventLoopLinesTest, ClosingALineInTheMiddleOfAnExchangeEndsIt) {
    connect(0, R"(,"timeout":30.0)");
    devices[0].set_reply(replies::silent());
    auto waiting = std::async(std::launch::async, [&] { return read(0, 5); });
    ASSERT_TRUE(devices[0].wait_for_request(5, 5s));
    const auto closed = post("disconnect", fmt::format(R"({{"port":"{}"}})", pairs[0].near_end()));
    EXPECT_EQ(closed.status, 200u) << closed.body;
    const auto ended = waiting.get();
    EXPECT_EQ(ended.body.find("Connection timed out"), std::string::npos) << ended.body;
    EXPECT_NE(ended.body.find("Bad file descriptor"), std::string::npos) << ended.body;

    devices[0].set_reply(replies::answer_values());
    connect(0, "");
    EXPECT_EQ(read(0, 6).body, holding_answer(6));
}

TEST_F(RtuEventLoopLinesTest, RS485IsRefusedByAPtyAndShownInTheLineSettings) {
    const auto refused = post("connect", fmt::format(R"({{"port":"{}","rs485":true}})", pairs[0].near_end()));
    EXPECT_EQ(refused.status, 503u) << refused.body;
    EXPECT_NE(refused.body.find(fmt::format("could not open port {}: the port does not do RS-485 direction control",
                                            pairs[0].near_end())),
              std::string::npos)
        << refused.body;
    const auto none = test::get(server.port(), "/api/rtu/lines");
    EXPECT_EQ(none.json().at("lines").as_array().size(), 0u) << none.body;

    connect(0, R"(,"rs485":false)");
    const auto lines = test::get(server.port(), "/api/rtu/lines").json().at("lines").as_array();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].at("rs485"), false);
    EXPECT_EQ(read(0, 3).body, holding_answer(3));
}

}  // namespace
}  // namespace korvane

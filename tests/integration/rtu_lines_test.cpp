// Several RTU lines at once, served in this process on scripted serial lines (the fake
// serial binding): which lines a connect keeps, the port member of every RTU route, the
// line list with its counters, reopening after a failure, and the bound on open lines.
// Two real lines side by side are tested end to end (tests/e2e/rtu_lines_test.cpp).

#include <gtest/gtest.h>

#include <algorithm>

#include <fmt/format.h>

#include "services/modbus_rtu_service.hpp"
#include "support/fake_serial_binding.hpp"
#include "support/http_test_client.hpp"
#include "support/in_process_server.hpp"

namespace korvane {
namespace {

const std::string A = "/dev/ttyFAKE0";
const std::string B = "/dev/ttyFAKE1";
const std::string C = "/dev/ttyFAKE2";
const std::string NOT_CONNECTED =
    R"({"ok":false,"error":{"code":"CONNECTION_ERROR","detail":"Нет подключения к Modbus RTU устройству"}})";

class RtuLinesTest : public ::testing::Test {
protected:
    std::shared_ptr<test::FakeSerialBinding> line = std::make_shared<test::FakeSerialBinding>();
    test::RtuLogCapture log;  // keeps the channel quiet
    test::InProcessServer server{nullptr, {}, line};

    test::HttpResult post(const std::string& route, const std::string& body) {
        return test::post_json(server.port(), "/api/rtu/" + route, body);
    }
    void connect(const std::string& port, const std::string& extra = "") {
        const auto r = post("connect", fmt::format(R"({{"port":"{}"{}}})", port, extra));
        ASSERT_EQ(r.status, 200u) << r.body;
    }
    boost::json::array lines() {
        const auto r = test::get(server.port(), "/api/rtu/lines");
        EXPECT_EQ(r.status, 200u);
        return r.json().at("lines").as_array();
    }
    // "port" for the current line, "port connected" and so on: the list at a glance.
    std::vector<std::string> line_states() {
        std::vector<std::string> out;
        for (const auto& l : lines()) {
            const auto& o = l.as_object();
            out.push_back(std::string(o.at("port").as_string()) + (o.at("current").as_bool() ? " current" : "") +
                          (o.at("connected").as_bool() ? "" : " closed"));
        }
        return out;
    }
    test::HttpResult read_on(const std::string& port, int address = 0) {
        return post("read_holding", fmt::format(R"({{"address":{},"count":1,"port":"{}"}})", address, port));
    }
    std::size_t closes() const {
        const auto names = line->call_names();
        return static_cast<std::size_t>(std::count(names.begin(), names.end(), "close"));
    }
};

TEST_F(RtuLinesTest, KeepOthersDecidesWhetherTheOpenLinesStay) {
    connect(A);
    connect(B, R"(,"keep_others":true)");
    EXPECT_EQ(line_states(), (std::vector<std::string>{A, B + " current"}));
    EXPECT_EQ(closes(), 0u);
    // The status keeps telling about the current line only.
    EXPECT_EQ(test::get(server.port(), "/api/rtu/status").json().at("status").at("params").at("port").as_string(), B);

    // New settings for an open port replace that line alone, in its place, and make it current.
    connect(A, R"(,"baudrate":19200,"keep_others":true)");
    EXPECT_EQ(line_states(), (std::vector<std::string>{A + " current", B}));
    EXPECT_EQ(lines().at(0).at("baudrate"), 19200);
    EXPECT_EQ(closes(), 1u);

    // Without keep_others the new line replaces every open line.
    connect(C);
    EXPECT_EQ(line_states(), (std::vector<std::string>{C + " current"}));
    EXPECT_EQ(closes(), 3u);
    EXPECT_EQ(read_on(A).body, NOT_CONNECTED);
    EXPECT_EQ(read_on(C).status, 200u);
}

TEST_F(RtuLinesTest, APortThatNamesNoOpenLineIsNotConnectedOnEveryRoute) {
    connect(A);
    struct Case {
        const char* route;
        const char* body;
    };
    const Case cases[] = {
        {"read_holding", R"({"address":0,"count":1)"},
        {"read_input", R"({"address":0,"count":1)"},
        {"read_coils", R"({"address":0,"count":1)"},
        {"read_discrete", R"({"address":0,"count":1)"},
        {"write_holding_single", R"({"address":0,"value":1)"},
        {"write_coil_single", R"({"address":0,"value":true)"},
        {"write_coils", R"({"address":0,"values":[true])"},
        {"write_holding_multiple", R"({"address":0,"values":[1])"},
        {"read_device_id", R"({"category":"basic")"},
        {"scan", R"({"first_unit":1,"last_unit":2)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.route);
        const auto r = post(c.route, std::string(c.body) + fmt::format(R"(,"port":"{}"}})", B));
        EXPECT_EQ(r.status, 503u);
        EXPECT_EQ(r.body, NOT_CONNECTED);
        // The same request on the open line's port goes out on that line (the scripted line
        // has no device identification to give: that one fails as a foreign reply).
        const auto sent = line->call_names().size();
        const auto served = post(c.route, std::string(c.body) + fmt::format(R"(,"port":"{}"}})", A));
        EXPECT_EQ(served.status, std::string_view(c.route) == "read_device_id" ? 502u : 200u) << served.body;
        EXPECT_GT(line->call_names().size(), sent);
    }
    // Disconnecting a port that is not open does nothing to the open line.
    const auto d = post("disconnect", fmt::format(R"({{"port":"{}"}})", B));
    EXPECT_EQ(d.body, R"({"ok":true,"message":"Отключение успешно"})");
    EXPECT_EQ(line_states(), (std::vector<std::string>{A + " current"}));
}

TEST_F(RtuLinesTest, DisconnectClosesOneLineAndLeavesTheOthersServing) {
    connect(A);
    connect(B, R"(,"keep_others":true)");
    connect(C, R"(,"keep_others":true)");

    ASSERT_EQ(post("disconnect", fmt::format(R"({{"port":"{}"}})", A)).status, 200u);
    EXPECT_EQ(line_states(), (std::vector<std::string>{B, C + " current"}));
    EXPECT_EQ(read_on(A).body, NOT_CONNECTED);
    EXPECT_EQ(read_on(B).status, 200u);

    // Without a port: the current line goes, the others stay open and none is current.
    ASSERT_EQ(post("disconnect", "{}").status, 200u);
    EXPECT_EQ(line_states(), (std::vector<std::string>{B}));
    EXPECT_EQ(test::get(server.port(), "/api/rtu/status").body,
              R"({"ok":true,"status":{"connected":false,"params":{}}})");
    EXPECT_EQ(post("read_holding", R"({"address":0,"count":1})").body, NOT_CONNECTED);
    EXPECT_EQ(read_on(B).status, 200u);
    EXPECT_EQ(closes(), 2u);
}

TEST_F(RtuLinesTest, TheLineListShowsSettingsFramingAndCounters) {
    connect(A, R"(,"baudrate":19200,"timeout":1.5,"framing":"ascii","reopen":true)");
    EXPECT_EQ(line->created().back().framing, "ascii");
    EXPECT_EQ(
        test::get(server.port(), "/api/rtu/lines").body,
        fmt::format(
            R"({{"ok":true,"lines":[{{"port":"{}","current":true,"connected":true,"baudrate":19200,)"
            R"("parity":"N","stopbits":1,"bytesize":8,"timeout":1.5,"framing":"ascii","rs485":false,"reopen":true,)"
            R"("requests":0,"timeouts":0,"crc_errors":0,"stale_bytes":0,"reopened":0}}]}})",
            A));
    // The status keeps its own answer: the framing is not one of its params.
    EXPECT_EQ(test::get(server.port(), "/api/rtu/status").json().at("status").at("params").as_object().size(), 6u);
    EXPECT_EQ(post("connect", fmt::format(R"({{"port":"{}","framing":"binary"}})", B)).status, 422u);

    using Kind = test::FakeRequest::Kind;
    line->push_request({.kind = Kind::reply, .stale = {0x01, 0x03, 0x02}});
    line->push_request({.kind = Kind::io_failure, .text = "Connection timed out", .stale = {0x55}});
    line->push_request({.kind = Kind::io_failure, .text = "Invalid CRC"});
    line->push_request({.kind = Kind::protocol_failure, .text = "Response not from requested slave"});
    EXPECT_EQ(read_on(A).status, 200u);
    EXPECT_EQ(read_on(A).status, 504u);
    EXPECT_EQ(read_on(A).status, 504u);  // reopened first, then the CRC failure
    EXPECT_EQ(read_on(A).status, 502u);  // reopened first, then the foreign unit
    const auto listed = lines().at(0).as_object();
    EXPECT_EQ(listed.at("requests"), 4);
    EXPECT_EQ(listed.at("timeouts"), 1);
    EXPECT_EQ(listed.at("crc_errors"), 1);
    EXPECT_EQ(listed.at("stale_bytes"), 4);
    EXPECT_EQ(listed.at("reopened"), 2);
}

// A failure of the line closes it; with reopen the next request opens it again first.
class RtuReopenTest : public RtuLinesTest, public ::testing::WithParamInterface<bool> {};

TEST_P(RtuReopenTest, TheRequestAfterATimeOutReopensOnlyWhenAsked) {
    const bool reopen = GetParam();
    connect(A, fmt::format(R"(,"reopen":{})", reopen));
    connect(B, R"(,"keep_others":true)");
    line->push_request({.kind = test::FakeRequest::Kind::io_failure, .text = "Connection timed out"});
    EXPECT_EQ(read_on(A).status, 504u);
    EXPECT_EQ(line_states(), (std::vector<std::string>{A + " closed", B + " current"}));

    const auto opened_before = line->created().size();
    const auto next = read_on(A);
    const auto traffic = test::get(server.port(), "/api/traffic?limit=1000").json().at("frames").as_array();
    const bool recorded = std::any_of(traffic.begin(), traffic.end(), [](const auto& f) {
        return f.at("link").as_string() == "rtu " + A && f.at("note") == "line reopened after a failure closed it";
    });
    if (reopen) {
        EXPECT_EQ(next.status, 200u) << next.body;
        EXPECT_EQ(line->created().size(), opened_before + 1);
        EXPECT_EQ(line->created().back().port, A);
        EXPECT_EQ(line_states(), (std::vector<std::string>{A, B + " current"}));
        EXPECT_EQ(lines().at(0).at("reopened"), 1);
        EXPECT_TRUE(recorded);
    } else {
        EXPECT_EQ(next.body, NOT_CONNECTED);
        EXPECT_EQ(line->created().size(), opened_before);
        EXPECT_EQ(line_states(), (std::vector<std::string>{A + " closed", B + " current"}));
        EXPECT_EQ(lines().at(0).at("reopened"), 0);
        EXPECT_FALSE(recorded);
    }
    // A line closed on purpose is never reopened.
    ASSERT_EQ(post("disconnect", fmt::format(R"({{"port":"{}"}})", A)).status, 200u);
    EXPECT_EQ(read_on(A).body, NOT_CONNECTED);
}

INSTANTIATE_TEST_SUITE_P(Reopen, RtuReopenTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "reopen" : "stay_closed"; });

TEST_F(RtuLinesTest, OpenLinesAreBoundedAndAReplacingConnectIsNot) {
    connect("/dev/ttyFAKE100");
    for (std::size_t i = 1; i < MAX_RTU_LINES; ++i)
        connect(fmt::format("/dev/ttyFAKE{}", 100 + i), R"(,"keep_others":true)");
    ASSERT_EQ(lines().size(), MAX_RTU_LINES);

    const auto refused = post("connect", fmt::format(R"({{"port":"{}","keep_others":true}})", A));
    EXPECT_EQ(refused.status, 409u);
    EXPECT_EQ(
        refused.body,
        R"x({"ok":false,"error":{"code":"TOO_MANY_LINES","detail":"Открыто слишком много линий Modbus RTU (не более 32)"}})x");
    EXPECT_EQ(lines().size(), MAX_RTU_LINES);

    // New settings for a line already open, and a connect that replaces them all, are served.
    connect("/dev/ttyFAKE105", R"(,"baudrate":19200,"keep_others":true)");
    EXPECT_EQ(lines().size(), MAX_RTU_LINES);
    connect(A);
    EXPECT_EQ(line_states(), (std::vector<std::string>{A + " current"}));
    // The closed lines no longer count: the next lines open.
    for (std::size_t i = 1; i < MAX_RTU_LINES; ++i)
        connect(fmt::format("/dev/ttyFAKE{}", 200 + i), R"(,"keep_others":true)");
    EXPECT_EQ(read_on("/dev/ttyFAKE231").status, 200u);
}

}  // namespace
}  // namespace korvane

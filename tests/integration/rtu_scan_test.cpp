// The RTU unit scan served in this process on a scripted serial line (the fake serial
// binding): silent, answering and exception units, the probe's own time limit, the line
// left open, and the scan without a connection.

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/fake_serial_binding.hpp"
#include "support/http_test_client.hpp"
#include "support/in_process_server.hpp"

namespace korvane {
namespace {

using test::FakeRequest;

class RtuScan : public ::testing::Test {
protected:
    std::shared_ptr<test::FakeSerialBinding> line = std::make_shared<test::FakeSerialBinding>();
    test::RtuLogCapture log;
    test::InProcessServer server{nullptr, {}, line};

    test::HttpResult post(const std::string& route, const std::string& body) {
        return test::post_json(server.port(), "/api/rtu/" + route, body);
    }
    std::vector<std::string> line_calls_after_connect() const {
        auto names = line->call_names();
        const auto open = std::find(names.begin(), names.end(), "open");
        return {open == names.end() ? names.begin() : open + 1, names.end()};
    }
};

TEST_F(RtuScan, ListsTheUnitsThatAnswerAndKeepsTheLineOpen) {
    ASSERT_EQ(post("connect", R"({"port": "/dev/ttyFAKE0"})").status, 200u);
    line->push_request({.kind = FakeRequest::Kind::io_failure, .text = "Connection timed out"});  // unit 1: silent
    line->push_request({.registers = {7}});                                                       // unit 2: there
    line->push_request({.exception = 2});                                                         // unit 3: exception
    line->push_request({.kind = FakeRequest::Kind::protocol_failure, .text = "Invalid slave"});  // unit 4: another unit
    line->push_request({.exception = 11});      // unit 5: a gateway's "no answer from the unit"
    line->push_request({.registers = {1, 2}});  // unit 6: does not answer a one-register probe
    const auto answer = post("scan", R"({"first_unit": 1, "last_unit": 6, "timeout": 0.1, "address": 9})");
    ASSERT_EQ(answer.status, 200u) << answer.body;
    EXPECT_EQ(answer.body, R"({"ok":true,"units":[{"unit":2,"answer":"data","exception_code":null},)"
                           R"({"unit":3,"answer":"exception","exception_code":2}]})");
    // Each probe on the line's limit of its own, the line's restored after it; one request each.
    std::vector<std::string> expected;
    for (int unit = 1; unit <= 6; ++unit)
        expected.insert(expected.end(), {"timeout 0.1", fmt::format("unit {}: 03 00 09 00 01", unit), "timeout 3"});
    EXPECT_EQ(line_calls_after_connect(), expected);
    // A silent unit is no failed line: still connected, and the next read goes out.
    EXPECT_EQ(test::get(server.port(), "/api/rtu/status").json().at("status").at("connected"), true);
    EXPECT_EQ(post("read_holding", R"({"address": 0, "count": 1})").status, 200u);
}

TEST_F(RtuScan, ProbesWithTheReadOfTheFunctionAsked) {
    ASSERT_EQ(post("connect", R"({"port": "/dev/ttyFAKE0"})").status, 200u);
    const auto answer = post("scan", R"({"first_unit": 5, "last_unit": 5, "function": 2})");
    ASSERT_EQ(answer.status, 200u) << answer.body;
    EXPECT_EQ(answer.json().at("units").as_array().size(), 1u);
    const auto calls = line_calls_after_connect();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[1], "unit 5: 02 00 00 00 01");
}

TEST_F(RtuScan, WithoutAConnection) {
    const auto answer = post("scan", R"({"first_unit": 1, "last_unit": 2})");
    EXPECT_EQ(answer.status, 503u);
    EXPECT_EQ(answer.body,
              R"({"ok":false,"error":{"code":"CONNECTION_ERROR","detail":"Нет подключения к Modbus RTU устройству"}})");
}

TEST_F(RtuScan, RangeRules) {
    struct Case {
        std::string body;
        std::string names;
    };
    const std::vector<Case> cases{
        {R"({"first_unit": 9, "last_unit": 8})", "last_unit"},
        {R"({"first_unit": 1, "last_unit": 40})", "last_unit"},
        {R"({"first_unit": 1, "last_unit": 1, "function": 6})", "function"},
        {R"({"first_unit": 1, "last_unit": 1, "timeout": 6})", "timeout"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        const auto answer = post("scan", c.body);
        EXPECT_EQ(answer.status, 422u);
        EXPECT_NE(answer.body.find(c.names), std::string::npos) << answer.body;
    }
    EXPECT_TRUE(line->call_names().empty());
}

}  // namespace
}  // namespace korvane

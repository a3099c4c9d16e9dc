// The unit scan over real HTTP, the application in-process, the fake TCP device on loopback.

#include <chrono>
#include <string>
#include <vector>

#include <boost/json/serialize.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "http_test_client.hpp"
#include "shared_server_suite.hpp"
#include "support/fake_tcp_device.hpp"

namespace korvane {
namespace {

using test::DeviceReply;
using test::DeviceRequest;
using test::FakeTcpDevice;

class UnitScan : public test::SharedServerSuite {
protected:
    static test::HttpResult scan(unsigned short device_port, const std::string& members) {
        return test::post_json(server_->port(), "/api/scan",
                               fmt::format(R"({{"port": {}, {}}})", device_port, members));
    }
};

// Units 3 (data) and 7 (exception 2) answer; 5 and 6 sit behind a gateway that reports them
// unreachable (codes 10, 11); the rest are silent.
DeviceReply some_units(const DeviceRequest& r) {
    if (r.unit == 3) return test::answer_values()(r);
    if (r.unit == 7) return test::exception_reply(2)(r);
    if (r.unit == 5) return test::exception_reply(10)(r);
    if (r.unit == 6) return test::exception_reply(11)(r);
    return {};
}

TEST_F(UnitScan, ListsOnlyTheUnitsThatAnswer) {
    FakeTcpDevice device(some_units);
    const auto answer = scan(device.port(), R"("first_unit": 1, "last_unit": 10, "timeout": 0.1, "address": 40)");
    ASSERT_EQ(answer.status, 200u) << answer.body;
    EXPECT_EQ(answer.body, R"({"ok":true,"units":[{"unit":3,"answer":"data","exception_code":null},)"
                           R"({"unit":7,"answer":"exception","exception_code":2}]})");
    // Each unit asked once, silent ones too; a connection is kept while units answer and
    // replaced after a silent one (1, 2, 4, 8, 9 and 10 are silent).
    const auto connections = device.connections();
    ASSERT_EQ(connections.size(), 6u);
    int requests = 0;
    for (const auto& c : connections) {
        requests += c.requests;
        EXPECT_EQ(c.function, 3);
        EXPECT_EQ(c.first, 40);
        EXPECT_EQ(c.second, 1);
    }
    EXPECT_EQ(requests, 10);
}

// A silent unit's reply that comes after its time must never be read as the next unit's
// answer: unit 2 answers late, unit 3 at once, both are asked once.
TEST_F(UnitScan, ALateReplyNeverAnswersTheNextUnit) {
    FakeTcpDevice device([](const DeviceRequest& r) -> DeviceReply {
        auto reply = test::answer_values()(r);
        if (r.unit == 2) reply.delay = std::chrono::milliseconds(150);
        return reply;
    });
    const auto from = test::get(server_->port(), "/api/traffic?after=9007199254740991").json().at("next").as_int64();
    const auto answer = scan(device.port(), R"("first_unit": 2, "last_unit": 4, "timeout": 0.1)");
    ASSERT_EQ(answer.status, 200u) << answer.body;
    EXPECT_EQ(answer.body, R"({"ok":true,"units":[{"unit":3,"answer":"data","exception_code":null},)"
                           R"({"unit":4,"answer":"data","exception_code":null}]})");
    int requests = 0;
    for (const auto& c : device.connections()) requests += c.requests;
    EXPECT_EQ(requests, 3);
    // The scan's frames are in the traffic monitor: each probe sent, and what came back.
    const auto traffic = test::get(server_->port(), fmt::format("/api/traffic?after={}", from)).json();
    std::vector<std::string> seen;
    for (const auto& f : traffic.at("frames").as_array())
        if (f.at("link").as_string() == fmt::format("tcp 127.0.0.1:{}", device.port()))
            seen.push_back(fmt::format("{} {} {}", std::string(f.at("dir").as_string()), f.at("unit").as_int64(),
                                       std::string(f.at("note").as_string())));
    EXPECT_EQ(seen,
              (std::vector<std::string>{"tx 2 ", "event 2 no reply: time-out", "tx 3 ", "rx 3 ", "tx 4 ", "rx 4 "}));
}

TEST_F(UnitScan, ProbesWithTheReadOfTheFunctionAsked) {
    for (int function = 1; function <= 4; ++function) {
        SCOPED_TRACE(function);
        FakeTcpDevice device(some_units);
        const auto answer =
            scan(device.port(), fmt::format(R"("first_unit": 3, "last_unit": 3, "function": {})", function));
        ASSERT_EQ(answer.status, 200u) << answer.body;
        EXPECT_EQ(answer.json().at("units").as_array().size(), 1u);
        EXPECT_EQ(device.connections().at(0).function, function);
    }
}

TEST_F(UnitScan, AReplyThatDoesNotAnswerTheProbeLeavesTheUnitOutAndTheConnectionIsOpenedAgain) {
    // Unit 2 answers as unit 9; unit 4 answers garbage (a protocol id of 1). Both are left out,
    // and the scan goes on over a fresh connection.
    FakeTcpDevice device([](const DeviceRequest& r) -> DeviceReply {
        auto reply = test::answer_values()(r);
        if (r.unit == 2) reply.bytes[6] = 9;
        if (r.unit == 4) reply.bytes[2] = 1;
        return reply;
    });
    const auto answer = scan(device.port(), R"("first_unit": 1, "last_unit": 5)");
    ASSERT_EQ(answer.status, 200u) << answer.body;
    const auto body = answer.json();
    std::vector<std::int64_t> units;
    for (const auto& u : body.at("units").as_array()) units.push_back(u.at("unit").as_int64());
    EXPECT_EQ(units, (std::vector<std::int64_t>{1, 3, 5}));
    EXPECT_EQ(device.connections().size(), 3u);
}

TEST_F(UnitScan, ADeviceThatDropsTheConnectionMidScan) {
    // The connection is closed instead of answering the first request for unit 4: unit 4 was
    // never really asked, so it is asked again on a new connection.
    FakeTcpDevice device([](const DeviceRequest& r) -> DeviceReply {
        if (r.unit == 4 && r.number == 3) return {{}, true};
        return test::answer_values()(r);
    });
    const auto answer = scan(device.port(), R"("first_unit": 1, "last_unit": 6)");
    ASSERT_EQ(answer.status, 200u) << answer.body;
    EXPECT_EQ(answer.json().at("units").as_array().size(), 6u);
    const auto connections = device.connections();
    ASSERT_EQ(connections.size(), 2u);
    EXPECT_EQ(connections[0].requests, 4);
    EXPECT_EQ(connections[1].requests, 3);
}

TEST_F(UnitScan, ADeviceThatCannotBeReached) {
    const auto port = FakeTcpDevice::closed_port();
    const auto answer = scan(port, R"("first_unit": 1, "last_unit": 2)");
    EXPECT_EQ(answer.status, 503u);
    EXPECT_EQ(boost::json::serialize(answer.json().at("error")),
              fmt::format(R"({{"code":"CONNECTION_ERROR","detail":"Устройство недоступно: 127.0.0.1:{}"}})", port));
}

TEST_F(UnitScan, RecordAndRangeRules) {
    FakeTcpDevice device(some_units);
    struct Case {
        std::string members;
        unsigned status;
        std::string names;  // the member the 422 names
    };
    const std::vector<Case> cases{
        {R"("first_unit": 5, "last_unit": 4)", 422, "last_unit"},
        {R"("first_unit": 1, "last_unit": 33)", 422, "last_unit"},
        {R"("first_unit": 1, "last_unit": 32, "timeout": 0.05)", 200, ""},
        {R"("first_unit": 216, "last_unit": 247, "timeout": 0.05)", 200, ""},
        {R"("first_unit": 0, "last_unit": 1)", 422, "first_unit"},
        {R"("first_unit": 1, "last_unit": 248)", 422, "last_unit"},
        {R"("last_unit": 1)", 422, "first_unit"},
        {R"("first_unit": 1, "last_unit": 1, "function": 5)", 422, "function"},
        {R"("first_unit": 1, "last_unit": 1, "function": 0)", 422, "function"},
        {R"("first_unit": 1, "last_unit": 1, "timeout": 0.04)", 422, "timeout"},
        {R"("first_unit": 1, "last_unit": 1, "timeout": 5.1)", 422, "timeout"},
        {R"("first_unit": 1, "last_unit": 1, "address": 65536)", 422, "address"},
        {R"("first_unit": 1, "last_unit": 1, "connect_timeout": 0.4)", 422, "connect_timeout"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.members);
        const auto answer = scan(device.port(), c.members);
        EXPECT_EQ(answer.status, c.status) << answer.body;
        if (c.status == 422) {
            EXPECT_EQ(answer.json().at("error").at("code"), "VALIDATION_ERROR");
            EXPECT_NE(answer.json().at("error").at("detail").as_string().find(c.names), std::string::npos);
        }
    }
}

TEST_F(UnitScan, TheRecordInTheApiDescription) {
    const auto doc = test::get(server_->port(), "/openapi.json").json();
    std::vector<std::string> names;
    for (const auto& member : doc.at("components").at("schemas").at("ScanReq").at("properties").as_object())
        names.emplace_back(member.key());
    EXPECT_EQ(names, (std::vector<std::string>{"host", "port", "first_unit", "last_unit", "function", "address",
                                               "timeout", "connect_timeout", "framing", "transport"}));
    EXPECT_EQ(doc.at("paths").at("/api/scan").at("post").at("operationId"), "scan_api");
}

}  // namespace
}  // namespace korvane

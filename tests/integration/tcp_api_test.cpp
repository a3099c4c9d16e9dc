// The five Modbus TCP endpoints over real HTTP, the application in-process, the fake
// device on loopback.

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/serialize.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "http_test_client.hpp"
#include "shared_server_suite.hpp"
#include "support/fake_tcp_device.hpp"

namespace korvane {
namespace {

using test::FakeTcpDevice;
using test::post_json;

// Sends JSON requests to the server's Modbus TCP endpoints and compares the HTTP answers with what
// a scripted fake device was set to reply. Each request carries the device's port, so there is no
// connect step and a test can point successive requests at different devices. The tests cover the
// accepted ranges, byte and word order, the mapping of failures to statuses, and parallel reads;
// the last one needs no device and inspects the published API description. The HTTP server is
// shared, while each fake device belongs to the test that declares it.
class TcpApi : public test::SharedServerSuite {
protected:
    // The HTTP server's port, not to be confused with the `device_port` that goes into the request
    // body.
    static unsigned short port() { return server_->port(); }

    // POSTs `members` (JSON members without braces) with the device's port added.
    static test::HttpResult call(const std::string& endpoint, unsigned short device_port,
                                 const std::string& members = "") {
        // The comma is added only when there are members: with port 5020, `"count": 2` gives
        // {"port": 5020, "count": 2} and an empty string gives {"port": 5020}.
        const std::string body = fmt::format("{{\"port\": {}{}{}}}", device_port, members.empty() ? "" : ", ", members);
        return post_json(port(), "/api/" + endpoint, body);
    }
};

TEST_F(TcpApi, RecordBounds) {
    FakeTcpDevice device;
    struct Case {
        std::string endpoint;
        std::string members;
        unsigned status;
    };
    std::vector<Case> cases;
    // All four reads share the limit of 125, coils and discrete inputs included, although the
    // protocol itself allows more bits than registers in one request.
    for (const char* read : {"read_holding", "read_input", "read_coils", "read_discrete"}) {
        cases.push_back({read, R"("count": 125)", 200});
        cases.push_back({read, R"("count": 126)", 422});
        cases.push_back({read, R"("count": 0)", 422});
    }
    // One read and one write endpoint are put through the settings they have in common. Both ends
    // of each range are paired with a value just outside it: unit 247 and 248, timeouts 0.5 and
    // 0.4, 30.0 and 30.5. Byte order names are case-sensitive.
    for (const char* endpoint : {"read_holding", "write_holding_single"}) {
        cases.insert(cases.end(), {
                                      {endpoint, R"("unit": 0)", 200},
                                      {endpoint, R"("unit": 247)", 200},
                                      {endpoint, R"("unit": 248)", 422},
                                      {endpoint, R"("connect_timeout": 0.5, "response_timeout": 0.5)", 200},
                                      {endpoint, R"("connect_timeout": 30.0, "response_timeout": 30.0)", 200},
                                      {endpoint, R"("connect_timeout": 0.4)", 422},
                                      {endpoint, R"("connect_timeout": 30.5)", 422},
                                      {endpoint, R"("response_timeout": 0.4)", 422},
                                      {endpoint, R"("response_timeout": 30.5)", 422},
                                      {endpoint, R"("address": -1)", 422},
                                      {endpoint, R"("address": 1000)", 200},
                                      {endpoint, R"("byte_order": "little")", 200},
                                      {endpoint, R"("byte_order": "Little")", 422},
                                      {endpoint, R"("byte_order": "middle")", 422},
                                  });
    }
    // A register holds 16 bits without sign, so 65535 is the largest value and the two neighbours
    // of the range are refused.
    cases.push_back({"write_holding_single", R"("value": 65536)", 422});
    cases.push_back({"write_holding_single", R"("value": -1)", 422});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.endpoint + " " + c.members);
        const auto r = call(c.endpoint, device.port(), c.members);
        EXPECT_EQ(r.status, c.status) << r.body;
        // The rejected cases must also carry the validation code; for accepted ones the status is
        // enough here, since bodies are compared in the next test.
        if (c.status == 422) {
            EXPECT_EQ(r.json().at("error").at("code"), "VALIDATION_ERROR");
        }
    }
    // Sent without the helper, because the port itself is the member being tested.
    EXPECT_EQ(post_json(port(), "/api/read_holding", R"({"port": 0})").status, 422u);
    // port 65535 passes the record (whatever is or is not listening there)
    EXPECT_NE(post_json(port(), "/api/read_holding", R"({"port": 65535, "connect_timeout": 0.5})").status, 422u);
}

TEST_F(TcpApi, AnswersInTheirMemberOrderWithByteSettingsOnRegisterReadsOnly) {
    FakeTcpDevice device;
    struct Case {
        std::string endpoint;
        std::string members;
        std::string body;
    };
    const auto reg = [](std::uint16_t v) { return std::to_string(v); };
    // The fake device's holding registers read as 0x1000 plus the address, its input registers as
    // 0x2000 plus the address. Little byte order turns 0x1001 into 0x0110. Word swap exchanges the
    // pair 0x2000, 0x2001, but leaves a single register alone. Coils, discrete inputs and writes
    // accept both settings and ignore them.
    const std::vector<Case> cases{
        {"read_holding", "", fmt::format(R"({{"ok":true,"values":[{0}],"registers":[{0}]}})", reg(0x1000))},
        {"read_holding", R"("address": 1, "count": 2, "byte_order": "little")",
         fmt::format(R"({{"ok":true,"values":[{0},{1}],"registers":[{0},{1}]}})", reg(0x0110), reg(0x0210))},
        {"read_input", R"("count": 2, "word_swap": true)",
         fmt::format(R"({{"ok":true,"values":[{0},{1}],"registers":[{0},{1}]}})", reg(0x2001), reg(0x2000))},
        {"read_input", R"("count": 1, "word_swap": true)",
         fmt::format(R"({{"ok":true,"values":[{0}],"registers":[{0}]}})", reg(0x2000))},
        {"read_coils", R"("count": 4, "byte_order": "little", "word_swap": true)",
         R"({"ok":true,"values":[true,false,false,true],"bits":[true,false,false,true]})"},
        {"read_discrete", R"("count": 3, "byte_order": "little")",
         R"({"ok":true,"values":[false,true,false],"bits":[false,true,false]})"},
        {"write_holding_single", R"("value": 65535, "byte_order": "little", "word_swap": true)",
         R"({"ok":true,"written":65535})"},
        {"write_holding_single", R"("value": 258, "byte_order": "little")", R"({"ok":true,"written":258})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.endpoint + " " + c.members);
        const auto r = call(c.endpoint, device.port(), c.members);
        EXPECT_EQ(r.status, 200u);
        // Compared as text and not as parsed JSON, so the order of the members is checked too.
        EXPECT_EQ(r.body, c.body);
    }
    // the defaults reach the device: unit 1, address 0, one register; the write sends the value as given
    const auto connections = device.connections();
    // One recorded connection per request, in case order. The size is asserted first because the
    // indexes below rely on it.
    ASSERT_EQ(connections.size(), cases.size());
    EXPECT_EQ(connections[0].unit, 1);
    EXPECT_EQ(connections[0].first, 0);
    EXPECT_EQ(connections[0].second, 1);
    // Index 7 is the last case, the write of 258. `second` holds the count for a read and the
    // value for a write. 258 is 0x0102 and would arrive as 513 if its bytes were swapped; 65535
    // could not show this, as it looks the same either way.
    EXPECT_EQ(connections[7].function, 6);
    EXPECT_EQ(connections[7].second, 258);
}

TEST_F(TcpApi, FailuresAnswerWithTheirStatusCodeAndDetail) {
    // A well-formed exception reply: the device is reachable and answers, yet the request still
    // ends as a 502.
    FakeTcpDevice refusing_with_code_2(test::exception_reply(2));
    FakeTcpDevice silent_device(test::silent());
    // replies that break the protocol are the device's failure: 502, naming what was wrong
    FakeTcpDevice broken_device(test::edit_reply([](test::Bytes& b) { b[3] = 1; }));
    // Bytes 4 and 5 of the reply header are the length field, high byte first, so this announces
    // 65535 bytes. The edit above changes byte 3, the low half of the protocol id, from 0 to 1.
    FakeTcpDevice huge_length(test::edit_reply([](test::Bytes& b) { b[4] = b[5] = 0xFF; }));
    // Seven bytes, exactly the size of a Modbus TCP header. Bytes 2 and 3 are read as the protocol
    // id, 0xBEEF or 48879, which is the number the expected detail names.
    FakeTcpDevice random_bytes([](const test::DeviceRequest&) {
        return test::DeviceReply{{0xDE, 0xAD, 0xBE, 0xEF, 0x13, 0x37, 0x42}};
    });
    // Kept in a variable because the same port goes both into the request and into the expected
    // message.
    const auto closed = FakeTcpDevice::closed_port();

    struct Case {
        std::string name;
        std::string endpoint;
        unsigned short device_port;
        std::string members;
        unsigned status;
        std::string body;
    };
    // No connection gives 503, no reply in time 504, and a reply that is an exception or breaks
    // the protocol 502. The Russian details are part of the contract and are compared byte for
    // byte. The raw strings with the x delimiter need it because their text contains a closing
    // parenthesis followed by a quote, which would end a plain raw string early.
    const std::vector<Case> cases{
        {"refused", "read_coils", closed, "", 503,
         fmt::format(
             R"({{"ok":false,"error":{{"code":"CONNECTION_ERROR","detail":"Устройство недоступно: 127.0.0.1:{}"}}}})",
             closed)},
        {"exception 2", "read_holding", refusing_with_code_2.port(), "", 502,
         R"({"ok":false,"error":{"code":"MODBUS_ERROR","detail":"Ошибка чтения регистра: неверный адрес"}})"},
        {"silent", "write_holding_single", silent_device.port(), R"("connect_timeout": 0.5)", 504,
         R"({"ok":false,"error":{"code":"TIMEOUT_ERROR","detail":"Нет ответа от устройства при записи"}})"},
        {"broken reply", "read_input", broken_device.port(), "", 502,
         R"x({"ok":false,"error":{"code":"MODBUS_ERROR","detail":"Ошибка протокола Modbus TCP: reply with protocol id 1 (expected 0)"}})x"},
        {"length field 65535", "read_coils", huge_length.port(), "", 502,
         R"x({"ok":false,"error":{"code":"MODBUS_ERROR","detail":"Ошибка протокола Modbus TCP: reply with length field 65535 (must be 2..254)"}})x"},
        {"random bytes", "write_holding_single", random_bytes.port(), "", 502,
         R"x({"ok":false,"error":{"code":"MODBUS_ERROR","detail":"Ошибка протокола Modbus TCP: reply with protocol id 48879 (expected 0)"}})x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = call(c.endpoint, c.device_port, c.members);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body, c.body);
    }
}

TEST_F(TcpApi, ConcurrentReadsAreServedTogether) {
    // The device answers nobody until all of them wait at once: the reads can only
    // succeed when none of them blocks another.
    constexpr int N = 24;
    // With `hold_until` at 24, a server that handled fewer requests at a time would leave the
    // device waiting for the rest, and the reads would fail.
    FakeTcpDevice device(test::answer_values(), {.hold_until = N});
    // Atomic because all client threads add to it. They only count successes; the expectations are
    // checked on the main thread.
    std::atomic<int> ok{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < N; ++i)
        clients.emplace_back([&, i] {
            // Each thread reads a different address, so an answer delivered to the wrong request
            // shows up as a wrong value. The 15 second timeout leaves room for all threads to
            // start and connect.
            const auto r =
                call("read_holding", device.port(), fmt::format(R"("address": {}, "connect_timeout": 15.0)", i));
            // The status is tested first, so "values" is looked up only in a successful answer.
            if (r.status == 200 && r.json().at("values").at(0) == FakeTcpDevice::holding_value(i)) ++ok;
        });
    // Every thread must be joined before the count is read, and before the device and counter they
    // use by reference go out of scope.
    for (auto& t : clients) t.join();
    EXPECT_EQ(ok.load(), N);
    // Shows that the device really had all 24 requests waiting at the same moment, and that they
    // did not merely succeed one after another.
    EXPECT_EQ(device.max_waiting(), N);
}

TEST_F(TcpApi, RecordsAndRoutesInTheApiDescription) {
    const auto doc = test::get(port(), "/openapi.json").json();
    const auto& schemas = doc.at("components").at("schemas");
    // Collects a record's property names in document order, which Boost.JSON objects keep. The
    // comparisons below therefore fail on a reordered member as well as on a missing or added one.
    const auto names = [&](const char* record) {
        std::vector<std::string> out;
        for (const auto& member : schemas.at(record).at("properties").as_object()) out.emplace_back(member.key());
        return out;
    };
    EXPECT_EQ(names("ReadHoldingReq"), (std::vector<std::string>{"host", "port", "unit", "address", "count",
                                                                 "connect_timeout", "response_timeout", "keep_alive",
                                                                 "framing", "transport", "byte_order", "word_swap"}));
    // Differs from the read record only in having "value" where that one has "count".
    EXPECT_EQ(
        names("WriteHoldingSingleReq"),
        (std::vector<std::string>{"host", "port", "unit", "address", "value", "connect_timeout", "response_timeout",
                                  "keep_alive", "framing", "transport", "byte_order", "word_swap"}));
    // Each path is paired with the operationId published for it, so renaming a handler in the
    // description breaks this test even if the route still works.
    const std::vector<std::pair<std::string, std::string>> routes{
        {"/api/read_holding", "read_holding_api"},
        {"/api/read_input", "read_input_api"},
        {"/api/read_coils", "read_coils_api"},
        {"/api/read_discrete", "read_discrete_api"},
        {"/api/write_holding_single", "write_holding_single_api"},
    };
    for (const auto& [path, handler] : routes) {
        SCOPED_TRACE(path);
        // `at` throws when the path or its POST operation is absent, so a missing route fails the
        // test here.
        const auto& post = doc.at("paths").at(path).at("post");
        EXPECT_EQ(post.at("operationId"), handler.c_str());
        EXPECT_EQ(post.at("tags").at(0), "modbus-tcp");
    }
}

}  // namespace
}  // namespace korvane

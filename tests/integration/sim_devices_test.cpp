// Simulated devices served by Korvane: started, read and written over the API, polled by
// Korvane's own TCP routes and by pymodbus's client, refused where they must be.

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/json/serialize.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "http_test_client.hpp"
#include "shared_server_suite.hpp"

namespace korvane {
namespace {

namespace json = boost::json;

// The tests start simulated Modbus devices through the HTTP API of the server and then look at
// them from two sides. From one side they set and read the tables, faults and generators over
// /api/sim; from the other they poll the device's port as a master, through Korvane's own read and
// write routes or pymodbus's client. start() gives the id for the first side and the port for the
// second. The server comes from the base class and not from the test, so a test deletes the device
// it started when it is done.
class SimDevicesTest : public test::SharedServerSuite {
protected:
    static test::HttpResult call(const std::string& method, const std::string& target, const std::string& body = {}) {
        return test::http_request(server_->port(), method, target, body, {{"Content-Type", "application/json"}});
    }
    // Starts a device on a free loopback port: its id and port.
    static std::pair<std::int64_t, unsigned short> start(const std::string& members = R"("units": [{"unit": 1}])") {
        // Port 0 lets the system pick a free port, so tests do not collide on a fixed one. The
        // doubled braces are fmt's escape for a single brace in the JSON.
        const auto r = call("POST", "/api/sim/devices", fmt::format(R"({{"listen": "127.0.0.1:0", {}}})", members));
        EXPECT_EQ(r.status, 200u) << r.body;
        const auto device = r.json().at("device");
        const std::string listen(device.at("listen").as_string());
        return {device.at("id").as_int64(),
                static_cast<unsigned short>(std::stoi(listen.substr(listen.rfind(':') + 1)))};
    }
    // Polls the device as a master and returns the parsed answer written out again as compact
    // JSON, so a caller can compare all of it with one string. The status is not checked here; an
    // error shows as a different text.
    static std::string tcp(unsigned short port, const std::string& endpoint, const std::string& members) {
        const auto r =
            call("POST", "/api/" + endpoint, fmt::format(R"({{"port": {}, "connect_timeout": 1, {}}})", port, members));
        return json::serialize(r.json());
    }
};

// The steps build on each other: registers 100 to 102 start as 1, 2, 65535, the mask write turns
// the first into 5, and the combined request writes 7 to 101 before it reads, so its answer
// already holds the 7.
TEST_F(SimDevicesTest, KorvanesOwnRoutesReadAndWriteASimulatedDevice) {
    const auto [id, port] = start();
    EXPECT_EQ(tcp(port, "write_holding_multiple", R"("address": 100, "values": [1, 2, 65535])"),
              R"({"ok":true,"written":3})");
    EXPECT_EQ(tcp(port, "read_holding", R"("address": 100, "count": 3)"),
              R"({"ok":true,"values":[1,2,65535],"registers":[1,2,65535]})");
    // In bits, 1 AND 242 is 0, and 37 AND NOT 242 is 00100101 AND 00001101 = 5, so register 100
    // becomes 5. The answer repeats the masks and not the result, which the next read shows.
    EXPECT_EQ(tcp(port, "mask_write", R"("address": 100, "and_mask": 242, "or_mask": 37)"),
              R"({"ok":true,"address":100,"and_mask":242,"or_mask":37})");
    EXPECT_EQ(tcp(port, "read_write_multiple",
                  R"("read_address": 100, "read_count": 2, "write_address": 101, "values": [7])"),
              R"({"ok":true,"values":[5,7],"registers":[5,7]})");  // (1 AND 242) OR (37 AND NOT 242)
    // what the routes wrote, seen through the table
    EXPECT_EQ(call("GET", fmt::format("/api/sim/devices/{}/units/1/holding?address=100&count=3", id)).body,
              R"({"ok":true,"values":[5,7,65535]})");
    // a function the device does not offer: its exception, code 1
    const auto raw = call("POST", "/api/raw", fmt::format(R"({{"port": {}, "function": 65, "data": ""}})", port));
    EXPECT_EQ(raw.status, 502u) << raw.body;
    EXPECT_EQ(raw.json().at("error").at("detail"), "Ошибка запроса: код 1") << raw.body;
    EXPECT_EQ(call("DELETE", fmt::format("/api/sim/devices/{}", id)).status, 200u);
}

TEST_F(SimDevicesTest, TablesAreSetAndReadOverTheApi) {
    const auto [id, port] = start(R"("units": [{"unit": 1}, {"unit": 5}])");
    const auto path = [&](const std::string& rest) { return fmt::format("/api/sim/devices/{}/units/{}", id, rest); };
    // Three coils from 65533 end exactly at 65535, the last address there is. Coils go in as 1 and
    // 0 and come back as true and false.
    EXPECT_EQ(call("PUT", path("5/coils"), R"({"address": 65533, "values": [1, 0, 1]})").body, R"({"ok":true})");
    EXPECT_EQ(call("GET", path("5/coils?address=65533&count=3")).body, R"({"ok":true,"values":[true,false,true]})");
    // The same addresses in unit 1 are still false: each unit has tables of its own.
    EXPECT_EQ(call("GET", path("1/coils?address=65533&count=3")).body, R"({"ok":true,"values":[false,false,false]})");
    // Modbus has no function that writes input registers, so the API is the way to fill this table
    // before the master reads it.
    EXPECT_EQ(call("PUT", path("1/input"), R"({"address": 0, "values": [9, 65535]})").status, 200u);
    EXPECT_EQ(tcp(port, "read_input", R"("address": 0, "count": 2)"),
              R"({"ok":true,"values":[9,65535],"registers":[9,65535]})");

    struct Refusal {
        std::string method, target, body;
        unsigned status;
        std::string code;
    };
    // A 404 tells by its code which part of the path was not found: device, unit or table. A range
    // past 65535, a bad value, a listen address the server does not accept or a unit given twice
    // is a 422. The last row asks for the port this test's device is listening on, so the device
    // has to stay up until the loop is over.
    const std::vector<Refusal> refusals{
        {"GET", "/api/sim/devices/999", "", 404, "SIM_DEVICE_NOT_FOUND"},
        {"GET", "/api/sim/devices/x", "", 404, "SIM_DEVICE_NOT_FOUND"},
        {"GET", path("2/holding?address=0"), "", 404, "SIM_UNIT_NOT_FOUND"},
        {"GET", path("1/outputs?address=0"), "", 404, "SIM_TABLE_NOT_FOUND"},
        {"GET", path("1/holding?address=65535&count=2"), "", 422, "VALIDATION_ERROR"},
        {"PUT", path("1/discrete"), R"({"address": 0, "values": [2]})", 422, "VALIDATION_ERROR"},
        {"PUT", path("1/holding"), R"({"address": 65535, "values": [1, 2]})", 422, "VALIDATION_ERROR"},
        {"PUT", path("1/holding"), R"({"address": 0, "values": [65536]})", 422, "VALIDATION_ERROR"},
        {"POST", "/api/sim/devices", R"({"listen": "0.0.0.0:0"})", 422, "VALIDATION_ERROR"},
        {"POST", "/api/sim/devices", R"({"listen": "localhost"})", 422, "VALIDATION_ERROR"},
        {"POST", "/api/sim/devices", R"({"listen": "127.0.0.1:0", "units": [{"unit": 3}, {"unit": 3}]})", 422,
         "VALIDATION_ERROR"},
        {"POST", "/api/sim/devices", fmt::format(R"({{"listen": "127.0.0.1:{}"}})", port), 409, "LISTEN_FAILED"},
    };
    for (const auto& r : refusals) {
        SCOPED_TRACE(r.method + " " + r.target + " " + r.body);
        const auto answer = call(r.method, r.target, r.body);
        EXPECT_EQ(answer.status, r.status) << answer.body;
        EXPECT_EQ(answer.json().at("error").at("code"), r.code.c_str()) << answer.body;
    }
    EXPECT_EQ(call("DELETE", fmt::format("/api/sim/devices/{}", id)).status, 200u);
}

TEST_F(SimDevicesTest, EachTableEndsAtItsSize) {
    // Four different sizes, so a limit taken from the wrong table would show up.
    const auto [id, port] = start(R"("units": [{"unit": 1, "coils": 8, "discrete": 16, "holding": 10, "input": 1}])");
    EXPECT_EQ(json::serialize(call("GET", fmt::format("/api/sim/devices/{}", id)).json().at("device").at("units")),
              R"([{"unit":1,"coils":8,"discrete":16,"holding":10,"input":1}])");
    struct Edge {
        std::string table, read;
        std::int64_t size;
    };
    const std::vector<Edge> edges{{"coils", "read_coils", 8},
                                  {"discrete", "read_discrete", 16},
                                  {"holding", "read_holding", 10},
                                  {"input", "read_input", 1}};
    for (const auto& e : edges) {
        SCOPED_TRACE(e.table);
        // Addresses start at 0, so the holding table of 10 ends at 9: one register from 9 is
        // inside, two from 9 reach 10 and are refused.
        const auto last = e.size - 1;
        const auto inside = call("POST", "/api/" + e.read,
                                 fmt::format(R"({{"port": {}, "connect_timeout": 1, "address": {}}})", port, last));
        EXPECT_EQ(inside.status, 200u) << inside.body;
        const auto past =
            call("POST", "/api/" + e.read,
                 fmt::format(R"({{"port": {}, "connect_timeout": 1, "address": {}, "count": 2}})", port, last));
        EXPECT_EQ(past.status, 502u) << past.body;
        EXPECT_NE(past.body.find("неверный адрес"), std::string::npos) << past.body;  // exception 2
        // The same edge over the API: the range is refused with a 422 before any Modbus exception
        // comes into it.
        const auto table = fmt::format("/api/sim/devices/{}/units/1/{}", id, e.table);
        EXPECT_EQ(call("GET", fmt::format("{}?address={}&count=1", table, last)).status, 200u);
        const auto read_past = call("GET", fmt::format("{}?address={}&count=2", table, last));
        EXPECT_EQ(read_past.status, 422u) << read_past.body;
        // Two values from the last address end at last + 1, which is the table's size. For holding
        // the text reads "address: 9..10 reaches past the table's last address 9".
        EXPECT_EQ(read_past.json().at("error").at("detail"),
                  fmt::format("address: {}..{} reaches past the table's last address {}", last, e.size, last).c_str());
        // Starts one past the end, so even a single value has no place.
        EXPECT_EQ(call("PUT", table, fmt::format(R"({{"address": {}, "values": [1]}})", e.size)).status, 422u);
    }
    // Register 10 is the first one outside the holding table; the master's write gets the same
    // exception as its read.
    const auto written = tcp(port, "write_holding_single", R"("address": 10, "value": 1)");
    EXPECT_NE(written.find("неверный адрес"), std::string::npos) << written;
    // An f32 takes two registers. Address 9 exists but 10 does not, so the generator must be
    // refused when it is added.
    const auto generator = call("POST", fmt::format("/api/sim/devices/{}/generators", id),
                                R"({"unit": 1, "address": 9, "wave": "ramp", "format": "f32"})");
    EXPECT_EQ(generator.status, 422u) << generator.body;
    EXPECT_EQ(call("DELETE", fmt::format("/api/sim/devices/{}", id)).status, 200u);
}

TEST_F(SimDevicesTest, ADeletedDeviceStopsListeningAndClosesItsConnections) {
    const auto [id, port] = start();
    boost::asio::io_context io;
    // A bare connection that sends no request. It shows that deleting the device also ends
    // connections that are idle, not just the listening.
    boost::asio::ip::tcp::socket held(io);
    held.connect({boost::asio::ip::make_address("127.0.0.1"), port});
    const auto listed = call("GET", "/api/sim/devices").json().at("devices").as_array();
    ASSERT_FALSE(listed.empty());
    EXPECT_EQ(
        call("PUT", fmt::format("/api/sim/devices/{}", id), R"({"name": "boiler"})").json().at("device").at("name"),
        "boiler");
    EXPECT_EQ(call("DELETE", fmt::format("/api/sim/devices/{}", id)).status, 200u);
    // The id is gone after the first delete, so the second is a 404 and not a quiet success.
    EXPECT_EQ(call("DELETE", fmt::format("/api/sim/devices/{}", id)).status, 404u);

    // The overload with an error code does not throw, so the close arrives as a value in ec. The
    // read blocks, so if the device left the connection open the test would hang here and not
    // reach the check.
    char byte{};
    boost::system::error_code ec;
    held.read_some(boost::asio::buffer(&byte, 1), ec);  // returns once the device closed it
    EXPECT_TRUE(ec) << "the held connection was not closed";
    // The port has no listener now, so the failure is one of connecting, not a timeout on a reply.
    const auto r = call("POST", "/api/read_holding", fmt::format(R"({{"port": {}, "connect_timeout": 1}})", port));
    EXPECT_EQ(r.json().at("error").at("code"), "CONNECTION_ERROR") << r.body;
}

// pymodbus's client over each transport and framing the device can serve.
class SimDevicesLinks : public SimDevicesTest,
                        public ::testing::WithParamInterface<std::pair<std::string, std::string>> {};

// Runs once for each pair in the list below. Pymodbus's client goes first, and what it wrote is
// then read by Korvane's own client over the same kind of link.
TEST_P(SimDevicesLinks, PymodbusClientReadsAndWritesItsTables) {
    const auto [transport, framing] = GetParam();
    const auto [id, port] = start(fmt::format(
        R"("transport": "{}", "framing": "{}", "units": [{{"unit": 1}}, {{"unit": 2}}])", transport, framing));
    // Input registers and discrete inputs cannot be written by a Modbus master, so they are filled
    // over the API before the client starts.
    call("PUT", fmt::format("/api/sim/devices/{}/units/1/input", id), R"({"address": 0, "values": [7, 8]})");
    call("PUT", fmt::format("/api/sim/devices/{}/units/1/discrete", id), R"({"address": 0, "values": [1, 0]})");
    // 2>&1 sends Python's errors into the same pipe, so a client that fails to start shows its
    // message in the comparison below.
    const std::string command = fmt::format("/usr/bin/python3 {}/tests/support/pymodbus_client.py {} {} {} 2>&1",
                                            KORVANE_SOURCE_DIR, port, transport, framing);
    // The deleter is pclose, which also waits for the child process, so the client is reaped on an
    // early exit from the test too.
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
    ASSERT_TRUE(pipe);
    std::string out;
    char chunk[512];
    while (const auto n = std::fread(chunk, 1, sizeof chunk, pipe.get())) out.append(chunk, n);
    // Compared as exact text, so the order of the members counts. Unit 2 holds 4660 where unit 1
    // still has 0: the units stay apart on every link in the list.
    EXPECT_EQ(out, R"({"holding": [111, 222, 333], "coils": [true, false, true], "unit 2": [4660], )"
                   R"("unit 1 untouched": [0], "input": [7, 8], "discrete": [true, false], "past the end": 2, )"
                   R"("too many": 3})"
                   "\n");
    // and Korvane's own client over the same link, with a spoilt check where the framing has one
    const auto link = fmt::format(R"("transport": "{}", "framing": "{}", "connect_timeout": 0.5)", transport, framing);
    // This test does not write holding registers itself, so 111, 222 and 333 can be there only
    // because pymodbus's client wrote them.
    EXPECT_EQ(tcp(port, "read_holding", link + R"(, "address": 10, "count": 3)"),
              R"({"ok":true,"values":[111,222,333],"registers":[111,222,333]})");
    // RTU frames carry a CRC and ASCII frames an LRC; an MBAP header has no check to spoil. The
    // fault is added after the good read, which must not meet it.
    if (framing != "mbap") {
        call("POST", fmt::format("/api/sim/devices/{}/faults", id), R"({"kind": "bad_check"})");
        const auto r = call("POST", "/api/read_holding", fmt::format(R"({{"port": {}, {}}})", port, link));
        EXPECT_EQ(r.status, 504u) << r.body;  // a frame whose check is wrong is no reply
    }
    EXPECT_EQ(call("DELETE", fmt::format("/api/sim/devices/{}", id)).status, 200u);
}

// The last argument builds the test names, such as Links/…/tcp_mbap. gtest wants them unique and
// made of letters, digits and underscores, which a new pair has to respect.
INSTANTIATE_TEST_SUITE_P(Links, SimDevicesLinks,
                         ::testing::Values(std::pair{"tcp", "mbap"}, std::pair{"tcp", "rtu"}, std::pair{"tcp", "ascii"},
                                           std::pair{"udp", "mbap"}),
                         [](const auto& info) { return info.param.first + "_" + info.param.second; });

// Each fault kind against Korvane's own read route: what the master must answer for it.
TEST_F(SimDevicesTest, EachFaultGetsTheAnswerAMasterMustGive) {
    struct Case {
        std::string fault;
        std::string read;  // members of the read beside port and address
        unsigned status;
        std::string answer;  // the whole answer, or the error code
    };
    // Each fault is paired with a time limit that decides its outcome: a delay of 200 ms fits into
    // 2 s and the value arrives, 1500 ms does not fit into 0.5 s and ends as a timeout. A reply
    // cut short is also a timeout, as the rest does not come. In the rows with a filter the read
    // must get through: addresses 10 to 14 do not include 3, function 4 is not the function 3 of a
    // holding read, and probability 0 does not fire.
    const std::vector<Case> cases{
        {R"("kind": "delay", "delay_ms": 200)", R"("connect_timeout": 2)", 200, R"([42])"},
        {R"("kind": "delay", "delay_ms": 1500)", R"("connect_timeout": 0.5)", 504, "TIMEOUT_ERROR"},
        {R"("kind": "no_reply")", R"("connect_timeout": 0.5)", 504, "TIMEOUT_ERROR"},
        {R"("kind": "exception", "code": 2)", R"("connect_timeout": 1)", 502, "MODBUS_ERROR"},
        // on a connection of its own nothing else was asked: the device broke the protocol
        {R"("kind": "wrong_transaction")", R"("connect_timeout": 0.5)", 502, "MODBUS_ERROR"},
        {R"("kind": "other_unit")", R"("connect_timeout": 1)", 502, "MODBUS_ERROR"},
        {R"("kind": "cut_short")", R"("connect_timeout": 0.5)", 504, "TIMEOUT_ERROR"},
        {R"("kind": "trickle", "delay_ms": 10)", R"("connect_timeout": 2)", 200, R"([42])"},
        {R"("kind": "close")", R"("connect_timeout": 1)", 504, "TIMEOUT_ERROR"},
        // only requests to the address range: this read is not one
        {R"("kind": "no_reply", "address": 10, "count": 5)", R"("connect_timeout": 0.5)", 200, R"([42])"},
        {R"("kind": "no_reply", "function": 4)", R"("connect_timeout": 0.5)", 200, R"([42])"},
        {R"("kind": "no_reply", "probability": 0)", R"("connect_timeout": 0.5)", 200, R"([42])"},
        // every second request: the first attempt is answered
        {R"("kind": "no_reply", "every": 2)", R"("connect_timeout": 0.5)", 200, R"([42])"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault);
        // A new device for each case, so faults and their counts of requests do not carry over.
        // With "every": 2 the read must be the first request the device sees.
        const auto [id, port] = start();
        // Set before the fault is added; 42 differs from the 0 of an untouched register, so a 200
        // with [42] shows the real value came through.
        call("PUT", fmt::format("/api/sim/devices/{}/units/1/holding", id), R"({"address": 3, "values": [42]})");
        const auto added = call("POST", fmt::format("/api/sim/devices/{}/faults", id), "{" + c.fault + "}");
        ASSERT_EQ(added.status, 200u) << added.body;
        const auto r =
            call("POST", "/api/read_holding", fmt::format(R"({{"port": {}, "address": 3, {}}})", port, c.read));
        EXPECT_EQ(r.status, c.status) << r.body;
        // The answer column has two meanings: the list of values for a 200, the error code for the
        // rest.
        if (c.status == 200)
            EXPECT_EQ(json::serialize(r.json().at("values")), c.answer);
        else
            EXPECT_EQ(r.json().at("error").at("code"), c.answer.c_str()) << r.body;
        call("DELETE", fmt::format("/api/sim/devices/{}", id));
    }
}

TEST_F(SimDevicesTest, GeneratorsMoveTheValuesAMasterReads) {
    const auto [id, port] = start();
    const auto add = [&](const std::string& body) {
        return call("POST", fmt::format("/api/sim/devices/{}/generators", id), body);
    };
    // The wave jumps between 10 and 20 with a period of 0.2 s, short enough for the loop below to
    // meet both levels.
    ASSERT_EQ(add(R"({"unit": 1, "table": "input", "address": 7, "wave": "square", "period_s": 0.2,
                      "minimum": 10, "maximum": 20})")
                  .status,
              200u);
    ASSERT_EQ(add(R"({"unit": 1, "address": 0, "wave": "ramp", "period_s": 60, "minimum": 100, "maximum": 200,
                      "format": "f32"})")
                  .status,
              200u);
    std::set<std::int64_t> seen;
    // Stops as soon as two different values were seen. Fifty tries with 30 ms between them last at
    // least 1.5 s, more than seven periods, so a value that does not move fails the test and does
    // not hang it. A value between the two levels would fail the comparison of the sets.
    for (int i = 0; i < 50 && seen.size() < 2; ++i) {
        const auto r = call("POST", "/api/read_input", fmt::format(R"({{"port": {}, "address": 7}})", port));
        ASSERT_EQ(r.status, 200u) << r.body;
        seen.insert(r.json().at("values").at(0).as_int64());
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    EXPECT_EQ(seen, (std::set<std::int64_t>{10, 20}));
    const auto words = call("GET", fmt::format("/api/sim/devices/{}/units/1/holding?address=0&count=2", id))
                           .json()
                           .at("values")
                           .as_array();
    // The high word comes first: 100.0 is 0x42C80000, stored as the registers 17096 and 0. The
    // words are joined as integers and then reinterpreted as a float, not converted.
    const auto bits = static_cast<std::uint32_t>(words.at(0).as_int64() << 16 | words.at(1).as_int64());
    const float ramp = std::bit_cast<float>(bits);
    EXPECT_GE(ramp, 100.0f);
    // From 100 to 200 in 60 s the ramp reaches 110 after 6 s, which is the time the steps above
    // may take.
    EXPECT_LE(ramp, 110.0f);  // a minute's ramp, read within seconds of its start

    // The f32 at 65535 is the edge case: its second register would be 65536. The details are
    // compared in full, so a change of wording has to be made here too.
    const std::vector<std::pair<std::string, std::string>> refusals{
        {R"({"unit": 2, "address": 0, "wave": "sine"})", "unit: the device has no unit 2"},
        {R"({"unit": 1, "address": 65535, "wave": "sine", "format": "f32"})",
         "address: 2 registers of f32 from 65535 reach past 65535"},
        {R"({"unit": 1, "address": 0, "wave": "sine", "minimum": 5, "maximum": 1})", "maximum: below minimum"},
    };
    for (const auto& [body, detail] : refusals) {
        SCOPED_TRACE(body);
        const auto r = add(body);
        EXPECT_EQ(r.status, 422u);
        EXPECT_EQ(r.json().at("error").at("detail"), detail.c_str()) << r.body;
    }
    const auto listed = call("GET", fmt::format("/api/sim/devices/{}/generators", id)).json().at("generators");
    // Still two: the refused generators left nothing behind. Fatal, since the lines below index
    // into the list.
    ASSERT_EQ(listed.as_array().size(), 2u);
    // The list keeps the order of adding, so index 1 is the ramp and index 0 the square wave.
    EXPECT_EQ(listed.at(1).at("format"), "f32");
    const auto gid = listed.at(0).at("id").as_int64();
    EXPECT_EQ(call("DELETE", fmt::format("/api/sim/devices/{}/generators/{}", id, gid)).status, 200u);
    EXPECT_EQ(call("DELETE", fmt::format("/api/sim/devices/{}/generators/{}", id, gid)).status, 404u);
    call("DELETE", fmt::format("/api/sim/devices/{}", id));
}

// A duplicated reply waits on a held connection; the next request must still get its own.
TEST_F(SimDevicesTest, ADuplicatedReplyIsNeverTakenForTheNextRequest) {
    const auto [id, port] = start();
    // Different values at the two addresses, so a reply taken for the wrong request can be told by
    // its value.
    call("PUT", fmt::format("/api/sim/devices/{}/units/1/holding", id), R"({"address": 0, "values": [100, 200]})");
    call("POST", fmt::format("/api/sim/devices/{}/faults", id), R"({"kind": "duplicate"})");
    // The addresses alternate on a connection that keep_alive holds open. If the spare copy of the
    // reply with 100 were taken for the next request, address 1 would answer 100 instead of 200.
    for (int address : {0, 1, 0, 1}) {
        SCOPED_TRACE(address);
        const auto r = call("POST", "/api/read_holding",
                            fmt::format(R"({{"port": {}, "address": {}, "keep_alive": true}})", port, address));
        ASSERT_EQ(r.status, 200u) << r.body;
        EXPECT_EQ(r.json().at("values").at(0), address == 0 ? 100 : 200);
    }
    const auto faults = call("GET", fmt::format("/api/sim/devices/{}/faults", id)).json().at("faults");
    // Counts the requests the fault acted on, four here, not the extra frames it sent.
    EXPECT_EQ(faults.at(0).at("fired"), 4);
    const auto fault_id = faults.at(0).at("id").as_int64();
    EXPECT_EQ(call("DELETE", fmt::format("/api/sim/devices/{}/faults/{}", id, fault_id)).status, 200u);
    EXPECT_EQ(call("DELETE", fmt::format("/api/sim/devices/{}/faults/{}", id, fault_id)).status, 404u);

    // the device's frames are in the traffic monitor under its own link
    const auto traffic = call("GET", "/api/traffic?after=0&limit=1000").json().at("frames").as_array();
    // The traffic list belongs to the server and may hold frames of other links, so the count is
    // narrowed to this device by its port, and to "tx", the frames the device sent.
    const auto link = fmt::format("sim 127.0.0.1:{}", port);
    const auto count = std::count_if(traffic.begin(), traffic.end(), [&](const json::value& f) {
        return f.at("link") == link.c_str() && f.at("dir") == "tx";
    });
    EXPECT_EQ(count, 8);  // four replies, each twice
    call("DELETE", fmt::format("/api/sim/devices/{}", id));
}

}  // namespace
}  // namespace korvane

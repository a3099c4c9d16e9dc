// Simulated devices on a serial port: one end of a pty pair held by the device, the other
// polled by pymodbus's serial client or by Korvane's own RTU client.

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <boost/json/serialize.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "http_test_client.hpp"
#include "pty_pair.hpp"
#include "shared_server_suite.hpp"

namespace korvane {
namespace {

namespace json = boost::json;

// Creates simulated devices through the HTTP API on the far end of a pseudo-terminal pair, then
// checks what a master on the near end gets back and what ends up in the device's tables. The
// master is a Python process, the server's own RTU client, or a frame written by hand. Tables are
// seeded and inspected over HTTP, so a result can be checked without relying on the serial path
// under test. The server object is static and outlives a single device, so the tests disconnect
// the RTU client and remove their devices before finishing.
class SimSerialTest : public test::SharedServerSuite {
protected:
    static test::HttpResult call(const std::string& method, const std::string& target, const std::string& body = {}) {
        return test::http_request(server_->port(), method, target, body, {{"Content-Type", "application/json"}});
    }
    // A serial device on `port`: its id.
    static std::int64_t start(const std::string& port, const std::string& members = R"("units": [{"unit": 1}])") {
        // `members` is pasted in as raw JSON text, so it must be one or more complete members
        // without outer braces. The doubled braces are literal ones for fmt.
        const auto r = call("POST", "/api/sim/devices",
                            fmt::format(R"({{"transport": "serial", "port": "{}", {}}})", port, members));
        // EXPECT and not ASSERT, because ASSERT can only be used in functions returning void. On
        // failure the -1 below avoids looking up "device" in an error answer.
        EXPECT_EQ(r.status, 200u) << r.body;
        return r.status == 200 ? r.json().at("device").at("id").as_int64() : -1;
    }
    static void remove(std::int64_t id) {
        EXPECT_EQ(call("DELETE", fmt::format("/api/sim/devices/{}", id)).status, 200u);
    }
    // The answer is parsed and written out again, so spacing does not matter to callers, while
    // member order is kept. The HTTP status is dropped; an error shows only as different text.
    static std::string rtu(const std::string& operation, const std::string& body) {
        return json::serialize(call("POST", "/api/rtu/" + operation, body).json());
    }
};

class SimSerialFramings : public SimSerialTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(SimSerialFramings, PymodbusSerialClientReadsAndWritesTheTables) {
    const std::string framing = GetParam();
    test::PtyPair pair;
    // Two units, so that the script's output can show that a value held by unit 2 leaves unit 1 at
    // 0.
    const auto id =
        start(pair.far_end(), fmt::format(R"("framing": "{}", "units": [{{"unit": 1}}, {{"unit": 2}}])", framing));
    const auto shown = call("GET", fmt::format("/api/sim/devices/{}", id)).json().at("device");
    EXPECT_EQ(shown.at("transport"), "serial");
    EXPECT_EQ(shown.at("framing"), framing.c_str());
    EXPECT_EQ(shown.at("serial").at("port"), pair.far_end().c_str());
    EXPECT_EQ(shown.at("running"), true);
    // Input registers and discrete inputs are read-only to a Modbus master, so they must be seeded
    // through the API before the script runs.
    call("PUT", fmt::format("/api/sim/devices/{}/units/1/input", id), R"({"address": 0, "values": [7, 8]})");
    call("PUT", fmt::format("/api/sim/devices/{}/units/1/discrete", id), R"({"address": 0, "values": [1, 0]})");
    // Standard error is merged into the output, so a Python traceback appears in the failed
    // comparison below.
    const std::string command = fmt::format("/usr/bin/python3 {}/tests/support/pymodbus_client.py {} serial {} 2>&1",
                                            KORVANE_SOURCE_DIR, pair.near_end(), framing);
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
    ASSERT_TRUE(pipe);
    std::string out;
    // The loop runs until fread returns 0 at end of file, so the script's output is complete
    // before it is compared and before the traffic is fetched.
    char chunk[512];
    while (const auto n = std::fread(chunk, 1, sizeof chunk, pipe.get())) out.append(chunk, n);
    // An exact match, final newline included. The input and discrete values are the ones seeded
    // above, with 1 and 0 coming back as true and false.
    EXPECT_EQ(out, R"({"holding": [111, 222, 333], "coils": [true, false, true], "unit 2": [4660], )"
                   R"("unit 1 untouched": [0], "input": [7, 8], "discrete": [true, false], "past the end": 2, )"
                   R"("too many": 3})"
                   "\n");
    // the traffic under the device's own link
    const auto traffic = call("GET", "/api/traffic").body;
    // A search and not an exact match, since the traffic of a shared server can hold entries from
    // other devices. The pty path picks out this one.
    EXPECT_NE(traffic.find("sim " + pair.far_end()), std::string::npos);
    remove(id);
}

// These are the two framings tried on a serial line; "mbap" is refused for one in the last test
// below.
INSTANTIATE_TEST_SUITE_P(Framings, SimSerialFramings, ::testing::Values("rtu", "ascii"));

// Korvane's RTU client on the other end of the line, against each fault that makes sense on a
// serial line: what the client answers for it.
TEST_F(SimSerialTest, KorvanesRtuClientAnswersForTheDevicesFaults) {
    struct Case {
        std::string fault;  // empty: none
        std::string read;   // the read's members
        unsigned status;
        std::string answer;  // the whole answer, or the error code
    };
    // A reply that is missing, damaged or incomplete ends as a 504 timeout, while an exception or
    // an answer from another unit is a 502. The 100 ms delay stays within the client's 0.5 s
    // timeout and so still succeeds. The last read covers 65535 and 65536, one past the highest
    // 16-bit address.
    const std::vector<Case> cases{
        {"", R"("address": 3, "count": 1)", 200, R"({"ok":true,"values":[42],"registers":[42]})"},
        {"", R"("address": 3, "count": 1, "unit": 9)", 504, "TIMEOUT_ERROR"},  // no such unit: silence
        {R"("kind": "delay", "delay_ms": 100)", R"("address": 3, "count": 1)", 200,
         R"({"ok":true,"values":[42],"registers":[42]})"},
        {R"("kind": "trickle", "delay_ms": 1)", R"("address": 3, "count": 1)", 200,
         R"({"ok":true,"values":[42],"registers":[42]})"},
        {R"("kind": "exception", "code": 4)", R"("address": 3, "count": 1)", 502, "MODBUS_ERROR"},
        {R"("kind": "no_reply")", R"("address": 3, "count": 1)", 504, "TIMEOUT_ERROR"},
        {R"("kind": "bad_check")", R"("address": 3, "count": 1)", 504, "TIMEOUT_ERROR"},
        {R"("kind": "cut_short")", R"("address": 3, "count": 1)", 504, "TIMEOUT_ERROR"},
        {R"("kind": "other_unit")", R"("address": 3, "count": 1)", 502, "MODBUS_ERROR"},
        {"", R"("address": 65535, "count": 2)", 502, "MODBUS_ERROR"},  // exception 2
    };
    test::PtyPair pair;
    // One pty pair serves all cases, but each gets a new device, so a fault set for one case
    // cannot affect the next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault + " " + c.read);
        const auto id = start(pair.far_end());
        // Register 3 is the one the successful cases read, which is where their 42 comes from.
        call("PUT", fmt::format("/api/sim/devices/{}/units/1/holding", id), R"({"address": 3, "values": [42]})");
        if (!c.fault.empty()) {
            ASSERT_EQ(call("POST", fmt::format("/api/sim/devices/{}/faults", id), "{" + c.fault + "}").status, 200u);
        }
        ASSERT_EQ(call("POST", "/api/rtu/connect", fmt::format(R"({{"port": "{}", "timeout": 0.5}})", pair.near_end()))
                      .status,
                  200u);
        const auto r = call("POST", "/api/rtu/read_holding", "{" + c.read + "}");
        EXPECT_EQ(r.status, c.status) << r.body;
        // Success is compared as a whole body. For failures only the code is checked, leaving the
        // wording of the detail free.
        if (c.status == 200)
            EXPECT_EQ(r.body, c.answer);
        else
            EXPECT_EQ(r.json().at("error").at("code"), c.answer.c_str()) << r.body;
        // The read requests name no port, so they depend on the connection made above. It is
        // closed here so that the next round can connect to the same near end.
        call("POST", "/api/rtu/disconnect", "{}");
        remove(id);
    }
}

TEST_F(SimSerialTest, WritesReachTheTablesAndBroadcastsAreCarriedOutUnanswered) {
    test::PtyPair pair;
    const auto id = start(pair.far_end(), R"("units": [{"unit": 1}, {"unit": 2}])");
    ASSERT_EQ(
        call("POST", "/api/rtu/connect", fmt::format(R"({{"port": "{}", "timeout": 0.5}})", pair.near_end())).status,
        200u);
    EXPECT_EQ(rtu("write_holding_single", R"({"address": 20, "value": 4660, "unit": 2})"),
              R"({"ok":true,"written":true})");
    // Read from the device's table and not through the RTU client, so the write is proved to have
    // arrived at unit 2.
    EXPECT_EQ(call("GET", fmt::format("/api/sim/devices/{}/units/2/holding?address=20", id)).body,
              R"({"ok":true,"values":[4660]})");
    // The client must let go of the near end first, or it could consume the very bytes the
    // broadcast check looks for.
    call("POST", "/api/rtu/disconnect", "{}");
    // a broadcast written on the line by hand: every unit carries it out, none answers
    {
        // O_NOCTTY keeps the pty from becoming the controlling terminal of the test process.
        const int fd = ::open(pair.near_end().c_str(), O_RDWR | O_NOCTTY);
        ASSERT_GE(fd, 0);
        // Unit 0 is the broadcast address, function 6 writes one register, then come address 7 and
        // value 0x002A, which is 42. Only the first six bytes are copied into the frame; the
        // checksum is computed from them and appended.
        const unsigned char request[] = {0x00, 0x06, 0x00, 0x07, 0x00, 0x2A, 0x00, 0x00};
        std::vector<unsigned char> frame(request, request + 6);
        // The Modbus CRC-16 starts at 0xFFFF and takes each byte lowest bit first, with 0xA001 as
        // the reversed polynomial. The first byte, 0x00, turns 0xFFFF into 0x40BF, and all six
        // bytes give 0x05B8.
        std::uint16_t crc = 0xFFFF;
        for (const auto byte : frame) {
            crc ^= byte;
            for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1;
        }
        // The CRC goes low byte first, unlike the address and value, so the frame ends in 0xB8,
        // 0x05.
        frame.push_back(static_cast<unsigned char>(crc & 0xFF));
        frame.push_back(static_cast<unsigned char>(crc >> 8));
        ASSERT_EQ(::write(fd, frame.data(), frame.size()), static_cast<ssize_t>(frame.size()));
        std::string both;
        // With no reply to wait for, the only sign of completion is the tables themselves. They
        // are polled up to 100 times with 20 ms pauses, about two seconds plus the requests,
        // stopping as soon as both units show 42.
        for (int tries = 0; tries < 100 && both != R"({"ok":true,"values":[42]}{"ok":true,"values":[42]})"; ++tries) {
            both = call("GET", fmt::format("/api/sim/devices/{}/units/1/holding?address=7", id)).body +
                   call("GET", fmt::format("/api/sim/devices/{}/units/2/holding?address=7", id)).body;
            if (both != R"({"ok":true,"values":[42]}{"ok":true,"values":[42]})") ::usleep(20'000);
        }
        EXPECT_EQ(both, R"({"ok":true,"values":[42]}{"ok":true,"values":[42]})");
        // Checked after both tables have changed, so the device has already handled the frame and
        // an answer would have had its chance to appear.
        EXPECT_FALSE(pair.wait_until_waiting(1, std::chrono::milliseconds(200))) << "a broadcast was answered";
        ::close(fd);
    }
    remove(id);
}

TEST_F(SimSerialTest, APortAlreadyHeldOrSettingsThatDoNotFitAreRefused) {
    test::PtyPair pair;
    // The client connects first so that the near end is already taken when the first refusal tries
    // it.
    ASSERT_EQ(
        call("POST", "/api/rtu/connect", fmt::format(R"({{"port": "{}", "timeout": 0.5}})", pair.near_end())).status,
        200u);
    const auto id = start(pair.far_end());
    struct Refusal {
        std::string body;
        unsigned status;
        std::string code;
    };
    // A port that cannot be opened gives 409, settings that do not fit give 422. The framing and
    // baudrate rows name the far end, which is already held, so their 422 also shows that settings
    // are judged before the port is tried.
    const std::vector<Refusal> refusals{
        // held by Korvane's own client, and by another simulated device
        {fmt::format(R"({{"transport": "serial", "port": "{}"}})", pair.near_end()), 409, "PORT_OPEN_FAILED"},
        {fmt::format(R"({{"transport": "serial", "port": "{}"}})", pair.far_end()), 409, "PORT_OPEN_FAILED"},
        {R"({"transport": "serial", "port": "/dev/korvane-no-such-port"})", 409, "PORT_OPEN_FAILED"},
        {R"({"transport": "serial"})", 422, "VALIDATION_ERROR"},
        {fmt::format(R"({{"transport": "serial", "port": "{}", "framing": "mbap"}})", pair.far_end()), 422,
         "VALIDATION_ERROR"},
        {fmt::format(R"({{"transport": "serial", "port": "{}", "baudrate": 300}})", pair.far_end()), 422,
         "VALIDATION_ERROR"},
    };
    for (const auto& r : refusals) {
        SCOPED_TRACE(r.body);
        const auto answer = call("POST", "/api/sim/devices", r.body);
        EXPECT_EQ(answer.status, r.status) << answer.body;
        EXPECT_EQ(answer.json().at("error").at("code"), r.code.c_str()) << answer.body;
    }
    // a serial line has no connection to close and no transaction id
    for (const auto* kind : {"close", "wrong_transaction"}) {
        const auto answer =
            call("POST", fmt::format("/api/sim/devices/{}/faults", id), fmt::format(R"({{"kind": "{}"}})", kind));
        EXPECT_EQ(answer.status, 422u) << answer.body;
    }
    // stopped, the port is free for another; started again, it is held once more
    EXPECT_EQ(call("POST", fmt::format("/api/sim/devices/{}/stop", id)).json().at("device").at("running"), false);
    const auto other = start(pair.far_end());
    // The failed start leaves the stopped device registered: the same id starts successfully once
    // the other device is removed.
    EXPECT_EQ(call("POST", fmt::format("/api/sim/devices/{}/start", id)).status, 409u);
    remove(other);
    EXPECT_EQ(call("POST", fmt::format("/api/sim/devices/{}/start", id)).json().at("device").at("running"), true);
    call("POST", "/api/rtu/disconnect", "{}");
    remove(id);
}

}  // namespace
}  // namespace korvane

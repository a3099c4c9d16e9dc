// Modbus TCP routes with "framing": "rtu": RTU frames over the TCP connection, against the
// fake device speaking raw RTU. Good replies, damaged ones, and what the traffic shows.

#include <functional>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "http_test_client.hpp"
#include "modbus/framing/rtu.hpp"
#include "shared_server_suite.hpp"
#include "support/fake_tcp_device.hpp"

namespace korvane {
namespace {

namespace json = boost::json;
using test::Bytes;
using test::FakeTcpDevice;

// Drives Modbus routes over HTTP with RTU framing and checks both the JSON answer and the recorded
// traffic. A test scripts a fake device, takes the newest sequence number, makes its call and then
// reads the frames recorded after that number. The order matters: server_ is static, so its
// traffic may already hold frames of earlier calls, and a number taken after the call would hide
// the frames under test.
class TcpRtuFraming : public test::SharedServerSuite {
protected:
    // `members` is pasted after a comma, so it must hold at least one JSON member; an empty string
    // would leave a trailing comma and make the body invalid.
    static test::HttpResult call(const std::string& endpoint, unsigned short device_port, const std::string& members) {
        return test::post_json(
            server_->port(), "/api/" + endpoint,
            fmt::format(R"({{"port": {}, "framing": "rtu", "connect_timeout": 0.5, {}}})", device_port, members));
    }

    // Asks for frames after 2^53 - 1, a number no real frame reaches, so `next` comes back as the
    // newest sequence number and serves as the baseline for frames_after().
    static std::uint64_t newest() {
        return test::get(server_->port(), "/api/traffic?after=9007199254740991")
            .json()
            .at("next")
            .to_number<std::uint64_t>();
    }
    // "dir hex | note" of each frame after `after`.
    static std::vector<std::string> frames_after(std::uint64_t after) {
        std::vector<std::string> out;
        const auto r = test::get(server_->port(), fmt::format("/api/traffic?after={}", after));
        // Held in a local so that the array walked below has an owner that outlives the loop.
        const auto answer = r.json();
        for (const auto& f : answer.at("frames").as_array())
            out.push_back(fmt::format("{} {} | {}", std::string(f.at("dir").as_string()),
                                      std::string(f.at("hex").as_string()), std::string(f.at("note").as_string())));
        return out;
    }
};

std::string hex(const Bytes& bytes) {
    std::string out;
    for (const auto b : bytes) out += fmt::format("{}{:02X}", out.empty() ? "" : " ", b);
    return out;
}

TEST_F(TcpRtuFraming, ReadsAndWritesThroughRtuFrames) {
    FakeTcpDevice device(test::rtu_reply(), {.rtu = true});
    const auto from = newest();
    // The values are 0x1000 plus the register address: address 2 gives 0x1002 = 4098, then 4099
    // and 4100.
    auto r = call("read_holding", device.port(), R"("unit": 5, "address": 2, "count": 3)");
    ASSERT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(r.json().at("values"), json::parse("[4098, 4099, 4100]"));
    // frame() puts the unit in front of the PDU and two CRC bytes behind it, so the expected
    // traffic is built here without spelling out a checksum.
    const Bytes request = framing::rtu::frame(5, Bytes{3, 0, 2, 0, 3});
    const Bytes reply = framing::rtu::frame(5, Bytes{3, 6, 0x10, 0x02, 0x10, 0x03, 0x10, 0x04});
    EXPECT_EQ(frames_after(from), (std::vector<std::string>{"tx " + hex(request) + " | ", "rx " + hex(reply) + " | "}));

    for (const char* read : {"read_input", "read_coils", "read_discrete"}) {
        SCOPED_TRACE(read);
        EXPECT_EQ(call(read, device.port(), R"("count": 10)").status, 200u);
    }
    r = call("read_coils", device.port(), R"("address": 0, "count": 4)");
    EXPECT_EQ(r.json().at("values"), json::parse("[true, false, false, true]"));
    r = call("write_holding_single", device.port(), R"("address": 7, "value": 513)");
    EXPECT_EQ(r.status, 200u) << r.body;
}

TEST_F(TcpRtuFraming, DamagedRepliesAreRefused) {
    struct Case {
        std::string name;
        // Changes the complete reply, unit and CRC included, before the device sends it.
        std::function<void(Bytes&)> edit;
        unsigned status;
        std::string code;
        std::string rx_note;  // the note of the first received frame
    };
    // The first two cases end as time-outs, the other two as refusals with 502. The short frame
    // loses 3 of its 9 bytes (unit, function, count, 4 data, 2 CRC). The reply from another unit
    // is framed again with a matching CRC, so the unit is its one fault.
    const std::vector<Case> cases{
        {"bad CRC", [](Bytes& b) { b.back() ^= 0xFF; }, 504, "TIMEOUT_ERROR", "bad CRC"},
        {"short frame", [](Bytes& b) { b.resize(b.size() - 3); }, 504, "TIMEOUT_ERROR", "incomplete reply: time-out"},
        {"another unit", [](Bytes& b) { b = framing::rtu::frame(b[0] + 1, Bytes(b.begin() + 1, b.end() - 2)); }, 502,
         "MODBUS_ERROR", "refused: reply from unit 2 (expected 1)"},
        {"byte count too large",
         [](Bytes& b) {
             // The byte count 0xFF announces 1 + 1 + 1 + 255 + 2 = 260 bytes, above the limit of
             // 256, so the refusal comes from the announced length and not from the few bytes
             // sent.
             b = framing::rtu::frame(1, Bytes{3, 0xFF});
         },
         502, "MODBUS_ERROR", "refused: reply frame of 260 bytes (at most 256)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeTcpDevice device(test::rtu_reply(c.edit), {.rtu = true});
        const auto from = newest();
        const auto r = call("read_holding", device.port(), R"("unit": 1, "count": 2)");
        EXPECT_EQ(r.status, c.status) << r.body;
        EXPECT_EQ(std::string(r.json().at("error").at("code").as_string()), c.code);
        const auto frames = frames_after(from);
        // Frame 0 is the request and frame 1 the first thing received. Further attempts may add
        // frames, so the count is a lower bound that also guards the index.
        ASSERT_GE(frames.size(), 2u);
        EXPECT_TRUE(frames[1].starts_with("rx ")) << frames[1];
        EXPECT_TRUE(frames[1].ends_with("| " + c.rx_note)) << frames[1];
    }
}

TEST_F(TcpRtuFraming, TrailingBytesAreShownAndTheReplyTaken) {
    // The extra bytes go behind the CRC. The reply's own byte count of 2 ends it after 7 bytes,
    // which leaves AA BB to be recorded as a frame of its own.
    FakeTcpDevice device(test::rtu_reply([](Bytes& b) { b.insert(b.end(), {0xAA, 0xBB}); }), {.rtu = true});
    const auto from = newest();
    const auto r = call("read_input", device.port(), R"("unit": 1, "count": 1)");
    ASSERT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(r.json().at("values"), json::parse("[8192]"));
    const auto frames = frames_after(from);
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[1], "rx " + hex(framing::rtu::frame(1, Bytes{4, 2, 0x20, 0x00})) + " | ");
    EXPECT_EQ(frames[2], "rx AA BB | trailing bytes after the reply");
}

// RTU frames carry no transaction id: with keep_alive requests take turns, but each has a
// connection of its own, so that a repeated or late reply can never answer the next one.
TEST_F(TcpRtuFraming, KeepAliveNeverSendsTwoRequestsOnOneConnection) {
    FakeTcpDevice device(test::rtu_reply(), {.rtu = true});
    for (int i = 0; i < 3; ++i) {
        const auto r = call("read_holding", device.port(), fmt::format(R"("keep_alive": true, "address": {})", i));
        ASSERT_EQ(r.status, 200u) << r.body;
    }
    const auto connections = device.connections();
    ASSERT_EQ(connections.size(), 3u);
    // Three connections with one request apiece show that keep_alive did not reuse a socket.
    for (const auto& c : connections) EXPECT_EQ(c.requests, 1);
}

TEST_F(TcpRtuFraming, ExceptionRepliesAreJudgedAsOverMbap) {
    // An exception reply carries the function with its high bit set, 0x03 | 0x80 = 0x83, and then
    // the code. Code 2 yields the address text below.
    FakeTcpDevice device(test::rtu_reply([](Bytes& b) {
                             b = framing::rtu::frame(b[0], Bytes{0x83, 0x02});
                         }),
                         {.rtu = true});
    const auto r = call("read_holding", device.port(), R"("count": 1)");
    EXPECT_EQ(r.body,
              R"({"ok":false,"error":{"code":"MODBUS_ERROR","detail":"Ошибка чтения регистра: неверный адрес"}})");
}

}  // namespace
}  // namespace korvane

// Modbus ASCII on a real serial line (a socat pty pair): against pymodbus's ASCII framer as
// an independent peer, and against the fake device for what pymodbus will not do (a wrong
// LRC, a reply from another unit, silence). The line is 8N1: a pty takes no 7-bit characters.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/rtu_errors.hpp"
#include "modbus/rtu/modbus_rtu_client.hpp"
#include "modbus/rtu/serial_binding.hpp"
#include "support/fake_rtu_device.hpp"
#include "support/pty_pair.hpp"
#include "support/pymodbus_serial_server.hpp"

namespace korvane {
namespace {

using test::FakeRtuDevice;
namespace replies = test::rtu_replies;
using Bytes = std::vector<std::uint8_t>;

rtu::LineSettings ascii_line(const std::string& port, double timeout) {
    rtu::LineSettings line{.port = port, .timeout = timeout};
    line.framing = "ascii";
    return line;
}

std::string text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

TEST(SerialAsciiLine, ReadsAndWritesAPymodbusDevice) {
    test::PtyPair pair;
    test::PymodbusSerialServer peer(pair.far_end(), "ascii");
    ModbusRtuClient client(api::rtu_words(), rtu::native_binding());
    ASSERT_TRUE(client.connect(pair.near_end(), 9600, "N", 1, 8, 2.0, "ascii"));
    EXPECT_EQ(client.read_holding_registers(1, 3), (std::vector<std::uint16_t>{0x1001, 0x1002, 0x1003}));
    EXPECT_EQ(client.read_input_registers(0, 2, 5), (std::vector<std::uint16_t>{0x2000, 0x2001}));
    EXPECT_EQ(client.read_coils(0, 4), (std::vector<bool>{true, false, false, true}));
    EXPECT_TRUE(client.write_single_register(7, 0xBEEF));
    EXPECT_EQ(client.read_holding_registers(7, 1), (std::vector<std::uint16_t>{0xBEEF}));
    // 125 registers: the longest reply of a read, 255 bytes of hex between ':' and CR LF.
    const auto many = client.read_holding_registers(0, 125);
    ASSERT_EQ(many.size(), 125u);
    EXPECT_EQ(many[124], 0x1000 + 124);
    client.disconnect();
}

TEST(SerialAsciiLine, FramesGoOutAsTextAndTheReplyIsTakenUpToItsLineEnd) {
    test::PtyPair pair;
    FakeRtuDevice device(pair.far_end(), 1, FakeRtuDevice::Framing::ascii,
                         replies::trailing_bytes(std::chrono::milliseconds(20)));
    auto line = rtu::native_binding()->create(ascii_line(pair.near_end(), 1.0));
    ASSERT_TRUE(line->open());
    const Bytes request{0x03, 0x00, 0x02, 0x00, 0x01};
    const rtu::SerialReply first = line->exchange(1, request);
    EXPECT_EQ(text(first.bytes.request), ":010300020001F9\r\n");
    EXPECT_EQ(first.pdu, (Bytes{0x03, 0x02, 0x10, 0x02}));
    EXPECT_EQ(first.frame, text(first.bytes.received).find('\n') + 1);
    // The stray bytes that follow the reply wait on the line; the next exchange drops them
    // before its request instead of reading them as its reply.
    ASSERT_TRUE(pair.wait_until_waiting(3, std::chrono::seconds(5)));
    const rtu::SerialReply second = line->exchange(1, request);
    EXPECT_EQ(second.bytes.stale, (Bytes{0x00, 0xFF, 0x55}));
    EXPECT_EQ(second.pdu, first.pdu);
    EXPECT_TRUE(device.wait_for_replies(2, std::chrono::seconds(5)));
}

TEST(SerialAsciiLine, EachBrokenReplyIsItsOwnFailureAndTheLineGoesOn) {
    test::PtyPair pair;
    FakeRtuDevice device(pair.far_end(), 1, FakeRtuDevice::Framing::ascii);
    auto line = rtu::native_binding()->create(ascii_line(pair.near_end(), 0.3));
    ASSERT_TRUE(line->open());
    struct Case {
        test::RtuReplyFunction reply;
        bool io;  // SerialIoFailure, else SerialProtocolFailure
        std::string text;
    };
    for (const Case& c : {Case{replies::bad_check(), true, "Invalid LRC"},
                          Case{replies::other_unit(), false, "Response not from requested slave"},
                          Case{replies::silent(), true, "Connection timed out"}}) {
        SCOPED_TRACE(c.text);
        device.set_reply(c.reply);
        const Bytes request{0x03, 0x00, 0x14, 0x00, 0x02};
        try {
            line->exchange(1, request);
            ADD_FAILURE() << "no failure";
        } catch (const rtu::SerialIoFailure& e) {
            EXPECT_TRUE(c.io);
            EXPECT_EQ(std::string(e.what()), c.text);
        } catch (const rtu::SerialProtocolFailure& e) {
            EXPECT_FALSE(c.io);
            EXPECT_EQ(std::string(e.what()), c.text);
            EXPECT_EQ(e.bytes().received.front(), ':');  // the frame that came is kept for the record
        }
        device.set_reply(replies::answer_values());
        EXPECT_EQ(line->exchange(1, Bytes{0x03, 0x00, 0x00, 0x00, 0x01}).pdu, (Bytes{0x03, 0x02, 0x10, 0x00}));
    }
}

TEST(SerialAsciiLine, AnUnknownFramingIsRefused) {
    rtu::LineSettings line{.port = "/dev/null"};
    line.framing = "tcp";
    EXPECT_THROW(rtu::native_binding()->create(line), std::invalid_argument);
}

}  // namespace
}  // namespace korvane

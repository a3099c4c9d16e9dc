// Modbus ASCII on a real serial line (a socat pty pair): against pymodbus's ASCII framer as
// an independent peer, and against the fake device for what pymodbus will not do (a wrong
// LRC, a reply from another unit, silence). The line is 8N1: a pty takes no 7-bit characters.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "api/rtu_errors.hpp"
#include "modbus/rtu/modbus_rtu_client.hpp"
#include "modbus/rtu/serial_binding.hpp"
#include "support/fake_rtu_device.hpp"
#include "support/on_loop.hpp"
#include "support/pty_pair.hpp"
#include "support/pymodbus_serial_server.hpp"

namespace korvane {
namespace {

namespace asio = boost::asio;
using test::FakeRtuDevice;
namespace replies = test::rtu_replies;
using Bytes = std::vector<std::uint8_t>;

rtu::LineSettings ascii_line(const std::string& port, double timeout) {
    rtu::LineSettings line{.port = port, .timeout = timeout};
    line.framing = "ascii";
    return line;
}

std::string text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

rtu::SerialReply reply_of(rtu::LineOutcome outcome) {
    if (const auto* failure = std::get_if<rtu::LineFailure>(&outcome)) {
        ADD_FAILURE() << "the exchange failed: " << failure->text;
        return {};
    }
    return std::get<rtu::SerialReply>(std::move(outcome));
}

TEST(SerialAsciiLine, ReadsAndWritesAPymodbusDevice) {
    test::PtyPair pair;
    test::PymodbusSerialServer peer(pair.far_end(), "ascii");
    asio::io_context io;
    ModbusRtuClient client(api::rtu_words(), rtu::native_binding());
    ASSERT_TRUE(client.connect(pair.near_end(), 9600, "N", 1, 8, 2.0, "ascii"));
    EXPECT_EQ(test::on_loop(io, client.read_holding_registers(1, 3)),
              (std::vector<std::uint16_t>{0x1001, 0x1002, 0x1003}));
    EXPECT_EQ(test::on_loop(io, client.read_input_registers(0, 2, 5)), (std::vector<std::uint16_t>{0x2000, 0x2001}));
    EXPECT_EQ(test::on_loop(io, client.read_coils(0, 4)), (std::vector<bool>{true, false, false, true}));
    EXPECT_TRUE(test::on_loop(io, client.write_single_register(7, 0xBEEF)));
    EXPECT_EQ(test::on_loop(io, client.read_holding_registers(7, 1)), (std::vector<std::uint16_t>{0xBEEF}));
    // 125 registers: the longest reply of a read, 255 bytes of hex between ':' and CR LF.
    const auto many = test::on_loop(io, client.read_holding_registers(0, 125));
    ASSERT_EQ(many.size(), 125u);
    EXPECT_EQ(many[124], 0x1000 + 124);
    client.disconnect();
}

TEST(SerialAsciiLine, FramesGoOutAsTextAndTheReplyIsTakenUpToItsLineEnd) {
    test::PtyPair pair;
    FakeRtuDevice device(pair.far_end(), 1, FakeRtuDevice::Framing::ascii,
                         replies::trailing_bytes(std::chrono::milliseconds(20)));
    asio::io_context io;  // outlives the line, whose port is an object of this loop
    auto line = rtu::native_binding()->create(ascii_line(pair.near_end(), 1.0));
    ASSERT_TRUE(line->open());
    const Bytes request{0x03, 0x00, 0x02, 0x00, 0x01};
    const rtu::SerialReply first = reply_of(test::on_loop(io, line->exchange(1, request)));
    EXPECT_EQ(text(first.bytes.request), ":010300020001F9\r\n");
    EXPECT_EQ(first.pdu, (Bytes{0x03, 0x02, 0x10, 0x02}));
    EXPECT_EQ(first.frame, text(first.bytes.received).find('\n') + 1);
    // The stray bytes that follow the reply wait on the line; the next exchange drops them
    // before its request instead of reading them as its reply.
    ASSERT_TRUE(pair.wait_until_waiting(3, std::chrono::seconds(5)));
    const rtu::SerialReply second = reply_of(test::on_loop(io, line->exchange(1, request)));
    EXPECT_EQ(second.bytes.stale, (Bytes{0x00, 0xFF, 0x55}));
    EXPECT_EQ(second.pdu, first.pdu);
    EXPECT_TRUE(device.wait_for_replies(2, std::chrono::seconds(5)));
}

TEST(SerialAsciiLine, EachBrokenReplyIsItsOwnFailureAndTheLineGoesOn) {
    test::PtyPair pair;
    FakeRtuDevice device(pair.far_end(), 1, FakeRtuDevice::Framing::ascii);
    asio::io_context io;  // outlives the line, whose port is an object of this loop
    auto line = rtu::native_binding()->create(ascii_line(pair.near_end(), 0.3));
    ASSERT_TRUE(line->open());
    struct Case {
        test::RtuReplyFunction reply;
        bool io;  // an io failure, else a protocol failure
        std::string text;
    };
    for (const Case& c : {Case{replies::bad_check(), true, "Invalid LRC"},
                          Case{replies::other_unit(), false, "Response not from requested slave"},
                          Case{replies::silent(), true, "Connection timed out"}}) {
        SCOPED_TRACE(c.text);
        device.set_reply(c.reply);
        const Bytes request{0x03, 0x00, 0x14, 0x00, 0x02};
        const auto outcome = test::on_loop(io, line->exchange(1, request));
        const auto* failure = std::get_if<rtu::LineFailure>(&outcome);
        ASSERT_NE(failure, nullptr) << "no failure";
        EXPECT_EQ(failure->kind == rtu::LineFailure::Kind::io, c.io);
        EXPECT_EQ(failure->text, c.text);
        if (!c.io) {
            EXPECT_EQ(failure->bytes.received.front(), ':');  // the frame that came is kept for the record
        }
        device.set_reply(replies::answer_values());
        const Bytes read_one{0x03, 0x00, 0x00, 0x00, 0x01};
        EXPECT_EQ(reply_of(test::on_loop(io, line->exchange(1, read_one))).pdu, (Bytes{0x03, 0x02, 0x10, 0x00}));
    }
}

TEST(SerialAsciiLine, AnUnknownFramingIsRefused) {
    rtu::LineSettings line{.port = "/dev/null"};
    line.framing = "tcp";
    EXPECT_THROW(rtu::native_binding()->create(line), std::invalid_argument);
}

}  // namespace
}  // namespace korvane

// The serial line's side of RTU framing: what a checked reply frame makes of an exchange, and
// the timing of a line.

#include <gtest/gtest.h>

#include "modbus/framing/rtu.hpp"
#include "modbus/rtu/serial_binding.hpp"
#include "modbus/rtu/serial_line.hpp"

namespace korvane::rtu {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(SerialLine, TakingAFrameKeepsTheBytesAndNamesEachFailure) {
    Bytes received = framing::rtu::frame(1, Bytes{0x03, 0x02, 0x12, 0x34});
    received.insert(received.end(), {0x00, 0xFF});
    const auto outcome =
        take_reply_frame(framing::rtu::check_reply_frame(received, 1, false), LineBytes{{}, {}, received});
    ASSERT_TRUE(std::holds_alternative<SerialReply>(outcome));
    const auto& reply = std::get<SerialReply>(outcome);
    EXPECT_EQ(reply.pdu, (Bytes{0x03, 0x02, 0x12, 0x34}));
    EXPECT_EQ(reply.bytes.received, received);  // trailing bytes stay on the record, apart from the frame

    using Verdict = framing::rtu::ReplyFrameCheck::Verdict;
    struct Case {
        Verdict verdict;
        bool io;  // an input/output failure (the line closes), else a protocol failure
        const char* text;
    };
    for (const Case& c :
         {Case{Verdict::need_more, true, "Connection timed out"}, Case{Verdict::bad_crc, true, "Invalid CRC"},
          Case{Verdict::other_unit, false, "Response not from requested slave"},
          Case{Verdict::too_long, false, "Too many data"}, Case{Verdict::too_short, false, "Invalid data"}}) {
        SCOPED_TRACE(c.text);
        const auto outcome = take_reply_frame({c.verdict, 0, 0}, LineBytes{{}, {}, received});
        const auto* failure = std::get_if<LineFailure>(&outcome);
        ASSERT_NE(failure, nullptr);
        EXPECT_EQ(failure->kind == LineFailure::Kind::io, c.io);
        EXPECT_EQ(failure->text, c.text);
        EXPECT_EQ(failure->bytes.received, received);
    }
}

TEST(SerialLine, CharacterTimeFollowsTheLineSettings) {
    LineSettings line;  // 9600 8N1
    EXPECT_EQ(character_bits(line), 10);
    EXPECT_EQ(transmission_time(45, line), std::chrono::microseconds(46875));
    EXPECT_EQ(frame_gap(line), std::chrono::microseconds(3646));
    line.parity = "E";
    line.stopbits = 2;
    line.bytesize = 7;
    EXPECT_EQ(character_bits(line), 11);
    line.baudrate = 1200;
    EXPECT_EQ(transmission_time(8, line), std::chrono::microseconds(73334));
    line.baudrate = 115200;
    EXPECT_EQ(frame_gap(line), std::chrono::microseconds(1750));  // fixed above 19200 baud
}

}  // namespace
}  // namespace korvane::rtu

// RTU framing: CRC, request frames, how far a reply frame reaches from its first bytes, and
// the timing of a line.

#include <gtest/gtest.h>

#include "modbus/rtu/rtu_frame.hpp"
#include "modbus/rtu/serial_binding.hpp"

namespace korvane::rtu {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Kind = FrameLength::Kind;

TEST(RtuFrameTest, RequestFrameCarriesUnitPduAndCrcLowByteFirst) {
    // Read 10 holding registers from address 0 of unit 1: the example frame of the protocol's guide.
    EXPECT_EQ(frame(1, Bytes{0x03, 0x00, 0x00, 0x00, 0x0A}), (Bytes{0x01, 0x03, 0x00, 0x00, 0x00, 0x0A, 0xC5, 0xCD}));
    EXPECT_TRUE(crc_ok(Bytes{0x01, 0x03, 0x00, 0x00, 0x00, 0x0A, 0xC5, 0xCD}));
    EXPECT_FALSE(crc_ok(Bytes{0x01, 0x03, 0x00, 0x00, 0x00, 0x0A, 0xCD, 0xC5}));
    EXPECT_FALSE(crc_ok(Bytes{0x01, 0x03, 0x00}));
}

TEST(RtuFrameTest, ReplyLengthFollowsFunctionCodeAndByteCount) {
    struct Case {
        Bytes head;
        Kind kind;
        std::size_t bytes;
    };
    for (const Case& c : {
             Case{{}, Kind::need_more, 2},
             Case{{0x01}, Kind::need_more, 2},
             Case{{0x01, 0x03}, Kind::need_more, 3},
             Case{{0x01, 0x03, 0x04}, Kind::known, 9},
             Case{{0x01, 0x01, 0x02, 0xFF}, Kind::known, 7},
             Case{{0x01, 0x04, 0xFA}, Kind::known, 255},
             Case{{0x01, 0x83}, Kind::known, 5},
             Case{{0x01, 0x86, 0x02}, Kind::known, 5},
             Case{{0x01, 0x06}, Kind::known, 8},
             Case{{0x01, 0x10}, Kind::known, 8},
             Case{{0x01, 0x16}, Kind::known, 10},
             Case{{0x01, 0x18, 0x00}, Kind::need_more, 4},
             Case{{0x01, 0x18, 0x01, 0x02}, Kind::known, 264},
             Case{{0x01, 0x2B}, Kind::need_more, 3},
             Case{{0x01, 0x2B, 0x0D}, Kind::unknown, 0},
             Case{{0x01, 0x2B, 0x0E, 0x01}, Kind::need_more, 8},
             Case{{0x01, 0x2B, 0x0E, 0x01, 0x81, 0x00, 0x00, 0x00}, Kind::known, 10},
             Case{{0x01, 0x2B, 0x0E, 0x01, 0x81, 0x00, 0x00, 0x02}, Kind::need_more, 10},
             Case{{0x01, 0x2B, 0x0E, 0x01, 0x81, 0x00, 0x00, 0x02, 0x00, 0x03}, Kind::need_more, 15},
             Case{{0x01, 0x2B, 0x0E, 0x01, 0x81, 0x00, 0x00, 0x02, 0x00, 0x03, 'a', 'b', 'c', 0x01, 0x01}, Kind::known,
                  18},
             Case{{0x01, 0xAB}, Kind::known, 5},
             Case{{0x01, 0x00}, Kind::unknown, 0},
         }) {
        SCOPED_TRACE(testing::PrintToString(c.head));
        const auto length = reply_frame_length(c.head);
        EXPECT_EQ(length.kind, c.kind);
        EXPECT_EQ(length.bytes, c.bytes);
    }
}

TEST(RtuFrameTest, CharacterTimeFollowsTheLineSettings) {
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

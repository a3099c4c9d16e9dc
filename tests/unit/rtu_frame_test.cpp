// RTU framing: CRC, request frames, how far a reply frame reaches from its first bytes, and
// the timing of a line.

#include <gtest/gtest.h>

#include "modbus/rtu/rtu_frame.hpp"
#include "modbus/rtu/serial_binding.hpp"

namespace korvane::rtu {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Kind = FrameLength::Kind;

// The same PDU and frame as the framing codec's own test, here for korvane::rtu: 1 unit byte, 5
// PDU bytes and 2 CRC bytes.
TEST(RtuFrameTest, RequestFrameCarriesUnitPduAndCrcLowByteFirst) {
    // Read 10 holding registers from address 0 of unit 1: the example frame of the protocol's guide.
    EXPECT_EQ(frame(1, Bytes{0x03, 0x00, 0x00, 0x00, 0x0A}), (Bytes{0x01, 0x03, 0x00, 0x00, 0x00, 0x0A, 0xC5, 0xCD}));
    EXPECT_TRUE(crc_ok(Bytes{0x01, 0x03, 0x00, 0x00, 0x00, 0x0A, 0xC5, 0xCD}));
    // Swapping the CRC bytes must be noticed, or a sender with the wrong byte order would pass.
    EXPECT_FALSE(crc_ok(Bytes{0x01, 0x03, 0x00, 0x00, 0x00, 0x0A, 0xCD, 0xC5}));
    EXPECT_FALSE(crc_ok(Bytes{0x01, 0x03, 0x00}));
}

TEST(RtuFrameTest, ReplyLengthFollowsFunctionCodeAndByteCount) {
    struct Case {
        Bytes head;
        Kind kind;
        // The whole frame for known, the bytes needed to decide further for need_more, and 0 for
        // unknown.
        std::size_t bytes;
    };
    // The rows follow a frame as it grows. A lone unit needs 2 bytes, function 0x03 needs a third
    // for its byte count, and the count 4 settles the end at 3 + 4 + 2 = 9. The count 0xFA = 250
    // gives 255. Extra bytes already there, such as the 0xFF after count 2, do not change the
    // answer of 7.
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

// What the bytes after a request make of the reply: only a whole frame from the unit asked,
// its CRC right, is a reply; what came behind it stays apart as trailing bytes.
TEST(RtuFrameTest, AReplyIsAWholeFrameOfTheUnitAskedWithItsCrcRight) {
    using Verdict = ReplyFrameCheck::Verdict;
    const Bytes reply = frame(1, Bytes{0x03, 0x02, 0x12, 0x34});  // 7 bytes
    // Works on a copy of its first argument, so the same reply can serve several rows.
    const auto with = [](Bytes bytes, const Bytes& more) {
        bytes.insert(bytes.end(), more.begin(), more.end());
        return bytes;
    };
    Bytes spoiled = reply;
    // Damage in the last CRC byte leaves unit, function and byte count intact, so the row reaches
    // bad_crc and not an earlier verdict.
    spoiled.back() ^= 0x01;
    Bytes unknown = frame(1, Bytes{0x41, 0x01, 0x02});  // a function the framing does not know
    struct Case {
        const char* what;
        Bytes received;
        bool silent;
        Verdict verdict;
        std::size_t frame;
    };
    // The verdict concerns the first frame, so a second copy or stray bytes behind it leave the
    // length at 7. For the unknown function 0x41 the same 6 bytes give need_more on a busy line
    // and a reply on a silent one. Three bytes are fewer than unit, function and CRC need, so
    // silence makes them too_short.
    for (const Case& c : {
             Case{"the reply", reply, false, Verdict::reply, 7},
             Case{"the reply and trailing bytes", with(reply, {0x00, 0xFF, 0x55}), false, Verdict::reply, 7},
             Case{"the reply twice", with(reply, reply), false, Verdict::reply, 7},
             Case{"half the reply", Bytes(reply.begin(), reply.begin() + 4), true, Verdict::need_more, 0},
             Case{"a wrong CRC", spoiled, false, Verdict::bad_crc, 7},
             Case{"a wrong CRC, the right frame behind it", with(spoiled, reply), false, Verdict::bad_crc, 7},
             Case{"another unit", frame(2, Bytes{0x03, 0x02, 0x12, 0x34}), false, Verdict::other_unit, 7},
             Case{"a length past the largest frame", Bytes{0x01, 0x18, 0x01, 0x00}, false, Verdict::too_long, 0},
             Case{"an unknown function, the line still busy", unknown, false, Verdict::need_more, 0},
             Case{"an unknown function, the line silent", unknown, true, Verdict::reply, 6},
             Case{"three bytes, then silence", Bytes{0x01, 0x41, 0x00}, true, Verdict::too_short, 3},
         }) {
        SCOPED_TRACE(c.what);
        const ReplyFrameCheck check = check_reply_frame(c.received, 1, c.silent);
        EXPECT_EQ(check.verdict, c.verdict);
        EXPECT_EQ(check.frame, c.frame);
    }
}

// check_reply_frame judges the bytes and take_reply_frame acts on the verdict: it returns the PDU,
// or throws a failure that carries the bytes of the line. Both ways the received bytes come out
// whole, including those that belong to no frame.
TEST(RtuFrameTest, TakingAFrameKeepsTheBytesAndNamesEachFailure) {
    Bytes received = frame(1, Bytes{0x03, 0x02, 0x12, 0x34});
    // Nine bytes in all: the frame of 7, then two that are not part of it.
    received.insert(received.end(), {0x00, 0xFF});
    const SerialReply reply = take_reply_frame(check_reply_frame(received, 1, false), LineBytes{{}, {}, received});
    // Unit and CRC are stripped; the function code and the byte count stay in the PDU.
    EXPECT_EQ(reply.pdu, (Bytes{0x03, 0x02, 0x12, 0x34}));
    EXPECT_EQ(reply.bytes.received, received);  // trailing bytes stay on the record, apart from the frame

    using Verdict = ReplyFrameCheck::Verdict;
    struct Case {
        Verdict verdict;
        bool io;  // an input/output failure (the line closes), else a protocol failure
        const char* text;
    };
    // A timeout and a wrong CRC are input/output failures. A wrong unit or an impossible length is
    // a protocol failure, which does not close the line.
    for (const Case& c : {Case{Verdict::need_more, true, "Connection timed out"},
                          Case{Verdict::bad_crc, true, "Invalid CRC"},
                          Case{Verdict::other_unit, false, "Response not from requested slave"},
                          Case{Verdict::too_long, false, "Too many data"},
                          Case{Verdict::too_short, false, "Invalid data"}}) {
        SCOPED_TRACE(c.text);
        try {
            // The check is made by hand from the verdict alone, so the failure cannot depend on
            // what the received bytes would really give.
            take_reply_frame({c.verdict, 0, 0}, LineBytes{{}, {}, received});
            // Reached when nothing was thrown. It records a failure without throwing, so the
            // handler below does not swallow it.
            ADD_FAILURE() << "taken";
        } catch (const SerialLineFailure& e) {
            // Caught by the base type; the cast gives null for a failure that is not of the
            // input/output kind.
            EXPECT_EQ(dynamic_cast<const SerialIoFailure*>(&e) != nullptr, c.io);
            EXPECT_STREQ(e.what(), c.text);
            EXPECT_EQ(e.bytes().received, received);
        }
    }
}

TEST(RtuFrameTest, CharacterTimeFollowsTheLineSettings) {
    LineSettings line;  // 9600 8N1
    // 1 start bit + 8 data bits + no parity bit + 1 stop bit.
    EXPECT_EQ(character_bits(line), 10);
    // 45 characters of 10 bits at 9600 baud: 450 / 9600 s = 46.875 ms, exact in microseconds.
    EXPECT_EQ(transmission_time(45, line), std::chrono::microseconds(46875));
    // The gap is 3.5 characters: 35 / 9600 s = 3645.8 microseconds, rounded up so that the wait is
    // not shorter than the rule asks.
    EXPECT_EQ(frame_gap(line), std::chrono::microseconds(3646));
    line.parity = "E";
    line.stopbits = 2;
    line.bytesize = 7;
    // 1 start + 7 data + 1 parity + 2 stop bits.
    EXPECT_EQ(character_bits(line), 11);
    line.baudrate = 1200;
    // 88 bits / 1200 baud = 73333.3 microseconds, rounded up again.
    EXPECT_EQ(transmission_time(8, line), std::chrono::microseconds(73334));
    line.baudrate = 115200;
    // By characters this would be 38.5 / 115200 s, about 334 microseconds.
    EXPECT_EQ(frame_gap(line), std::chrono::microseconds(1750));  // fixed above 19200 baud
}

}  // namespace
}  // namespace korvane::rtu

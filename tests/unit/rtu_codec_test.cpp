// RTU codec: CRC, frames, how far a request or reply frame reaches from its first bytes,
// decoding hostile bytes, and the round trip.

#include <gtest/gtest.h>

#include "modbus/framing/rtu.hpp"

namespace korvane::framing::rtu {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Kind = FrameLength::Kind;

// frame() takes the PDU alone and puts the unit in front and two CRC bytes behind, so 5 PDU bytes
// become 8. The checks after it show that crc_ok minds the order of the CRC bytes and gives a
// plain false on input too short to be a frame.
TEST(RtuCodec, RequestFrameCarriesUnitPduAndCrcLowByteFirst) {
    // Read 10 holding registers from address 0 of unit 1: the example frame of the protocol's guide.
    EXPECT_EQ(frame(1, Bytes{0x03, 0x00, 0x00, 0x00, 0x0A}), (Bytes{0x01, 0x03, 0x00, 0x00, 0x00, 0x0A, 0xC5, 0xCD}));
    EXPECT_TRUE(crc_ok(Bytes{0x01, 0x03, 0x00, 0x00, 0x00, 0x0A, 0xC5, 0xCD}));
    // The same CRC with its two bytes swapped: the low byte, 0xC5, has to come first.
    EXPECT_FALSE(crc_ok(Bytes{0x01, 0x03, 0x00, 0x00, 0x00, 0x0A, 0xCD, 0xC5}));
    // Unit, function and CRC already take four bytes, so three cannot hold a frame.
    EXPECT_FALSE(crc_ok(Bytes{0x01, 0x03, 0x00}));
}

// Lengths count the whole frame, unit and CRC included. The function code picks the rule: a fixed
// size, a byte count to add, or for 0x2B a walk over the objects. A known code with its high bit
// set is an exception reply of 5 bytes.
TEST(RtuCodec, ReplyLengthFollowsFunctionCodeAndByteCount) {
    struct Case {
        Bytes head;
        Kind kind;
        // With known, the full length of the frame; with need_more, how many bytes must be there
        // before the next step of the rule can be taken; with unknown, 0.
        std::size_t bytes;
    };
    // Byte count 4 gives 3 + 4 + 2 = 9. Code 0x18 has a two-byte count: 0x0102 = 258 gives 4 + 258
    // + 2 = 264, reported as it is although no frame may be that long. For 0x2B the 8-byte head
    // names 2 objects: the first one's id and length need 10 bytes, its 3 bytes and the next id
    // and length need 15, and the last object's single byte and the CRC make 18.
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
             Case{{0x01, 0x2B, 0x0E, 0x01, 0x81, 0x00, 0x00, 0x02, 0x00, 0x03, 'a', 'b', 'c', 0x01, 0x01},
                  Kind::known,
                  18},
             Case{{0x01, 0xAB}, Kind::known, 5},
             Case{{0x01, 0x00}, Kind::unknown, 0},
             Case{{0x01, 0x07}, Kind::known, 5},
             Case{{0x01, 0x11, 0x03}, Kind::known, 8},
             Case{{0x01, 0x17, 0x02}, Kind::known, 7},
             Case{{0x01, 0x08, 0x00}, Kind::need_more, 4},
             Case{{0x01, 0x08, 0x00, 0x01}, Kind::known, 8},
             Case{{0x01, 0x08, 0x00, 0x00}, Kind::unknown, 0},  // return query data: any length
         }) {
        SCOPED_TRACE(testing::PrintToString(c.head));
        const auto length = reply_frame_length(c.head);
        EXPECT_EQ(length.kind, c.kind);
        EXPECT_EQ(length.bytes, c.bytes);
    }
}

// What the bytes after a request make of the reply: only a whole frame from the unit asked,
// its CRC right, is a reply; what came behind it stays apart as trailing bytes.
TEST(RtuCodec, AReplyIsAWholeFrameOfTheUnitAskedWithItsCrcRight) {
    using Verdict = ReplyFrameCheck::Verdict;
    const Bytes reply = frame(1, Bytes{0x03, 0x02, 0x12, 0x34});  // 7 bytes
    // The first argument is taken by value, so the caller's frame stays unchanged and with(reply,
    // reply) reads from another vector than the one it grows. Inserting a vector's own range into
    // itself would be undefined.
    const auto with = [](Bytes bytes, const Bytes& more) {
        bytes.insert(bytes.end(), more.begin(), more.end());
        return bytes;
    };
    Bytes spoiled = reply;
    // One bit of the CRC changes and nothing else, so the length is still found as 7 and the CRC
    // check alone can refuse the frame.
    spoiled.back() ^= 0x01;
    Bytes unknown = frame(1, Bytes{0x41, 0x01, 0x02});  // a function the framing does not know
    struct Case {
        const char* what;
        Bytes received;
        bool silent;
        Verdict verdict;
        // Length of the frame that was judged, given for bad_crc and other_unit too; 0 while no
        // end is known or when the length is over the limit.
        std::size_t frame;
    };
    // Judging starts at the first byte: a good frame behind a spoiled one is not searched for. The
    // count 0x0100 = 256 would make a frame of 4 + 256 + 2 = 262 bytes, over the limit of 256. A
    // function without a length rule ends where the line falls silent, here after 6 bytes, and its
    // CRC then decides. Half of a frame whose length is known stays need_more even in silence.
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

// A request has no byte count where its reply has one, and the other way round: the device
// side finds a request's end by the request's own shape.
TEST(RtuCodec, RequestLengthFollowsTheRequestShape) {
    struct Case {
        Bytes head;
        Kind kind;
        std::size_t bytes;
    };
    // Reads are 8 bytes by their function code alone. Writes of several values carry a byte count:
    // at 0x0F it is the seventh byte, so 2 gives 7 + 2 + 2 = 11, and at 0x10 a count of 4 gives
    // 13. At 0x17 it is the eleventh byte, so 6 gives 11 + 6 + 2 = 19.
    for (const Case& c : {
             Case{{}, Kind::need_more, 2},
             Case{{0x01, 0x01}, Kind::known, 8},
             Case{{0x01, 0x03, 0x00}, Kind::known, 8},
             Case{{0x01, 0x06}, Kind::known, 8},
             Case{{0x01, 0x07}, Kind::known, 4},
             Case{{0x01, 0x11}, Kind::known, 4},
             Case{{0x01, 0x0F, 0x00, 0x13, 0x00}, Kind::need_more, 7},
             Case{{0x01, 0x0F, 0x00, 0x13, 0x00, 0x0A, 0x02}, Kind::known, 11},
             Case{{0x01, 0x10, 0x00, 0x01, 0x00, 0x02, 0x04}, Kind::known, 13},
             Case{{0x01, 0x16}, Kind::known, 10},
             Case{{0x01, 0x17, 0x00, 0x03, 0x00, 0x06, 0x00, 0x0E, 0x00, 0x03}, Kind::need_more, 11},
             Case{{0x01, 0x17, 0x00, 0x03, 0x00, 0x06, 0x00, 0x0E, 0x00, 0x03, 0x06}, Kind::known, 19},
             Case{{0x01, 0x08, 0x00, 0x0A}, Kind::known, 8},
             Case{{0x01, 0x08, 0x00, 0x00}, Kind::unknown, 0},
             Case{{0x01, 0x2B}, Kind::need_more, 3},
             Case{{0x01, 0x2B, 0x0E}, Kind::known, 7},
             Case{{0x01, 0x2B, 0x0D}, Kind::unknown, 0},
             Case{{0x01, 0x83}, Kind::unknown, 0},  // an exception is never a request
             Case{{0x01, 0x41}, Kind::unknown, 0},
         }) {
        SCOPED_TRACE(testing::PrintToString(c.head));
        const auto length = request_frame_length(c.head);
        EXPECT_EQ(length.kind, c.kind);
        EXPECT_EQ(length.bytes, c.bytes);
    }
}

// Hostile bytes on either side of an exchange: a verdict each, a frame only with its CRC right,
// never reaching past the input.
TEST(RtuCodec, DecodingHostileBytesGivesAVerdict) {
    const Bytes request = frame(1, Bytes{0x03, 0x00, 0x00, 0x00, 0x0A});
    const Bytes reply = frame(1, Bytes{0x03, 0x02, 0x12, 0x34});
    Bytes spoiled = request;
    // Index 3 is the low byte of the address. The function code stays, so the frame still measures
    // 8 bytes and fails on its CRC.
    spoiled[3] ^= 0x40;
    struct Case {
        const char* what;
        Side side;
        Bytes received;
        bool silent;
        Verdict verdict;
        std::size_t size;
    };
    // The side decides the length rule: read as a reply, the request's third byte, 0x00, is a byte
    // count of 0, so 5 bytes are judged and their CRC is wrong. The count 0xFE gives 7 + 254 + 2 =
    // 263, too long. An unknown function that keeps running is judged at 256 bytes without waiting
    // for silence. Unlike check_reply_frame, decode turns a cut frame followed by silence into
    // too_short, with the bytes held as its size.
    for (const Case& c : {
             Case{"a request", Side::request, request, false, Verdict::frame, 8},
             Case{"a reply", Side::reply, reply, false, Verdict::frame, 7},
             Case{"nothing yet", Side::request, {}, true, Verdict::need_more, 0},
             Case{"a request cut short", Side::request, Bytes(request.begin(), request.end() - 1), false,
                  Verdict::need_more, 0},
             Case{"a request cut short, then silence", Side::request, Bytes(request.begin(), request.end() - 1), true,
                  Verdict::too_short, 7},
             Case{"a wrong CRC", Side::request, spoiled, false, Verdict::bad_check, 8},
             Case{"a request read as a reply", Side::reply, request, false, Verdict::bad_check, 5},
             Case{"a byte count past the largest frame", Side::request, Bytes{0x01, 0x10, 0x00, 0x00, 0x00, 0x7F, 0xFE},
                  false, Verdict::too_long, 0},
             Case{"an unknown function running on", Side::request, Bytes(300, 0x41), false, Verdict::bad_check, 256},
             Case{"two bytes, then silence", Side::reply, Bytes{0x01, 0x41}, true, Verdict::too_short, 2},
         }) {
        SCOPED_TRACE(c.what);
        const Decoded decoded = decode(c.received, c.side, c.silent);
        EXPECT_EQ(decoded.verdict, c.verdict);
        EXPECT_EQ(decoded.size, c.size);
    }
}

TEST(RtuCodec, ADecodedFrameEncodesToTheSameBytes) {
    // These PDUs cover a fixed length, a byte count at two different places, and 0x08 with
    // sub-function 0, which has no length rule.
    for (const Bytes& pdu : {Bytes{0x03, 0x00, 0x00, 0x00, 0x0A}, Bytes{0x10, 0x00, 0x01, 0x00, 0x01, 0x02, 0xAB, 0xCD},
                             Bytes{0x17, 0x00, 0x03, 0x00, 0x01, 0x00, 0x0E, 0x00, 0x01, 0x02, 0x00, 0xFF},
                             Bytes{0x08, 0x00, 0x00, 0x01, 0x02, 0x03}}) {
        const Bytes bytes = frame(17, pdu);
        // The line is given as silent because the 0x08 request has no other sign of its end; with
        // false it would stay need_more.
        const Decoded decoded = decode(bytes, Side::request, true);
        // A fatal check, since the decoded unit and PDU are worth comparing only when a frame was
        // found.
        ASSERT_EQ(decoded.verdict, Verdict::frame) << testing::PrintToString(pdu);
        EXPECT_EQ(decoded.frame.unit, 17);
        EXPECT_EQ(decoded.frame.pdu, pdu);
        // Encoding works out the CRC afresh from unit and PDU, so equal bytes show that decoding
        // lost nothing.
        EXPECT_EQ(encode(decoded.frame), bytes);
    }
}

}  // namespace
}  // namespace korvane::framing::rtu

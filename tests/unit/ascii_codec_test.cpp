// ASCII codec: the LRC, frames written in uppercase and read in either case, hostile text, and
// the round trip.

#include <string>

#include <gtest/gtest.h>

#include "modbus/framing/ascii.hpp"

namespace korvane::framing::ascii {
namespace {

// Checks the codec against fixed text, so that a change of the wire format shows as a failed
// comparison. text() turns a literal into the Bytes that frame() gives and decode() takes. The
// cases go from the check byte and the encoding, through a table of good and broken input with its
// verdict and size, to a round trip of frame(), decode() and encode().
Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

TEST(AsciiCodec, FrameCarriesUnitPduAndLrcAsUppercaseHex) {
    // Read 10 holding registers from address 0 of unit 1: 01+03+0A = 0x0E, so the LRC is 0xF2.
    EXPECT_EQ(lrc(Bytes{0x01, 0x03, 0x00, 0x00, 0x00, 0x0A}), 0xF2);
    EXPECT_EQ(lrc(Bytes{}), 0x00);
    EXPECT_EQ(lrc(Bytes{0x80, 0x80}), 0x00);  // the sum wraps at 8 bits
    EXPECT_EQ(frame(1, Bytes{0x03, 0x00, 0x00, 0x00, 0x0A}), text(":01030000000AF2\r\n"));
    // F7+06+AB+CD is 0x275; its low byte 0x75 negated gives the LRC 0x8B.
    EXPECT_EQ(frame(0xF7, Bytes{0x06, 0xAB, 0xCD}), text(":F706ABCD8B\r\n"));
}

TEST(AsciiCodec, DecodingHostileTextGivesAVerdict) {
    struct Case {
        const char* what;
        std::string received;
        Verdict verdict;
        std::size_t size;
    };
    // The size of the first frame counts ':', 14 digits, CR and LF, 17 in all, and leaves a
    // following frame out; need_more and too_long give 0. The text "0101" would fail the LRC too,
    // as 01 needs FF, so the length is judged before the check.
    for (const Case& c : {
             Case{"a frame", ":01030000000AF2\r\n", Verdict::frame, 17},
             Case{"lowercase hex", ":01030000000af2\r\n", Verdict::frame, 17},
             Case{"a frame and the next", ":01030000000AF2\r\n:01030000000AF2\r\n", Verdict::frame, 17},
             Case{"cut short", ":01030000000AF2", Verdict::need_more, 0},
             Case{"no CR before the LF", ":01030000000AF2\n", Verdict::bad_text, 16},
             Case{"no ':' in front", "01030000000AF2\r\n", Verdict::bad_text, 16},
             Case{"noise without ':' or LF", "\x01\x02", Verdict::bad_text, 1},
             Case{"wrong LRC", ":01030000000AF3\r\n", Verdict::bad_check, 17},
             Case{"a bad hex digit", ":0103000G000AF2\r\n", Verdict::bad_text, 17},
             Case{"an odd number of digits", ":01030000000AF\r\n", Verdict::bad_text, 16},
             Case{"no room for unit, function and LRC", ":0101\r\n", Verdict::too_short, 7},
             Case{"empty", ":\r\n", Verdict::too_short, 3},
             Case{"no LF within the largest frame", ":" + std::string(MAX_FRAME, '0'), Verdict::too_long, 0},
         }) {
        SCOPED_TRACE(c.what);
        const Decoded decoded = decode(text(c.received));
        EXPECT_EQ(decoded.verdict, c.verdict);
        EXPECT_EQ(decoded.size, c.size);
    }
}

TEST(AsciiCodec, ADecodedFrameEncodesToTheSameBytes) {
    // A normal request, an exception reply (0x83 is 0x03 with the high bit set) and 253 bytes, the
    // largest Modbus PDU, which makes 1 + 2 * 255 + 2 = 513 characters.
    for (const Bytes& pdu : {Bytes{0x03, 0x00, 0x00, 0x00, 0x0A}, Bytes{0x83, 0x02}, Bytes(253, 0xA5)}) {
        const Bytes bytes = frame(0x11, pdu);
        const Decoded decoded = decode(bytes);
        ASSERT_EQ(decoded.verdict, Verdict::frame);
        EXPECT_EQ(decoded.size, bytes.size());
        EXPECT_EQ(decoded.frame.unit, 0x11);
        EXPECT_EQ(decoded.frame.pdu, pdu);
        EXPECT_EQ(encode(decoded.frame), bytes);
    }
}

}  // namespace
}  // namespace korvane::framing::ascii

// MBAP codec: header bytes, header checks, decoding hostile bytes, the round trip and the text
// form of a reply.

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "modbus/framing/mbap.hpp"

namespace korvane::framing::mbap {
namespace {

// The header goes out high byte first: transaction 0x1234 as 12 34, two zero bytes of protocol id,
// then the length field. That field counts the unit byte as well as the PDU, so a PDU of 5 bytes
// gives 0, 6, and unit 17 closes the seven bytes.
TEST(MbapCodec, RequestHeaderCarriesTransactionProtocolZeroLengthAndUnit) {
    const auto header = encode_header(0x1234, 17, 5);
    const std::vector<std::uint8_t> expected{0x12, 0x34, 0, 0, 0, 6, 17};
    EXPECT_EQ(std::vector<std::uint8_t>(header.begin(), header.end()), expected);
}

// One header and what checking it must give. pdu_size is compared only where error is empty, so
// the refused rows leave it at 0.
struct HeaderCase {
    std::string name;
    std::vector<std::uint8_t> bytes;
    std::string error;  // empty: accepted
    std::size_t pdu_size = 0;
};

TEST(MbapCodec, HeaderChecks) {
    const std::vector<HeaderCase> cases{
        {"accepted", {0, 5, 0, 0, 0, 5, 1}, "", 4},
        {"smallest length", {0, 5, 0, 0, 0, 2, 1}, "", 1},
        {"largest length", {0, 5, 0, 0, 0, 254, 1}, "", 253},
        {"protocol id", {0, 5, 0, 1, 0, 5, 1}, "reply with protocol id 1 (expected 0)"},
        {"transaction id", {0, 6, 0, 0, 0, 5, 1}, "reply with transaction id 6 (expected 5)"},
        {"length zero", {0, 5, 0, 0, 0, 0, 1}, "reply with length field 0 (must be 2..254)"},
        {"length too small", {0, 5, 0, 0, 0, 1, 1}, "reply with length field 1 (must be 2..254)"},
        {"length too large", {0, 5, 0, 0, 0, 255, 1}, "reply with length field 255 (must be 2..254)"},
        {"largest length field", {0, 5, 0, 0, 0xFF, 0xFF, 1}, "reply with length field 65535 (must be 2..254)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The span has a fixed extent of seven and takes the pointer as it is, so a row with fewer
        // bytes would be read past its end.
        const auto header = decode_header(std::span<const std::uint8_t, MBAP_HEADER_SIZE>(c.bytes.data(), 7));
        if (c.error.empty()) {
            // The size returned is the length field less the unit byte: a field of 5 leaves 4
            // bytes of PDU, and 254 leaves 253.
            EXPECT_EQ(check_header(header, 5), c.pdu_size);
        } else {
            try {
                check_header(header, 5);
                // Reached only when the check let the header through; without it such a row would
                // pass unnoticed.
                ADD_FAILURE() << "accepted";
            } catch (const modbus::ProtocolViolation& e) {
                EXPECT_EQ(std::string(e.what()), c.error);
            }
        }
    }
}

TEST(MbapCodec, TextFormOfAReply) {
    EXPECT_EQ(reply_text(7, 3, std::vector<std::uint8_t>{3}), "unit=7 function=3 pdu=[03]");
    EXPECT_EQ(reply_text(1, 6, std::vector<std::uint8_t>{6, 0, 1, 0xBE, 0xEF}),
              "unit=1 function=6 pdu=[06 00 01 BE EF]");
}

// The frame ends where its length field says; a header that is no MBAP header is refused before
// anything behind it is waited for.
TEST(MbapCodec, DecodingHostileBytesGivesAVerdict) {
    const Bytes reply{0x00, 0x05, 0x00, 0x00, 0x00, 0x05, 0x01, 0x03, 0x02, 0x12, 0x34};
    // bytes is a copy that grows, so reply keeps its 11 bytes for the rows that follow.
    const auto with = [](Bytes bytes, const Bytes& more) {
        bytes.insert(bytes.end(), more.begin(), more.end());
        return bytes;
    };
    struct Case {
        const char* what;
        Bytes received;
        Verdict verdict;
        std::size_t size;
    };
    // For a frame, size is what it takes from the front of the buffer: 6 bytes before the unit
    // byte plus the 5 counted by the length field make 11, even when 22 have arrived. A bad header
    // reports the 7 header bytes, and need_more reports 0.
    for (const Case& c : {
             Case{"a reply", reply, Verdict::frame, 11},
             Case{"a reply and the next", with(reply, reply), Verdict::frame, 11},
             Case{"half a header", Bytes(reply.begin(), reply.begin() + 6), Verdict::need_more, 0},
             Case{"cut short", Bytes(reply.begin(), reply.end() - 1), Verdict::need_more, 0},
             Case{"protocol id 1", Bytes{0, 5, 0, 1, 0, 5, 1, 3, 2, 0x12, 0x34}, Verdict::bad_header, 7},
             Case{"length 1", Bytes{0, 5, 0, 0, 0, 1, 1}, Verdict::bad_header, 7},
             Case{"length past the largest PDU", Bytes{0, 5, 0, 0, 0, 255, 1}, Verdict::bad_header, 7},
             Case{"largest length field", Bytes{0, 5, 0, 0, 0xFF, 0xFF, 1}, Verdict::bad_header, 7},
         }) {
        SCOPED_TRACE(c.what);
        const Decoded decoded = decode(c.received);
        EXPECT_EQ(decoded.verdict, c.verdict);
        EXPECT_EQ(decoded.size, c.size);
    }
}

TEST(MbapCodec, ADecodedFrameEncodesToTheSameBytes) {
    // Read 10 holding registers from address 0 of unit 1, transaction 0x1234.
    const Bytes request{0x12, 0x34, 0x00, 0x00, 0x00, 0x06, 0x01, 0x03, 0x00, 0x00, 0x00, 0x0A};
    const Decoded decoded = decode(request);
    // This stops the test on any other verdict, since the fields below are worth comparing only
    // for a decoded frame.
    ASSERT_EQ(decoded.verdict, Verdict::frame);
    EXPECT_EQ(decoded.frame.transaction_id, 0x1234);
    EXPECT_EQ(decoded.frame.unit, 1);
    EXPECT_EQ(decoded.frame.pdu, (Bytes{0x03, 0x00, 0x00, 0x00, 0x0A}));
    EXPECT_EQ(encode(decoded.frame), request);
}

}  // namespace
}  // namespace korvane::framing::mbap

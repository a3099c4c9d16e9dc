// MBAP framing: request header bytes, header checks and the text form of a reply, as tables.

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "modbus/tcp/mbap.hpp"

namespace korvane::modbus_tcp {
namespace {

// Covers both directions of the seven-byte header without a socket: encode_header for a request,
// then decode_header and check_header for a reply, and last the text used to describe a reply. The
// length field counts the unit byte as well as the PDU, so 5 PDU bytes are sent as 6.
TEST(TcpFraming, RequestHeaderCarriesTransactionProtocolZeroLengthAndUnit) {
    const auto header = encode_header(0x1234, 17, 5);
    const std::vector<std::uint8_t> expected{0x12, 0x34, 0, 0, 0, 6, 17};
    EXPECT_EQ(std::vector<std::uint8_t>(header.begin(), header.end()), expected);
}

struct HeaderCase {
    std::string name;
    std::vector<std::uint8_t> bytes;
    std::string error;  // empty: accepted
    // Left at 0 in the rejected rows, where it is not compared.
    std::size_t pdu_size = 0;
};

TEST(TcpFraming, HeaderChecks) {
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
        // The span has a fixed extent, so each row must supply all seven header bytes.
        const auto header = decode_header(std::span<const std::uint8_t, MBAP_HEADER_SIZE>(c.bytes.data(), 7));
        if (c.error.empty()) {
            // What comes back is the PDU size still to be read, the length field less the unit
            // byte: 254 gives 253.
            EXPECT_EQ(check_header(header, 5), c.pdu_size);
        } else {
            // Caught by hand because the wording is compared too, which EXPECT_THROW alone would
            // not do.
            try {
                check_header(header, 5);
                ADD_FAILURE() << "accepted";
            } catch (const modbus::ProtocolViolation& e) {
                EXPECT_EQ(std::string(e.what()), c.error);
            }
        }
    }
}

TEST(TcpFraming, TextFormOfAReply) {
    EXPECT_EQ(reply_text(7, 3, std::vector<std::uint8_t>{3}), "unit=7 function=3 pdu=[03]");
    EXPECT_EQ(reply_text(1, 6, std::vector<std::uint8_t>{6, 0, 1, 0xBE, 0xEF}), "unit=1 function=6 pdu=[06 00 01 BE EF]");
}

}  // namespace
}  // namespace korvane::modbus_tcp

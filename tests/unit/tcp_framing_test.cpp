// MBAP framing: request bytes, header checks and PDU judgement, as tables.

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "modbus/tcp/mbap.hpp"

namespace korvane::modbus_tcp {
namespace {

TEST(TcpFraming, RequestCarriesTransactionProtocolZeroLengthUnitAndFields) {
    const auto frame = encode_request(0x1234, 17, 3, 0xABCD, 125);
    const std::vector<std::uint8_t> expected{0x12, 0x34, 0, 0, 0, 6, 17, 3, 0xAB, 0xCD, 0, 125};
    EXPECT_EQ(std::vector<std::uint8_t>(frame.begin(), frame.end()), expected);
}

struct HeaderCase {
    std::string name;
    std::vector<std::uint8_t> bytes;
    std::string error;  // empty: accepted
    std::size_t pdu_size = 0;
};

TEST(TcpFraming, HeaderChecks) {
    const std::vector<HeaderCase> cases{
        {"accepted", {0, 5, 0, 0, 0, 5, 1}, "", 4},
        {"smallest length", {0, 5, 0, 0, 0, 2, 1}, "", 1},
        {"largest length", {0, 5, 0, 0, 0, 254, 1}, "", 253},
        {"protocol id", {0, 5, 0, 1, 0, 5, 1}, "Modbus TCP reply with protocol id 1 (expected 0)"},
        {"transaction id", {0, 6, 0, 0, 0, 5, 1}, "Modbus TCP reply with transaction id 6 (expected 5)"},
        {"length too small", {0, 5, 0, 0, 0, 1, 1}, "Modbus TCP reply with length field 1 (must be 2..254)"},
        {"length too large", {0, 5, 0, 0, 0, 255, 1}, "Modbus TCP reply with length field 255 (must be 2..254)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto header = decode_header(std::span<const std::uint8_t, MBAP_HEADER_SIZE>(c.bytes.data(), 7));
        if (c.error.empty()) {
            EXPECT_EQ(check_header(header, 5), c.pdu_size);
        } else {
            try {
                check_header(header, 5);
                ADD_FAILURE() << "accepted";
            } catch (const ModbusProtocolError& e) {
                EXPECT_EQ(std::string(e.what()), c.error);
            }
        }
    }
}

struct PduCase {
    std::string name;
    std::uint8_t function;
    std::vector<std::uint8_t> pdu;
    std::string error;  // empty: decoded
};

TEST(TcpFraming, PduThatBreaksTheProtocolIsALayerFailure) {
    const std::vector<PduCase> cases{
        {"other function code", 3, {4, 2, 0, 1}, "Modbus TCP reply with function code 4 to a request of function 3"},
        {"exception of another function", 3, {0x84, 2}, "Modbus TCP reply with function code 132 to a request of function 3"},
        {"exception too long", 3, {0x83, 2, 0}, "Modbus TCP exception reply of 3 bytes (at most 2)"},
        {"byte count above data", 3, {3, 4, 0, 1}, "Modbus TCP reply with byte count 4 but 2 data bytes"},
        {"byte count below data", 1, {1, 1, 0, 1}, "Modbus TCP reply with byte count 1 but 2 data bytes"},
        {"odd register bytes", 4, {4, 3, 0, 1, 2}, "Modbus TCP register reply with odd byte count 3"},
        {"short write echo", 6, {6, 0, 1}, "Modbus TCP write reply of 3 bytes (expected 5)"},
        {"write echo alone", 6, {6}, "Modbus TCP write reply of 1 bytes (expected 5)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            decode_pdu(1, c.function, c.pdu);
            ADD_FAILURE() << "decoded";
        } catch (const ModbusProtocolError& e) {
            EXPECT_EQ(std::string(e.what()), c.error);
        }
    }
}

TEST(TcpFraming, ExceptionRepliesWithAndWithoutCode) {
    const auto with_code = decode_pdu(1, 3, std::vector<std::uint8_t>{0x83, 4});
    EXPECT_EQ(with_code.kind, Reply::Kind::exception);
    EXPECT_EQ(with_code.exception_code, 4);
    const auto without = decode_pdu(1, 1, std::vector<std::uint8_t>{0x81});
    EXPECT_EQ(without.kind, Reply::Kind::exception);
    EXPECT_EQ(without.exception_code, std::nullopt);
}

TEST(TcpFraming, NormalReplies) {
    const auto regs = decode_pdu(1, 3, std::vector<std::uint8_t>{3, 4, 0x12, 0x34, 0xFF, 0x01});
    EXPECT_TRUE(regs.has_data);
    EXPECT_EQ(regs.registers, (std::vector<std::uint16_t>{0x1234, 0xFF01}));

    // bits come low bit first, every bit of every byte
    const auto bits = decode_pdu(1, 2, std::vector<std::uint8_t>{2, 1, 0b1000'0101});
    EXPECT_EQ(bits.bits, (std::vector<bool>{true, false, true, false, false, false, false, true}));

    const auto empty = decode_pdu(1, 4, std::vector<std::uint8_t>{4, 0});
    EXPECT_TRUE(empty.has_data);
    EXPECT_TRUE(empty.registers.empty());

    const auto bare = decode_pdu(7, 3, std::vector<std::uint8_t>{3});
    EXPECT_FALSE(bare.has_data);
    EXPECT_EQ(reply_text(bare), "unit=7 function=3 pdu=[03]");

    const auto echo = decode_pdu(1, 6, std::vector<std::uint8_t>{6, 0, 1, 0xBE, 0xEF});
    EXPECT_EQ(echo.kind, Reply::Kind::normal);
    EXPECT_EQ(reply_text(echo), "unit=1 function=6 pdu=[06 00 01 BE EF]");
}

}  // namespace
}  // namespace korvane::modbus_tcp

// The device side of the operations: requests answered from a unit's tables, byte for byte,
// with the exceptions where the standard puts them.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "modbus/server/device_answers.hpp"

namespace korvane::modbus {
namespace {

struct Case {
    std::string what;
    Pdu request;
    Pdu reply;
};

// A unit set up as the standard's examples assume, plus a few known values.
UnitTables example_unit() {
    UnitTables unit;
    // Read coils example: coils 20..38 (protocol 19..37) read CD 6B 05.
    const std::uint32_t coils = 0x056BCD;
    for (int i = 0; i < 19; ++i) unit.coils[19 + i] = (coils >> i) & 1;
    // Read discrete inputs example: inputs 197..218 (protocol 196..217) read AC DB 35.
    const std::uint32_t inputs = 0x35DBAC;
    for (int i = 0; i < 22; ++i) unit.discrete[196 + i] = (inputs >> i) & 1;
    // Read holding registers example: 108..110 (protocol 107..109) hold 555, 100, 64.
    unit.holding[107] = 0x022B;
    unit.holding[108] = 0x0000;
    unit.holding[109] = 0x0064;
    unit.input[8] = 0x000A;    // read input registers example: register 9 holds 10
    unit.holding[4] = 0x0012;  // mask write example: 0x12 -> 0x17
    unit.identification = {{0, "Korvane"}, {1, "SIM"}, {2, "1.0"}, {0x80, "extended"}};
    unit.server_id = 7;
    return unit;
}

TEST(DeviceAnswers, EachFunctionAnswersAsTheStandardShows) {
    const std::vector<Case> cases = {
        {"read coils", {0x01, 0x00, 0x13, 0x00, 0x13}, {0x01, 0x03, 0xCD, 0x6B, 0x05}},
        {"read discrete inputs", {0x02, 0x00, 0xC4, 0x00, 0x16}, {0x02, 0x03, 0xAC, 0xDB, 0x35}},
        {"read holding", {0x03, 0x00, 0x6B, 0x00, 0x03}, {0x03, 0x06, 0x02, 0x2B, 0x00, 0x00, 0x00, 0x64}},
        {"read input", {0x04, 0x00, 0x08, 0x00, 0x01}, {0x04, 0x02, 0x00, 0x0A}},
        {"write coil", {0x05, 0x00, 0xAC, 0xFF, 0x00}, {0x05, 0x00, 0xAC, 0xFF, 0x00}},
        {"write register", {0x06, 0x00, 0x01, 0x00, 0x03}, {0x06, 0x00, 0x01, 0x00, 0x03}},
        {"exception status", {0x07}, {0x07, 0x00}},
        {"diagnostics echo", {0x08, 0x00, 0x00, 0xA5, 0x37}, {0x08, 0x00, 0x00, 0xA5, 0x37}},
        {"write coils", {0x0F, 0x00, 0x13, 0x00, 0x0A, 0x02, 0xCD, 0x01}, {0x0F, 0x00, 0x13, 0x00, 0x0A}},
        {"write registers",
         {0x10, 0x00, 0x01, 0x00, 0x02, 0x04, 0x00, 0x0A, 0x01, 0x02},
         {0x10, 0x00, 0x01, 0x00, 0x02}},
        {"report server id",
         {0x11},
         [] {
             Pdu p{0x11, 19, 7, 0xFF};
             const std::string text = "Korvane simulator";
             p.insert(p.end(), text.begin(), text.end());
             return p;
         }()},
        {"mask write", {0x16, 0x00, 0x04, 0x00, 0xF2, 0x00, 0x25}, {0x16, 0x00, 0x04, 0x00, 0xF2, 0x00, 0x25}},
        {"read/write registers: the write first",
         {0x17, 0x00, 0x6B, 0x00, 0x02, 0x00, 0x6C, 0x00, 0x01, 0x02, 0x00, 0xFF},
         {0x17, 0x04, 0x02, 0x2B, 0x00, 0xFF}},
        {"device identification, basic stream",
         {0x2B, 0x0E, 0x01, 0x00},
         {0x2B, 0x0E, 0x01, 0x83, 0x00, 0x00, 0x03, 0x00, 7,    'K', 'o', 'r', 'v',
          'a',  'n',  'e',  0x01, 3,    'S',  'I',  'M',  0x02, 3,   '1', '.', '0'}},
        {"device identification, one object",
         {0x2B, 0x0E, 0x04, 0x80},
         {0x2B, 0x0E, 0x04, 0x83, 0x00, 0x00, 0x01, 0x80, 8, 'e', 'x', 't', 'e', 'n', 'd', 'e', 'd'}},
        // exceptions: 1 for a function not offered, 3 for a count or value out of range or a
        // request of the wrong length, 2 for addresses outside the table
        {"unknown function", {0x41, 0x01}, {0xC1, 0x01}},
        {"diagnostics other than echo", {0x08, 0x00, 0x01, 0x00, 0x00}, {0x88, 0x01}},
        {"read of no registers", {0x03, 0x00, 0x00, 0x00, 0x00}, {0x83, 0x03}},
        {"read of 126 registers", {0x03, 0x00, 0x00, 0x00, 0x7E}, {0x83, 0x03}},
        {"read of 2001 coils", {0x01, 0x00, 0x00, 0x07, 0xD1}, {0x81, 0x03}},
        {"read past the table's end", {0x04, 0xFF, 0xFF, 0x00, 0x02}, {0x84, 0x02}},
        {"read cut short", {0x03, 0x00, 0x00, 0x00}, {0x83, 0x03}},
        {"write coil of another value", {0x05, 0x00, 0x01, 0x12, 0x34}, {0x85, 0x03}},
        {"write coils whose byte count lies", {0x0F, 0x00, 0x00, 0x00, 0x0A, 0x01, 0xFF}, {0x8F, 0x03}},
        {"write registers past the end", {0x10, 0xFF, 0xFF, 0x00, 0x02, 0x04, 0, 1, 0, 2}, {0x90, 0x02}},
        {"read/write with a read of 126", {0x17, 0, 0, 0, 126, 0, 0, 0, 1, 2, 0, 1}, {0x97, 0x03}},
        {"device identification of an unknown object", {0x2B, 0x0E, 0x04, 0x55}, {0xAB, 0x02}},
        {"device identification of code 5", {0x2B, 0x0E, 0x05, 0x00}, {0xAB, 0x03}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        UnitTables unit = example_unit();
        EXPECT_EQ(answer_request(unit, c.request), c.reply);
    }
}

TEST(DeviceAnswers, WritesChangeTheTablesAndRefusedOnesChangeNothing) {
    UnitTables unit = example_unit();
    answer_request(unit, Pdu{0x10, 0x00, 0x01, 0x00, 0x02, 0x04, 0x00, 0x0A, 0x01, 0x02});
    EXPECT_EQ(unit.holding[1], 0x000A);
    EXPECT_EQ(unit.holding[2], 0x0102);
    answer_request(unit, Pdu{0x16, 0x00, 0x04, 0x00, 0xF2, 0x00, 0x25});
    EXPECT_EQ(unit.holding[4], 0x0017);  // (0x12 AND 0xF2) OR (0x25 AND NOT 0xF2)
    answer_request(unit, Pdu{0x0F, 0x00, 0x13, 0x00, 0x0A, 0x02, 0xCD, 0x01});
    const std::vector<bool> written{true, false, true, true, false, false, true, true, true, false};
    for (std::size_t i = 0; i < written.size(); ++i) EXPECT_EQ(unit.coils[0x13 + i], written[i]) << i;
    answer_request(unit, Pdu{0x05, 0x00, 0x00, 0xFF, 0x00});
    EXPECT_TRUE(unit.coils[0]);

    answer_request(unit, Pdu{0x10, 0xFF, 0xFF, 0x00, 0x02, 0x04, 0, 1, 0, 2});
    EXPECT_EQ(unit.holding[0xFFFF], 0);
    answer_request(unit, Pdu{0x05, 0x00, 0x00, 0x12, 0x34});
    EXPECT_TRUE(unit.coils[0]);
}

TEST(DeviceAnswers, ALongIdentificationStreamsOnAcrossReplies) {
    UnitTables unit;
    for (std::uint8_t id = 0x80; id < 0x84; ++id) unit.identification.push_back({id, std::string(100, 'a' + (id & 3))});
    const Pdu first = answer_request(unit, Pdu{0x2B, 0x0E, 0x03, 0x80});
    ASSERT_GE(first.size(), 7u);
    EXPECT_EQ(first[4], 0xFF);  // more follow
    EXPECT_LE(first.size(), MAX_PDU_SIZE);
    const std::uint8_t next = first[5];
    EXPECT_EQ(next, 0x82);  // two objects of 100 bytes fit, the third does not
    const Pdu second = answer_request(unit, Pdu{0x2B, 0x0E, 0x03, next});
    EXPECT_EQ(second[4], 0x00);
    EXPECT_EQ(second[6], 2);  // 0x82 and 0x83
}

}  // namespace
}  // namespace korvane::modbus

/*
 * Checks how lists of register words are rearranged for a byte order and a word swap. A table of
 * worked cases drives one call per row and compares the whole resulting list, and a second test
 * feeds in values wider than sixteen bits. Both list tests go through the same function, once with
 * unsigned words and once with signed 64-bit values.
 */
#include <gtest/gtest.h>

#include "services/byte_interpretation.hpp"

namespace korvane {
namespace {

struct ByteCase {
    std::vector<std::uint16_t> registers;
    const char* byte_order;
    bool word_swap;
    std::vector<std::uint16_t> expected;
};

TEST(ByteSettings, WorkedExamples) {
    // Word swap trades neighbours in pairs and leaves an odd last register in place: 1, 2, 3
    // becomes 2, 1, 3. With "little" the bytes turn too, so 0x1234, 0xABCD becomes 0xCDAB, 0x3412.
    const std::vector<ByteCase> cases = {
        {{0x1234}, "big", false, {0x1234}},
        {{0x1234}, "little", false, {0x3412}},
        {{0x00FF}, "little", false, {0xFF00}},
        {{0x1234}, "little", true, {0x3412}},
        {{0x1234, 0xABCD}, "big", true, {0xABCD, 0x1234}},
        {{0x1234, 0xABCD}, "little", true, {0xCDAB, 0x3412}},
        {{0x1234, 0xABCD, 0x5678}, "little", true, {0xCDAB, 0x3412, 0x7856}},
        {{0x0001, 0x0002, 0x0003}, "big", true, {0x0002, 0x0001, 0x0003}},
        {{}, "little", true, {}},
        {{}, "big", false, {}},
        {{0x1234}, "Little", false, {0x1234}},  // only the exact text swaps bytes
        {{0x1234}, "LITTLE", true, {0x1234}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.byte_order << " swap=" << c.word_swap << " n=" << c.registers.size());
        const auto input = c.registers;
        EXPECT_EQ(apply_byte_settings_to_registers(std::span<const std::uint16_t>(input), c.byte_order, c.word_swap),
                  c.expected);
        EXPECT_EQ(input, c.registers);  // the list handed in is never changed
    }
}

TEST(ByteSettings, OutOfRangeValuesAreReducedToSixteenBits) {
    EXPECT_EQ(apply_byte_order_to_word(0x12345, "big"), 0x2345);
    EXPECT_EQ(apply_byte_order_to_word(-1, "big"), 0xFFFF);
    EXPECT_EQ(apply_byte_order_to_word(0x12345, "little"), 0x4523);
    EXPECT_EQ(detail::swap_bytes_in_word(0xABCD), 0xCDAB);
    const std::vector<std::int64_t> wide = {0x12345, -1};
    // Each value keeps its low sixteen bits, 0x2345 and 0xFFFF, and the pair trades places, hence
    // the reversed order expected here.
    EXPECT_EQ(apply_byte_settings_to_registers(std::span<const std::int64_t>(wide), "big", true),
              (std::vector<std::uint16_t>{0xFFFF, 0x2345}));
}

}  // namespace
}  // namespace korvane

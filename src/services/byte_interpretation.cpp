/*
 * Turns register words into the 16-bit values a caller asked for. Each word is first cut to 16
 * bits and, for "little", has its bytes exchanged; only then do neighbouring registers trade
 * places. Both public overloads feed one template, so 64-bit and 16-bit input go through the same
 * steps.
 */
#include "services/byte_interpretation.hpp"

#include <utility>

namespace korvane {

std::uint16_t detail::swap_bytes_in_word(std::int64_t word) {
    // 0x1234 gives high 0x12 and low 0x34, and so the result 0x3412.
    const auto high = (word >> 8) & 0xFF;
    const auto low = word & 0xFF;
    return static_cast<std::uint16_t>(((low << 8) | high) & 0xFFFF);
}

std::uint16_t apply_byte_order_to_word(std::int64_t word, std::string_view byte_order) {
    // Two's complement: -1 becomes 0xFFFF.
    const auto w = static_cast<std::uint16_t>(static_cast<std::uint64_t>(word) & 0xFFFF);
    return byte_order == "little" ? detail::swap_bytes_in_word(w) : w;
}

namespace {

template <class Word>
std::vector<std::uint16_t> apply(std::span<const Word> registers, std::string_view byte_order, bool word_swap) {
    std::vector<std::uint16_t> out;
    out.reserve(registers.size());
    for (auto word : registers) out.push_back(apply_byte_order_to_word(static_cast<std::int64_t>(word), byte_order));
    // Pairs start at even indexes, so with three registers the first two trade places and the last
    // stays put.
    if (word_swap)
        for (std::size_t i = 0; i + 1 < out.size(); i += 2) std::swap(out[i], out[i + 1]);
    return out;
}

}  // namespace

std::vector<std::uint16_t> apply_byte_settings_to_registers(std::span<const std::int64_t> registers,
                                                            std::string_view byte_order, bool word_swap) {
    return apply(registers, byte_order, word_swap);
}

std::vector<std::uint16_t> apply_byte_settings_to_registers(std::span<const std::uint16_t> registers,
                                                            std::string_view byte_order, bool word_swap) {
    return apply(registers, byte_order, word_swap);
}

}  // namespace korvane

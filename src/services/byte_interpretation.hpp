#pragma once
// How register values read from a device are handed back: bytes within each register
// exchanged or not ("big"/"little"), and the registers of each pair exchanged or not.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korvane {

// The byte settings a request carries; they apply to register reads only.
struct ByteSettings {
    std::string byte_order{};  // "big" or "little"
    bool word_swap{};
};

namespace detail {
// The low 16 bits of the word with their two bytes exchanged.
std::uint16_t swap_bytes_in_word(std::int64_t word);
}  // namespace detail

// The word reduced to its low 16 bits, bytes exchanged only for exactly "little".
std::uint16_t apply_byte_order_to_word(std::int64_t word, std::string_view byte_order);

std::vector<std::uint16_t> apply_byte_settings_to_registers(std::span<const std::int64_t> registers,
                                                            std::string_view byte_order = "big",
                                                            bool word_swap = false);
std::vector<std::uint16_t> apply_byte_settings_to_registers(std::span<const std::uint16_t> registers,
                                                            std::string_view byte_order = "big",
                                                            bool word_swap = false);

}  // namespace korvane

// The ASCII codec on arbitrary bytes: never a crash, never a frame longer than the input or the
// largest frame, and a decoded frame encodes to the bytes it came from (in uppercase: lowercase
// hex digits are read, never written).
//
// Input: flags (1 byte: bit 0 puts the right LRC into a frame of hex digits, so that most inputs
// get past the LRC), then the bytes.

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <span>
#include <vector>

#include "modbus/framing/ascii.hpp"
#include "require.hpp"

namespace framing = korvane::framing;
using korvane::fuzz::require;

namespace {

std::uint8_t upper(std::uint8_t c) { return static_cast<std::uint8_t>(std::toupper(c)); }

// The frame again with its last byte's LRC right: rewrites the two digits before CR LF.
void right_lrc(std::vector<std::uint8_t>& received, std::size_t size) {
    if (size < 5) return;
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 1; i + 1 < size - 4; i += 2) {
        const auto digit = [](std::uint8_t c) {
            return std::isdigit(c) ? c - '0' : (std::toupper(c) - 'A' + 10) & 0x0F;
        };
        bytes.push_back(static_cast<std::uint8_t>(digit(received[i]) << 4 | digit(received[i + 1])));
    }
    const std::uint8_t sum = framing::ascii::lrc(bytes);
    constexpr char DIGITS[] = "0123456789ABCDEF";
    received[size - 4] = static_cast<std::uint8_t>(DIGITS[sum >> 4]);
    received[size - 3] = static_cast<std::uint8_t>(DIGITS[sum & 0x0F]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    std::vector<std::uint8_t> received(data + 1, data + size);
    framing::Decoded decoded = framing::ascii::decode(received);
    if ((data[0] & 1) && decoded.verdict == framing::Verdict::bad_check) {
        right_lrc(received, decoded.size);
        decoded = framing::ascii::decode(received);
    }
    require(decoded.size <= received.size(), "a frame longer than the input");
    if (decoded.verdict != framing::Verdict::frame) return 0;
    require(decoded.size <= framing::ascii::MAX_FRAME, "a frame longer than the largest frame");
    const auto bytes = framing::ascii::encode(decoded.frame);
    require(std::ranges::equal(bytes, std::span(received).first(decoded.size), {}, {}, upper),
            "a frame that encodes to other bytes");
    return 0;
}

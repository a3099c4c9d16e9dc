// The RTU codec on arbitrary bytes, as requests (the device side) and as replies, the line still
// busy or silent: never a crash, never a frame longer than the input, and a decoded frame encodes
// to the very bytes it came from.
//
// Input: flags (1 byte: bit 0 reads a request, bit 1 the line silent, bit 2 puts the right CRC
// behind the frame the bytes make, so that most inputs get past the CRC), then the bytes.

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "modbus/framing/rtu.hpp"
#include "require.hpp"

namespace framing = korvane::framing;
using korvane::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const auto side = (data[0] & 1) ? framing::Side::request : framing::Side::reply;
    const bool silent = (data[0] & 2) != 0;
    std::vector<std::uint8_t> received(data + 1, data + size);
    framing::Decoded decoded = framing::rtu::decode(received, side, silent);
    if ((data[0] & 4) && decoded.verdict == framing::Verdict::bad_check) {
        const std::uint16_t sum = framing::rtu::crc16(std::span(received).first(decoded.size - 2));
        received[decoded.size - 2] = static_cast<std::uint8_t>(sum & 0xFF);
        received[decoded.size - 1] = static_cast<std::uint8_t>(sum >> 8);
        decoded = framing::rtu::decode(received, side, silent);
    }
    require(decoded.size <= received.size(), "a frame longer than the input");
    if (decoded.verdict != framing::Verdict::frame) return 0;
    require(decoded.size <= framing::rtu::MAX_FRAME, "a frame longer than the largest frame");
    const auto bytes = framing::rtu::encode(decoded.frame);
    require(std::ranges::equal(bytes, std::span(received).first(decoded.size)), "a frame that encodes to other bytes");
    return 0;
}

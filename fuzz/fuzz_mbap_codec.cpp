// The MBAP codec on arbitrary bytes, as a device or a client could send them: never a crash,
// never a frame longer than the input, and a decoded frame encodes to the very bytes it came from.

#include <algorithm>
#include <cstdint>
#include <span>

#include "modbus/framing/mbap.hpp"
#include "require.hpp"

namespace framing = korvane::framing;
using korvane::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> received(data, size);
    const framing::Decoded decoded = framing::mbap::decode(received);
    require(decoded.size <= size, "a frame longer than the input");
    if (decoded.verdict != framing::Verdict::frame) return 0;
    const auto bytes = framing::mbap::encode(decoded.frame);
    require(std::ranges::equal(bytes, received.first(decoded.size)), "a frame that encodes to other bytes");
    return 0;
}

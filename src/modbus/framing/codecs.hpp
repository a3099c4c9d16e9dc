#pragma once
// The framings Korvane speaks, by the names the API and the serial connect take.

#include <string>
#include <string_view>
#include <vector>

#include "modbus/framing/codec.hpp"

namespace korvane::framing {

// Every framing, in the order they are registered; the first is the default of a network link.
const std::vector<const Codec*>& codecs();

// The framing named so, or nullptr.
const Codec* find_codec(std::string_view name);

// The names of the framings, all or only those spoken on serial lines, in their order.
std::vector<std::string> codec_names(bool serial_lines_only = false);

}  // namespace korvane::framing

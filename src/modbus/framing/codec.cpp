/*
 * Words the mismatch between the unit that replied and the unit asked.
 */
#include "modbus/framing/codec.hpp"

#include <fmt/format.h>

namespace korvane::framing {

std::string other_unit_text(std::uint8_t got, std::uint8_t unit) {
    return fmt::format("reply from unit {} (expected {})", got, unit);
}

}  // namespace korvane::framing

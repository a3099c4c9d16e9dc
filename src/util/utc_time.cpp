/*
 * Formats a clock reading as UTC text, the whole seconds through the C calendar and the
 * milliseconds apart.
 */
#include "util/utc_time.hpp"

#include <ctime>

#include <fmt/chrono.h>
#include <fmt/format.h>

namespace korvane::util {

std::string utc_time_text(std::chrono::system_clock::time_point time) {
    using namespace std::chrono;
    const auto millis = floor<milliseconds>(time);
    // Rounded down, so the difference from millis lies between 0 and 999 before 1970 as well.
    const auto whole = floor<seconds>(millis);
    const std::time_t t = system_clock::to_time_t(whole);
    return fmt::format("{:%Y-%m-%dT%H:%M:%S}.{:03}Z", fmt::gmtime(t), (millis - whole).count());
}

}  // namespace korvane::util

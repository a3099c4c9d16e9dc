/*
 * Formats a clock reading as fixed-width UTC text by splitting it into whole days, which give the
 * date, and the remaining time of day.
 */
#include "util/iso_time.hpp"

#include <fmt/format.h>

namespace korvane::util {

std::string iso_utc(std::chrono::system_clock::time_point time) {
    using namespace std::chrono;
    const auto ms = floor<milliseconds>(time);
    // Floor rounds toward the past, so the time of day stays non-negative before 1970 too.
    const auto day = floor<days>(ms);
    const year_month_day date{day};
    const hh_mm_ss clock{ms - day};
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", static_cast<int>(date.year()),
                       static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), clock.hours().count(),
                       clock.minutes().count(), clock.seconds().count(), clock.subseconds().count());
}

}  // namespace korvane::util

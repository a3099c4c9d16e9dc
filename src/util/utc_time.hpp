#pragma once
// Points in time as the API writes them: ISO 8601 in UTC with milliseconds, "2026-12-15T21:31:32.284Z".

#include <chrono>
#include <string>

namespace korvane::util {

std::string utc_time_text(std::chrono::system_clock::time_point time);

}  // namespace korvane::util

#pragma once
// Times of the history: microseconds since 1970 in the database, ISO 8601 in the API, and the
// local and UTC columns of the CSV export.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/poll_types.hpp"

namespace korvane::engine {

std::int64_t to_micros(SystemClock::time_point time);
SystemClock::time_point from_micros(std::int64_t micros);

// "2026-12-15T21:31:32.284Z": UTC, milliseconds.
std::string iso_utc(SystemClock::time_point time);

// "2026-12-15T21:31:32Z", "2026-12-15T21:31:32.284+01:00", "2026-12-15T21:31" (UTC when no zone
// is given); none for anything else.
std::optional<SystemClock::time_point> parse_iso_time(std::string_view text);

// "2026-12-15 21:31:32.284": the form spreadsheets read as a date and time, in UTC or in the
// machine's local time zone.
std::string spreadsheet_utc(SystemClock::time_point time);
std::string spreadsheet_local(SystemClock::time_point time);

}  // namespace korvane::engine

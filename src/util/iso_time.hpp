#pragma once
#include <chrono>
#include <string>

namespace korvane::util {

// "2026-12-18T01:02:03.456Z": UTC, milliseconds.
std::string iso_utc(std::chrono::system_clock::time_point time);

}  // namespace korvane::util

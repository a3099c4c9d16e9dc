#pragma once
// Failure texts of the serial line. Users, scripts and the stable error codes match on them,
// so they stay byte for byte what earlier releases reported for the same failures.

#include <string_view>

namespace korvane::rtu::texts {

inline constexpr std::string_view TIMED_OUT = "Connection timed out";
inline constexpr std::string_view BAD_CRC = "Invalid CRC";
inline constexpr std::string_view BAD_LRC = "Invalid LRC";
inline constexpr std::string_view OTHER_UNIT = "Response not from requested slave";
inline constexpr std::string_view TOO_MANY_DATA = "Too many data";
inline constexpr std::string_view BAD_DATA = "Invalid data";
inline constexpr std::string_view DEVICE_GONE = "Connection reset by peer";
inline constexpr std::string_view BAD_DESCRIPTOR = "Bad file descriptor";

}  // namespace korvane::rtu::texts

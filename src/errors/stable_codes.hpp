#pragma once
// Stable codes: the codes of failures that escape a route handler, read from a failure's type
// and, where the type says nothing, from recognised texts in its message.

#include <exception>
#include <string>
#include <string_view>

#include "errors/error_types.hpp"

namespace korvane {

// The value of each is the text of its own name.
inline constexpr std::string_view MODBUS_TIMEOUT = "MODBUS_TIMEOUT";
inline constexpr std::string_view CONNECTION_REFUSED = "CONNECTION_REFUSED";
inline constexpr std::string_view ILLEGAL_DATA_ADDRESS = "ILLEGAL_DATA_ADDRESS";
inline constexpr std::string_view ILLEGAL_DATA_VALUE = "ILLEGAL_DATA_VALUE";
inline constexpr std::string_view ILLEGAL_FUNCTION = "ILLEGAL_FUNCTION";
inline constexpr std::string_view MODBUS_EXCEPTION = "MODBUS_EXCEPTION";
inline constexpr std::string_view UNKNOWN = "UNKNOWN";

// Marks a Modbus exception code inside a detail that came from elsewhere.
inline constexpr std::string_view EXCEPTION_CODE_MARKER = "MODBUS_EXCEPTION:";

struct StableCode {
    std::string code;
    std::string detail;
};

// The code of the first word after the first marker: 1, 2, 3 (as decimal integers, sign and
// leading zeros allowed) name their exceptions; anything else is MODBUS_EXCEPTION. Never fails.
std::string_view stable_code_from_marker(std::string_view detail);

// An HttpError by its detail: the marker, then the connection texts, then the timeout texts.
StableCode stable_code_of_http_error(const HttpError& error);

// Any failure: an HttpError as above; a Modbus failure of either family by its type; an
// operating-system error by its number (refused); else the timeout texts, the marker, then
// the connection texts of its message.
StableCode stable_code_of(const std::exception& failure);

}  // namespace korvane

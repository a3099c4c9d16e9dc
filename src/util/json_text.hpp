#pragma once
#include <string>

#include <boost/json/value.hpp>

namespace korvane::util {

// Compact JSON text, members in their order; a number field keeps its fraction part
// ("3.0", "0.5") so that it reads back as a number, not an integer.
std::string to_json_text(const boost::json::value& value);

}  // namespace korvane::util

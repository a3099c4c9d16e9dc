/*
 * Writes a JSON value as compact text: containers are walked recursively and appended to one
 * shared string, doubles are formatted through fmt, and keys and the other scalars are left to
 * Boost.JSON.
 */
#include "util/json_text.hpp"

#include <cmath>

#include <boost/json/serialize.hpp>
#include <fmt/format.h>

namespace korvane::util {

namespace {

void append_json(std::string& out, const boost::json::value& value) {
    switch (value.kind()) {
    case boost::json::kind::object: {
        out += '{';
        bool first = true;
        for (const auto& member : value.get_object()) {
            if (!first) out += ',';
            first = false;
            // Serialized as a string value so that quotes and control characters in a key come out
            // escaped.
            out += boost::json::serialize(boost::json::string(member.key()));
            out += ':';
            append_json(out, member.value());
        }
        out += '}';
        break;
    }
    case boost::json::kind::array: {
        out += '[';
        bool first = true;
        for (const auto& item : value.get_array()) {
            if (!first) out += ',';
            first = false;
            append_json(out, item);
        }
        out += ']';
        break;
    }
    case boost::json::kind::double_: {
        // Shortest text that reads back to the same double, keeping a fraction part so
        // that a number field stays recognisably a number ("3.0", "0.5", "1e+20").
        const double d = value.get_double();
        std::string text = fmt::format("{}", d);
        // For 3.0 fmt gives "3", which gets ".0"; "0.5" and "1e+20" already hold one of the
        // searched characters and stay as they are.
        if (std::isfinite(d) && text.find_first_of(".eEn") == std::string::npos) text += ".0";
        out += text;
        break;
    }
    default: out += boost::json::serialize(value);
    }
}

}  // namespace

std::string to_json_text(const boost::json::value& value) {
    std::string out;
    append_json(out, value);
    return out;
}

}  // namespace korvane::util

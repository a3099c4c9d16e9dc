#include "http/http_types.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>

#include <boost/json/serialize.hpp>
#include <fmt/format.h>

namespace korvane::http {

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
               return std::tolower(x) == std::tolower(y);
           });
}

std::string to_lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

void Headers::set(std::string_view name, std::string value) {
    std::erase_if(fields_, [&](const auto& field) { return iequals(field.first, name); });
    fields_.emplace_back(std::string(name), std::move(value));
}

std::optional<std::string_view> Headers::get(std::string_view name) const {
    for (const auto& [field, value] : fields_)
        if (iequals(field, name)) return std::string_view(value);
    return std::nullopt;
}

namespace {

void append_json(std::string& out, const boost::json::value& value) {
    switch (value.kind()) {
    case boost::json::kind::object: {
        out += '{';
        bool first = true;
        for (const auto& member : value.get_object()) {
            if (!first) out += ',';
            first = false;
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
        if (std::isfinite(d) && text.find_first_of(".eEn") == std::string::npos) text += ".0";
        out += text;
        break;
    }
    default:
        out += boost::json::serialize(value);
    }
}

}  // namespace

std::string to_json_text(const boost::json::value& value) {
    std::string out;
    append_json(out, value);
    return out;
}

HttpResponse json_response(unsigned status, const boost::json::value& value) {
    HttpResponse response;
    response.status = status;
    response.headers.set("Content-Type", "application/json");
    response.body = to_json_text(value);
    return response;
}

}  // namespace korvane::http

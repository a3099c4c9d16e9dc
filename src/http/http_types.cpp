/*
 * Implements header lookup that ignores case, over a plain list that keeps insertion order, and
 * builds JSON responses on top of it.
 */
#include "http/http_types.hpp"

#include <algorithm>
#include <cctype>

namespace korvane::http {

bool iequals(std::string_view a, std::string_view b) {
    // The sizes are compared first because std::equal reads as many characters from `b` as `a`
    // has. Taking unsigned char matters, as tolower is undefined for negative values.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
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

// The view points into the stored value, so it must not be used after the headers change or are
// destroyed.
std::optional<std::string_view> Headers::get(std::string_view name) const {
    for (const auto& [field, value] : fields_)
        if (iequals(field, name)) return std::string_view(value);
    return std::nullopt;
}

HttpResponse json_response(unsigned status, const boost::json::value& value) {
    HttpResponse response;
    response.status = status;
    response.headers.set("Content-Type", "application/json");
    response.body = to_json_text(value);
    return response;
}

}  // namespace korvane::http

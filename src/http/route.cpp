/*
 * Matches a request path against a route pattern and lists the pattern's parameter names, both by
 * walking "/"-separated segments with the same cursor helper.
 */
#include "http/route.hpp"

namespace korvane::http {

namespace {

// A bare "{}" has no name, so it is compared as literal text.
bool is_param(std::string_view segment) {
    return segment.size() > 2 && segment.front() == '{' && segment.back() == '}';
}

// The next "/"-separated segment of `text` from `at`; moves `at` past it.
std::string_view next_segment(std::string_view text, std::size_t& at) {
    const auto end = text.find('/', at);
    const auto segment = text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    // One past the size means finished; a cursor equal to the size still owes an empty last
    // segment, so "/a/" yields "", "a", "".
    at = end == std::string_view::npos ? text.size() + 1 : end + 1;
    return segment;
}

}  // namespace

bool match_route_path(std::string_view pattern, std::string_view path,
                      std::vector<std::pair<std::string, std::string>>& params) {
    if (pattern.find('{') == std::string_view::npos) return pattern == path;
    // Collected aside so that a failed match leaves `params` untouched.
    std::vector<std::pair<std::string, std::string>> found;
    std::size_t p = 0, q = 0;
    while (p <= pattern.size() && q <= path.size()) {
        const auto want = next_segment(pattern, p);
        const auto have = next_segment(path, q);
        if (is_param(want)) {
            // A parameter needs text: "/polls/" does not match "/polls/{id}".
            if (have.empty()) return false;
            found.emplace_back(std::string(want.substr(1, want.size() - 2)), std::string(have));
        } else if (want != have) {
            return false;
        }
    }
    if (p <= pattern.size() || q <= path.size()) return false;  // one has segments left
    params = std::move(found);
    return true;
}

// Names come in pattern order, repeats included.
std::vector<std::string> route_path_params(std::string_view pattern) {
    std::vector<std::string> names;
    for (std::size_t at = 0; at <= pattern.size();) {
        const auto segment = next_segment(pattern, at);
        if (is_param(segment)) names.emplace_back(segment.substr(1, segment.size() - 2));
    }
    return names;
}

}  // namespace korvane::http

/*
 * Matches request paths against route patterns by walking both texts one segment at a time. The
 * matcher and the listing of parameter names share the same splitter and the same test for
 * "{name}", so the names described for a route are those its handler can read. The splitter
 * consumes the view it is given, and each function works on its own copy.
 */
#include "http/path_params.hpp"

namespace korvane::http {

namespace {

// The next segment of `rest` after its leading '/', and rest moved past it; nothing at the end.
std::optional<std::string_view> next_segment(std::string_view& rest) {
    // "/a/b" gives "a" and leaves "/b", then gives "b" and leaves nothing. "/a/" gives "a" and
    // then an empty segment, so a trailing slash counts as one segment more. The first character
    // is dropped unchecked, so the text must begin with '/'.
    if (rest.empty()) return std::nullopt;
    rest.remove_prefix(1);  // '/'
    const auto end = rest.find('/');
    const auto segment = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    return segment;
}

bool is_parameter(std::string_view segment) {
    // "{}" has no name between its braces and is compared as literal text.
    return segment.size() > 2 && segment.front() == '{' && segment.back() == '}';
}

}  // namespace

// The view points into this object's storage, so it must not outlive it. If a pattern repeats a
// name, the first value is returned.
std::string_view PathParams::at(std::string_view name) const {
    for (const auto& [key, value] : values_)
        if (key == name) return value;
    return {};
}

std::optional<PathParams> match_path(std::string_view pattern, std::string_view path) {
    if (pattern.find('{') == std::string_view::npos) {
        if (pattern != path) return std::nullopt;
        return PathParams{};
    }
    if (!path.starts_with('/')) return std::nullopt;
    PathParams params;
    while (true) {
        const auto want = next_segment(pattern);
        const auto have = next_segment(path);
        if (!want || !have) {
            // One side ended before the other: "/a/{x}" against "/a" has a segment left over, so
            // there is no match.
            if (want || have) return std::nullopt;
            return params;
        }
        if (is_parameter(*want)) {
            // "/a/" does not match "/a/{x}", because the last segment is there but empty.
            if (have->empty()) return std::nullopt;
            params.add(std::string(want->substr(1, want->size() - 2)), std::string(*have));
        } else if (*want != *have) {
            return std::nullopt;
        }
    }
}

std::vector<std::string> path_param_names(std::string_view pattern) {
    std::vector<std::string> names;
    while (const auto segment = next_segment(pattern))
        if (is_parameter(*segment)) names.emplace_back(segment->substr(1, segment->size() - 2));
    return names;
}

}  // namespace korvane::http

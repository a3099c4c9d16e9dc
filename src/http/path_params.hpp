#pragma once
// Route paths with parameters: a segment written "{name}" takes any one non-empty segment of a
// request path, and the handler reads it by name.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvane::http {

class PathParams {
public:
    void add(std::string name, std::string value) { values_.emplace_back(std::move(name), std::move(value)); }
    // The value of the segment named `name`; empty when the route has no such segment.
    std::string_view at(std::string_view name) const;
    const std::vector<std::pair<std::string, std::string>>& values() const { return values_; }

private:
    std::vector<std::pair<std::string, std::string>> values_;
};

// The parameters of `path` (decoded) when it matches `pattern`, segment by segment; nothing
// when it does not. A pattern without "{...}" segments matches its own text only.
std::optional<PathParams> match_path(std::string_view pattern, std::string_view path);

// The names of the "{name}" segments of a pattern, in order.
std::vector<std::string> path_param_names(std::string_view pattern);

}  // namespace korvane::http

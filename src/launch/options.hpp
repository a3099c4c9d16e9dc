#pragma once
#include <optional>
#include <string>
#include <vector>

namespace korvane {

struct LaunchOptions {
    unsigned port = 8000;
    bool open_browser = true;
    bool verbose = false;
    bool token = false;  // every /api request needs a token made at start
    bool resume = true;  // poll jobs kept as running start again
    bool help = false;
    bool version = false;
};

struct ParsedOptions {
    std::optional<LaunchOptions> options;
    std::string error;  // set when options is empty
};

ParsedOptions parse_launch_options(const std::vector<std::string>& args);

std::string usage_text();

}  // namespace korvane

#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace korvane {

inline constexpr std::uint64_t DEFAULT_HISTORY_LIMIT = std::uint64_t{1} << 30;
// Below this the history would hold too few samples to be of use.
inline constexpr std::uint64_t MIN_HISTORY_LIMIT = std::uint64_t{1} << 20;

struct LaunchOptions {
    unsigned port = 8000;
    bool open_browser = true;
    bool verbose = false;
    bool token = false;  // every /api request needs a token made at start
    bool resume = true;  // poll jobs and simulated devices kept as running start again
    bool help = false;
    bool version = false;
    std::optional<std::string> data_dir{};                // the history's folder; empty: the user's data folder
    std::uint64_t history_limit = DEFAULT_HISTORY_LIMIT;  // bytes
};

struct ParsedOptions {
    std::optional<LaunchOptions> options;
    std::string error;  // set when options is empty
};

ParsedOptions parse_launch_options(const std::vector<std::string>& args);

// "500M", "1G", "65536": bytes, with an optional K, M or G (powers of 1024).
std::optional<std::uint64_t> parse_byte_size(const std::string& text);

std::string usage_text();

}  // namespace korvane

/*
 * Turns the command line's arguments into a LaunchOptions, or into the text of the first error
 * met. parse_launch_options walks the arguments once, left to right; flag_value moves its index on
 * when a value stands in an argument of its own, and parse_port and parse_byte_size turn values
 * into numbers. Nothing is printed and no folder is touched here: --help and --version only set a
 * flag for the caller to act on.
 */
#include "launch/options.hpp"

#include <charconv>
#include <cstdint>
#include <string_view>

#include <fmt/format.h>

namespace korvane {

namespace {

// The whole text must be a decimal number: from_chars takes no sign or blank before an unsigned
// value, and stopping short of the end refuses "80x". A number too big for unsigned comes back in
// ec, while 65536 parses and is caught by the range test.
std::optional<unsigned> parse_port(const std::string& text) {
    unsigned value = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc{} || ptr != text.data() + text.size() || value > 65535) return std::nullopt;
    return value;
}

// A flag's value given as "--flag VALUE" or "--flag=VALUE"; advances i past a separate value.
std::optional<std::string> flag_value(const std::vector<std::string>& args, std::size_t& i, const std::string& flag) {
    // Call this only once is_flag has matched: for "--data-dir=x" the substr starts at 11, just
    // behind the '='. The separate form takes the next argument whatever it looks like; an empty
    // result means there was none.
    const std::string& arg = args[i];
    if (arg == flag) return i + 1 < args.size() ? std::optional<std::string>(args[++i]) : std::optional<std::string>();
    return arg.substr(flag.size() + 1);
}

// The '=' is part of the prefix, so "--data-dirs" is not taken for --data-dir.
bool is_flag(const std::string& arg, const std::string& flag) { return arg == flag || arg.starts_with(flag + "="); }

}  // namespace

std::optional<std::uint64_t> parse_byte_size(const std::string& text) {
    std::uint64_t value = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc{} || ptr == text.data()) return std::nullopt;
    // What from_chars left over must match a suffix whole: "500M" gives 500 and a shift of 20, so
    // 524288000, while "5MB" is refused.
    const std::string_view suffix(ptr, text.data() + text.size() - ptr);
    unsigned shift = 0;
    if (suffix == "K" || suffix == "k")
        shift = 10;
    else if (suffix == "M" || suffix == "m")
        shift = 20;
    else if (suffix == "G" || suffix == "g")
        shift = 30;
    else if (!suffix.empty())
        return std::nullopt;
    // Tested before the shift, which would drop the top bits silently. With G the largest value
    // let through is 17179869183.
    if (value > (UINT64_MAX >> shift)) return std::nullopt;
    return value << shift;
}

ParsedOptions parse_launch_options(const std::vector<std::string>& args) {
    LaunchOptions options;
    // A flag given twice keeps its last value, and the first error ends the walk, even behind a
    // --help.
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        std::optional<std::string> port_text;
        if (arg == "--port") {
            if (i + 1 == args.size()) return {std::nullopt, "--port needs a number (0..65535)"};
            port_text = args[++i];
        } else if (arg.starts_with("--port=")) {
            port_text = arg.substr(7);
        } else if (is_flag(arg, "--data-dir")) {
            auto dir = flag_value(args, i, "--data-dir");
            if (!dir || dir->empty()) return {std::nullopt, "--data-dir needs a folder"};
            options.data_dir = *dir;
        } else if (is_flag(arg, "--history-limit")) {
            auto text = flag_value(args, i, "--history-limit");
            auto size = text ? parse_byte_size(*text) : std::nullopt;
            // A missing value, an unreadable one and one too small share this message; 1048575 is
            // refused, "1M" passes.
            if (!size || *size < MIN_HISTORY_LIMIT)
                return {std::nullopt,
                        fmt::format("--history-limit needs a size of at least 1M (bytes, or with K, M or G), "
                                    "got '{}'",
                                    text.value_or(""))};
            options.history_limit = *size;
        } else if (arg == "--no-browser") {
            options.open_browser = false;
        } else if (arg == "--no-resume") {
            options.resume = false;
        } else if (arg == "--token") {
            options.token = true;
        } else if (arg == "--verbose") {
            options.verbose = true;
        } else if (arg == "--help" || arg == "-h") {
            options.help = true;
        } else if (arg == "--version") {
            options.version = true;
        } else {
            return {std::nullopt, fmt::format("unknown option: {}", arg)};
        }
        if (port_text) {
            auto port = parse_port(*port_text);
            if (!port) return {std::nullopt, fmt::format("--port needs a number (0..65535), got '{}'", *port_text)};
            options.port = *port;
        }
    }
    return {options, {}};
}

// The port 8000 and the 1G limit are written out by hand here: change them together with the
// defaults in LaunchOptions.
std::string usage_text() {
    return "Usage: korvane [--port N] [--data-dir DIR] [--history-limit SIZE] [--no-browser] [--no-resume] [--token] "
           "[--verbose] [--help] [--version]\n"
           "\n"
           "Serves the Korvane web client and API on http://127.0.0.1:8000 and opens it in the browser.\n"
           "\n"
           "  --port N      listen on 127.0.0.1:N instead of 8000 (0 picks a free port)\n"
           "  --data-dir DIR           keep the history (poll samples, kept jobs) in DIR instead of\n"
           "                           the user's data folder\n"
           "  --history-limit SIZE     most bytes the history takes, e.g. 200M or 2G (default 1G);\n"
           "                           past it the oldest samples go first\n"
           "  --no-browser  do not open the browser\n"
           "  --no-resume   keep the poll jobs and simulated devices that were running stopped\n"
           "  --token       require an access token made anew at this start for every /api request\n"
           "                (for machines with several users); the printed and opened address carries it\n"
           "  --verbose     also print the RTU client's info records (stderr)\n"
           "  --help        show this text\n"
           "  --version     show the version\n"
           "\n"
           "Environment: ORLETH_FRONTEND_DIST names the folder of the built web client.\n"
           "             KORVANE_TOKEN=<token> requires that token, as --token does (letters, digits\n"
           "             and - . _ ~ + / =; empty counts as unset). Send it to /api as\n"
           "             \"Authorization: Bearer <token>\", or open http://127.0.0.1:PORT/?token=<token> once.\n";
}

}  // namespace korvane

#include "launch/options.hpp"

#include <charconv>

#include <fmt/format.h>

namespace korvane {

namespace {

std::optional<unsigned> parse_port(const std::string& text) {
    unsigned value = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc{} || ptr != text.data() + text.size() || value > 65535) return std::nullopt;
    return value;
}

}  // namespace

ParsedOptions parse_launch_options(const std::vector<std::string>& args) {
    LaunchOptions options;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        std::optional<std::string> port_text;
        if (arg == "--port") {
            if (i + 1 == args.size()) return {std::nullopt, "--port needs a number (0..65535)"};
            port_text = args[++i];
        } else if (arg.starts_with("--port=")) {
            port_text = arg.substr(7);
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

std::string usage_text() {
    return "Usage: korvane [--port N] [--no-browser] [--no-resume] [--token] [--verbose] [--help] [--version]\n"
           "\n"
           "Serves the Korvane web client and API on http://127.0.0.1:8000 and opens it in the browser.\n"
           "\n"
           "  --port N      listen on 127.0.0.1:N instead of 8000 (0 picks a free port)\n"
           "  --no-browser  do not open the browser\n"
           "  --no-resume   keep the poll jobs that were running stopped\n"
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

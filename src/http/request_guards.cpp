/*
 * Decides from header values and the request target whether a request names this machine's
 * loopback host, targets the API, carries JSON or comes from an accepted origin. The Host and
 * Origin checks share one parser that splits an authority into host and port and refuses malformed
 * text. The functions keep no state and only return answers; acting on them is left to the caller.
 */
#include "http/request_guards.hpp"

#include <algorithm>
#include <charconv>

#include <boost/url/parse.hpp>

#include "http/http_types.hpp"

namespace korvane::http {

namespace {

std::string_view trim(std::string_view s) {
    const auto first = s.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    const auto last = s.find_last_not_of(" \t");
    return s.substr(first, last - first + 1);
}

// The length limit keeps the number small, and the end pointer check refuses trailing text such as
// "80a". "99999" parses but is above 65535.
bool valid_port(std::string_view digits) {
    if (digits.empty() || digits.size() > 5) return false;
    unsigned value = 0;
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    return ec == std::errc{} && ptr == digits.data() + digits.size() && value <= 65535;
}

// Splits "name[:port]" or "[v6][:port]" into the host part; nullopt when malformed.
std::optional<std::string_view> host_part(std::string_view authority) {
    if (authority.empty()) return std::nullopt;
    std::string_view host = authority;
    std::string_view rest;
    // An IPv6 address contains colons itself, so its port is looked for only after the closing
    // bracket: "[::1]:8080" splits into "[::1]" and ":8080". The brackets stay part of the host.
    if (authority.front() == '[') {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        host = authority.substr(0, close + 1);
        rest = authority.substr(close + 1);
    } else if (const auto colon = authority.find(':'); colon != std::string_view::npos) {
        host = authority.substr(0, colon);
        rest = authority.substr(colon);
    }
    // A colon with no digits after it, as in "localhost:", is malformed.
    if (!rest.empty() && (rest.front() != ':' || !valid_port(rest.substr(1)))) return std::nullopt;
    return host;
}

bool is_loopback_name(std::string_view host) {
    return host == "127.0.0.1" || iequals(host, "localhost") || host == "[::1]";
}

}  // namespace

bool host_allowed(std::optional<std::string_view> host) {
    // An absent header is accepted, while a present but empty or malformed one is refused below.
    if (!host) return true;
    const auto name = host_part(trim(*host));
    return name && is_loopback_name(*name);
}

bool is_api_target(std::string_view target) {
    const auto url = boost::urls::parse_origin_form(target);
    // A target that cannot be parsed counts as an API target, so it gets the API's treatment
    // rather than that of other paths.
    if (!url) return true;
    const std::string path = url->path();
    // The path is percent-decoded and excludes the query. The slash in the prefix keeps "/apix"
    // out.
    return path == "/api" || path.starts_with("/api/");
}

bool is_json_media_type(std::string_view content_type) {
    // Parameters are cut off first, so "application/json; charset=utf-8" is accepted.
    auto type = content_type.substr(0, content_type.find(';'));
    return iequals(trim(type), "application/json");
}

bool is_own_origin(std::string_view origin, unsigned port) {
    constexpr std::string_view scheme = "http://";
    if (origin.substr(0, scheme.size()) != scheme) return false;
    const auto authority = origin.substr(scheme.size());
    const auto name = host_part(authority);
    // Browsers serialise origins in lower case, so the names are compared exactly.
    if (!name || (*name != "127.0.0.1" && *name != "localhost" && *name != "[::1]")) return false;
    // The host begins at the start of the authority, so its length is also where the port text
    // starts.
    const auto port_text = authority.substr(name->size());
    const unsigned expected = port;
    // An origin leaves out the default port of its scheme, which is 80 for http.
    if (port_text.empty()) return expected == 80;
    unsigned value = 0;
    // host_part has already checked the digits, so the result needs no test here; the +1 steps
    // over the colon.
    std::from_chars(port_text.data() + 1, port_text.data() + port_text.size(), value);
    return value == expected;
}

bool CorsPolicy::grants(std::string_view origin) const {
    // The comparison is exact, including case, scheme and port, and an empty list grants nothing.
    return std::find(allowed_origins.begin(), allowed_origins.end(), origin) != allowed_origins.end();
}

}  // namespace korvane::http

#pragma once
// Checks made on every request before it is routed. Korvane drives real machines from a
// browser, so a web page the user happens to open must not be able to reach the API:
// foreign Host names (DNS rebinding), foreign Origins and non-JSON bodies (CSRF) are refused.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::http {

// Host header names 127.0.0.1, localhost or [::1], with any port. An absent Host passes
// (no browser sends a request without one).
bool host_allowed(std::optional<std::string_view> host);

// The media type of a Content-Type value is application/json (parameters allowed).
bool is_json_media_type(std::string_view content_type);

// The request target's path (percent-decoded, as the router sees it) is /api or lies below it.
// A target the router cannot read counts as one: the guards then err on the safe side.
bool is_api_target(std::string_view target);

// Korvane's own origins at `port`: http on 127.0.0.1, localhost and [::1].
bool is_own_origin(std::string_view origin, unsigned port);

// Cross-origin grants: exact origins only, credentials allowed, never a wildcard.
struct CorsPolicy {
    std::vector<std::string> allowed_origins;
    bool allow_credentials = true;

    bool grants(std::string_view origin) const;
};

}  // namespace korvane::http

/*
 * Checks a request for the access token and keeps that token out of request targets. The token is
 * accepted from a Bearer header or a cookie through admits(), and from the query through
 * in_query(); set_cookie() builds the cookie that admits() later looks for. without_token()
 * removes the query parameter, while hide_token() keeps it with a masked value.
 */
#include "http/access_token.hpp"

#include <algorithm>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

namespace korvane::http {

namespace {

std::string_view trim(std::string_view s) {
    const auto first = s.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    return s.substr(first, s.find_last_not_of(" \t") - first + 1);
}

// The value of cookie `name` in a Cookie header ("a=1; b=2"), if there.
std::optional<std::string_view> cookie_value(std::string_view header, std::string_view name) {
    while (!header.empty()) {
        const auto end = header.find(';');
        const auto pair = trim(header.substr(0, end));
        header = end == std::string_view::npos ? std::string_view() : header.substr(end + 1);
        const auto equals = pair.find('=');
        // Only the first equals sign splits the pair, so a value such as "ab==" stays whole. The
        // name must match in case too.
        if (equals != std::string_view::npos && pair.substr(0, equals) == name) return pair.substr(equals + 1);
    }
    return std::nullopt;
}

}  // namespace

bool tokens_equal(std::string_view a, std::string_view b) {
    // Every byte of the longer text is looked at whatever the texts hold; only the length
    // (which a guesser knows anyway) shows in the time.
    const std::size_t length = std::max(a.size(), b.size());
    // Unequal lengths start at 1 because missing bytes count as 0 below; otherwise "a" would equal
    // "a" followed by a zero byte.
    unsigned char difference = a.size() == b.size() ? 0 : 1;
    for (std::size_t i = 0; i < length; ++i) {
        const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
        const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
        difference |= static_cast<unsigned char>(x ^ y);
    }
    return difference == 0;
}

bool is_valid_token(std::string_view token) {
    // The characters allowed below include no space, semicolon or comma, so a token fits a cookie
    // value unquoted.
    if (token.empty() || token.size() > 512) return false;
    return std::all_of(token.begin(), token.end(), [](unsigned char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               std::string_view("-._~+/=").find(static_cast<char>(c)) != std::string_view::npos;
    });
}

bool AccessToken::admits(const Headers& headers, unsigned port) const {
    bool admitted = false;
    if (const auto authorization = headers.get("Authorization")) {
        const auto value = trim(*authorization);
        constexpr std::string_view scheme = "Bearer ";
        // The scheme matches in any case, and extra blanks around the token are dropped: "bearer
        // abc" gives "abc".
        if (value.size() > scheme.size() && iequals(value.substr(0, scheme.size()), scheme))
            admitted = tokens_equal(trim(value.substr(scheme.size())), value_);
    }
    const std::string name = cookie_name(port);
    for (const auto& [field, value] : headers.fields()) {
        if (!iequals(field, "Cookie")) continue;
        // The comparison stands left of the || so that it runs even when a match was already
        // found. A wrong Bearer token does not rule out a right cookie.
        if (const auto cookie = cookie_value(value, name)) admitted = tokens_equal(*cookie, value_) || admitted;
    }
    return admitted;
}

bool AccessToken::in_query(std::string_view target) const {
    const auto url = boost::urls::parse_origin_form(target);
    if (!url) return false;
    bool found = false;
    for (const auto& param : url->params())
        if (param.key == TOKEN_QUERY_NAME) found = tokens_equal(param.value, value_) || found;
    return found;
}

// Browsers share cookies between the ports of a host, so the port in the name keeps servers on one
// host apart.
std::string AccessToken::cookie_name(unsigned port) { return "korvane_token_" + std::to_string(port); }

std::string AccessToken::set_cookie(unsigned port) const {
    // With no expiry given, the cookie lasts for the browser session.
    return cookie_name(port) + "=" + value_ + "; HttpOnly; SameSite=Strict; Path=/";
}

std::string without_token(std::string_view target) {
    const auto parsed = boost::urls::parse_origin_form(target);
    // A target that cannot be parsed is replaced as a whole, since its token could not be located.
    if (!parsed) return "/";
    boost::urls::url url(*parsed);
    url.params().erase(TOKEN_QUERY_NAME);
    // Removing the last parameter would otherwise leave a bare "?" behind.
    if (url.params().empty()) url.remove_query();
    return std::string(url.buffer());
}

std::string hide_token(std::string_view target) {
    const auto parsed = boost::urls::parse_origin_form(target);
    if (!parsed) {
        // Not a request target the router takes either; a token might hide in it all the same.
        const auto query = target.find('?');
        // Everything after the first "?" is cut: "/%zz?k=v" becomes "/%zz?...".
        return query == std::string_view::npos ? std::string(target) : std::string(target.substr(0, query)) + "?...";
    }
    boost::urls::url url(*parsed);
    auto params = url.params();
    // set() returns an iterator to the rewritten parameter, so the loop goes on from there and
    // masks repeated ones too.
    for (auto it = params.begin(); it != params.end(); ++it)
        if ((*it).key == TOKEN_QUERY_NAME) it = params.set(it, "hidden");
    return std::string(url.buffer());
}

}  // namespace korvane::http

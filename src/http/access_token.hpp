#pragma once
// The opt-in access token: on a machine with several users, any local process can reach the
// loopback port, so with a token set every /api request must carry it, as
// "Authorization: Bearer <token>" or as the cookie the launcher's page gets.

#include <optional>
#include <string>
#include <string_view>

#include "http/http_types.hpp"

namespace korvane::http {

// The query member that carries the token in the address the launcher prints and opens.
inline constexpr std::string_view TOKEN_QUERY_NAME = "token";

// Equal texts, compared in a time that does not depend on where they differ.
bool tokens_equal(std::string_view a, std::string_view b);

// A token given from outside is usable in a header and a cookie as it is: 1..512 characters
// of letters, digits and - . _ ~ + / =.
bool is_valid_token(std::string_view token);

class AccessToken {
public:
    explicit AccessToken(std::string value) : value_(std::move(value)) {}

    // The request carries the token in its Authorization header or in the cookie for `port`.
    bool admits(const Headers& headers, unsigned port) const;
    // The value of the token member of `target`'s query is the token.
    bool in_query(std::string_view target) const;

    // One cookie per port: cookies ignore ports, and two Korvanes on one machine must not
    // overwrite each other's.
    static std::string cookie_name(unsigned port);
    std::string set_cookie(unsigned port) const;

private:
    std::string value_;
};

// `target` with every token member of its query left out, for the redirect after the cookie is set.
std::string without_token(std::string_view target);

// `target` with the value of every token member hidden, for log lines.
std::string hide_token(std::string_view target);

}  // namespace korvane::http

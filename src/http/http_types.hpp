#pragma once
// Plain request and response values: the application handles these without knowing
// anything of sockets or of the HTTP library underneath.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "util/json_text.hpp"

namespace korvane::http {

class OpenFile;

class Headers {
public:
    void add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }
    // Replaces every field of that name (case-insensitive) by one.
    void set(std::string_view name, std::string value);
    // First field of that name, compared case-insensitively.
    std::optional<std::string_view> get(std::string_view name) const;
    bool contains(std::string_view name) const { return get(name).has_value(); }
    const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }

private:
    std::vector<std::pair<std::string, std::string>> fields_;
};

struct HttpRequest {
    std::string method;  // upper case as sent: "GET", "POST", ...
    std::string target;  // the request target as sent, query included
    Headers headers;
    std::string body;
    bool has_body = false;  // a body was sent (Content-Length > 0 or a non-empty chunked body)
};

// A body made piece by piece while it is sent (chunked): each call gives the next piece, none
// at the end. The server asks for a piece only after the last one went out, so memory stays
// bounded whatever the length.
using BodyStream = std::function<boost::asio::awaitable<std::optional<std::string>>()>;

struct HttpResponse {
    unsigned status = 200;
    Headers headers;  // Content-Type included
    std::string body;
    // When set, the body is this file instead, streamed from disk in small pieces.
    std::shared_ptr<OpenFile> file;
    // When set, the body is made by this, piece by piece, and sent chunked.
    BodyStream stream;
};

// JSON text of a value; numbers with a fraction keep it ("timeout": 3.0, not 3E0).
using util::to_json_text;

HttpResponse json_response(unsigned status, const boost::json::value& value);

bool iequals(std::string_view a, std::string_view b);
std::string to_lower(std::string_view text);

}  // namespace korvane::http

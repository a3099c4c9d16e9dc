#pragma once
// A small blocking HTTP/1.1 client for tests, bounded by a time limit.

#include <chrono>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

namespace korvane::test {

struct HttpResult {
    unsigned status = 0;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;

    boost::json::value json() const;
    std::string header(const std::string& lower_name) const;
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Throws std::runtime_error when the exchange fails or does not finish in time.
HttpResult http_request(unsigned short port, const std::string& method, const std::string& target,
                        const std::string& body = {}, const HeaderList& headers = {},
                        std::chrono::milliseconds timeout = std::chrono::seconds(60));

HttpResult post_json(unsigned short port, const std::string& target, const std::string& json_text);
HttpResult get(unsigned short port, const std::string& target);

// What came back on a raw connection, and how the connection ended.
struct RawReply {
    std::string bytes;            // everything read
    bool closed_by_peer = false;  // the server ended the connection (end of stream or reset)
    bool timed_out = false;       // our own limit ran out while the connection was still open
};

// Sends raw bytes and reads until the peer closes or the time is up; throws when it cannot connect.
RawReply raw_exchange(unsigned short port, const std::string& bytes,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace korvane::test

/*
 * Runs one exchange per call on an io_context of its own, on the caller's thread. Connect, write
 * and read follow as nested callbacks that refer to the function's locals, which is sound because
 * io.run() returns only when no handler is left. The time limit is set once, before the connect,
 * and so covers the whole chain. A failed http_request throws, while raw_exchange throws only for
 * a failed connect and otherwise reports how the connection ended.
 */
#include "http_test_client.hpp"

#include <array>
#include <functional>
#include <stdexcept>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/json/parse.hpp>

#include "http/http_types.hpp"

namespace korvane::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using asio::ip::tcp;

boost::json::value HttpResult::json() const { return boost::json::parse(body); }

// The name must be given in lower case, as the keys are stored. A missing header and an empty one
// both give an empty string.
std::string HttpResult::header(const std::string& lower_name) const {
    auto it = headers.find(lower_name);
    return it == headers.end() ? std::string() : it->second;
}

HttpResult http_request(unsigned short port, const std::string& method, const std::string& target,
                        const std::string& body, const HeaderList& headers, std::chrono::milliseconds timeout) {
    asio::io_context io;
    beast::tcp_stream stream(io);
    bhttp::request<bhttp::string_body> request;
    request.method_string(method);
    request.target(target);
    request.version(11);
    request.set(bhttp::field::host, "127.0.0.1:" + std::to_string(port));
    bool has_host = false;
    for (const auto& [name, value] : headers) {
        if (http::iequals(name, "Host")) has_host = true;
        // An empty Host value takes the default field out, so `{"Host", ""}` sends a request
        // without one. Other names replace what was set, so of a repeated name the last value is
        // sent.
        if (http::iequals(name, "Host") && value.empty())
            request.erase(bhttp::field::host);
        else
            request.set(name, value);
    }
    (void)has_host;
    request.body() = body;
    // Sets Content-Length from the body, over one given in `headers`. An empty POST gets a length
    // of 0, an empty GET no length at all.
    if (!body.empty() || method == "POST") request.prepare_payload();

    HttpResult result;
    beast::error_code failure;
    bool done = false;
    beast::flat_buffer buffer;
    bhttp::response_parser<bhttp::string_body> parser;
    // Beast's default limit for a response body is 8 MB; a body over 64 MiB fails the read.
    parser.body_limit(64 * 1024 * 1024);
    // A reply to HEAD may state a Content-Length with no body after it; without this the read
    // would wait for those bytes until the time ran out.
    if (method == "HEAD") parser.skip(true);

    stream.expires_after(timeout);
    stream.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), [&](beast::error_code ec) {
        if (ec) {
            failure = ec;
            done = true;
            return;
        }
        bhttp::async_write(stream, request, [&](beast::error_code ec, std::size_t) {
            if (ec) {
                failure = ec;
                done = true;
                return;
            }
            bhttp::async_read(stream, buffer, parser, [&](beast::error_code ec, std::size_t) {
                failure = ec;
                done = true;
            });
        });
    });
    io.run();
    if (!done || failure) throw std::runtime_error("HTTP exchange failed: " + failure.message());
    auto message = parser.release();
    result.status = message.result_int();
    // The map holds one value per name, so of two Set-Cookie fields the later one stays.
    for (const auto& field : message) result.headers[http::to_lower(field.name_string())] = std::string(field.value());
    result.body = std::move(message.body());
    return result;
}

HttpResult post_json(unsigned short port, const std::string& target, const std::string& json_text) {
    return http_request(port, "POST", target, json_text, {{"Content-Type", "application/json"}});
}

HttpResult get(unsigned short port, const std::string& target) { return http_request(port, "GET", target); }

RawReply raw_exchange(unsigned short port, const std::string& bytes, std::chrono::milliseconds timeout) {
    asio::io_context io;
    beast::tcp_stream stream(io);
    RawReply reply;
    beast::error_code connect_failure;
    std::array<char, 4096> chunk{};
    stream.expires_after(timeout);
    // The function captures itself by reference so that its completion handler can start the next
    // read. One read is under way at a time, which lets them share `chunk`, and the limit is not
    // renewed between reads, so a server that trickles bytes cannot prolong the exchange.
    std::function<void()> read_more = [&] {
        stream.async_read_some(asio::buffer(chunk), [&](beast::error_code ec, std::size_t n) {
            reply.bytes.append(chunk.data(), n);
            if (!ec) return read_more();
            // An error other than these three leaves both flags false.
            reply.timed_out = ec == beast::error::timeout;
            reply.closed_by_peer = ec == asio::error::eof || ec == asio::error::connection_reset;
        });
    };
    stream.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), [&](beast::error_code ec) {
        if (ec) {
            connect_failure = ec;
            return;
        }
        // A server that hangs up early fails this write; what it said before is still worth reading.
        asio::async_write(stream, asio::buffer(bytes), [&](beast::error_code, std::size_t) { read_more(); });
    });
    io.run();
    if (connect_failure) throw std::runtime_error("raw exchange could not connect: " + connect_failure.message());
    return reply;
}

}  // namespace korvane::test

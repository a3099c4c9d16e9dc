#pragma once
// The HTTP application: guards, cross-origin policy, routes, static client, fallback and
// error handlers. It turns one HttpRequest into one HttpResponse and knows no sockets.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include "http/access_token.hpp"
#include "http/http_types.hpp"
#include "http/request_guards.hpp"
#include "http/route.hpp"
#include "http/static_files.hpp"
#include "http/websocket.hpp"

namespace korvane {

class Application {
public:
    using ExceptionHandler = std::function<http::HttpResponse(const http::HttpRequest&, const std::exception&)>;
    using FallbackHandler = std::function<http::HttpResponse(const std::string& full_path)>;

    Application(std::string title, unsigned listening_port);

    void set_cors_policy(http::CorsPolicy policy) { cors_ = std::move(policy); }
    // The port Korvane's own origin carries; known only once bound when listening on port 0.
    void set_listening_port(unsigned port) { port_ = port; }
    // With a token every /api request must carry it (see access_token.hpp); without, none is asked for.
    void set_access_token(std::optional<http::AccessToken> token) { token_ = std::move(token); }

    // Handlers are tried in the order added; the first whose type matches answers.
    template <class E>
    void add_exception_handler(std::function<http::HttpResponse(const http::HttpRequest&, const E&)> handler) {
        exception_handlers_.push_back(
            [handler = std::move(handler)](const http::HttpRequest& request,
                                           const std::exception& failure) -> std::optional<http::HttpResponse> {
                if (const auto* typed = dynamic_cast<const E*>(&failure)) return handler(request, *typed);
                return std::nullopt;
            });
    }

    void include_router(const http::RouteGroup& group);
    // A WebSocket served at `path` (GET with an upgrade); the request guards hold for it as
    // for any request to that path.
    void add_websocket(std::string path, http::WebSocketHandler handler);
    // The handler of the WebSocket at the request's path, or null.
    const http::WebSocketHandler* websocket_at(const http::HttpRequest& request) const;
    void mount_static(std::filesystem::path directory) { static_files_.emplace(std::move(directory)); }
    // Serves from the folder held open as `held` (see StaticFiles).
    void mount_static(std::filesystem::path directory, std::shared_ptr<const util::FolderDescriptor> held) {
        static_files_.emplace(std::move(directory), std::move(held));
    }
    void set_fallback(FallbackHandler fallback) { fallback_ = std::move(fallback); }

    const std::string& title() const { return title_; }
    const std::vector<http::Route>& routes() const { return routes_; }
    bool serves_static() const { return static_files_.has_value(); }

    boost::asio::awaitable<http::HttpResponse> handle(const http::HttpRequest& request) const;

    // The answer that refuses a request on its headers alone (a foreign Host; a foreign Origin
    // on any /api request or on a POST; a missing or wrong access token on /api; a body that
    // is not JSON), or nullopt. handle() applies it first; the server asks it before it reads
    // a body, so a refused request costs no work.
    std::optional<http::HttpResponse> refusal(const http::HttpRequest& request) const;

    // The answer to a request the server could not read whole (too large, malformed):
    // status and detail, shaped by the installed error handlers as any HTTP error is.
    http::HttpResponse error_answer(unsigned status, std::string detail) const;

private:
    boost::asio::awaitable<http::HttpResponse> dispatch(const http::HttpRequest& request) const;
    boost::asio::awaitable<http::HttpResponse> run_route(const http::Route& route, const http::PathParams& params,
                                                         const http::HttpRequest& request) const;
    http::HttpResponse answer_failure(const http::HttpRequest& request, std::exception_ptr failure) const;
    http::HttpResponse preflight(const http::HttpRequest& request, std::string_view origin) const;
    void add_cors_headers(http::HttpResponse& response, std::string_view origin) const;
    bool origin_allowed(std::string_view origin) const;
    std::optional<http::HttpResponse> token_cookie_redirect(const http::HttpRequest& request) const;

    std::string title_;
    unsigned port_;
    std::optional<http::CorsPolicy> cors_;
    std::optional<http::AccessToken> token_;
    std::vector<std::function<std::optional<http::HttpResponse>(const http::HttpRequest&, const std::exception&)>>
        exception_handlers_;
    std::vector<http::Route> routes_;
    std::vector<std::pair<std::string, http::WebSocketHandler>> websockets_;
    std::optional<http::StaticFiles> static_files_;
    FallbackHandler fallback_;
};

}  // namespace korvane

/*
 * Answers one HTTP request at a time by passing it through fixed stages in handle(): a check of
 * its headers, the redirect that trades a token in the address for a cookie, the cross-origin
 * preflight, and then the search for something that serves the path. A matching route has its
 * input validated before its handler runs. Failures thrown on the way are turned into responses by
 * answer_failure(), while a 401 and a failed validation (422) are built directly. Request handling
 * is const and reads the settings, routes and handlers without a lock, so these must be in place
 * before requests are served.
 */
#include "http/application.hpp"

#include <boost/json/parse.hpp>
#include <boost/url/parse.hpp>

#include "errors/failure_kinds.hpp"
#include "errors/stable_codes.hpp"
#include "http/openapi.hpp"

namespace korvane {

namespace asio = boost::asio;
using http::HttpRequest;
using http::HttpResponse;

// The port decides which origin counts as the application's own and which cookie name is used, so
// after listening on port 0 it must be replaced by the bound one before the first request.
Application::Application(std::string title, unsigned listening_port)
    : title_(std::move(title)), port_(listening_port) {}

void Application::include_router(const http::RouteGroup& group) {
    // Routes are copied behind those already present, and dispatch() takes the first match, so the
    // order of inclusion decides between overlapping paths.
    routes_.insert(routes_.end(), group.routes().begin(), group.routes().end());
}

// Rethrows the stored failure to regain its type, then offers it to the installed handlers in
// order until one returns a response. With no taker the answer is a 500 carrying the exception's
// text.
HttpResponse Application::answer_failure(const HttpRequest& request, std::exception_ptr failure) const {
    auto answer = [&](const std::exception& e) -> HttpResponse {
        for (const auto& handler : exception_handlers_)
            if (auto response = handler(request, e)) return std::move(*response);
        return http::json_response(500, error_payload(UNKNOWN, e.what()));
    };
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        return answer(e);
    } catch (...) {
        // Handlers take a std::exception, so a thrown value of another type is replaced by one
        // with an empty message.
        return answer(std::runtime_error(""));
    }
}

HttpResponse Application::error_answer(unsigned status, std::string detail) const {
    // There is no readable request to pass on, so the handlers get an empty one and must not rely
    // on its method or target.
    return answer_failure({}, std::make_exception_ptr(HttpError(status, std::move(detail))));
}

bool Application::origin_allowed(std::string_view origin) const {
    return (cors_ && cors_->grants(origin)) || http::is_own_origin(origin, port_);
}

namespace {

// A browser's preflight carries no credentials; it is answered by the cross-origin policy alone.
bool is_preflight(const HttpRequest& request) {
    return request.method == "OPTIONS" && request.headers.contains("Origin") &&
           request.headers.contains("Access-Control-Request-Method");
}

HttpResponse unauthorized() {
    auto response = http::json_response(
        401, error_payload("UNAUTHORIZED",
                           "Access token missing or wrong: send \"Authorization: Bearer <token>\" or open the address "
                           "Korvane printed at start"));
    response.headers.set("WWW-Authenticate", "Bearer");
    return response;
}

}  // namespace

// The order decides which refusal is seen: Host, Origin, token, then media type. A POST to /api
// from a foreign origin without a token therefore gets 403, not 401. A POST or PUT without a body
// needs no JSON media type.
std::optional<HttpResponse> Application::refusal(const HttpRequest& request) const {
    if (!http::host_allowed(request.headers.get("Host")))
        return answer_failure(request, std::make_exception_ptr(HttpError(403, "Host not allowed")));
    const bool api = http::is_api_target(request.target);
    // A page the user happens to have open may send any method, and its GETs cost work too:
    // every /api request from a foreign origin is refused, whatever its method.
    if (const auto origin = request.headers.get("Origin");
        origin && (api || request.method == "POST") && !origin_allowed(*origin))
        return answer_failure(request, std::make_exception_ptr(HttpError(403, "Origin not allowed")));
    // A preflight is let through here for handle() to answer; asking it for a token would block
    // every cross-origin call from a granted origin.
    if (api && token_ && !is_preflight(request) && !token_->admits(request.headers, port_)) return unauthorized();
    if ((request.method == "POST" || request.method == "PUT") && request.has_body &&
        !http::is_json_media_type(request.headers.get("Content-Type").value_or("")))
        return answer_failure(request, std::make_exception_ptr(HttpError(
                                           415, "Unsupported Media Type: send the body as application/json")));
    return std::nullopt;
}

// The page opened from the address the launcher printed: the token goes into a cookie and
// out of the address, so it stays neither in the address bar nor in the history.
std::optional<HttpResponse> Application::token_cookie_redirect(const HttpRequest& request) const {
    if (!token_ || (request.method != "GET" && request.method != "HEAD")) return std::nullopt;
    // A token in the query counts only for pages; /api targets are never redirected. A wrong token
    // here is no error: the page is served as usual, without a cookie.
    if (http::is_api_target(request.target) || !token_->in_query(request.target)) return std::nullopt;
    HttpResponse response;
    response.status = 303;
    response.headers.set("Location", http::without_token(request.target));
    response.headers.set("Set-Cookie", token_->set_cookie(port_));
    // Keeps caches from storing an answer that contains the token in its cookie; the next header
    // keeps the address that held the token from being sent on as a referrer.
    response.headers.set("Cache-Control", "no-store");
    response.headers.set("Referrer-Policy", "no-referrer");
    return response;
}

// The coroutine holds the request by reference, and `origin` is a view into its headers, so the
// caller must keep the request alive and unchanged until the awaited result is there.
asio::awaitable<HttpResponse> Application::handle(const HttpRequest& request) const {
    if (auto refused = refusal(request)) co_return std::move(*refused);
    if (auto redirect = token_cookie_redirect(request)) co_return std::move(*redirect);

    const auto origin = request.headers.get("Origin");
    // Asks the policy alone, not origin_allowed(): a page of the application's own origin is
    // admitted but needs no cross-origin headers.
    const bool granted = origin && cors_ && cors_->grants(*origin);

    // Has to come before dispatch(), which would look for an OPTIONS route and otherwise answer
    // 405. An OPTIONS request lacking either header goes on to dispatch().
    if (request.method == "OPTIONS" && origin && request.headers.contains("Access-Control-Request-Method"))
        co_return preflight(request, *origin);

    auto response = co_await dispatch(request);
    if (granted) add_cors_headers(response, *origin);
    co_return response;
}

// Requires `cors_` to be set, which both callers have checked through grants(). The origin is
// echoed instead of "*", because browsers reject the wildcard for requests with credentials; Vary
// then tells caches that the answer depends on the origin.
void Application::add_cors_headers(HttpResponse& response, std::string_view origin) const {
    response.headers.set("Access-Control-Allow-Origin", std::string(origin));
    if (cors_->allow_credentials) response.headers.set("Access-Control-Allow-Credentials", "true");
    response.headers.set("Vary", "Origin");
}

HttpResponse Application::preflight(const HttpRequest& request, std::string_view origin) const {
    if (!cors_ || !cors_->grants(origin))
        return answer_failure(request, std::make_exception_ptr(HttpError(403, "Origin not allowed")));
    HttpResponse response;
    response.status = 200;
    response.headers.set("Content-Type", "text/plain; charset=utf-8");
    response.body = "OK";
    add_cors_headers(response, origin);
    // Every method and every request header is granted: echo what the browser asks for.
    response.headers.set("Access-Control-Allow-Methods", "DELETE, GET, HEAD, OPTIONS, PATCH, POST, PUT");
    if (auto asked = request.headers.get("Access-Control-Request-Headers"))
        response.headers.set("Access-Control-Allow-Headers", std::string(*asked));
    // Lets the browser reuse this answer for up to 600 seconds before it asks again.
    response.headers.set("Access-Control-Max-Age", "600");
    return response;
}

void Application::add_websocket(std::string path, http::WebSocketHandler handler) {
    websockets_.emplace_back(std::move(path), std::move(handler));
}

// Compares the decoded path exactly and ignores the query; upgrade headers are not looked at. The
// pointer leads into `websockets_`, so a later add_websocket() may invalidate it.
const http::WebSocketHandler* Application::websocket_at(const HttpRequest& request) const {
    if (request.method != "GET") return nullptr;
    auto url = boost::urls::parse_origin_form(request.target);
    if (!url) return nullptr;
    const std::string path = url->path();
    for (const auto& [at, handler] : websockets_)
        if (at == path) return &handler;
    return nullptr;
}

asio::awaitable<HttpResponse> Application::dispatch(const HttpRequest& request) const {
    auto url = boost::urls::parse_origin_form(request.target);
    if (!url) co_return answer_failure(request, std::make_exception_ptr(HttpError(400, "Bad Request")));
    const std::string path = url->path();
    // HEAD is matched as GET, so GET routes, static files and the fallback serve it too; handlers
    // still see "HEAD" in the request itself.
    const std::string method = request.method == "HEAD" ? "GET" : request.method;

    // Tested before the routes, so a GET route registered under this path would never be reached.
    if (path == "/openapi.json" && method == "GET")
        co_return http::json_response(200, http::openapi_document(title_, routes_));

    // Gathers the methods of routes that fit the path but not the method. DELETE on a path with
    // GET and PUT routes yields "GET, PUT", and ", HEAD" is appended below.
    std::string allowed;
    for (const auto& route : routes_) {
        auto params = http::match_path(route.path, path);
        if (!params) continue;
        if (route.method == method) co_return co_await run_route(route, *params, request);
        allowed += (allowed.empty() ? "" : ", ") + route.method;
    }

    if (method == "GET") {
        // serve() gets the path still percent-encoded, unlike the route match above. When it
        // yields nothing, the fallback has its turn.
        if (static_files_)
            if (auto file = static_files_->serve(url->encoded_path())) co_return std::move(*file);
        if (fallback_) {
            try {
                // The leading slash is dropped: "/a/b" reaches the fallback as "a/b", and "/" as
                // empty text.
                co_return fallback_(path.empty() ? std::string() : path.substr(1));
            } catch (...) {
                co_return answer_failure(request, std::current_exception());
            }
        }
    }

    // Every path takes GET (the fallback route); other methods only where a route says so.
    if (allowed.empty())
        allowed = "GET, HEAD";
    else if (allowed.find("GET") != std::string::npos)
        allowed += ", HEAD";
    auto response = answer_failure(request, std::make_exception_ptr(HttpError(405, "Method Not Allowed")));
    // Set after the error handlers have shaped the answer, so the header is present whichever
    // handler made it.
    response.headers.set("Allow", allowed);
    co_return response;
}

asio::awaitable<HttpResponse> Application::run_route(const http::Route& route, const http::PathParams& params,
                                                     const HttpRequest& request) const {
    boost::json::object body;
    if (route.record) {
        // Starting from an empty object means that a request without a body is validated like
        // "{}", so the record's own rules decide whether that is enough. A route without a record
        // skips all this and its handler gets an empty object.
        boost::json::value parsed = boost::json::object();
        if (route.record_in_query) {
            parsed = http::query_values(*route.record, request.target);
        } else if (request.has_body) {
            boost::system::error_code ec;
            parsed = boost::json::parse(request.body, ec);
            if (ec) co_return http::json_response(422, error_payload("VALIDATION_ERROR", "body: not valid JSON"));
        }
        auto result = http::validate_record(*route.record, parsed);
        if (!result.ok()) co_return http::json_response(422, error_payload("VALIDATION_ERROR", result.detail()));
        body = std::move(result.values);
    }
    std::exception_ptr failure;
    try {
        // Awaited inside the try block, so that an exception thrown while the handler's coroutine
        // runs is caught as well, not just one thrown by the call.
        co_return co_await route.handler(request, params, body);
    } catch (...) {
        failure = std::current_exception();
    }
    co_return answer_failure(request, failure);
}

}  // namespace korvane

// The application served in-process on an ephemeral port, spoken to over real HTTP.

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "api/routers.hpp"
#include "app/assembly.hpp"
#include "errors/error_response.hpp"
#include "services/services.hpp"
#include "http_test_client.hpp"
#include "in_process_server.hpp"

namespace korvane {
namespace {

namespace fs = std::filesystem;
using test::get;
using test::http_request;
using test::post_json;

class TempDir {
public:
    TempDir() {
        path_ = fs::temp_directory_path() / ("korvane-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
        fs::create_directories(path_);
    }
    ~TempDir() { fs::remove_all(path_); }
    const fs::path& path() const { return path_; }
    void write(const std::string& relative, const std::string& content) const {
        fs::create_directories((path_ / relative).parent_path());
        std::ofstream(path_ / relative, std::ios::binary) << content;
    }

private:
    static inline int counter_ = 0;
    fs::path path_;
};

class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) setenv(name, value->c_str(), 1);
        else unsetenv(name);
    }
    ~ScopedEnv() {
        if (old_) setenv(name_, old_->c_str(), 1);
        else unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

struct EchoReq {
    std::int64_t count = 0;
    std::string order;
};

std::shared_ptr<const http::Record<EchoReq>> echo_record() {
    static auto record = [] {
        auto r = std::make_shared<http::Record<EchoReq>>("EchoReq");
        r->integer({.name = "count", .minimum = 1, .maximum = 125, .description = "Number of values"}, &EchoReq::count);
        r->string({.name = "order", .default_value = "big", .allowed = {"big", "little"}}, &EchoReq::order);
        return r;
    }();
    return record;
}

// The real assembly plus a small route group that shows what the HTTP layer does for records
// and for failures that escape a handler.
std::unique_ptr<Application> app_with_test_routes(Services& services) {
    auto app = create_app(AppConfig{0}, services);
    http::RouteGroup group("/api/test", "test");
    group.post<EchoReq>("/echo", "echo_api", "Echo", echo_record(),
                        [](EchoReq req) -> boost::asio::awaitable<http::HttpResponse> {
                            co_return http::json_response(200, boost::json::object{{"ok", true}, {"count", req.count}, {"order", req.order}});
                        });
    group.add("POST", "/escape", "escape_api", "A failure no handler catches",
              []() -> boost::asio::awaitable<http::HttpResponse> {
                  throw ModbusTimeoutError("No response from device");
                  co_return http::HttpResponse{};
              });
    app->include_router(group);
    return app;
}

std::string error_body(const std::string& code, const std::string& detail) {
    return http::to_json_text(error_payload(code, detail));
}

TEST(HttpApp, HealthAnswer) {
    test::InProcessServer server;
    const auto answer = get(server.port(), "/api/healthz");
    EXPECT_EQ(answer.status, 200u);
    EXPECT_EQ(answer.body, R"({"status":"ok","version":"0.2.0"})");
    EXPECT_EQ(answer.header("content-type"), "application/json");
}

TEST(HttpApp, ApiOnlyModeAnswersTheFallbackErrors) {
    ScopedEnv env(FRONTEND_ENV, std::nullopt);  // default /app/frontend/dist, absent here
    test::InProcessServer server;
    const auto root = get(server.port(), "/");
    EXPECT_EQ(root.status, 404u);
    EXPECT_EQ(root.body, error_body("UNKNOWN", "Frontend is not built. Run npm run build in frontend/"));
    EXPECT_EQ(get(server.port(), "/api/nothing").body, error_body("UNKNOWN", "Not Found"));
}

class ClientDirectory : public testing::Test {
protected:
    ClientDirectory() {
        client.write("index.html", "<!doctype html><title>Korvane</title>");
        client.write("assets/app-1234.js", "console.log(1)");
        client.write("sub/index.html", "sub index");
        outside.write("secret.txt", "top secret");
        fs::create_symlink(outside.path() / "secret.txt", client.path() / "leak.txt");
        fs::create_directory_symlink(outside.path(), client.path() / "outside");
    }
    TempDir client;
    TempDir outside;
};

TEST_F(ClientDirectory, ServesFilesAndTheStartPageForEveryOtherPath) {
    ScopedEnv env(FRONTEND_ENV, client.path().string());
    test::InProcessServer server(app_with_test_routes);
    const std::string index = "<!doctype html><title>Korvane</title>";
    struct Case {
        std::string target;
        unsigned status;
        std::string body;
    };
    const std::vector<Case> cases = {
        {"/", 200, index},
        {"/devices/tcp", 200, index},  // the client's own page paths
        {"/assets/app-1234.js", 200, "console.log(1)"},
        {"/assets/app-1234.js?v=2", 200, "console.log(1)"},
        {"/sub/", 200, "sub index"},
        {"/sub", 200, "sub index"},
        {"/API/x", 200, index},  // letter case counts: not under "api"
        {"/api", 404, error_body("UNKNOWN", "Not Found")},
        {"/api/", 404, error_body("UNKNOWN", "Not Found")},
        {"/api/unknown/route", 404, error_body("UNKNOWN", "Not Found")},
        {"/apix", 404, error_body("UNKNOWN", "Not Found")},
        {"/api/test/echo", 404, error_body("UNKNOWN", "Not Found")},  // GET on a POST-only path
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        const auto answer = get(server.port(), c.target);
        EXPECT_EQ(answer.status, c.status);
        EXPECT_EQ(answer.body, c.body);
    }
}

TEST_F(ClientDirectory, NeverLeavesTheClientDirectory) {
    ScopedEnv env(FRONTEND_ENV, client.path().string());
    test::InProcessServer server;
    for (const std::string& target : std::vector<std::string>{
         "/../secret.txt", "/%2e%2e/secret.txt", "/assets/..%2f..%2fsecret.txt", "/assets/%2E%2E/%2E%2E/secret.txt",
          "/leak.txt", "/outside/secret.txt", "/outside/", "/index.html%00.txt", "/assets%2fapp-1234.js",
          "/assets/", "/" + outside.path().filename().string() + "/secret.txt"}) {
        SCOPED_TRACE(target);
        const auto answer = get(server.port(), target);
        EXPECT_EQ(answer.body.find("top secret"), std::string::npos);
        EXPECT_EQ(answer.body.find("app-1234"), std::string::npos);  // no directory listing either
        EXPECT_EQ(answer.status, 200u);                             // the start page, from the fallback
        EXPECT_EQ(answer.body, "<!doctype html><title>Korvane</title>");
    }
}

TEST(StaticFiles, MediaTypesOfUsualWebAssets) {
    TempDir client;
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"index.html", "text/html; charset=utf-8"}, {"a.js", "text/javascript; charset=utf-8"},
        {"a.mjs", "text/javascript; charset=utf-8"}, {"a.css", "text/css; charset=utf-8"},
        {"a.json", "application/json"},            {"a.svg", "image/svg+xml"},
        {"a.png", "image/png"},                    {"a.ico", "image/x-icon"},
        {"a.woff2", "font/woff2"},                 {"a.js.map", "application/json"},
        {"a.wasm", "application/wasm"},            {"a.unknownext", "application/octet-stream"},
    };
    for (const auto& [name, type] : cases) client.write(name, "x");
    ScopedEnv env(FRONTEND_ENV, client.path().string());
    test::InProcessServer server;
    for (const auto& [name, type] : cases) {
        SCOPED_TRACE(name);
        const auto answer = get(server.port(), "/" + name);
        EXPECT_EQ(answer.status, 200u);
        EXPECT_EQ(answer.header("content-type"), type);
        EXPECT_EQ(answer.header("x-content-type-options"), "nosniff");
    }
}

TEST(StaticFiles, ClientDirectoryWithoutIndexOrCreatedLater) {
    TempDir parent;
    const auto later = parent.path() / "dist";
    ScopedEnv env(FRONTEND_ENV, later.string());
    test::InProcessServer server;  // assembled while the directory does not exist yet
    parent.write("dist/assets/app.js", "js");
    EXPECT_EQ(get(server.port(), "/").body, error_body("UNKNOWN", "Frontend is not built. Run npm run build in frontend/"));
    parent.write("dist/index.html", "late index");
    // Not mounted as static files, so every GET outside the API gets the start page.
    EXPECT_EQ(get(server.port(), "/assets/app.js").body, "late index");
    EXPECT_EQ(get(server.port(), "/").body, "late index");

    TempDir no_index;
    no_index.write("assets/app.js", "js");
    ScopedEnv env2(FRONTEND_ENV, no_index.path().string());
    test::InProcessServer server2;
    EXPECT_EQ(get(server2.port(), "/assets/app.js").body, "js");
    EXPECT_EQ(get(server2.port(), "/").status, 404u);
}

TEST(HttpApp, RecordsValidateBodiesBeforeTheHandler) {
    test::InProcessServer server(app_with_test_routes);
    const auto ok = post_json(server.port(), "/api/test/echo", R"({"count": 3, "extra": [1]})");
    EXPECT_EQ(ok.status, 200u);
    EXPECT_EQ(ok.body, R"({"ok":true,"count":3,"order":"big"})");

    struct Case {
        std::string body;
        std::string detail;
    };
    const std::vector<Case> cases = {
        {R"({"count": 126})", "count: must be at most 125"},
        {R"({"count": "5", "order": "Big"})", R"(count: must be an integer; order: must be one of "big", "little")"},
        {R"({})", "count: field required"},
        {R"([])", "body: must be a JSON object"},
        {R"({"count": 1,)", "body: not valid JSON"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        const auto answer = post_json(server.port(), "/api/test/echo", c.body);
        EXPECT_EQ(answer.status, 422u);
        EXPECT_EQ(answer.body, error_body("VALIDATION_ERROR", c.detail));
    }
    // No body at all: the record sees an empty object.
    const auto empty = http_request(server.port(), "POST", "/api/test/echo");
    EXPECT_EQ(empty.status, 422u);
    EXPECT_EQ(empty.body, error_body("VALIDATION_ERROR", "count: field required"));
}

TEST(HttpApp, FailuresThatEscapeAHandlerGoToTheApplicationHandlers) {
    test::InProcessServer server(app_with_test_routes);
    const auto answer = http_request(server.port(), "POST", "/api/test/escape");
    EXPECT_EQ(answer.status, 502u);
    EXPECT_EQ(answer.body, error_body("MODBUS_TIMEOUT", "No response from device"));
}

TEST(HttpApp, MethodsNoRouteAcceptsAndHead) {
    test::InProcessServer server;
    const auto post_health = http_request(server.port(), "POST", "/api/healthz");
    EXPECT_EQ(post_health.status, 405u);
    EXPECT_EQ(post_health.header("allow"), "GET, HEAD");
    EXPECT_EQ(post_health.body, error_body("UNKNOWN", "Method Not Allowed"));
    EXPECT_EQ(http_request(server.port(), "PUT", "/anything").status, 405u);
    EXPECT_EQ(http_request(server.port(), "DELETE", "/api/healthz").status, 405u);

    const auto head = http_request(server.port(), "HEAD", "/api/healthz");
    EXPECT_EQ(head.status, 200u);
    EXPECT_EQ(head.body, "");
    EXPECT_EQ(head.header("content-length"), "33");
}

TEST(HttpSecurity, ForeignHostsOriginsAndBodiesAreRefused) {
    test::InProcessServer server(app_with_test_routes);
    const auto port = server.port();
    const std::string own = "http://127.0.0.1:" + std::to_string(port);
    const std::string json = R"({"count": 2})";
    struct Case {
        const char* name;
        std::string method;
        std::string body;
        test::HeaderList headers;
        unsigned status;
    };
    const std::vector<Case> cases = {
        {"rebinding host", "GET", "", {{"Host", "evil.example:" + std::to_string(port)}}, 403},
        {"rebinding host on a POST", "POST", json, {{"Host", "attacker.test"}, {"Content-Type", "application/json"}}, 403},
        {"localhost host", "POST", json, {{"Host", "localhost:" + std::to_string(port)}, {"Content-Type", "application/json"}}, 200},
        {"foreign origin", "POST", json, {{"Origin", "http://evil.example"}, {"Content-Type", "application/json"}}, 403},
        {"same host other port", "POST", json, {{"Origin", "http://127.0.0.1:1"}, {"Content-Type", "application/json"}}, 403},
        {"null origin", "POST", json, {{"Origin", "null"}, {"Content-Type", "application/json"}}, 403},
        {"own origin", "POST", json, {{"Origin", own}, {"Content-Type", "application/json"}}, 200},
        {"granted origin", "POST", json, {{"Origin", "http://localhost:5173"}, {"Content-Type", "application/json"}}, 200},
        {"text/plain body", "POST", json, {{"Content-Type", "text/plain"}}, 415},
        {"typeless body", "POST", json, {}, 415},
        {"json hidden in a parameter", "POST", json, {{"Content-Type", "text/plain; application/json"}}, 415},
        {"form body", "POST", "count=2", {{"Content-Type", "application/x-www-form-urlencoded"}}, 415},
        {"json with charset", "POST", json, {{"Content-Type", "application/json; charset=utf-8"}}, 200},
        {"foreign origin may still GET", "GET", "", {{"Origin", "http://evil.example"}}, 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string target = c.method == "GET" ? "/api/healthz" : "/api/test/echo";
        const auto answer = http_request(port, c.method, target, c.body, c.headers);
        EXPECT_EQ(answer.status, c.status) << answer.body;
        if (c.status >= 400) {
            EXPECT_EQ(answer.json().at("ok"), false);
            EXPECT_EQ(answer.header("access-control-allow-origin"), "");
        }
    }
}

TEST(HttpSecurity, CrossOriginGrantsOnlyTheTwoDevelopmentOrigins) {
    test::InProcessServer server;
    for (const std::string origin : {"http://localhost:5173", "http://127.0.0.1:5173"}) {
        SCOPED_TRACE(origin);
        const auto answer = http_request(server.port(), "GET", "/api/healthz", "", {{"Origin", origin}});
        EXPECT_EQ(answer.header("access-control-allow-origin"), origin);
        EXPECT_EQ(answer.header("access-control-allow-credentials"), "true");
        const auto preflight = http_request(server.port(), "OPTIONS", "/api/read_holding", "",
                                            {{"Origin", origin},
                                             {"Access-Control-Request-Method", "POST"},
                                             {"Access-Control-Request-Headers", "content-type,x-trace"}});
        EXPECT_EQ(preflight.status, 200u);
        EXPECT_EQ(preflight.header("access-control-allow-origin"), origin);
        EXPECT_NE(preflight.header("access-control-allow-methods").find("POST"), std::string::npos);
        EXPECT_EQ(preflight.header("access-control-allow-headers"), "content-type,x-trace");
    }
    for (const std::string origin : {"http://localhost:5174", "https://localhost:5173", "http://evil.example", "*"}) {
        SCOPED_TRACE(origin);
        const auto answer = http_request(server.port(), "GET", "/api/healthz", "", {{"Origin", origin}});
        EXPECT_EQ(answer.header("access-control-allow-origin"), "");
        const auto preflight = http_request(server.port(), "OPTIONS", "/api/read_holding", "",
                                            {{"Origin", origin}, {"Access-Control-Request-Method", "POST"}});
        EXPECT_EQ(preflight.header("access-control-allow-origin"), "");
        EXPECT_NE(preflight.status, 200u);
    }
}

TEST(HttpLimits, BodyLimitAnswers413AndTheConnectionCloses) {
    ServerLimits limits;
    limits.body_limit = 8;
    test::InProcessServer server(app_with_test_routes, limits);
    EXPECT_EQ(post_json(server.port(), "/api/test/echo", R"({"count":1})").status, 413u);  // 12 bytes
    EXPECT_EQ(post_json(server.port(), "/api/test/echo", "{\"count\"}").status, 413u);       // 9 bytes
    const auto fits = post_json(server.port(), "/api/test/echo", "{      }");              // 8 bytes
    EXPECT_EQ(fits.status, 422u);
    const auto too_big = post_json(server.port(), "/api/test/echo", std::string(9, ' '));
    EXPECT_EQ(too_big.body, error_body("UNKNOWN", "Request body larger than 8 bytes"));
}

TEST(HttpLimits, DefaultBodyLimitIs64KiB) {
    test::InProcessServer server(app_with_test_routes);
    const std::string padded = R"({"count": 2, "pad": ")" + std::string(64 * 1024, 'x') + "\"}";
    EXPECT_EQ(post_json(server.port(), "/api/test/echo", padded).status, 413u);
    const std::string fits = R"({"count": 2, "pad": ")" + std::string(60 * 1024, 'x') + "\"}";
    EXPECT_EQ(post_json(server.port(), "/api/test/echo", fits).status, 200u);
}

TEST(HttpConnections, KeepAliveAndMalformedRequests) {
    test::InProcessServer server;
    // Two requests on one connection, the second asking to close: two answers, then the end.
    const auto both = test::raw_exchange(server.port(),
                                         "GET /api/healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
                                         "GET /api/healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    std::size_t answers = 0;
    for (auto at = both.find("HTTP/1.1 200 OK"); at != std::string::npos; at = both.find("HTTP/1.1 200 OK", at + 1)) ++answers;
    EXPECT_EQ(answers, 2u);

    // A client that asks before sending its body is told to go on.
    const auto asked = test::raw_exchange(server.port(),
                                          "POST /api/healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                                          "Content-Length: 2\r\nExpect: 100-continue\r\nConnection: close\r\n\r\n{}");
    EXPECT_EQ(asked.rfind("HTTP/1.1 100 Continue\r\n", 0), 0u) << asked;
    EXPECT_NE(asked.find("HTTP/1.1 405"), std::string::npos) << asked;

    // Garbage closes that connection only; the server goes on serving.
    const auto garbage = test::raw_exchange(server.port(), "NOT HTTP AT ALL\r\n\r\n");
    EXPECT_EQ(garbage.find("200 OK"), std::string::npos);
    const auto oversized_header =
        test::raw_exchange(server.port(), "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX: " + std::string(20000, 'a') + "\r\n\r\n");
    EXPECT_NE(oversized_header.find("431"), std::string::npos);
    EXPECT_EQ(get(server.port(), "/api/healthz").status, 200u);
}

TEST(HttpConnections, StalledClientsAreDisconnected) {
    ServerLimits limits;
    limits.idle_timeout = std::chrono::seconds(1);
    test::InProcessServer server(nullptr, limits);
    // Half a request, then silence: the server must hang up by itself.
    const auto answer = test::raw_exchange(server.port(), "GET /api/healthz HTTP/1.1\r\nHost: 127", std::chrono::seconds(20));
    EXPECT_EQ(answer.find("200"), std::string::npos);
    EXPECT_EQ(get(server.port(), "/api/healthz").status, 200u);
}

TEST(OpenApi, DescribesEveryRouteAndRecord) {
    test::InProcessServer server(app_with_test_routes);
    const auto answer = get(server.port(), "/openapi.json");
    ASSERT_EQ(answer.status, 200u);
    const auto doc = answer.json().as_object();
    EXPECT_EQ(doc.at("openapi"), "3.1.0");
    EXPECT_EQ(doc.at("info").at("title"), "Korvane Backend (Stage 1)");
    const auto& paths = doc.at("paths").as_object();
    EXPECT_EQ(paths.at("/api/healthz").at("get").at("tags").at(0), "system");
    EXPECT_EQ(paths.at("/api/healthz").at("get").at("operationId"), "healthz");
    const auto& echo = paths.at("/api/test/echo").at("post");
    EXPECT_EQ(echo.at("tags").at(0), "test");
    EXPECT_EQ(echo.at("requestBody").at("content").at("application/json").at("schema").at("$ref"),
              "#/components/schemas/EchoReq");
    const auto& schema = doc.at("components").at("schemas").at("EchoReq");
    EXPECT_EQ(schema.at("properties").at("count").at("maximum"), 125);
    EXPECT_EQ(schema.at("properties").at("count").at("description"), "Number of values");
    EXPECT_EQ(schema.at("properties").at("order").at("default"), "big");
    EXPECT_EQ(schema.at("required").at(0), "count");
    // Every API route of the application appears, each under the tag of its group.
    Services services(rtu::libmodbus_binding());
    const auto app = create_app(AppConfig{0}, services);
    for (const auto& route : app->routes()) {
        SCOPED_TRACE(route.path);
        ASSERT_TRUE(paths.contains(route.path));
        EXPECT_EQ(paths.at(route.path).at(http::to_lower(route.method)).at("tags").at(0).as_string(), route.tag);
    }
}

}  // namespace
}  // namespace korvane

#include <gtest/gtest.h>

#include "http/request_guards.hpp"
#include "launch/options.hpp"

namespace korvane::http {
namespace {

TEST(RequestGuards, HostMustNameThisMachine) {
    const std::vector<std::pair<std::optional<std::string>, bool>> cases = {
        {std::nullopt, true},       {"127.0.0.1:8000", true}, {"127.0.0.1", true},   {"localhost:5173", true},
        {"LOCALHOST", true},        {"[::1]:8000", true},     {"[::1]", true},       {"evil.example:8000", false},
        {"127.0.0.1.evil.com", false}, {"localhost.", false}, {"127.0.0.2", false},  {"", false},
        {"localhost:80:80", false}, {"localhost:abc", false}, {"[::1", false},       {"0.0.0.0:8000", false},
    };
    for (const auto& [host, allowed] : cases) {
        SCOPED_TRACE(host.value_or("<none>"));
        EXPECT_EQ(host_allowed(host ? std::optional<std::string_view>(*host) : std::nullopt), allowed);
    }
}

TEST(RequestGuards, OnlyJsonBodiesAreParsed) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"application/json", true},     {"application/json; charset=utf-8", true}, {"Application/JSON", true},
        {" application/json ;x=y", true}, {"text/plain", false},                   {"text/plain; application/json", false},
        {"", false},                    {"application/jsonp", false},             {"multipart/form-data", false},
    };
    for (const auto& [type, ok] : cases) {
        SCOPED_TRACE(type);
        EXPECT_EQ(is_json_media_type(type), ok);
    }
}

TEST(RequestGuards, OwnOriginIsHttpOnLoopbackAtTheListeningPort) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"http://127.0.0.1:8000", true}, {"http://localhost:8000", true}, {"http://[::1]:8000", true},
        {"https://127.0.0.1:8000", false}, {"http://127.0.0.1:8001", false}, {"http://127.0.0.1", false},
        {"http://evil.example:8000", false}, {"null", false}, {"http://localhost:8000/", false},
    };
    for (const auto& [origin, own] : cases) {
        SCOPED_TRACE(origin);
        EXPECT_EQ(is_own_origin(origin, 8000), own);
    }
    CorsPolicy policy{{"http://localhost:5173", "http://127.0.0.1:5173"}, true};
    EXPECT_TRUE(policy.grants("http://localhost:5173"));
    EXPECT_FALSE(policy.grants("http://localhost:5174"));
    EXPECT_FALSE(policy.grants("https://localhost:5173"));
}

TEST(LaunchOptions, FlagsAndTheirMistakes) {
    auto ok = parse_launch_options({"--port", "9000", "--no-browser", "--verbose"});
    ASSERT_TRUE(ok.options);
    EXPECT_EQ(ok.options->port, 9000u);
    EXPECT_FALSE(ok.options->open_browser);
    EXPECT_TRUE(ok.options->verbose);
    EXPECT_EQ(parse_launch_options({}).options->port, 8000u);
    EXPECT_EQ(parse_launch_options({"--port=0"}).options->port, 0u);
    for (const auto& bad : std::vector<std::vector<std::string>>{
             {"--port"}, {"--port", "70000"}, {"--port", "-1"}, {"--port", "80x"}, {"--bogus"}, {"extra"}}) {
        SCOPED_TRACE(bad.front());
        const auto parsed = parse_launch_options(bad);
        EXPECT_FALSE(parsed.options);
        EXPECT_FALSE(parsed.error.empty());
    }
}

}  // namespace
}  // namespace korvane::http

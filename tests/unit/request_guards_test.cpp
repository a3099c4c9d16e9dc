/*
 * Checks the decisions made about a request before it is served, from its Host header, media type,
 * origin and target to its access token, and then the parsing of the launch flags. Nearly all of
 * it is driven by tables that pair an input with the expected verdict, with a trace naming the row
 * that failed. The tests share no state, so they can run in any order. The token helpers work on
 * the same query parameter from three sides: one finds it, one removes it and one masks it for the
 * log.
 */
#include <gtest/gtest.h>

#include "http/access_token.hpp"
#include "http/request_guards.hpp"
#include "launch/options.hpp"

namespace korvane::http {
namespace {

TEST(RequestGuards, HostMustNameThisMachine) {
    const std::vector<std::pair<std::optional<std::string>, bool>> cases = {
        {std::nullopt, true},          {"127.0.0.1:8000", true}, {"127.0.0.1", true},  {"localhost:5173", true},
        {"LOCALHOST", true},           {"[::1]:8000", true},     {"[::1]", true},      {"evil.example:8000", false},
        {"127.0.0.1.evil.com", false}, {"localhost.", false},    {"127.0.0.2", false}, {"", false},
        {"localhost:80:80", false},    {"localhost:abc", false}, {"[::1", false},      {"0.0.0.0:8000", false},
    };
    for (const auto& [host, allowed] : cases) {
        SCOPED_TRACE(host.value_or("<none>"));
        // The conditional keeps "no header" apart from an empty header; passing value_or("") would
        // merge two cases with opposite results.
        EXPECT_EQ(host_allowed(host ? std::optional<std::string_view>(*host) : std::nullopt), allowed);
    }
}

TEST(RequestGuards, OnlyJsonBodiesAreParsed) {
    // Only the part before the first semicolon counts, with outer spaces and case ignored. A JSON
    // type placed among the parameters does not help, and "application/jsonp" shows that a
    // matching prefix is not enough.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"application/json", true},
        {"application/json; charset=utf-8", true},
        {"Application/JSON", true},
        {" application/json ;x=y", true},
        {"text/plain", false},
        {"text/plain; application/json", false},
        {"", false},
        {"application/jsonp", false},
        {"multipart/form-data", false},
    };
    for (const auto& [type, ok] : cases) {
        SCOPED_TRACE(type);
        EXPECT_EQ(is_json_media_type(type), ok);
    }
}

TEST(RequestGuards, OwnOriginIsHttpOnLoopbackAtTheListeningPort) {
    // Scheme, host and port must all fit. An http origin without a port means port 80, not 8000,
    // and a trailing slash makes the text something other than an origin.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"http://127.0.0.1:8000", true},     {"http://localhost:8000", true},
        {"http://[::1]:8000", true},         {"https://127.0.0.1:8000", false},
        {"http://127.0.0.1:8001", false},    {"http://127.0.0.1", false},
        {"http://evil.example:8000", false}, {"null", false},
        {"http://localhost:8000/", false},
    };
    for (const auto& [origin, own] : cases) {
        SCOPED_TRACE(origin);
        EXPECT_EQ(is_own_origin(origin, 8000), own);
    }
    // Granted origins are matched by exact entry, so another port or another scheme is a different
    // origin.
    CorsPolicy policy{{"http://localhost:5173", "http://127.0.0.1:5173"}, true};
    EXPECT_TRUE(policy.grants("http://localhost:5173"));
    EXPECT_FALSE(policy.grants("http://localhost:5174"));
    EXPECT_FALSE(policy.grants("https://localhost:5173"));
}

TEST(RequestGuards, ApiTargetsAsTheRouterSeesThem) {
    // The path is decoded before it is compared, so %61pi reads as "api", while case still
    // matters. The match ends at a segment boundary, which lets /api/ and /api?... in and keeps
    // /apix out.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"/api", true},
        {"/api/", true},
        {"/api/traffic?x=1", true},
        {"/%61pi/traffic", true},
        {"/apix", false},
        {"/API/x", false},
        {"/", false},
        {"/assets/api/x.js", false},
        {"*", true},  // unreadable: guarded
    };
    for (const auto& [target, api] : cases) {
        SCOPED_TRACE(target);
        EXPECT_EQ(is_api_target(target), api);
    }
}

TEST(AccessTokens, ComparedWholeAndKeptOutOfAddressesAndLogs) {
    // The explicit length 3 keeps the NUL inside the string. A comparison that stopped at the NUL
    // would find this value equal to "a".
    const std::vector<std::tuple<std::string, std::string, bool>> comparisons = {
        {"abc", "abc", true},
        {"abc", "abd", false},
        {"abc", "ab", false},
        {"ab", "abc", false},
        {"", "", true},
        {"abc", "", false},
        {std::string("a\0c", 3), "a", false},
    };
    for (const auto& [a, b, equal] : comparisons) {
        SCOPED_TRACE(a + " vs " + b);
        EXPECT_EQ(tokens_equal(a, b), equal);
    }
    // A token holds 1 to 512 characters, with 512 and 513 testing the upper edge. Spaces,
    // semicolons and non-ASCII letters are refused.
    for (const auto& [token, valid] : std::vector<std::pair<std::string, bool>>{{"abc-DEF_0.9~+/=", true},
                                                                                {"", false},
                                                                                {"two words", false},
                                                                                {"a;b", false},
                                                                                {"é", false},
                                                                                {std::string(512, 'a'), true},
                                                                                {std::string(513, 'a'), false}}) {
        SCOPED_TRACE(token);
        EXPECT_EQ(is_valid_token(token), valid);
    }
    // The parameter name is recognised after decoding, so %74oken is treated as "token", and the
    // log keeps it as it was written. Every occurrence is handled, a question mark left with
    // nothing after it is dropped, and "tokens" is a different name that stays.
    const std::vector<std::tuple<std::string, std::string, std::string>> targets = {
        // target, without the token, for the log
        {"/?token=s3", "/", "/?token=hidden"},      {"/a?x=1&token=s3&y=2", "/a?x=1&y=2", "/a?x=1&token=hidden&y=2"},
        {"/?%74oken=s3", "/", "/?%74oken=hidden"},  {"/?token=s3&token=s4", "/", "/?token=hidden&token=hidden"},
        {"/?tokens=1", "/?tokens=1", "/?tokens=1"}, {"/plain", "/plain", "/plain"},
    };
    for (const auto& [target, stripped, logged] : targets) {
        SCOPED_TRACE(target);
        EXPECT_EQ(without_token(target), stripped);
        EXPECT_EQ(hide_token(target), logged);
    }
    // Text that cannot be read as a target loses everything after the question mark, because its
    // parameters cannot be told apart.
    EXPECT_EQ(hide_token("not a target?token=s3"), "not a target?...");
    const AccessToken token("s3");
    EXPECT_TRUE(token.in_query("/?a=1&token=s3"));
    // The value s33 begins with the token s3, so this fails if only a prefix is compared.
    EXPECT_FALSE(token.in_query("/?token=s33"));
}

TEST(LaunchOptions, FlagsAndTheirMistakes) {
    auto ok = parse_launch_options({"--port", "9000", "--no-browser", "--verbose"});
    // Has to stop the test on failure, since the lines below dereference the options.
    ASSERT_TRUE(ok.options);
    EXPECT_EQ(ok.options->port, 9000u);
    EXPECT_FALSE(ok.options->open_browser);
    EXPECT_TRUE(ok.options->verbose);
    EXPECT_FALSE(ok.options->token);
    EXPECT_TRUE(ok.options->resume);
    EXPECT_TRUE(parse_launch_options({"--token"}).options->token);
    EXPECT_FALSE(parse_launch_options({"--no-resume"}).options->resume);
    EXPECT_EQ(parse_launch_options({}).options->port, 8000u);
    // Zero is a valid port here, and the value may follow an equals sign as well as stand in the
    // next argument.
    EXPECT_EQ(parse_launch_options({"--port=0"}).options->port, 0u);
    for (const auto& bad : std::vector<std::vector<std::string>>{
             {"--port"}, {"--port", "70000"}, {"--port", "-1"}, {"--port", "80x"}, {"--bogus"}, {"extra"}}) {
        SCOPED_TRACE(bad.front());
        const auto parsed = parse_launch_options(bad);
        // A mistake yields no options at all, not a partly filled set, together with a text that
        // says why.
        EXPECT_FALSE(parsed.options);
        EXPECT_FALSE(parsed.error.empty());
    }
}

TEST(LaunchOptions, HistoryFolderAndLimit) {
    const auto defaults = parse_launch_options({});
    EXPECT_FALSE(defaults.options->data_dir);
    // Without the flag the limit is 2 to the power 30 bytes, which is 1 GiB.
    EXPECT_EQ(defaults.options->history_limit, std::uint64_t{1} << 30);
    const auto set = parse_launch_options({"--data-dir", "/srv/k", "--history-limit=200M"});
    ASSERT_TRUE(set.options) << set.error;
    EXPECT_EQ(set.options->data_dir, "/srv/k");
    EXPECT_EQ(set.options->history_limit, 200u << 20);
    // The suffixes are powers of 1024 in either case, and a bare number is in bytes: 4096K is 4096
    // times 1024, or 4194304. The 64-bit operands are needed because 3 shifted left by 30 does not
    // fit a 32-bit int.
    const std::vector<std::pair<std::string, std::uint64_t>> sizes{
        {"1048576", 1048576}, {"4096K", 4u << 20}, {"3G", std::uint64_t{3} << 30}, {"2g", std::uint64_t{2} << 30}};
    for (const auto& [text, bytes] : sizes) {
        SCOPED_TRACE(text);
        EXPECT_EQ(parse_launch_options({"--history-limit", text}).options->history_limit, bytes);
    }
    // 1023K is refused while 1048576 bytes, which is 1024K, is accepted above. The last value
    // times 2 to the power 30 exceeds 64 bits, so it must be refused and not wrap round to a small
    // limit.
    for (const auto& bad : std::vector<std::vector<std::string>>{{"--data-dir"},
                                                                 {"--data-dir="},
                                                                 {"--history-limit", "1T"},
                                                                 {"--history-limit", "M"},
                                                                 {"--history-limit", "1023K"},
                                                                 {"--history-limit", "99999999999G"}}) {
        SCOPED_TRACE(bad.back());
        EXPECT_FALSE(parse_launch_options(bad).options);
    }
}

}  // namespace
}  // namespace korvane::http

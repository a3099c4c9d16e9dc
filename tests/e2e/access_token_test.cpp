// The opt-in access token with the real executable: KORVANE_TOKEN and --token, the address
// the launcher prints, the cookie that address gives, and the token kept out of the access log.

#include <regex>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "http_test_client.hpp"
#include "korvane_process.hpp"

namespace korvane {
namespace {

using test::KorvaneProcess;

unsigned short free_port() {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    return acceptor.local_endpoint().port();
}

// The token in the address of the "Starting Korvane on" line, empty when there is none.
std::string printed_token(const KorvaneProcess& process, unsigned short port) {
    const std::regex address("^Starting Korvane on http://127\\.0\\.0\\.1:" + std::to_string(port) +
                             "/\\?token=([A-Za-z0-9._~+/=-]+)$");
    for (const auto& line : process.lines()) {
        std::smatch match;
        if (std::regex_match(line, match, address)) return match[1];
    }
    return {};
}

// Only the launcher's own address lines may show the token; never an access line.
void expect_token_only_in_the_address(const KorvaneProcess& process, const std::string& token) {
    for (const auto& line : process.lines()) {
        if (line.find(token) != std::string::npos) {
            EXPECT_TRUE(line.starts_with("Starting Korvane on ") || line.starts_with("Browser opened at ")) << line;
        }
    }
}

TEST(AccessTokenProcess, TokenFromTheEnvironment) {
    const std::string token = "shared-secret_0123456789abcdef";
    const auto port = free_port();
    KorvaneProcess process(
        {.args = {"--port", std::to_string(port), "--no-browser"}, .env = {{"KORVANE_TOKEN", token}}});
    ASSERT_EQ(process.port(), port);
    EXPECT_EQ(printed_token(process, port), token);

    EXPECT_EQ(test::get(port, "/api/healthz").status, 401u);
    EXPECT_EQ(test::http_request(port, "GET", "/api/healthz", "", {{"Authorization", "Bearer nope"}}).status, 401u);
    const auto answer = test::http_request(port, "GET", "/api/healthz", "", {{"Authorization", "Bearer " + token}});
    EXPECT_EQ(answer.status, 200u);
    EXPECT_EQ(answer.body, R"({"status":"ok","version":"0.2.0"})");
    EXPECT_EQ(test::get(port, "/?token=" + token).status, 303u);
    EXPECT_TRUE(process.wait_for_line("\"GET /?token=hidden HTTP/1.1\" 303"));
    expect_token_only_in_the_address(process, token);

    // A token that cannot travel in a header or a cookie is refused at start.
    KorvaneProcess refused({.args = {"--port", "0", "--no-browser"}, .env = {{"KORVANE_TOKEN", "two words"}}});
    EXPECT_EQ(refused.wait_exit(), 2);
    ASSERT_FALSE(refused.error_lines().empty());
    EXPECT_NE(refused.error_lines().front().find("KORVANE_TOKEN"), std::string::npos);
}

TEST(AccessTokenProcess, TokenMadeAtStartReachesTheApiThroughThePrintedAddress) {
    std::string first_token;
    for (int start = 0; start < 2; ++start) {
        SCOPED_TRACE(start);
        const auto port = free_port();
        KorvaneProcess process({.args = {"--port", std::to_string(port), "--no-browser", "--token"},
                                .env = {{"KORVANE_TOKEN", std::nullopt}}});
        ASSERT_EQ(process.port(), port);
        const std::string token = printed_token(process, port);
        ASSERT_GE(token.size(), 32u) << "at least 128 bits";
        EXPECT_NE(token, first_token) << "the same token at two starts";
        first_token = token;

        EXPECT_EQ(test::get(port, "/api/healthz").status, 401u);
        // What the browser does with the printed address: take the cookie, follow to the page.
        const auto opened = test::get(port, "/?token=" + token);
        ASSERT_EQ(opened.status, 303u);
        EXPECT_EQ(opened.header("location"), "/");
        const std::string set_cookie = opened.header("set-cookie");
        const auto cookie = set_cookie.substr(0, set_cookie.find(';'));
        EXPECT_NE(set_cookie.find("HttpOnly"), std::string::npos);
        EXPECT_NE(set_cookie.find("SameSite=Strict"), std::string::npos);
        const auto answer = test::http_request(port, "GET", "/api/healthz", "", {{"Cookie", cookie}});
        EXPECT_EQ(answer.status, 200u) << answer.body;
        EXPECT_TRUE(process.wait_for_line("\"GET /api/healthz HTTP/1.1\" 200"));
        expect_token_only_in_the_address(process, token);
    }
}

TEST(AccessTokenProcess, HelpNamesTheOptionAndTheVariable) {
    KorvaneProcess process({.args = {"--help"}});
    EXPECT_EQ(process.wait_exit(), 0);
    EXPECT_TRUE(process.wait_for_line("--token"));
    EXPECT_TRUE(process.wait_for_line("KORVANE_TOKEN"));
}

}  // namespace
}  // namespace korvane

// The real korvane executable at its descriptor limit: accept fails on every try, the log
// stays readable, and the server serves again once descriptors come free.

#include <algorithm>
#include <memory>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "http_test_client.hpp"
#include "korvane_process.hpp"

namespace korvane {
namespace {

using test::KorvaneLaunch;
using test::KorvaneProcess;

std::size_t accept_failure_lines(const KorvaneProcess& process) {
    const auto lines = process.lines();
    return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
        return line.find("accept failed") != std::string::npos;
    }));
}

TEST(DescriptorLimit, AcceptFailuresAreLoggedAtMostOnceASecondWithACount) {
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizer runtime tests whether memory is readable through a pipe of its own: with no
    // descriptor left, its vptr check reports a sound object as broken and ends the process.
    GTEST_SKIP()
        << "at the descriptor limit the sanitizer runtime cannot open its own pipes; the plain build runs this";
#endif
    KorvaneLaunch launch;
    launch.executable = "/usr/bin/prlimit";
    launch.args = {"--nofile=48:48", KORVANE_BIN, "--port", "0", "--no-browser"};
    KorvaneProcess korvane(launch);
    const auto port = korvane.port();

    // Idle connections until the server has no descriptor left for the next one.
    boost::asio::io_context io;
    std::vector<std::unique_ptr<boost::asio::ip::tcp::socket>> clients;
    for (int i = 0; i < 80; ++i) {
        clients.push_back(std::make_unique<boost::asio::ip::tcp::socket>(io));
        clients.back()->connect({boost::asio::ip::make_address("127.0.0.1"), port});
    }
    ASSERT_TRUE(korvane.wait_for_line("accept failed", std::chrono::seconds(10)));

    // Accept is retried about twenty times a second meanwhile; the log gets one line a second.
    const auto at_start = accept_failure_lines(korvane);
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const auto logged = accept_failure_lines(korvane) - at_start;
    EXPECT_GE(logged, 2u);
    EXPECT_LE(logged, 4u);
    const auto lines = korvane.lines();
    const auto counted = std::find_if(lines.rbegin(), lines.rend(), [](const std::string& line) {
        return line.find("accept failed: Too many open files (") != std::string::npos;
    });
    ASSERT_NE(counted, lines.rend());
    EXPECT_NE(counted->find(" times since the last report)"), std::string::npos) << *counted;

    clients.clear();  // descriptors come free: the waiting connections are taken, then new ones
    const auto health = test::http_request(port, "GET", "/api/healthz", "", {}, std::chrono::seconds(10));
    EXPECT_EQ(health.status, 200u);
}

}  // namespace
}  // namespace korvane

// A route's work stops when its caller closes the connection: a unit scan of silent units
// would otherwise go on probing for minutes for nobody. A caller who waits, or who sends its
// next request ahead, still gets every answer.

#include <array>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "http_test_client.hpp"
#include "in_process_server.hpp"
#include "support/fake_tcp_device.hpp"
#include "support/pty_pair.hpp"

namespace korvane {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::DeviceReply;
using test::DeviceRequest;
using test::FakeTcpDevice;

int requests_seen(const FakeTcpDevice& device) {
    int total = 0;
    for (const auto& c : device.connections()) total += c.requests;
    return total;
}

bool all_closed(const FakeTcpDevice& device) {
    const auto connections = device.connections();
    return !connections.empty() && device.open_connections() == 0;
}

// Polls `done` every 10 ms for at most `limit`.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (done()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return done();
}

std::string scan_request(unsigned short device_port, int last_unit, double timeout) {
    const std::string body = fmt::format(R"({{"port": {}, "first_unit": 1, "last_unit": {}, "timeout": {}}})",
                                         device_port, last_unit, timeout);
    return fmt::format(
        "POST /api/scan HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
        "Content-Length: {}\r\n\r\n{}",
        body.size(), body);
}

// Unit 2 answers; every other unit stays silent.
DeviceReply only_unit_2(const DeviceRequest& r) { return r.unit == 2 ? test::answer_values()(r) : DeviceReply{}; }

TEST(CallerGone, AScanStopsWhenItsCallerCloses) {
    test::InProcessServer server;
    FakeTcpDevice leaving_device(test::silent());
    FakeTcpDevice waiting_device(only_unit_2);

    // A caller who waits, at the same time on the same server: its scan is not touched.
    std::thread waiting([&] {
        const auto answer = test::post_json(
            server.port(), "/api/scan",
            fmt::format(R"({{"port": {}, "first_unit": 1, "last_unit": 6, "timeout": 0.3}})", waiting_device.port()));
        EXPECT_EQ(answer.status, 200u);
        EXPECT_EQ(answer.body, R"({"ok":true,"units":[{"unit":2,"answer":"data","exception_code":null}]})");
    });

    {
        asio::io_context io;
        asio::ip::tcp::socket caller(io);
        caller.connect({asio::ip::make_address("127.0.0.1"), server.port()});
        asio::write(caller, asio::buffer(scan_request(leaving_device.port(), 32, 0.3)));
        // 32 silent units at 0.3 s would take about 10 s; the caller gives up after two probes.
        ASSERT_TRUE(eventually([&] { return requests_seen(leaving_device) >= 2; }, 5s));
    }  // closed here
    const int at_close = requests_seen(leaving_device);

    // The scan lets go of the device at once, and asks it nothing more.
    EXPECT_TRUE(eventually([&] { return all_closed(leaving_device); }, 2s))
        << "the scan still holds the device's connection";
    const int after = requests_seen(leaving_device);
    EXPECT_LE(after, at_close + 1);  // at most the probe under way as the caller left
    // Long enough for three more probes of 0.3 s, had the scan gone on.
    EXPECT_FALSE(eventually([&] { return requests_seen(leaving_device) > after; }, 1s))
        << "probes went on after the caller had gone";
    waiting.join();
}

TEST(CallerGone, ARequestSentAheadIsNoGoodbye) {
    test::InProcessServer server;
    FakeTcpDevice device(only_unit_2);
    asio::io_context io;
    asio::ip::tcp::socket caller(io);
    caller.connect({asio::ip::make_address("127.0.0.1"), server.port()});
    asio::write(caller, asio::buffer(scan_request(device.port(), 3, 0.2)));
    // The next request goes out while the scan runs, so the server finds it waiting on the socket.
    ASSERT_TRUE(eventually([&] { return requests_seen(device) >= 1; }, 5s));
    asio::write(caller,
                asio::buffer(std::string("GET /api/healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")));
    std::string bytes;
    boost::system::error_code ec;
    std::array<char, 4096> chunk;
    caller.non_blocking(true);
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (!ec && std::chrono::steady_clock::now() < until) {
        const auto n = caller.read_some(asio::buffer(chunk), ec);
        bytes.append(chunk.data(), n);
        if (ec == asio::error::would_block) {
            ec = {};
            std::this_thread::sleep_for(10ms);
        }
    }
    EXPECT_EQ(ec, asio::error::eof) << "the server did not end the connection after both answers";
    EXPECT_NE(bytes.find(R"({"ok":true,"units":[{"unit":2,"answer":"data","exception_code":null}]})"),
              std::string::npos)
        << bytes;
    EXPECT_NE(bytes.find(R"({"status":"ok","version":"0.2.0"})"), std::string::npos) << bytes;
    EXPECT_EQ(requests_seen(device), 3);
}

// The far end of a serial line, counting the bytes the client sends down it and answering none.
class SilentLineEnd {
public:
    explicit SilentLineEnd(const std::string& path) : fd_(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK)) {}
    ~SilentLineEnd() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool is_open() const { return fd_ >= 0; }
    std::size_t bytes() {
        char chunk[256];
        for (ssize_t n; (n = ::read(fd_, chunk, sizeof chunk)) > 0;) total_ += static_cast<std::size_t>(n);
        return total_;
    }

private:
    int fd_;
    std::size_t total_ = 0;
};

TEST(CallerGone, AnRtuScanStopsBetweenProbes) {
    test::PtyPair pair;
    SilentLineEnd device(pair.far_end());
    ASSERT_TRUE(device.is_open());
    test::InProcessServer server;  // the real serial binding
    ASSERT_EQ(
        test::post_json(server.port(), "/api/rtu/connect", fmt::format(R"({{"port": "{}"}})", pair.near_end())).status,
        200u);
    constexpr std::size_t probe = 8;  // unit, function, address, count, CRC
    {
        asio::io_context io;
        asio::ip::tcp::socket caller(io);
        caller.connect({asio::ip::make_address("127.0.0.1"), server.port()});
        const std::string body = R"({"first_unit": 1, "last_unit": 32, "timeout": 0.3})";
        asio::write(caller, asio::buffer(fmt::format("POST /api/rtu/scan HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                                     "Content-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
                                                     body.size(), body)));
        ASSERT_TRUE(eventually([&] { return device.bytes() >= 2 * probe; }, 5s));
    }  // closed here
    const std::size_t at_close = device.bytes();
    // Long enough for three more probes of 0.3 s, had the scan gone on; the one under way may end.
    EXPECT_FALSE(eventually([&] { return device.bytes() > at_close + probe; }, 1s))
        << "probes went on after the caller had gone";
    // Stopping between probes leaves the line as it was: open, and ready for the next request.
    const auto status = test::get(server.port(), "/api/rtu/status");
    EXPECT_EQ(status.json().at("status").at("connected"), true) << status.body;
}

}  // namespace
}  // namespace korvane

// The WebSocket at /api/live served in-process, spoken to by a real WebSocket client: what a
// page is sent, what a page that reads slowly is spared, and who may connect at all.

#include <chrono>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "app/assembly.hpp"
#include "engine/live_hub.hpp"
#include "fake_tcp_device.hpp"
#include "http_test_client.hpp"
#include "in_process_server.hpp"

namespace korvane {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace json = boost::json;
using asio::ip::tcp;
using engine::PollSample;

PollSample registers_sample(engine::PollId poll, std::uint64_t seq, std::vector<std::uint16_t> registers) {
    return PollSample{
        .poll = poll, .seq = seq, .time = engine::SystemClock::now(), .ok = true, .registers = std::move(registers)};
}

// A hub served by the application as Korvane assembles it; the hub outlives the server's loop.
struct LiveServer {
    explicit LiveServer(std::optional<std::string> token = std::nullopt)
        : server([this, token](Services& services) {
              return create_app(AppConfig{.listening_port = 0, .access_token = token, .live = &hub}, services);
          }) {}

    // Runs `fn` on the server's loop, where the engine tells the hub, and waits for it.
    template <class F>
    void on_loop(F fn) {
        std::promise<void> done;
        asio::post(server.io(), [&] {
            fn();
            done.set_value();
        });
        ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    }

    engine::LiveHub hub;
    test::InProcessServer server;
};

// A page's end of the socket. Every read gives up after a few seconds instead of hanging.
class Page {
public:
    using Decorate = std::function<void(websocket::request_type&)>;

    Page(unsigned short port, Decorate decorate = nullptr) : ws_(io_) {
        asio::connect(ws_.next_layer(), tcp::resolver(io_).resolve("127.0.0.1", std::to_string(port)));
        const timeval limit{5, 0};
        setsockopt(ws_.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        if (decorate) ws_.set_option(websocket::stream_base::decorator(decorate));
        ws_.handshake(response_, "127.0.0.1:" + std::to_string(port), "/api/live", error_);
    }

    bool open() const { return !error_; }
    unsigned status() const { return response_.result_int(); }

    void send(const std::string& text) { ws_.write(asio::buffer(text)); }

    // The next message as JSON; null once the connection ended.
    json::value next() {
        beast::flat_buffer buffer;
        beast::error_code ec;
        ws_.read(buffer, ec);
        if (ec) return nullptr;
        return json::parse(beast::buffers_to_string(buffer.data()));
    }

private:
    asio::io_context io_;
    websocket::stream<tcp::socket> ws_;
    websocket::response_type response_;
    beast::error_code error_;
};

TEST(LiveSocket, APageGetsTheSamplesOfItsJobsAndEveryJobChange) {
    LiveServer live;
    live.on_loop([&] { live.hub.on_sample(registers_sample(1, 7, {11, 12})); });
    Page page(live.server.port());
    ASSERT_TRUE(page.open());

    page.send(R"({"subscribe": [1, 3]})");
    EXPECT_EQ(page.next(), json::parse(R"({"type": "subscribed", "polls": [1, 3]})"));
    // The latest value of a job comes at once, before the next poll.
    auto first = page.next();
    EXPECT_EQ(first.at("seq"), 7);
    EXPECT_EQ(first.at("registers"), json::parse("[11, 12]"));

    live.on_loop([&] {
        live.hub.on_sample(registers_sample(2, 1, {99}));  // not subscribed
        live.hub.on_sample(PollSample{
            .poll = 3, .seq = 1, .time = engine::SystemClock::time_point{}, .ok = true, .bits = {true, false, true}});
    });
    const auto bits = page.next();
    EXPECT_EQ(bits, json::parse(R"({"type": "sample", "poll": 3, "seq": 1, "time": "1970-01-01T00:00:00.000Z",
                                    "ok": true, "bits": [true, false, true]})"));
    EXPECT_EQ(json::serialize(bits.at("type")), R"("sample")");

    live.on_loop([&] {
        live.hub.on_sample(PollSample{.poll = 1,
                                      .seq = 8,
                                      .time = engine::SystemClock::time_point{},
                                      .ok = false,
                                      .code = "MODBUS_TIMEOUT",
                                      .detail = "Таймаут"});
    });
    // Samples go out in the order they came: job 2's sample, sent before this one, never reached the page.
    EXPECT_EQ(page.next(), json::parse(R"({"type": "sample", "poll": 1, "seq": 8, "time": "1970-01-01T00:00:00.000Z",
                                           "ok": false, "code": "MODBUS_TIMEOUT", "detail": "Таймаут"})"));

    // Changes of any job reach every page, subscribed or not.
    const json::object job{{"id", 2}, {"name", "boiler"}};
    live.on_loop([&] {
        live.hub.on_job(2, &job);
        live.hub.on_job(5, nullptr);
    });
    EXPECT_EQ(page.next(), json::parse(R"({"type": "poll", "id": 2, "poll": {"id": 2, "name": "boiler"}})"));
    EXPECT_EQ(page.next(), json::parse(R"({"type": "poll", "id": 5, "deleted": true})"));

    page.send(R"({"unsubscribe": [1]})");
    EXPECT_EQ(page.next(), json::parse(R"({"type": "subscribed", "polls": [3]})"));
}

// Every sample a page was not sent is counted as missed on the next one it gets: a page that
// reads nothing for a while is sent the latest sample per job, not a queue of all of them.
TEST(LiveSocket, APageThatFallsBehindGetsTheLatestSamplePerJobAndWhatItMissed) {
    LiveServer live;
    Page page(live.server.port());
    ASSERT_TRUE(page.open());
    page.send(R"({"subscribe": "all"})");
    ASSERT_EQ(page.next(), json::parse(R"({"type": "subscribed", "polls": "all"})"));

    // Far more than the sockets' buffers hold (some 13 MB of messages, one per job and round, if
    // every round were sent): the server's writes stall while nothing is read.
    constexpr std::uint64_t rounds = 6000, per_round = 2;
    const std::vector<std::uint16_t> wide(125, 0xABCD);
    for (std::uint64_t round = 0; round < rounds; ++round)
        live.on_loop([&] {
            for (std::uint64_t n = 1; n <= per_round; ++n)
                for (engine::PollId poll = 1; poll <= 3; ++poll)
                    live.hub.on_sample(registers_sample(poll, round * per_round + n, wide));
        });

    constexpr std::uint64_t total = rounds * per_round;
    std::map<engine::PollId, std::uint64_t> accounted, last_seq;
    std::size_t messages = 0;
    while (accounted.size() < 3 ||
           std::any_of(last_seq.begin(), last_seq.end(), [&](const auto& job) { return job.second < total; })) {
        const auto message = page.next();
        ASSERT_FALSE(message.is_null()) << "the page stopped getting samples";
        ++messages;
        const auto poll = message.at("poll").to_number<engine::PollId>();
        const auto seq = message.at("seq").to_number<std::uint64_t>();
        EXPECT_GT(seq, last_seq[poll]) << "samples of a job come in order";
        const auto* missed = message.as_object().if_contains("missed");
        EXPECT_EQ(seq - last_seq[poll], 1 + (missed ? missed->to_number<std::uint64_t>() : 0))
            << "every sample in between is counted as missed";
        accounted[poll] += 1 + (missed ? missed->to_number<std::uint64_t>() : 0);
        last_seq[poll] = seq;
    }
    for (engine::PollId poll = 1; poll <= 3; ++poll) EXPECT_EQ(accounted[poll], total) << "job " << poll;
    EXPECT_LT(messages, 3 * rounds / 2) << "a stalled page was still sent a message per job and round";
}

TEST(LiveSocket, MessagesThePageGetsWrongAreAnsweredAndOversizedOnesEndTheConnection) {
    LiveServer live;
    Page page(live.server.port());
    ASSERT_TRUE(page.open());
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"not json", "expected a JSON object"},
        {R"([1, 2])", "expected a JSON object"},
        {R"({"hello": 1})", R"(expected "subscribe" or "unsubscribe")"},
        {R"({"subscribe": [0]})", "subscribe: poll ids are positive integers"},
        {R"({"subscribe": ["1"]})", "subscribe: poll ids are positive integers"},
        {R"({"subscribe": "some"})", R"(subscribe: expected "all" or a list of poll ids)"},
    };
    for (const auto& [sent, detail] : cases) {
        SCOPED_TRACE(sent);
        page.send(sent);
        EXPECT_EQ(page.next(), (json::object{{"type", "error"}, {"detail", detail}}));
    }
    page.send(R"({"subscribe": [4]})");  // still served
    EXPECT_EQ(page.next(), json::parse(R"({"type": "subscribed", "polls": [4]})"));

    page.send(std::string(http::WEBSOCKET_MESSAGE_LIMIT + 1, ' '));
    EXPECT_TRUE(page.next().is_null());
}

// A job made over HTTP, as a page makes it, polls on its own; the page sees its samples live
// and its creation as a job change.
TEST(LiveSocket, AJobMadeOverHttpIsFollowedLive) {
    test::FakeTcpDevice device;
    test::InProcessServer server;
    Page page(server.port());
    ASSERT_TRUE(page.open());
    page.send(R"({"subscribe": "all"})");
    ASSERT_EQ(page.next().at("type"), "subscribed");

    const auto made = test::post_json(server.port(), "/api/polls",
                                      R"({"name": "tank", "port": )" + std::to_string(device.port()) +
                                          R"(, "address": 5, "count": 2, "interval_ms": 50})");
    ASSERT_EQ(made.status, 200u) << made.body;
    const auto id = made.json().at("poll").at("id").to_number<engine::PollId>();

    const auto change = page.next();
    EXPECT_EQ(change.at("type"), "poll");
    EXPECT_EQ(change.at("id"), id);
    EXPECT_EQ(change.at("poll").at("name"), "tank");
    std::uint64_t seq = 0;
    for (int n = 0; n < 3;) {
        const auto message = page.next();
        ASSERT_FALSE(message.is_null());
        if (message.at("type") != "sample") continue;
        ++n;
        EXPECT_EQ(message.at("poll"), id);
        EXPECT_GT(message.at("seq").to_number<std::uint64_t>(), seq);
        seq = message.at("seq").to_number<std::uint64_t>();
        EXPECT_EQ(message.at("registers"),
                  (json::array{test::FakeTcpDevice::holding_value(5), test::FakeTcpDevice::holding_value(6)}));
    }
}

TEST(LiveSocket, TheRequestGuardsHoldForTheUpgrade) {
    LiveServer live("live-token");
    const auto port = live.server.port();
    auto with = [](std::string name, std::string value) -> Page::Decorate {
        return [name, value](websocket::request_type& request) { request.set(name, value); };
    };
    struct Case {
        const char* name;
        Page::Decorate decorate;
        unsigned status;
    };
    const std::vector<Case> cases = {
        {"no token", nullptr, 401},
        {"foreign origin",
         [](websocket::request_type& request) {
             request.set("Authorization", "Bearer live-token");
             request.set("Origin", "http://evil.example");
         },
         403},
        {"foreign host",
         [](websocket::request_type& request) {
             request.set("Authorization", "Bearer live-token");
             request.set("Host", "evil.example");
         },
         403},
        {"wrong token", with("Authorization", "Bearer other"), 401},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Page page(port, c.decorate);
        EXPECT_FALSE(page.open());
        EXPECT_EQ(page.status(), c.status);
    }
    Page own(port, [port](websocket::request_type& request) {
        request.set("Authorization", "Bearer live-token");
        request.set("Origin", "http://127.0.0.1:" + std::to_string(port));
    });
    EXPECT_TRUE(own.open());

    // A plain GET of the address is told what it is.
    const auto plain = test::http_request(port, "GET", "/api/live", {}, {{"Authorization", "Bearer live-token"}});
    EXPECT_EQ(plain.status, 426u);
}

}  // namespace
}  // namespace korvane

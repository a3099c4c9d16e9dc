// Poll jobs publishing to a real mosquitto broker on loopback, through the real korvane
// executable: every row of every poll arrives in order at QoS 1; the broker going away never
// stops polling, the bounded queue drops its oldest messages and counts them exactly; TLS with
// the user's own CA; the password never shows in an answer nor in the log, and the brokers
// are kept (for this user alone) across a restart.

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include "fake_tcp_device.hpp"
#include "http_test_client.hpp"
#include "korvane_process.hpp"
#include "mqtt_broker.hpp"

namespace korvane {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using test::BrokerOptions;
using test::KorvaneLaunch;
using test::KorvaneProcess;
using test::MosquittoBroker;
using test::MqttSubscriber;

// Messages handed to the client library but not yet confirmed, counted in polls of three rows.
constexpr std::int64_t MAX_IN_FLIGHT_POLLS = 100 / 3 + 1;

// Searched for in answers and log lines, so it must be a text that cannot turn up there by chance.
// It is also pasted into a JSON body and therefore must hold no quote or backslash.
const std::string PASSWORD = "pw-Zq81!never-shown";

// Every register of every reply holds the number of the request, from 1: each poll is told apart.
test::ReplyFunction counting_device() {
    // Builds a reply of function 3: the byte count, then each register with its high byte first.
    // The first request for three registers gets 3, 6 and three times 0, 1. A value has 16 bits,
    // so polls can be told apart up to number 65535.
    return test::answer_pdu([](const test::DeviceRequest& request) {
        const auto value = static_cast<std::uint16_t>(request.number + 1);
        test::Bytes pdu = {3, static_cast<std::uint8_t>(2 * request.second())};
        for (int i = 0; i < request.second(); ++i) {
            pdu.push_back(static_cast<std::uint8_t>(value >> 8));
            pdu.push_back(static_cast<std::uint8_t>(value & 0xFF));
        }
        return pdu;
    });
}

// A data directory for korvane alone, removed with the object. Two processes started from the same
// DataFolder see the same saved brokers, which is what the restart test rests on.
class DataFolder {
public:
    DataFolder() {
        // An array and not a pointer to a literal, because mkdtemp writes the final name over the
        // X characters.
        char pattern[] = "/tmp/korvane-mqtt-data-XXXXXX";
        path_ = mkdtemp(pattern);
    }
    ~DataFolder() {
        // With an error code remove_all reports a failure without throwing, and an exception must
        // not leave a destructor.
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    KorvaneLaunch launch() const {
        KorvaneLaunch launch;
        launch.env["XDG_DATA_HOME"] = path_;
        return launch;
    }
    fs::path brokers_file() const { return fs::path(path_) / "korvane" / "brokers.json"; }

private:
    std::string path_;
};

// The condition is tested before the clock, so it runs at least once and one that already holds
// succeeds whatever the timeout. Its own running time is not cut short, so a slow request can
// stretch the wait.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = 20s) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

json::object broker_of(unsigned short port, std::int64_t id) {
    const auto answer = test::get(port, "/api/brokers/" + std::to_string(id));
    // EXPECT and not ASSERT, since GoogleTest's ASSERT macros return without a value and so need a
    // void function.
    EXPECT_EQ(answer.status, 200u) << answer.body;
    return answer.json().at("broker").as_object();
}

// Gives a flag as 1 or 0, so that one helper serves "connected" as well as the counters. It is not
// for "last_error", which is no number.
std::int64_t state_of(unsigned short port, std::int64_t id, const char* member) {
    const json::object broker = broker_of(port, id);  // held: `value` points into it
    const auto& value = broker.at("state").at(member);
    return value.is_bool() ? value.as_bool() : value.to_number<std::int64_t>();
}

std::int64_t polls_of(unsigned short port, std::int64_t job) {
    return test::get(port, "/api/polls/" + std::to_string(job)).json().at("poll").at("polls").to_number<std::int64_t>();
}

// Posts the body and gives the id of what was made, found under `member` in the answer. After a
// refusal the test is marked failed and goes on with id 0.
std::int64_t create(unsigned short port, const std::string& target, const std::string& body, const char* member) {
    const auto made = test::post_json(port, target, body);
    EXPECT_EQ(made.status, 200u) << made.body;
    return made.status == 200 ? made.json().at(member).at("id").to_number<std::int64_t>() : 0;
}

// The row list and the extra members are pasted in as raw JSON. The extra ones follow the broker
// id directly, so a text that is not empty must begin with a comma, as in `, "qos": 1`.
std::string job_body(const test::FakeTcpDevice& device, std::int64_t broker, const std::string& rows,
                     const std::string& publish_extra = "", int interval_ms = 40) {
    return R"({"name": "boiler", "port": )" + std::to_string(device.port()) + R"(, "count": 3, "interval_ms": )" +
           std::to_string(interval_ms) + R"(, "record": false, "rows": )" + rows + R"(, "publish": {"broker": )" +
           std::to_string(broker) + publish_extra + "}}";
}

// "topic payload" lines as the values each topic received, in the order they came.
std::map<std::string, std::vector<std::int64_t>> values_by_topic(const std::vector<std::string>& lines) {
    std::map<std::string, std::vector<std::int64_t>> out;
    for (const auto& line : lines) {
        // Cut at the first space: a topic must not hold one, while the payload may.
        const auto space = line.find(' ');
        const auto payload = json::parse(line.substr(space + 1)).as_object();
        EXPECT_EQ(payload.at("ok"), true) << line;
        out[line.substr(0, space)].push_back(payload.at("value").to_number<std::int64_t>());
    }
    return out;
}

// The device numbers its replies, so the values of each topic must read 1, 2, 3 and so on up to
// the number of polls; a lost, repeated or swapped message would break the row.
TEST(MqttPublish, EveryRowOfEveryPollArrivesInOrderAndThePasswordStaysSecret) {
    // Given to the broker and the subscriber alike, so that both use the same login.
    const BrokerOptions options{.user = std::pair<std::string, std::string>("korvane", PASSWORD)};
    MosquittoBroker broker(options);
    test::FakeTcpDevice device(counting_device());
    DataFolder data;
    std::int64_t broker_id = 0;
    {
        KorvaneProcess korvane(data.launch());
        const auto port = korvane.port();
        broker_id = create(port, "/api/brokers",
                           R"({"url": ")" + broker.url() + R"(", "username": "korvane", "password": ")" + PASSWORD +
                               R"(", "keep_alive": 30})",
                           "broker");
        // Connected first, so that no message of the job has to wait in the queue or could be
        // dropped from it.
        ASSERT_TRUE(wait_until([&] { return state_of(port, broker_id, "connected") == 1; }))
            << json::serialize(broker_of(port, broker_id));
        // Subscribes before the job exists, otherwise the first polls could go out with nobody
        // listening.
        MqttSubscriber subscriber(broker, options);
        const auto job =
            create(port, "/api/polls",
                   job_body(device, broker_id, R"([{"address": 0, "name": "temp"}, {"address": 2, "name": "a+b/c"}])"),
                   "poll");
        // Sixty messages are twenty polls of three rows.
        ASSERT_TRUE(subscriber.wait_for(3 * 20));
        ASSERT_EQ(test::post_json(port, "/api/polls/" + std::to_string(job) + "/stop", "{}").status, 200u);
        // Read after the stop, so that the number no longer grows while the messages are compared
        // with it.
        const auto polls = polls_of(port, job);
        // Waits until the broker has confirmed them all: 25 polls, for example, must bring the
        // counter to exactly 75.
        ASSERT_TRUE(wait_until([&] { return state_of(port, broker_id, "sent") == 3 * polls; }))
            << json::serialize(broker_of(port, broker_id));
        ASSERT_TRUE(subscriber.wait_for(static_cast<std::size_t>(3 * polls)));

        // Three rows (the nameless one by its address), every poll once, in the order polled.
        std::vector<std::int64_t> every_poll(static_cast<std::size_t>(polls));
        // Poll i, counted from 0, carries the value i + 1, as counting_device numbers its
        // requests.
        for (std::int64_t i = 0; i < polls; ++i) every_poll[static_cast<std::size_t>(i)] = i + 1;
        const auto received = values_by_topic(subscriber.messages());
        EXPECT_EQ(received.size(), 3u);
        // The plus sign and the slash in "a+b/c" have a meaning in MQTT topics and arrive as
        // underscores, so the name stays on one level.
        for (const auto* topic : {"korvane/boiler/temp", "korvane/boiler/1", "korvane/boiler/a_b_c"}) {
            SCOPED_TRACE(topic);
            ASSERT_TRUE(received.contains(topic));
            EXPECT_EQ(received.at(topic), every_poll);
        }

        const auto listed = test::get(port, "/api/brokers");
        const auto one = test::get(port, "/api/brokers/" + std::to_string(broker_id));
        for (const auto* answer : {&listed, &one}) {
            EXPECT_EQ(answer->status, 200u);
            EXPECT_EQ(answer->body.find(PASSWORD), std::string::npos) << answer->body;
            // Shows that the password was stored, so its absence from the answer is not for want
            // of one.
            EXPECT_NE(answer->body.find(R"("has_password":true)"), std::string::npos) << answer->body;
        }
        // Stopped before the output is read, so that lines written while shutting down are
        // searched too.
        korvane.stop();
        for (const auto& lines : {korvane.lines(), korvane.error_lines()})
            for (const auto& line : lines) EXPECT_EQ(line.find(PASSWORD), std::string::npos) << line;
    }
    struct stat kept {};
    ASSERT_EQ(::stat(data.brokers_file().c_str(), &kept), 0);
    // The mask leaves the permission bits, which must be read and write for the owner and nothing
    // for anyone else, as the file holds the password.
    EXPECT_EQ(kept.st_mode & 0777, 0600u);

    // Kept across a restart, password included: the broker lets the new run in.
    KorvaneProcess again(data.launch());
    const auto port = again.port();
    EXPECT_TRUE(wait_until([&] { return state_of(port, broker_id, "connected") == 1; }))
        << json::serialize(broker_of(port, broker_id));
    EXPECT_EQ(broker_of(port, broker_id).at("url").as_string(), broker.url());
    again.stop();
    for (const auto& line : again.lines()) EXPECT_EQ(line.find(PASSWORD), std::string::npos) << line;
}

// Stops the broker in the middle of a job, lets the queue overflow, starts the broker again and
// then compares three things: the polls made, the counters of the state and the values that really
// arrived.
TEST(MqttPublish, ABrokerThatGoesAwayNeverStopsPollingAndTheOldestMessagesAreDroppedCounted) {
    // The subscriber's session outlives the broker's restart, so nothing the broker took is lost.
    const BrokerOptions options{.keep_sessions = true};
    MosquittoBroker broker(options);
    test::FakeTcpDevice device(counting_device());
    // Twenty messages are six polls of three rows and two messages more, so the queue's edge can
    // fall inside a poll and the topics may lose different numbers of polls.
    constexpr std::int64_t BOUND = 20;
    KorvaneProcess korvane;
    const auto port = korvane.port();
    const auto broker_id =
        create(port, "/api/brokers",
               R"({"url": ")" + broker.url() + R"(", "queue_messages": )" + std::to_string(BOUND) + "}", "broker");
    std::optional<MqttSubscriber> subscriber;
    // The fixed client id ties the session to this subscriber; the second one below uses the same
    // id and so takes over what the broker kept for it.
    subscriber.emplace(broker, options, "korvane/#", "outage-watcher");
    ASSERT_TRUE(wait_until([&] { return state_of(port, broker_id, "connected") == 1; }));
    const auto job = create(port, "/api/polls", job_body(device, broker_id, "[]", R"(, "qos": 1)", 20), "poll");
    ASSERT_TRUE(subscriber->wait_for(3 * 10));

    // Ended before the broker and its messages copied out, because the subscriber object is
    // replaced afterwards.
    subscriber->stop();
    auto received = subscriber->messages();
    subscriber.reset();
    broker.stop();
    ASSERT_TRUE(wait_until([&] { return state_of(port, broker_id, "connected") == 0; }));
    // Taken once the loss was noticed; the first dropped poll may still be older, by as many as
    // were in flight.
    const auto polls_when_gone = polls_of(port, job);
    // Sixty dropped messages stand for twenty polls, so the queue has been turned over several
    // times.
    ASSERT_TRUE(wait_until([&] { return state_of(port, broker_id, "dropped") >= 3 * BOUND; }));
    EXPECT_GE(polls_of(port, job), polls_when_gone + BOUND) << "polling goes on while the broker is away";
    EXPECT_EQ(state_of(port, broker_id, "queued"), BOUND);
    ASSERT_EQ(test::post_json(port, "/api/polls/" + std::to_string(job) + "/stop", "{}").status, 200u);

    // Every message (three rows a poll) is sent, queued or dropped, once the last poll is told.
    std::int64_t sent = 0, dropped = 0, last_poll = 0;
    const auto accounted = [&] {
        last_poll = polls_of(port, job);
        // One copy of the state supplies all three counters, so they belong to the same moment.
        // The poll count comes from a request before it, so the sum may miss the total at first
        // and is tried again.
        const auto state = broker_of(port, broker_id).at("state");
        sent = state.at("sent").to_number<std::int64_t>();
        dropped = state.at("dropped").to_number<std::int64_t>();
        return sent + state.at("queued").to_number<std::int64_t>() + dropped == 3 * last_poll;
    };
    // On success sent, dropped and last_poll keep the numbers of that try, and the checks after
    // the restart are made against them.
    ASSERT_TRUE(wait_until(accounted)) << json::serialize(broker_of(port, broker_id));

    broker.start();
    subscriber.emplace(broker, options, "korvane/#", "outage-watcher");
    // Longer than the usual 20 seconds, since korvane has to reconnect before the queue can empty.
    ASSERT_TRUE(wait_until([&] { return state_of(port, broker_id, "queued") == 0; }, 90s))
        << json::serialize(broker_of(port, broker_id));
    // The counter rises by just the messages that were queued, and the drop counter stands still:
    // nothing more was lost on the way back.
    EXPECT_EQ(state_of(port, broker_id, "sent"), sent + BOUND);
    EXPECT_EQ(state_of(port, broker_id, "dropped"), dropped);
    const auto all_polls = [&] {
        for (const auto& [topic, values] : values_by_topic(subscriber->messages()))
            if (values.empty() || values.back() != last_poll) return false;
        return true;
    };
    ASSERT_TRUE(wait_until(all_polls));

    // Each row's topic misses one run of polls, the oldest of the outage; together exactly the dropped.
    const auto after = subscriber->messages();
    received.insert(received.end(), after.begin(), after.end());
    std::int64_t missing = 0;
    for (const auto& [topic, values] : values_by_topic(received)) {
        SCOPED_TRACE(topic);
        // A set, since QoS 1 allows a message to arrive twice and a repeat must not hide or fill a
        // gap.
        const std::set<std::int64_t> got(values.begin(), values.end());
        std::vector<std::int64_t> gaps;
        for (std::int64_t poll = 1; poll <= last_poll; ++poll)
            if (!got.contains(poll)) gaps.push_back(poll);
        missing += static_cast<std::int64_t>(gaps.size());
        if (gaps.empty()) continue;
        // Numbers without a hole span as many places as there are: for polls 31 to 50 it is 50 -
        // 31 + 1 = 20.
        EXPECT_EQ(gaps.back() - gaps.front() + 1, static_cast<std::int64_t>(gaps.size())) << "one run";
        // The allowance is 100 / 3 + 1 = 34 polls, for messages that had left the queue and were
        // still unconfirmed when the connection broke.
        EXPECT_GE(gaps.front(), polls_when_gone - MAX_IN_FLIGHT_POLLS) << "dropped before the broker went away";
        // 20 / 3 - 1 is 5, so at least the six newest polls of each topic must have come through,
        // the number of whole polls the queue holds.
        EXPECT_GT(last_poll - gaps.back(), BOUND / 3 - 1) << "the newest are kept";
    }
    // What the subscriber misses over all topics must equal what korvane says it dropped, so no
    // loss goes uncounted.
    EXPECT_EQ(missing, dropped);
    korvane.stop();
}

TEST(MqttPublish, ATlsBrokerIsReachedThroughTheUsersOwnCa) {
    const BrokerOptions options{.tls = true};
    MosquittoBroker broker(options);
    test::FakeTcpDevice device(counting_device());
    KorvaneProcess korvane;
    const auto port = korvane.port();
    const auto trusted =
        create(port, "/api/brokers", R"({"url": ")" + broker.url() + R"(", "ca_file": ")" + broker.ca_file() + R"("})",
               "broker");
    // Without the user's CA the broker's certificate is not trusted: no connection, and it says why.
    const auto untrusted = create(port, "/api/brokers", R"({"url": ")" + broker.url() + R"("})", "broker");
    // Waits for the trusted broker alone; the other one is judged at the end, when it has had time
    // to try.
    ASSERT_TRUE(wait_until([&] { return state_of(port, trusted, "connected") == 1; }))
        << json::serialize(broker_of(port, trusted));
    MqttSubscriber subscriber(broker, options, "site/#");
    // With "message": "poll" each poll makes one message that holds all its rows, so the three
    // messages awaited below are three polls.
    create(port, "/api/polls",
           job_body(device, trusted, R"([{"address": 0, "name": "t", "unit": "°C", "factor": 0.5}])",
                    R"(, "message": "poll", "qos": 0, "topic": "site/{id}/{job}/{row}")"),
           "poll");
    ASSERT_TRUE(subscriber.wait_for(3));
    const auto line = subscriber.messages().front();
    // The placeholders are filled in as 1, the job's name and "all", which stands where a single
    // row's name would be.
    EXPECT_TRUE(line.starts_with("site/1/boiler/all {")) << line;
    const auto payload = json::parse(line.substr(line.find(' ') + 1)).as_object();
    const auto& rows = payload.at("rows").as_array();
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].at("unit"), "°C");
    // All registers of a reply hold the same number, so the row with factor 0.5 has half the value
    // of its neighbour: the third poll gives 1.5 and 3.
    EXPECT_EQ(rows[0].at("value").to_number<double>() * 2, rows[1].at("value").to_number<double>());
    EXPECT_EQ(state_of(port, untrusted, "connected"), 0);
    EXPECT_FALSE(broker_of(port, untrusted).at("state").at("last_error").is_null());
    korvane.stop();
}

TEST(MqttPublish, BrokerRequestsAndTheBrokersOfJobsAreChecked) {
    test::FakeTcpDevice device;
    KorvaneProcess korvane;
    const auto port = korvane.port();
    char pattern[] = "/tmp/korvane-not-a-ca-XXXXXX";
    const int fd = mkstemp(pattern);
    // Text in the file that is no certificate. Every refusal is searched for it, because an error
    // about ca_file must not quote what the file holds.
    const std::string secret = "SECRET-CONTENT-OF-THE-FILE";
    ASSERT_EQ(::write(fd, secret.data(), secret.size()), static_cast<ssize_t>(secret.size()));
    ::close(fd);
    const std::string not_a_ca = pattern;

    struct Case {
        std::string body;
        std::string problem;
    };
    // Each body has one mistake, so the member named in the answer is the one under test. Port
    // 70000 fits the pattern of a URL and fails at the later check of the address, with a message
    // of its own.
    const Case cases[] = {
        {R"({"url": "http://127.0.0.1:1883"})", "url: must match"},
        {R"({"url": "mqtt://127.0.0.1:70000"})", "url: must be mqtt://host[:port] or mqtts://host[:port]"},
        {R"({"url": "mqtt://h", "password": "x"})", "password: needs a username"},
        {R"({"url": "mqtt://h", "ca_file": ")" + not_a_ca + R"("})", "ca_file: only for mqtts:// brokers"},
        {R"({"url": "mqtts://h", "ca_file": ")" + not_a_ca + R"("})", "ca_file: holds no PEM certificate"},
        {R"({"url": "mqtts://h", "ca_file": "/nonexistent/ca.pem"})", "ca_file: cannot be read"},
        {R"({"url": "mqtt://h", "keep_alive": 1})", "keep_alive: must be at least 5"},
        {R"({"url": "mqtt://h", "client_id": "a b"})", "client_id: must match"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        const auto answer = test::post_json(port, "/api/brokers", c.body);
        EXPECT_EQ(answer.status, 422u);
        EXPECT_NE(answer.body.find(c.problem), std::string::npos) << answer.body;
        EXPECT_EQ(answer.body.find(secret), std::string::npos) << answer.body;
    }
    fs::remove(not_a_ca);

    // A broker nobody runs: it is kept, and it tries again and again.
    const auto broker = create(port, "/api/brokers", R"({"url": "mqtt://127.0.0.1:1"})", "broker");
    // Without a client_id in the request, one is formed from the broker's id.
    EXPECT_EQ(broker_of(port, broker).at("client_id").as_string(), "korvane-" + std::to_string(broker));
    // The id after the newest one belongs to no broker.
    const auto refused = test::post_json(port, "/api/polls", job_body(device, broker + 1, "[]"));
    EXPECT_EQ(refused.status, 422u);
    EXPECT_NE(refused.body.find("publish.broker: no broker with id " + std::to_string(broker + 1)), std::string::npos)
        << refused.body;
    // Wildcards belong in subscriptions; a message can be published to a plain topic only.
    const auto bad_topic = test::post_json(port, "/api/polls", job_body(device, broker, "[]", R"(, "topic": "a/+")"));
    EXPECT_EQ(bad_topic.status, 422u);
    EXPECT_NE(bad_topic.body.find("publish.topic: must not hold the wildcards"), std::string::npos) << bad_topic.body;

    // From here the order matters: the broker cannot be deleted while the job names it, so the job
    // goes first and the same request then succeeds.
    const auto job = create(port, "/api/polls", job_body(device, broker, "[]"), "poll");
    const auto in_use = test::http_request(port, "DELETE", "/api/brokers/" + std::to_string(broker));
    EXPECT_EQ(in_use.status, 409u);
    EXPECT_NE(in_use.body.find("BROKER_IN_USE"), std::string::npos) << in_use.body;
    EXPECT_EQ(test::http_request(port, "DELETE", "/api/polls/" + std::to_string(job)).status, 200u);
    EXPECT_EQ(test::http_request(port, "DELETE", "/api/brokers/" + std::to_string(broker)).status, 200u);
    EXPECT_EQ(test::get(port, "/api/brokers/" + std::to_string(broker)).status, 404u);
    // An empty list also shows that none of the refused bodies above left a broker behind.
    EXPECT_EQ(test::get(port, "/api/brokers").json().at("brokers").as_array().size(), 0u);
    korvane.stop();
}

}  // namespace
}  // namespace korvane

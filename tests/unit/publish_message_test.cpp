// The MQTT messages of a poll: topics filled from the template with safe names, the payloads
// of a good and of a failed poll, per row and per poll; and the broker addresses taken.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/publish_message.hpp"
#include "services/mqtt_link.hpp"

namespace korvane::engine {
namespace {

// The odd 250 milliseconds make the expected times end in .250Z, so a formatter that dropped the
// fraction would fail the payload test.
const SystemClock::time_point AT = SystemClock::time_point(std::chrono::milliseconds(1'766'016'000'250));

// The job reads three registers from address 100 but describes only two of them. Register 102 is
// left for job_rows() to supply as a plain row without name or unit, which is why its topic falls
// back to the address.
PollInfo boiler(PublishSettings settings, std::string name = "boiler") {
    PollInfo job{.id = 7, .name = std::move(name), .address = 100, .count = 3};
    job.rows = {{.address = 100, .name = "temp", .unit = "°C", .factor = 0.1},
                {.address = 101, .format = "ascii", .length = 1, .name = "a/b+c#"}};
    job.publish = std::move(settings);
    return job;
}

// One register for each kind of row: 215 times the factor 0.1 is 21.5, written as 2.15E1; 0x4142
// holds the letters A and B, high byte first; 3 has no factor and becomes 3E0.
PollSample good_sample() { return {.poll = 7, .seq = 1, .time = AT, .ok = true, .registers = {215, 0x4142, 3}}; }

// The registers stay empty, so the messages of a failed poll have to be built from the rows alone.
// The Cyrillic detail checks that non-ASCII text goes out as plain UTF-8 and not as escapes.
PollSample failed_sample() {
    return {.poll = 7, .seq = 2, .time = AT, .ok = false, .code = "TIMEOUT_ERROR", .detail = "нет ответа"};
}

// Keeps the order of the messages, so comparing the result also checks that rows are published by
// ascending address.
std::vector<std::string> topics_of(const std::vector<OutgoingMessage>& messages) {
    std::vector<std::string> out;
    for (const auto& m : messages) out.push_back(m.topic);
    return out;
}

TEST(PublishMessages, TopicsAreFilledWithNamesSafeForATopicLevel) {
    struct Case {
        const char* topic;
        const char* message;
        std::string job_name;
        std::vector<std::string> topics;
    };
    // Each of '+', '/', '#' and NUL in a name becomes one underscore, so a name cannot add a topic
    // level or a wildcard. The length 6 is needed to keep the NUL, since a plain literal would end
    // there. In "poll" mode a single message covers the job, so {row} turns into "all" and
    // {address} into the first address, 100.
    const Case cases[] = {
        {"korvane/{job}/{row}",
         "row",
         "boiler",
         {"korvane/boiler/temp", "korvane/boiler/a_b_c_", "korvane/boiler/102"}},
        {"plant/{id}/{address}", "row", "boiler", {"plant/7/100", "plant/7/101", "plant/7/102"}},
        {"{job}/{row}", "row", std::string("x+/#\0y", 6), {"x____y/temp", "x____y/a_b_c_", "x____y/102"}},
        {"korvane/{job}/{row}", "poll", "boiler", {"korvane/boiler/all"}},
        {"site/{job}{id}@{address}", "poll", "b", {"site/b7@100"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.topic) + " " + c.message);
        const auto job = boiler({.broker = 1, .topic = c.topic, .message = c.message}, c.job_name);
        EXPECT_EQ(topics_of(poll_messages(job, job_rows(job), good_sample())), c.topics);
    }
}

TEST(PublishMessages, PayloadsOfAGoodAndOfAFailedPoll) {
    struct Case {
        const char* message;
        PollSample sample;
        std::vector<std::string> payloads;
    };
    // A failed poll sends as many messages as a good one: values become null, units stay, and the
    // code and detail follow "ok". The row name is published unchanged inside the payload, as
    // "a/b+c#" shows; it is replaced only in the topic.
    const Case cases[] = {
        {"row",
         good_sample(),
         {R"({"time":"2025-12-18T00:00:00.250Z","value":2.15E1,"unit":"°C","ok":true})",
          R"({"time":"2025-12-18T00:00:00.250Z","value":"AB","unit":"","ok":true})",
          R"({"time":"2025-12-18T00:00:00.250Z","value":3E0,"unit":"","ok":true})"}},
        {"row",
         failed_sample(),
         {R"({"time":"2025-12-18T00:00:00.250Z","value":null,"unit":"°C","ok":false,"code":"TIMEOUT_ERROR","detail":"нет ответа"})",
          R"({"time":"2025-12-18T00:00:00.250Z","value":null,"unit":"","ok":false,"code":"TIMEOUT_ERROR","detail":"нет ответа"})",
          R"({"time":"2025-12-18T00:00:00.250Z","value":null,"unit":"","ok":false,"code":"TIMEOUT_ERROR","detail":"нет ответа"})"}},
        {"poll",
         good_sample(),
         {R"({"time":"2025-12-18T00:00:00.250Z","rows":[{"address":100,"name":"temp","value":2.15E1,"unit":"°C"},)"
          R"({"address":101,"name":"a/b+c#","value":"AB","unit":""},{"address":102,"name":"","value":3E0,"unit":""}],"ok":true})"}},
        {"poll",
         failed_sample(),
         {R"({"time":"2025-12-18T00:00:00.250Z","rows":[{"address":100,"name":"temp","value":null,"unit":"°C"},)"
          R"({"address":101,"name":"a/b+c#","value":null,"unit":""},{"address":102,"name":"","value":null,"unit":""}],)"
          R"("ok":false,"code":"TIMEOUT_ERROR","detail":"нет ответа"})"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.message) + (c.sample.ok ? " good" : " failed"));
        const auto job = boiler({.broker = 1, .qos = 0, .retain = true, .message = c.message});
        const auto messages = poll_messages(job, job_rows(job), c.sample);
        std::vector<std::string> payloads;
        for (const auto& m : messages) {
            payloads.push_back(m.payload);
            EXPECT_EQ(m.qos, 0);
            EXPECT_TRUE(m.retain);
        }
        // The checks in the loop above would pass on an empty list, so this comparison is what
        // proves the number of messages.
        EXPECT_EQ(payloads, c.payloads);
    }
}

TEST(PublishMessages, TopicTemplatesThatCannotBePublishedAreRefused) {
    struct Case {
        const char* topic;
        bool ok;
    };
    // An empty template, a wildcard, a leading '$', an unknown placeholder, an unclosed brace and
    // a control character are each refused. The last literal is split because a hex escape takes
    // every hex digit after it, and "\x01b" would be the one character 0x1B.
    const Case cases[] = {
        {"korvane/{job}/{row}", true},
        {"a/{id}/{address}", true},
        {"", false},
        {"a/+/b", false},
        {"a/#", false},
        {"$SYS/x", false},
        {"a/{name}", false},
        {"a/{job", false},
        {"a\x01"
         "b",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.topic);
        // The function returns a description of the problem, so an empty optional means that the
        // template can be used.
        EXPECT_EQ(!topic_template_problem(c.topic).has_value(), c.ok);
    }
}

TEST(BrokerUrls, AddressesAreTakenApartOrRefused) {
    struct Case {
        const char* url;
        bool ok;
        bool tls;
        const char* host;
        int port;
    };
    // The scheme picks both TLS and the default port, 1883 or 8883. The brackets of an IPv6 host
    // are removed, a lone trailing slash is allowed but a path is not, and a port must lie between
    // 1 and 65535 with nothing after its digits.
    const Case cases[] = {
        {"mqtt://127.0.0.1", true, false, "127.0.0.1", 1883},
        {"mqtt://broker.local:1884/", true, false, "broker.local", 1884},
        {"mqtts://host:8884", true, true, "host", 8884},
        {"mqtts://host", true, true, "host", 8883},
        {"mqtt://[::1]:1999", true, false, "::1", 1999},
        {"http://host", false, false, "", 0},
        {"mqtt://", false, false, "", 0},
        {"mqtt://host:0", false, false, "", 0},
        {"mqtt://host:65536", false, false, "", 0},
        {"mqtt://host:12x", false, false, "", 0},
        {"mqtt://user@host", false, false, "", 0},
        {"mqtt://host/path", false, false, "", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        const auto address = parse_broker_url(c.url);
        ASSERT_EQ(address.has_value(), c.ok);
        // The host and port given for refused addresses are fillers and are not compared.
        if (!address) continue;
        EXPECT_EQ(address->tls, c.tls);
        EXPECT_EQ(address->host, c.host);
        EXPECT_EQ(address->port, c.port);
    }
}

}  // namespace
}  // namespace korvane::engine

// The history routes against a store filled by hand: raw samples and buckets, the CSV export
// with its columns, separators and decimal marks, the store's state, unknown jobs.

#include <string>
#include <vector>

#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include "app/assembly.hpp"
#include "engine/history_store.hpp"
#include "history_fixture.hpp"
#include "http_test_client.hpp"
#include "in_process_server.hpp"

namespace korvane {
namespace {

using namespace std::chrono_literals;
using engine::PollInfo;
using test::get;
using test::ok_sample;
using test::test_epoch;

// Each test gets a scratch store holding a few samples of two jobs and an in-process server that
// reads from it, then checks the answers to HTTP requests. Samples go straight into the store
// through on_sample and flush, so no polling takes place and all times are fixed offsets from one
// epoch. The server learns of job 5 alone, through a lookup into the fixture, and the rows of that
// job decide how stored registers become values.
class HistoryApi : public ::testing::Test {
protected:
    HistoryApi()
        : store_(dir_.path(), std::uint64_t{1} << 30, [](const std::string&) {}), server_([this](Services& services) {
              // The lambda captures this and reads job_ when it is called, so the constructor body
              // can still fill in the job after the server exists.
              AppConfig config{.listening_port = 0, .history = &store_, .poll_lookup = [this](engine::PollId id) {
                                   return id == job_.id ? std::optional(job_) : std::nullopt;
                               }};
              return create_app(config, services);
          }) {
        job_ = PollInfo{.id = 5, .name = "boiler", .address = 100, .count = 3};
        // Factor 0.1 with one decimal turns a raw 215 into 21.5.
        job_.rows.push_back(
            {.address = 100, .format = "s16", .name = "Температура", .unit = "°C", .factor = 0.1, .decimals = 1});
        // The semicolon in the name forces quoting once the CSV separator is a semicolon too.
        job_.rows.push_back({.address = 101, .format = "f32", .name = "flow; total", .unit = "m3"});
        // 2026-12-15T21:00:00Z + n seconds: registers 100 (s16), 101-102 (f32).
        const auto t0 = test_epoch();
        // The f32 row takes two registers, high word first: 0x4049 and 0x0FDB form 0x40490FDB,
        // about 3.1415927.
        store_.on_sample(ok_sample(5, 1, t0 + 1s, {215, 0x4049, 0x0FDB}));     // 21.5, 3.1415927
        // 0xFFF6 is -10 as a signed 16-bit number, hence -1.0 after the factor.
        store_.on_sample(ok_sample(5, 2, t0 + 2s, {0xFFF6, 0x3F80, 0x0000}));  // -1.0, 1
        store_.on_sample(test::failed_sample(5, 3, t0 + 3s, "TIMEOUT_ERROR", "Нет ответа"));
        store_.on_sample(ok_sample(5, 4, t0 + 4s, {1234, 0x4120, 0x0000}));  // 123.4, 10
        // Shares its time with job 5's first sample, so an answer that mixed up jobs would show an
        // extra entry.
        store_.on_sample(ok_sample(6, 1, t0 + 1s, {1, 2, 3}));               // another job
        store_.flush();
    }

    // The address already has its question mark, so extra parameters must begin with an ampersand.
    test::HttpResult csv(const std::string& query) {
        return get(server_.port(),
                   "/api/polls/5/history.csv?from=2026-12-15T21:00:00Z&to=2026-12-15T21:00:10Z" + query);
    }

    // Declaration order matters: the store opens inside dir_ and the server uses the store, so
    // construction runs downwards and destruction stops the server first.
    test::ScratchDir dir_;
    PollInfo job_;
    engine::HistoryStore store_;
    test::InProcessServer server_;
};

// The start at 1.5 s leaves out sample 1. The end has a +01:00 offset, meaning 22:00 UTC, with its
// plus sign encoded because a bare one can be read as a space.
TEST_F(HistoryApi, RawSamplesWhenTheyFit) {
    const auto r =
        get(server_.port(), "/api/polls/5/history?from=2026-12-15T21:00:01.5Z&to=2026-12-15T23:00:00%2B01:00");
    ASSERT_EQ(r.status, 200u) << r.body;
    // Registers come back unscaled, 65526 being 0xFFF6, while a failed sample carries code and
    // detail in their place.
    EXPECT_EQ(r.body,
              R"({"ok":true,"samples":[)"
              R"({"seq":2,"time":"2026-12-15T21:00:02.000Z","ok":true,"registers":[65526,16256,0]},)"
              R"({"seq":3,"time":"2026-12-15T21:00:03.000Z","ok":false,"code":"TIMEOUT_ERROR","detail":"Нет ответа"},)"
              R"({"seq":4,"time":"2026-12-15T21:00:04.000Z","ok":true,"registers":[1234,16672,0]}]})");
}

TEST_F(HistoryApi, BucketsWhenTheRangeHoldsMore) {
    // Four samples against max_points=2 force buckets, and the range of just under six seconds
    // splits into two of three seconds.
    const auto r = get(server_.port(),
                       "/api/polls/5/history?from=2026-12-15T21:00:00Z&to=2026-12-15T21:00:05.999999Z&max_points=2");
    ASSERT_EQ(r.status, 200u) << r.body;
    const auto answer = r.json().as_object();
    ASSERT_TRUE(answer.contains("buckets")) << r.body;
    EXPECT_FALSE(answer.contains("samples"));
    EXPECT_EQ(boost::json::serialize(answer.at("rows")),
              R"([{"address":100,"name":"Температура","unit":"°C","format":"s16"},)"
              R"({"address":101,"name":"flow; total","unit":"m3","format":"f32"}])");
    const auto& buckets = answer.at("buckets").as_array();
    ASSERT_EQ(buckets.size(), 2u);
    const auto values = [&](std::size_t bucket, std::size_t row) {
        std::vector<double> out;
        // to_number accepts integers as well as doubles, which matters because a whole value such
        // as -1 may be parsed as an integer.
        for (const auto& v : buckets[bucket].at("values").at(row).as_array()) out.push_back(v.to_number<double>());
        return out;
    };
    // Seconds 0-3: samples 1 and 2; seconds 3-6: sample 3 (failed) and sample 4.
    EXPECT_EQ(buckets[0].at("from"), "2026-12-15T21:00:00.000Z");
    EXPECT_EQ(buckets[0].at("samples"), 2);
    EXPECT_EQ(values(0, 0), (std::vector<double>{21.5, -1, 21.5, -1}));  // first, min, max, last
    // The long fraction is the 32-bit float 0x40490FDB widened to double.
    EXPECT_EQ(values(0, 1), (std::vector<double>{3.1415927410125732, 1, 3.1415927410125732, 1}));
    EXPECT_EQ(buckets[1].at("samples"), 2);
    EXPECT_EQ(buckets[1].at("failures"), 1);
    // The failed sample counts towards samples and failures but adds no value, so 123.4 is first,
    // min, max and last at once.
    EXPECT_EQ(values(1, 0), (std::vector<double>{123.4, 123.4, 123.4, 123.4}));
}

TEST_F(HistoryApi, CsvColumnsSeparatorsAndDecimalMarks) {
    struct Case {
        std::string query;
        std::string header;
        std::string first;
    };
    const std::vector<Case> cases{
        {"", "local time,UTC,Температура (°C),flow; total (m3),error", ",21.5,3.1415927,"},
        {"&sep=%3B&decimal=%2C", "local time;UTC;Температура (°C);\"flow; total (m3)\";error", ";21,5;3,1415927;"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        const auto r = csv(c.query);
        ASSERT_EQ(r.status, 200u) << r.body;
        EXPECT_EQ(r.header("content-type"), "text/csv; charset=utf-8");
        EXPECT_EQ(r.header("transfer-encoding"), "chunked");
        std::vector<std::string> lines;
        for (std::size_t at = 0; at < r.body.size();) {
            const auto end = r.body.find("\r\n", at);
            ASSERT_NE(end, std::string::npos);
            lines.push_back(r.body.substr(at, end - at));
            at = end + 2;
        }
        // The header and job 5's four samples, the failed one included.
        ASSERT_EQ(lines.size(), 5u);
        // The body opens with the UTF-8 byte order mark, ahead of the first column name.
        EXPECT_EQ(lines[0], "\xEF\xBB\xBF" + c.header);
        const char sep = c.query.empty() ? ',' : ';';
        // The local time column is 23 characters long and depends on the machine's time zone, so
        // it is skipped and the comparison starts at the separator before UTC.
        EXPECT_EQ(lines[1].substr(23), std::string(1, sep) + "2026-12-15 21:00:01.000" + c.first);
        // Three separators in a row mean that both value cells are empty before the error text.
        EXPECT_TRUE(lines[3].ends_with(std::string(1, sep) + sep + sep + "TIMEOUT_ERROR: Нет ответа")) << lines[3];
        EXPECT_TRUE(lines[4].ends_with(c.query.empty() ? ",123.4,10," : ";123,4;10;")) << lines[4];
    }
}

TEST_F(HistoryApi, LongCsvStreamsWhole) {
    // An hour after the fixture's samples, so the range queried below holds the new ones alone;
    // 5000 steps of 10 ms end at 22:00:50.
    const auto t0 = test_epoch() + 1h;
    for (std::uint64_t i = 1; i <= 5000; ++i)
        store_.on_sample(ok_sample(5, 100 + i, t0 + i * 10ms, {std::uint16_t(i), 0, 0}));
    store_.flush();
    const auto r = get(server_.port(), "/api/polls/5/history.csv?from=2026-12-15T22:00:00Z&to=2026-12-15T23:00:00Z");
    ASSERT_EQ(r.status, 200u);
    std::size_t lines = 0;
    for (char ch : r.body) lines += ch == '\n';
    EXPECT_EQ(lines, 5001u);  // the header and every sample, across several pieces
    // The last sample has register 5000, which the factor makes 500.0, then a zero float and an
    // empty error cell.
    EXPECT_TRUE(r.body.ends_with(",500.0,0,\r\n")) << r.body.substr(r.body.size() - 60);
}

TEST_F(HistoryApi, UnknownJobAndBadTimes) {
    // An id that is not a number gets the same 404 as an unknown job, not a validation error.
    for (const std::string path : {"/api/polls/9/history", "/api/polls/9/history.csv", "/api/polls/x/history"}) {
        SCOPED_TRACE(path);
        const auto r = get(server_.port(), path);
        EXPECT_EQ(r.status, 404u);
        EXPECT_EQ(r.json().at("error").at("code"), "POLL_NOT_FOUND");
    }
    // An unparsable word, a thirteenth month, an end before its start and a zero point count, all
    // sent to the known job so that the lookup cannot be what rejects them.
    for (const std::string query : {"?from=yesterday", "?to=2026-13-01T00:00:00Z",
                                    "?from=2026-12-15T22:00:00Z&to=2026-12-15T21:00:00Z", "?max_points=0"}) {
        SCOPED_TRACE(query);
        const auto r = get(server_.port(), "/api/polls/5/history" + query);
        EXPECT_EQ(r.status, 422u);
        EXPECT_EQ(r.json().at("error").at("code"), "VALIDATION_ERROR");
    }
}

TEST_F(HistoryApi, StatusAndDescription) {
    const auto r = get(server_.port(), "/api/history");
    ASSERT_EQ(r.status, 200u);
    const auto status = r.json();
    const auto& answer = status.as_object();
    std::vector<std::string> members;
    // Boost.JSON objects keep insertion order, so this comparison fixes the order of the members
    // as well as their names.
    for (const auto& m : answer) members.emplace_back(m.key());
    EXPECT_EQ(members, (std::vector<std::string>{"ok", "path", "bytes", "limit", "from", "state", "detail"}));
    EXPECT_EQ(answer.at("state"), "recording");
    // The oldest stored sample lies one second after the epoch.
    EXPECT_EQ(answer.at("from"), "2026-12-15T21:00:01.000Z");
    EXPECT_EQ(answer.at("path").as_string(), (dir_.path() / "history.db").string());
    EXPECT_GT(answer.at("bytes").to_number<std::int64_t>(), 0);

    const auto doc = get(server_.port(), "/openapi.json").json();
    const auto& op = doc.at("paths").at("/api/polls/{id}/history.csv").at("get");
    EXPECT_EQ(op.at("parameters").at(0).at("in"), "path");
    EXPECT_TRUE(doc.at("paths").as_object().contains("/api/history"));
}

}  // namespace
}  // namespace korvane

// Poll jobs run by the engine in this process against fake devices: samples at the job's
// interval, one poll in flight per job whatever the device's speed, one held connection per
// TCP device, turns on a serial line (and an API request served between two job exchanges),
// the job routes, their bounds, and jobs kept on the shelf across engines.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <iterator>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <boost/json/serialize.hpp>
#include <fmt/format.h>

#include "engine/memory_poll_shelf.hpp"
#include "engine/poll_types.hpp"
#include "support/fake_serial_binding.hpp"
#include "support/fake_tcp_device.hpp"
#include "support/http_test_client.hpp"
#include "support/in_process_server.hpp"

namespace korvane {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using engine::PollId;
using engine::PollSample;

// Polls `done` until it holds, at most `limit`.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
    // The monotonic clock keeps the limit right if the wall clock is set meanwhile. The limit is
    // looked at after a failed check, so `done` runs at least once even with a limit of zero, and
    // a `done` that blocks is not cut short.
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// What the engine tells its listeners, kept for the test's thread.
class Told : public engine::PollListener {
public:
    // Samples of all jobs land in one vector in the order they are told. The engine may call this
    // while the test reads, so both vectors are touched under `lock_`.
    void on_sample(const PollSample& sample) override {
        std::lock_guard lock(lock_);
        samples_.push_back(sample);
    }
    void on_job(PollId id, const json::object* job) override {
        std::lock_guard lock(lock_);
        // The record is copied into a value of its own, so it stays readable after the call
        // returns. A null pointer, which is how a deletion is told, is kept as JSON null, and
        // StopStartChangeAndDelete looks for that.
        jobs_.emplace_back(id, job ? json::value(*job) : json::value(nullptr));
    }
    // Returns a copy made under the lock, so a test can walk it while new samples arrive. Two
    // calls may differ in length, but entries are never removed, so a count once reached still
    // holds in a later copy.
    std::vector<PollSample> samples(PollId id) const {
        std::lock_guard lock(lock_);
        std::vector<PollSample> out;
        std::copy_if(samples_.begin(), samples_.end(), std::back_inserter(out),
                     [&](const PollSample& s) { return s.poll == id; });
        return out;
    }
    // Takes no lock here because `samples` takes it, and locking the non-recursive mutex twice on
    // one thread would be undefined behaviour.
    std::size_t count(PollId id) const { return samples(id).size(); }
    std::vector<std::pair<PollId, json::value>> jobs() const {
        std::lock_guard lock(lock_);
        return jobs_;
    }

private:
    mutable std::mutex lock_;
    std::vector<PollSample> samples_;
    std::vector<std::pair<PollId, json::value>> jobs_;
};

// The members' order matters: `server` is declared last, so it is built after the serial binding,
// the log capture and the listener, and destroyed before them. Nothing the engine holds a
// reference to goes away while it still runs.
class PollJobsTest : public ::testing::Test {
protected:
    // The body runs once all members exist and before the test creates a job, so `told` hears a
    // job's first sample. The destructor's body likewise runs before any member is destroyed,
    // taking the listener off a server that is still up.
    PollJobsTest() { server.polls().add_listener(told); }
    ~PollJobsTest() override { server.polls().remove_listener(told); }

    test::HttpResult call(const std::string& method, const std::string& target, const std::string& body = {}) {
        return test::http_request(
            server.port(), method, target, body,
            body.empty() ? test::HeaderList{} : test::HeaderList{{"Content-Type", "application/json"}});
    }
    // Creates a job; its record as the answer gives it.
    json::object create(const std::string& body) {
        // EXPECT is used because gtest's ASSERT macros return without a value and cannot stand in
        // a function that returns one. If the answer carries no "poll", `at` throws and the test
        // ends here.
        const auto r = call("POST", "/api/polls", body);
        EXPECT_EQ(r.status, 200u) << r.body;
        return r.json().at("poll").as_object();
    }
    PollId create_id(const std::string& body) { return create(body).at("id").as_int64(); }
    json::object job(PollId id) {
        const auto r = call("GET", fmt::format("/api/polls/{}", id));
        EXPECT_EQ(r.status, 200u) << r.body;
        return r.json().at("poll").as_object();
    }
    // `extra` is pasted right after the interval, so it must begin with a comma. It may repeat a
    // key given earlier: with `,"address":40` the body holds address 5 and then 40, and the tests
    // count on the later one being used.
    std::string tcp_job(const test::FakeTcpDevice& device, int interval_ms, const std::string& extra = "") {
        return fmt::format(R"({{"name":"job","port":{},"address":5,"count":2,"interval_ms":{}{}}})", device.port(),
                           interval_ms, extra);
    }

    // Shared with the server, so a test can script the line's replies and read back its calls
    // while the engine is using it.
    std::shared_ptr<test::FakeSerialBinding> line = std::make_shared<test::FakeSerialBinding>();
    test::RtuLogCapture log;  // keeps the RTU channel quiet
    Told told;
    test::InProcessServer server{nullptr, {}, line};
};

TEST_F(PollJobsTest, AJobPollsAtItsIntervalAndEveryListenerSeesNumberedSamples) {
    test::FakeTcpDevice device;
    const auto created = create(tcp_job(device, 20, R"(,"rows":[{"address":5,"format":"i16","decimals":1}])"));
    const PollId id = created.at("id").as_int64();
    // The record: the id first, then the definition as given with its defaults, then the state.
    const std::vector<std::string> members = {"id",
                                              "name",
                                              "host",
                                              "port",
                                              "unit",
                                              "framing",
                                              "transport",
                                              "connect_timeout",
                                              "response_timeout",
                                              "keep_alive",
                                              "function",
                                              "address",
                                              "count",
                                              "interval_ms",
                                              "rows",
                                              "record",
                                              "publish",
                                              "running",
                                              "polls",
                                              "errors",
                                              "last_success",
                                              "last_error",
                                              "rate"};
    // A Boost.JSON object iterates in insertion order, so comparing the key lists checks the order
    // of the members as well as their presence.
    std::vector<std::string> got;
    for (const auto& m : created) got.emplace_back(m.key());
    EXPECT_EQ(got, members);
    EXPECT_EQ(created.at("keep_alive"), true);
    EXPECT_EQ(created.at("running"), true);
    // The row was given with address, format and decimals alone; the rest are defaults. The text
    // is compared as Boost.JSON writes it, where the doubles 1 and 0 come out as 1E0 and 0E0 and
    // integers stay plain.
    EXPECT_EQ(
        json::serialize(created.at("rows")),
        R"([{"address":5,"format":"i16","order":"ABCD","length":1,"name":"","unit":"","factor":1E0,"offset":0E0,"decimals":1}])");

    // The job goes on polling during the checks, so the wait asks for at least three samples and
    // the loop looks at the first three. Sequence numbers start at 1, and a count of 2 from
    // address 5 brings registers 5 and 6.
    ASSERT_TRUE(eventually([&] { return told.count(id) >= 3; }));
    const auto samples = told.samples(id);
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(samples[i].seq, i + 1);
        EXPECT_TRUE(samples[i].ok);
        EXPECT_TRUE(samples[i].record);
        EXPECT_EQ(samples[i].registers, (std::vector<std::uint16_t>{test::FakeTcpDevice::holding_value(5),
                                                                    test::FakeTcpDevice::holding_value(6)}));
    }
    EXPECT_LE(samples[0].time, samples[2].time);

    const auto state = job(id);
    // This is a lower bound because more polls may finish between the third sample and this
    // request. The number of errors can be compared exactly, since each poll is expected to
    // succeed.
    EXPECT_GE(state.at("polls").as_int64(), 3);
    EXPECT_EQ(state.at("errors"), 0);
    EXPECT_TRUE(std::regex_match(std::string(state.at("last_success").as_string()),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")))
        << state.at("last_success");
    EXPECT_TRUE(state.at("last_error").is_null());
    EXPECT_GT(state.at("rate").as_double(), 0.0);

    const auto listed = call("GET", "/api/polls").json();
    EXPECT_EQ(listed.at("ok"), true);
    ASSERT_EQ(listed.at("polls").as_array().size(), 1u);
    EXPECT_EQ(listed.at("polls").at(0).at("id"), id);
    // The listeners heard of the new job with its record.
    ASSERT_FALSE(told.jobs().empty());
    EXPECT_EQ(told.jobs().front().first, id);
    EXPECT_EQ(told.jobs().front().second.at("name"), "job");
}

TEST_F(PollJobsTest, ASlowDeviceNeverHasTwoPollsOfAJobAndTheRateShowsIt) {
    // Every reply takes 300 ms, the job asks every 50 ms: at most a poll every 300 ms goes out.
    test::FakeTcpDevice device([](const test::DeviceRequest& request) {
        // The ordinary answer is built first and only its delay is changed, so the polls succeed
        // and the slowness is the sole difference from a normal device.
        auto reply = test::answer_values()(request);
        reply.delay = 300ms;
        return reply;
    });
    // A connection per poll: a second poll in flight would wait on a connection of its own.
    const PollId id = create_id(tcp_job(device, 50, R"(,"keep_alive":false)"));
    ASSERT_TRUE(eventually([&] { return told.count(id) >= 4; }));
    // Each poll's connection came only once the one before had its reply.
    const auto connections = device.connections();
    ASSERT_GE(connections.size(), 4u);
    // Connection i is compared with the reply of connection i - 1, so the newest one, which may
    // still be waiting for its reply, is never asked for one. With five connections the last check
    // reads the reply time of the fourth. The ASSERT keeps an empty optional from being
    // dereferenced.
    for (std::size_t i = 1; i < connections.size(); ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(connections[i - 1].replied);
        EXPECT_GT(connections[i].accepted, *connections[i - 1].replied);
    }
    const double rate = job(id).at("rate").as_double();
    EXPECT_GT(rate, 0.0);
    // One reply per 300 ms allows about 3.33 polls a second; the added 0.5 leaves room for how the
    // rate is measured, making the bound about 3.83.
    EXPECT_LT(rate, 1000.0 / 300.0 + 0.5);  // far below the 20 polls/s asked for
    for (const auto& s : told.samples(id)) EXPECT_TRUE(s.ok) << s.detail;
}

TEST_F(PollJobsTest, TwoJobsToOneDeviceShareItsConnection) {
    test::FakeTcpDevice device;
    const PollId a = create_id(tcp_job(device, 10));
    const PollId b = create_id(tcp_job(device, 10, R"(,"address":40,"function":"read_input")"));
    // Ten samples from each job mean at least 20 answered requests, which is the number the single
    // connection must have carried. A job opening a connection of its own would make the list
    // longer than one.
    ASSERT_TRUE(eventually([&] { return told.count(a) >= 10 && told.count(b) >= 10; }));
    const auto connections = device.connections();
    ASSERT_EQ(connections.size(), 1u);
    EXPECT_GE(connections[0].requests, 20);
    EXPECT_EQ(told.samples(b).back().registers.front(), test::FakeTcpDevice::input_value(40));
}

TEST_F(PollJobsTest, AFailedPollTellsTheCodeAndDetailTheReadRouteAnswers) {
    const auto port = test::FakeTcpDevice::closed_port();
    const PollId id = create_id(fmt::format(R"({{"name":"gone","port":{},"interval_ms":10}})", port));
    ASSERT_TRUE(eventually([&] { return told.count(id) >= 2; }));
    // The route gets the same port and, like the job, leaves the rest to defaults, so both fail in
    // the same way. Its answer is then the yardstick for the samples and for the job's
    // `last_error`, with no error text written into the test.
    const auto route = call("POST", "/api/read_holding", fmt::format(R"({{"port":{}}})", port)).json();
    const auto& error = route.at("error");
    for (const auto& s : told.samples(id)) {
        EXPECT_FALSE(s.ok);
        EXPECT_EQ(s.code, error.at("code").as_string());
        EXPECT_EQ(s.detail, error.at("detail").as_string());
    }
    const auto state = job(id);
    EXPECT_EQ(state.at("last_error"), error);
    // Both numbers come from one answer, so they can be compared exactly although the job goes on
    // failing in the meantime.
    EXPECT_EQ(state.at("errors"), state.at("polls"));
    EXPECT_TRUE(state.at("last_success").is_null());
}

// Exchanges on the scripted serial line, in order: the address each read asked for.
std::vector<int> line_addresses(const test::FakeSerialBinding& line) {
    std::vector<int> out;
    for (const auto& name : line.call_names()) {
        unsigned unit = 0, function = 0, high = 0, low = 0;
        // A name counts as a read when all four fields parse; other calls are skipped. The two
        // bytes after the function are the address, high byte first: 0 and 64 in hex give 100, and
        // 1 and 2C give 300.
        if (std::sscanf(name.c_str(), "unit %u: %X %X %X", &unit, &function, &high, &low) == 4)
            out.push_back(static_cast<int>(high << 8 | low));
    }
    return out;
}

TEST_F(PollJobsTest, JobsOnOneSerialLineTakeTurnsAndLetAnApiRequestIn) {
    // Every exchange takes 40 ms and four jobs ask every 10 ms: the line is always busy.
    line->set_default_request({.delay = 40ms});
    // The jobs below name a unit but no port, so the line has to be open before they are created;
    // otherwise their first polls would find nothing to run on.
    ASSERT_EQ(call("POST", "/api/rtu/connect", R"({"port":"/dev/ttyFAKE0"})").status, 200u);
    const std::vector<int> addresses = {10, 20, 30, 40};
    std::vector<PollId> ids;
    for (int address : addresses)
        ids.push_back(create_id(
            fmt::format(R"({{"name":"line {0}","rtu":{{"unit":1}},"address":{0},"interval_ms":10}})", address)));
    // The last job created has been served three times by now, so all four are in the rotation and
    // the line is busy before the reads below are measured.
    ASSERT_TRUE(eventually([&] { return told.count(ids.back()) >= 3; }));

    // Reads on the line while all four jobs are due: each goes out after the job exchange under
    // way when it came (and, should the read reach the loop only as that one ends, the next).
    // Were the jobs' exchanges queued on the line as they fall due, three would be ahead of it.
    for (int address : {100, 101, 102}) {
        SCOPED_TRACE(address);
        // This many exchanges are on record before the read is sent, so it is also the index of
        // the next one. If it is 12, the read may stand at 12, 13 or 14, which leaves room for two
        // job exchanges ahead of it; index 15 would mean three and fail.
        const auto before = line_addresses(*line).size();
        const auto r = call("POST", "/api/rtu/read_holding", fmt::format(R"({{"address":{},"count":1}})", address));
        ASSERT_EQ(r.status, 200u) << r.body;
        const auto sent = line_addresses(*line);
        // Each round reads a different address, and none of them belongs to a job, so the first
        // match is this round's own read.
        const auto at = std::find(sent.begin(), sent.end(), address);
        ASSERT_NE(at, sent.end());
        EXPECT_LE(static_cast<std::size_t>(at - sent.begin()), before + 2);
    }

    // The jobs went in turns: any four job exchanges in a row are the four jobs.
    ASSERT_TRUE(eventually([&] { return told.count(ids.back()) >= 6; }));
    // The API reads use addresses from 100 up and the jobs stay below, so this filter leaves the
    // job exchanges in the order they went out.
    std::vector<int> jobs_only;
    for (int a : line_addresses(*line))
        if (a < 100) jobs_only.push_back(a);
    ASSERT_GE(jobs_only.size(), 20u);
    // Checks the 13 windows of four within the last 16 exchanges: with 20 of them, the windows
    // starting at 4 through 16. Earlier ones are left out because the jobs were created one after
    // another and the first had the line to themselves. The size check above also keeps the
    // unsigned subtraction from wrapping.
    for (std::size_t i = jobs_only.size() - 16; i + 4 <= jobs_only.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(std::set<int>(jobs_only.begin() + static_cast<std::ptrdiff_t>(i),
                                jobs_only.begin() + static_cast<std::ptrdiff_t>(i) + 4)
                      .size(),
                  4u);
    }
}

// A time-out closes the line; the job reopens it when the connect asked for that, else it
// tells "not connected" every interval and goes on trying.
class PollReopenTest : public PollJobsTest, public ::testing::WithParamInterface<bool> {};

TEST_P(PollReopenTest, AJobAfterALineTimeOut) {
    const bool reopen = GetParam();
    ASSERT_EQ(call("POST", "/api/rtu/connect", fmt::format(R"({{"port":"/dev/ttyFAKE0","reopen":{}}})", reopen)).status,
              200u);
    // Queued after the connect and before the job exists, so the job's first poll is the one that
    // meets the time-out. Later exchanges get the default reply, provided the line is open.
    line->push_request({.kind = test::FakeRequest::Kind::io_failure, .text = "Connection timed out"});
    const PollId id = create_id(R"({"name":"line","rtu":{"port":"/dev/ttyFAKE0","unit":1},"interval_ms":10})");
    ASSERT_TRUE(eventually([&] { return told.count(id) >= 5; }));
    const auto samples = told.samples(id);
    EXPECT_EQ(samples[0].code, "TIMEOUT_ERROR");
    for (std::size_t i = 1; i < samples.size(); ++i) {
        SCOPED_TRACE(i);
        if (reopen) {
            EXPECT_TRUE(samples[i].ok) << samples[i].detail;
        } else {
            EXPECT_EQ(samples[i].code, "CONNECTION_ERROR");
            EXPECT_EQ(samples[i].detail, "Нет подключения к Modbus RTU устройству");
        }
    }
    // The connect creates one line object and a reopen creates a second. Staying at one shows that
    // the failing polls did not quietly open the port again.
    EXPECT_EQ(line->created().size(), reopen ? 2u : 1u);
}

// `Bool()` runs the test with false and with true. The lambda supplies the name suffixes, which
// gtest requires to be unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Reopen, PollReopenTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "reopen" : "stay_closed"; });

TEST_F(PollJobsTest, StopStartChangeAndDelete) {
    test::FakeTcpDevice device;
    const PollId id = create_id(tcp_job(device, 10));
    ASSERT_TRUE(eventually([&] { return told.count(id) >= 2; }));

    // Stopped: at most the poll under way still comes, while another job polls on.
    auto stopped = call("POST", fmt::format("/api/polls/{}/stop", id));
    ASSERT_EQ(stopped.status, 200u);
    EXPECT_EQ(stopped.json().at("poll").at("running"), false);
    EXPECT_EQ(stopped.json().at("poll").at("rate"), 0.0);
    // Counted after the stop was answered, so a poll already on its way can add one more sample
    // and no others. The ten samples of the second job serve as the clock: at 10 ms each they
    // leave time for several polls of a job that had not really stopped.
    const auto at_stop = told.count(id);
    const PollId other = create_id(tcp_job(device, 10));
    ASSERT_TRUE(eventually([&] { return told.count(other) >= 10; }));
    EXPECT_LE(told.count(id), at_stop + 1);

    // Started again: it polls, numbering on.
    ASSERT_EQ(call("POST", fmt::format("/api/polls/{}/start", id)).json().at("poll").at("running"), true);
    const auto at_start = told.count(id);
    ASSERT_TRUE(eventually([&] { return told.count(id) >= at_start + 2; }));

    // Changed: the new address is read, the numbers go on, the running state stays.
    const auto seq_before = told.samples(id).back().seq;
    // The body is a whole definition without "running", so the job's current state is kept;
    // further down the same request with `"running":false` stops it.
    const auto changed =
        call("PUT", fmt::format("/api/polls/{}", id), tcp_job(device, 10, R"(,"address":7,"name":"renamed")"));
    ASSERT_EQ(changed.status, 200u) << changed.body;
    EXPECT_EQ(changed.json().at("poll").at("name"), "renamed");
    EXPECT_EQ(changed.json().at("poll").at("running"), true);
    // A poll sent before the change may still deliver address 5 afterwards, so the test waits for
    // the newest sample to show address 7 instead of checking the next one.
    ASSERT_TRUE(eventually([&] {
        const auto s = told.samples(id);
        return !s.empty() && s.back().registers.front() == test::FakeTcpDevice::holding_value(7);
    }));
    EXPECT_GT(told.samples(id).back().seq, seq_before);
    // A change may stop it too.
    EXPECT_EQ(call("PUT", fmt::format("/api/polls/{}", id), tcp_job(device, 10, R"(,"running":false)"))
                  .json()
                  .at("poll")
                  .at("running"),
              false);

    // Deleted: gone from the routes, the listeners told with no record, no sample after.
    ASSERT_EQ(call("DELETE", fmt::format("/api/polls/{}", other)).body, R"({"ok":true})");
    // Taken once the delete was answered and compared again after the other job has polled five
    // more times, so a late sample of the deleted job would have had time to show.
    const auto at_delete = told.count(other);
    EXPECT_EQ(call("GET", fmt::format("/api/polls/{}", other)).status, 404u);
    // Looked at before the other job is started again, so the deletion is still the last thing the
    // listener was told about a job.
    EXPECT_TRUE(told.jobs().back().second.is_null());
    EXPECT_EQ(told.jobs().back().first, other);
    // The change above left this job stopped, so it has to be started before its samples can mark
    // the passing of time.
    ASSERT_EQ(call("POST", fmt::format("/api/polls/{}/start", id)).status, 200u);
    const auto restarted = told.count(id);
    ASSERT_TRUE(eventually([&] { return told.count(id) >= restarted + 5; }));
    EXPECT_EQ(told.count(other), at_delete);
    std::vector<std::int64_t> listed;
    const auto all = call("GET", "/api/polls").json();
    for (const auto& p : all.at("polls").as_array()) listed.push_back(p.at("id").as_int64());
    EXPECT_EQ(listed, std::vector<std::int64_t>{id});
}

TEST_F(PollJobsTest, BodiesOutsideTheRecordAreRefused) {
    struct Case {
        const char* body;
        const char* problem;
    };
    // The numeric cases lie one step outside their bounds: 9 under a minimum of 10, 126 over a
    // maximum of 125. Rows are counted from zero in the messages, so `rows[1]` is the second row,
    // and the valid first row shows that the index follows the faulty one.
    const Case cases[] = {
        {R"({"name":"a","interval_ms":9})", "interval_ms: must be at least 10"},
        {R"({"name":"a","interval_ms":3600001})", "interval_ms: must be at most 3600000"},
        {R"({"name":"a","count":126})", "count: must be at most 125"},
        {R"({"name":"a","rows":[{"address":0},{"address":1,"format":"u17"}]})", "rows[1].format: must be one of"},
        {R"({"name":"a","rows":[{"address":0,"decimals":16}]})", "rows[0].decimals: must be at most 15"},
        {R"({"name":"a","rtu":{"port":"COM1"}})", "rtu.unit: field required"},
        {R"({"name":"a","rtu":5})", "rtu: must be an object"},
        {R"({"name":"a","function":"write_holding_single"})", "function: must be one of"},
        {R"({"interval_ms":100})", "name: field required"},
        {R"({"name":""})", "name: must match"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        // No job exists, yet the PUT to job 1 must also answer 422 and not 404: the body is
        // checked before the job is looked up.
        for (const std::string target : {"/api/polls", "/api/polls/1"}) {
            const auto r = call(target == "/api/polls" ? "POST" : "PUT", target, c.body);
            EXPECT_EQ(r.status, 422u);
            EXPECT_EQ(r.json().at("error").at("code"), "VALIDATION_ERROR");
            EXPECT_NE(r.json().at("error").at("detail").as_string().find(c.problem), std::string::npos) << r.body;
        }
    }
    EXPECT_TRUE(call("GET", "/api/polls").json().at("polls").as_array().empty());
}

TEST_F(PollJobsTest, AnUnknownJobIsNotFoundOnEveryRoute) {
    const PollId kept = create_id(R"({"name":"kept","running":false})");
    // The kept job has id 1, so "1x" would hit it if parsing stopped at the first non-digit. The
    // id is repeated in the message exactly as it was sent, which is why the expected text is
    // built from the string.
    for (const std::string id : {"999", "abc", "1x", "-1"}) {
        const std::string detail = fmt::format(
            R"({{"ok":false,"error":{{"code":"POLL_NOT_FOUND","detail":"Задание опроса {} не найдено"}}}})", id);
        // The PUT carries a valid body, because a faulty one would be answered with 422 before the
        // id mattered.
        for (const auto& [method, target, body] : std::vector<std::tuple<std::string, std::string, std::string>>{
                 {"GET", "/api/polls/" + id, ""},
                 {"PUT", "/api/polls/" + id, R"({"name":"x"})"},
                 {"DELETE", "/api/polls/" + id, ""},
                 {"POST", "/api/polls/" + id + "/start", ""},
                 {"POST", "/api/polls/" + id + "/stop", ""}}) {
            SCOPED_TRACE(method + " " + target);
            const auto r = call(method, target, body);
            EXPECT_EQ(r.status, 404u);
            EXPECT_EQ(r.body, detail);
        }
    }
    EXPECT_EQ(job(kept).at("name"), "kept");
}

TEST_F(PollJobsTest, AThousandJobsAndNoMore) {
    // The jobs are created stopped, so a thousand of them send no polls and need no device.
    for (int i = 0; i < 1000; ++i) {
        const auto r = call("POST", "/api/polls", fmt::format(R"({{"name":"j{}","running":false}})", i));
        ASSERT_EQ(r.status, 200u) << i << " " << r.body;
    }
    const auto refused = call("POST", "/api/polls", R"({"name":"one more","running":false})");
    EXPECT_EQ(refused.status, 422u);
    // The raw string needs the delimiter `x` because the message itself contains a closing
    // parenthesis followed by a quote, which would end a plain raw string early.
    EXPECT_EQ(
        refused.body,
        R"x({"ok":false,"error":{"code":"TOO_MANY_POLLS","detail":"Слишком много заданий опроса (не более 1000)"}})x");
    ASSERT_EQ(call("DELETE", "/api/polls/500").status, 200u);
    const auto again = create(R"({"name":"in its place","running":false})");
    // The first thousand jobs took ids 1 to 1000. Getting 1001 shows that the freed 500 is not
    // handed out again and also that the refused request used up no id.
    EXPECT_EQ(again.at("id"), 1001);  // ids are never reused
    EXPECT_EQ(call("GET", "/api/polls").json().at("polls").as_array().size(), 1000u);
}

TEST_F(PollJobsTest, TheRoutesAndRecordsAreDescribed) {
    const auto doc = call("GET", "/openapi.json").json();
    const auto& paths = doc.at("paths").as_object();
    for (const auto& [path, methods] :
         std::vector<std::pair<std::string, std::vector<std::string>>>{{"/api/polls", {"get", "post"}},
                                                                       {"/api/polls/{id}", {"get", "put", "delete"}},
                                                                       {"/api/polls/{id}/start", {"post"}},
                                                                       {"/api/polls/{id}/stop", {"post"}}}) {
        SCOPED_TRACE(path);
        ASSERT_TRUE(paths.contains(path));
        for (const auto& method : methods) {
            SCOPED_TRACE(method);
            ASSERT_TRUE(paths.at(path).as_object().contains(method));
            const auto& operation = paths.at(path).at(method);
            EXPECT_EQ(operation.at("tags").at(0), "polls");
            if (path.find("{id}") != std::string::npos) {
                // The whole parameter object is compared, so an extra member would fail as well.
                // The id is described as a string although jobs are numbered, which fits the
                // routes answering 404 to ids such as "abc".
                EXPECT_EQ(operation.at("parameters").at(0),
                          (json::value{
                              {"name", "id"}, {"in", "path"}, {"required", true}, {"schema", {{"type", "string"}}}}));
            }
        }
    }
    const auto& schemas = doc.at("components").at("schemas");
    EXPECT_EQ(paths.at("/api/polls/{id}")
                  .at("put")
                  .at("requestBody")
                  .at("content")
                  .at("application/json")
                  .at("schema")
                  .at("$ref"),
              "#/components/schemas/PollReq");
    EXPECT_EQ(schemas.at("PollReq").at("properties").at("rows").at("items").at("$ref"),
              "#/components/schemas/PollRowReq");
    EXPECT_EQ(schemas.at("PollReq").at("properties").at("rtu").at("$ref"), "#/components/schemas/PollRtuReq");
    EXPECT_EQ(schemas.at("PollRowReq").at("properties").at("decimals").at("type"), (json::array{"integer", "null"}));
    EXPECT_EQ(schemas.at("PollRtuReq").at("required"), (json::array{"unit"}));
}

TEST(PollJobsKept, JobsKeptAsRunningStartAgainUnlessResumeIsOff) {
    // The shelf and the device are declared ahead of the servers that use them, so they outlive
    // each one; the shelf is handed over as a plain pointer.
    engine::MemoryPollShelf shelf;
    test::FakeTcpDevice device;
    const auto body = [&](const char* name, bool running) {
        return fmt::format(R"({{"name":"{}","port":{},"interval_ms":10,"running":{}}})", name, device.port(), running);
    };
    {
        // The inner scope destroys this server before the next one opens the shelf. Shutting down
        // must not mark "on" as stopped, or the next engine would have nothing to resume.
        test::InProcessServer first(nullptr, {}, nullptr, {.shelf = &shelf});
        ASSERT_EQ(test::post_json(first.port(), "/api/polls", body("on", true)).status, 200u);
        ASSERT_EQ(test::post_json(first.port(), "/api/polls", body("off", false)).status, 200u);
    }
    const auto states = [](test::InProcessServer& server) {
        std::vector<std::string> out;
        const auto all = test::get(server.port(), "/api/polls").json();
        for (const auto& p : all.at("polls").as_array())
            out.push_back(fmt::format("{} {} {}", p.at("id").as_int64(), std::string(p.at("name").as_string()),
                                      p.at("running").as_bool() ? "running" : "stopped"));
        return out;
    };
    {
        test::InProcessServer resumed(nullptr, {}, nullptr, {.shelf = &shelf});
        Told told;
        // Jobs may already have polled before the listener is added, so the check below waits for
        // two samples and assumes nothing about their numbers. `told` is destroyed before
        // `resumed`, hence the explicit removal before the scope ends.
        resumed.polls().add_listener(told);
        EXPECT_EQ(states(resumed), (std::vector<std::string>{"1 on running", "2 off stopped"}));
        EXPECT_TRUE(eventually([&] { return told.count(1) >= 2; }));
        EXPECT_EQ(told.count(2), 0u);
        resumed.polls().remove_listener(told);
        const auto next = test::post_json(resumed.port(), "/api/polls", body("new", false));
        // Numbering continues after the ids on the shelf: with 1 and 2 kept, the new job gets 3
        // and cannot collide with a restored one.
        EXPECT_EQ(next.json().at("poll").at("id"), 3);
    }
    // The shelf still holds "on" as running, since nothing stopped it, so its being listed as
    // stopped is the work of `resume = false` alone. Jobs and ids are restored all the same.
    test::InProcessServer kept_stopped(nullptr, {}, nullptr, {.shelf = &shelf, .resume = false});
    EXPECT_EQ(states(kept_stopped), (std::vector<std::string>{"1 on stopped", "2 off stopped", "3 new stopped"}));
}

}  // namespace
}  // namespace korvane

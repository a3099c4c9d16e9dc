// Poll jobs outlive the korvane process that made them: the real executable, restarted on the
// same data folder, polls them again (or keeps them stopped when asked), and its history still
// holds what the first run recorded.

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "fake_tcp_device.hpp"
#include "http_test_client.hpp"
#include "korvane_process.hpp"

namespace korvane {
namespace {

namespace fs = std::filesystem;
using test::KorvaneLaunch;
using test::KorvaneProcess;

// Runs the korvane executable three times in a row on one temporary data folder and checks over
// HTTP what each later run finds there. The folder and the fake device live for the whole test,
// while each process lives in a scope of its own and is stopped before the next starts. The job id
// from the first run is the key the later runs look it up by.
class DataFolder {
public:
    DataFolder() {
        char pattern[] = "/tmp/korvane-kept-XXXXXX";
        // mkdtemp fills in the X's inside `pattern` itself and returns a pointer to it, so the
        // name is copied into `path_` before the array goes away.
        path_ = mkdtemp(pattern);
    }
    ~DataFolder() {
        std::error_code ignored;
        // The error_code overload reports a failed removal without throwing, which a destructor
        // must not do.
        fs::remove_all(path_, ignored);
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

KorvaneLaunch launch_on(const DataFolder& data, bool resume = true) {
    KorvaneLaunch launch;
    launch.env["XDG_DATA_HOME"] = data.path();
    if (!resume) launch.args.push_back("--no-resume");
    return launch;
}

// The job's record as GET /api/polls/{id} answers it, once its polls reach `at_least`.
boost::json::value job_after_polls(unsigned short port, std::int64_t id, std::int64_t at_least) {
    boost::json::value job;
    // Gives up after 200 tries of 50 ms, about 10 s plus request time, and then returns the last
    // record even if it is short of `at_least`; callers therefore check the count again.
    for (int tries = 0; tries < 200; ++tries) {
        job = test::get(port, "/api/polls/" + std::to_string(id)).json().at("poll");
        if (job.at("polls").to_number<std::int64_t>() >= at_least) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return job;
}

TEST(PollJobsKept, ARestartedKorvanePollsItsJobsAgainAndKeepsTheirHistory) {
    test::FakeTcpDevice device;
    DataFolder data;
    std::int64_t id = 0;
    {
        KorvaneProcess first(launch_on(data));
        const auto port = first.port();
        const auto made = test::post_json(port, "/api/polls",
                                          R"({"name": "tank level", "port": )" + std::to_string(device.port()) +
                                              R"(, "address": 5, "count": 2, "interval_ms": 50})");
        ASSERT_EQ(made.status, 200u) << made.body;
        id = made.json().at("poll").at("id").to_number<std::int64_t>();
        ASSERT_GE(job_after_polls(port, id, 5).at("polls").to_number<std::int64_t>(), 5);
        std::this_thread::sleep_for(std::chrono::milliseconds(600));  // the history commits at least once a second
        first.stop();
    }
    {
        KorvaneProcess again(launch_on(data));
        const auto port = again.port();
        EXPECT_TRUE(again.wait_for_line("Resumed 1 poll job: tank level"));
        const auto job = job_after_polls(port, id, 3);
        EXPECT_EQ(job.at("running"), true);
        EXPECT_GE(job.at("polls").to_number<std::int64_t>(), 3);
        const auto history = test::get(port, "/api/polls/" + std::to_string(id) + "/history?from=2000-01-01T00:00:00Z");
        ASSERT_EQ(history.status, 200u) << history.body;
        // The two waits ask for 5 polls in the first run and 3 in this one, hence 8.
        EXPECT_GE(history.json().at("samples").as_array().size(), 8u) << "the first run's samples are kept";
        again.stop();
    }
    {
        KorvaneProcess kept_still(launch_on(data, false));
        const auto port = kept_still.port();
        // Asked once, without job_after_polls: a stopped job's count need not grow, so waiting on
        // it could use up every try.
        const auto job = test::get(port, "/api/polls/" + std::to_string(id)).json().at("poll");
        EXPECT_EQ(job.at("running"), false);
        EXPECT_EQ(job.at("name"), "tank level");
        kept_still.stop();
    }
}

}  // namespace
}  // namespace korvane

// The history store against a real SQLite file: what goes in comes back by range, the size
// limit drops the oldest samples, a damaged file is set aside, and a disk that refuses writes
// stops the history without stopping anything else.

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/history_buckets.hpp"
#include "engine/history_time.hpp"
#include "engine/sqlite_db.hpp"
#include "history_fixture.hpp"

#if !defined(_WIN32)
#include <csignal>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace korvane::engine {
namespace {

using namespace std::chrono_literals;
using test::ok_sample;
using test::read_now;
using test::test_epoch;

// Writes samples and job definitions through a HistoryStore on real files in scratch folders, then
// checks what can be read back after normal use, pruning, damage, refused writes and a killed
// process. Samples enter through on_sample, flush comes before the reads that depend on them, and
// status and the log callback show whether recording goes on. Two tests fork a child to do the
// recording, so that a file size limit or a kill hits only that process. This limit, 1 GiB, is far
// above what the tests using it store, which keeps pruning out of them.
constexpr std::uint64_t BIG_LIMIT = std::uint64_t{1} << 30;

// Reads the poll's whole time range as one page, with no key to continue from. The cap of
// 1,000,000 is well above the 30,000 samples of the largest test, so the size of the result is a
// true count.
std::vector<PollSample> all_of(HistoryStore& store, PollId poll) {
    return read_now(store, [poll](HistoryReader& reader) {
        return reader.page(poll, INT64_MIN, INT64_MAX, std::nullopt, 1'000'000);
    });
}

TEST(HistoryStore, SamplesComeBackByJobAndRange) {
    test::ScratchDir scratch;
    // The test does not create this folder itself, so the permissions checked below are the ones
    // the store gave it.
    const auto data = scratch.path() / "data";
    HistoryStore store(data, BIG_LIMIT, [](const std::string&) {});
    ASSERT_TRUE(store.status().recording) << store.status().detail;
#if !defined(_WIN32)
    namespace fs = std::filesystem;
    EXPECT_EQ(fs::status(data).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(fs::status(data / HistoryStore::FILE_NAME).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
#endif
    const auto t0 = test_epoch();
    for (std::uint64_t i = 1; i <= 10; ++i)
        store.on_sample(ok_sample(1, i, t0 + i * 100ms, {std::uint16_t(i), 0xFFFF}));
    store.on_sample(test::failed_sample(1, 11, t0 + 1100ms, "TIMEOUT_ERROR", "Нет ответа"));
    store.on_sample({.poll = 2, .seq = 1, .time = t0, .record = true, .ok = true, .bits = {true, false, true}});
    store.on_sample({.poll = 3, .seq = 1, .time = t0, .record = false, .ok = true, .registers = {1}});  // not kept
    store.flush();

    // Both ends of the range are included: 300 ms to 500 ms gives samples 3, 4 and 5.
    const auto middle = read_now(store, [&](HistoryReader& reader) {
        return reader.page(1, to_micros(t0 + 300ms), to_micros(t0 + 500ms), std::nullopt, 100);
    });
    ASSERT_EQ(middle.size(), 3u);
    EXPECT_EQ(middle[0].seq, 3u);
    EXPECT_EQ(middle[0].time, t0 + 300ms);
    EXPECT_EQ(middle[2].registers, (std::vector<std::uint16_t>{5, 0xFFFF}));

    const auto job1 = all_of(store, 1);
    ASSERT_EQ(job1.size(), 11u);
    EXPECT_FALSE(job1.back().ok);
    EXPECT_EQ(job1.back().code, "TIMEOUT_ERROR");
    EXPECT_EQ(job1.back().detail, "Нет ответа");
    // Paging goes on after the key of the last sample seen.
    const auto after = read_now(store, [&](HistoryReader& reader) {
        // The key is time plus sequence number, and the page starts strictly behind it. Index 8
        // holds sample 9, so sample 10 and the failed sample 11 remain.
        return reader.page(1, INT64_MIN, INT64_MAX, SampleKey{to_micros(job1[8].time), job1[8].seq}, 100);
    });
    ASSERT_EQ(after.size(), 2u);
    EXPECT_EQ(after[0].seq, 10u);

    const auto job2 = all_of(store, 2);
    ASSERT_EQ(job2.size(), 1u);
    EXPECT_EQ(job2[0].bits, (std::vector<bool>{true, false, true}));
    EXPECT_TRUE(all_of(store, 3).empty());
    EXPECT_EQ(store.status().from, t0 + 100ms);

    // A deleted job's samples go with it; the others stay.
    store.on_job(1, nullptr);
    store.flush();
    EXPECT_TRUE(all_of(store, 1).empty());
    EXPECT_EQ(all_of(store, 2).size(), 1u);
}

TEST(HistoryStore, BucketsKeepEverySpike) {
    test::ScratchDir dir;
    HistoryStore store(dir.path(), BIG_LIMIT, [](const std::string&) {});
    const auto t0 = test_epoch();
    for (std::uint64_t i = 0; i < 1000; ++i) {
        std::uint16_t v = 10;
        if (i == 437) v = 500;  // one sample high
        if (i == 712) v = 0;    // one sample low
        // The second register counts 0 to 999, so its first and last values show exactly where
        // each bucket begins and ends: bucket 3 must run from 300 to 399.
        store.on_sample(ok_sample(7, i + 1, t0 + i * 100ms, {v, std::uint16_t(i)}));
    }
    store.flush();
    PollInfo info{.id = 7, .address = 0, .count = 2};
    const auto buckets = read_now(store, [&](HistoryReader& reader) {
        Bucketer bucketer(job_rows(info), to_micros(t0), to_micros(t0 + 99900ms), 10);
        for (const auto& s : reader.page(7, INT64_MIN, INT64_MAX, std::nullopt, 5000)) bucketer.add(s);
        return bucketer.take();
    });
    ASSERT_EQ(buckets.size(), 10u);
    for (std::size_t b = 0; b < buckets.size(); ++b) {
        SCOPED_TRACE(b);
        EXPECT_EQ(buckets[b].samples, 100u);
        const auto& level = *buckets[b].rows[0];
        // Sample 437 falls in bucket 4 and sample 712 in bucket 7. An average would nearly hide
        // them (14.9 and 9.9 against a level of 10), so minimum and maximum are checked.
        EXPECT_EQ(level.max, b == 4 ? 500 : 10);
        EXPECT_EQ(level.min, b == 7 ? 0 : 10);
        const auto& counter = *buckets[b].rows[1];
        EXPECT_EQ(counter.first, b * 100.0);
        EXPECT_EQ(counter.last, b * 100.0 + 99);
    }
}

TEST(HistoryStore, PastTheLimitTheOldestSamplesGo) {
    test::ScratchDir dir;
    constexpr std::uint64_t limit = 2 * 1024 * 1024;
    HistoryStore store(dir.path(), limit, [](const std::string&) {});
    const auto t0 = test_epoch();
    // 60 registers are 120 bytes, so 30,000 samples hold 3.6 MB of register data alone. That is
    // past the 2 MiB limit whatever the storage overhead, so some samples have to go.
    const std::vector<std::uint16_t> registers(60, 0x1234);
    constexpr std::uint64_t total = 30000;  // about 5 MB of samples
    for (std::uint64_t i = 1; i <= total; ++i) {
        store.on_sample(ok_sample(1, i, t0 + i * 10ms, registers));
        if (i % 2000 == 0) store.flush();
    }
    store.flush();
    const auto status = store.status();
    EXPECT_TRUE(status.recording) << status.detail;
    EXPECT_LE(status.bytes, limit);
    const auto kept = all_of(store, 1);
    ASSERT_FALSE(kept.empty());
    EXPECT_LT(kept.size(), total);
    EXPECT_GT(kept.front().seq, 1u);
    EXPECT_EQ(kept.back().seq, total);  // the newest is always kept
    EXPECT_EQ(status.from, kept.front().time);
}

TEST(HistoryStore, JobDefinitionsAreKeptAcrossRuns) {
    test::ScratchDir dir;
    {
        // The inner scope closes this store before the next one opens the same file, so the second
        // load can only come from disk.
        HistoryStore store(dir.path(), BIG_LIMIT, [](const std::string&) {});
        store.save(1, {{"name", "boiler"}, {"running", true}});
        store.save(2, {{"name", "pump"}, {"running", false}});
        store.save(1, {{"name", "boiler 2"}, {"running", true}});
        store.remove(2);
        const auto jobs = store.load();
        ASSERT_EQ(jobs.size(), 1u);
        EXPECT_EQ(jobs[0].second.at("name"), "boiler 2");
    }
    HistoryStore again(dir.path(), BIG_LIMIT, [](const std::string&) {});
    const auto jobs = again.load();
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0].first, 1);
    EXPECT_EQ(jobs[0].second.at("running"), true);
}

// A file that is no database, and a database whose pages were overwritten.
TEST(HistoryStore, DamagedFileIsSetAsideAndANewOneStarted) {
    for (const bool garbage : {true, false}) {
        SCOPED_TRACE(garbage ? "not a database" : "damaged pages");
        test::ScratchDir dir;
        const auto file = dir.path() / HistoryStore::FILE_NAME;
        if (garbage) {
            std::ofstream(file) << std::string(10000, 'x');
        } else {
            {
                HistoryStore store(dir.path(), BIG_LIMIT, [](const std::string&) {});
                for (std::uint64_t i = 1; i <= 3000; ++i)
                    store.on_sample(ok_sample(1, i, test_epoch() + i * 1ms, std::vector<std::uint16_t>(20, 7)));
                store.flush();
            }
            // Moves the write-ahead log into the main file and empties it. Otherwise intact page
            // copies in the log could hide the damage done next.
            SqliteDb(file).exec("PRAGMA wal_checkpoint(TRUNCATE)");
            std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
            // Leaves the first 12,288 bytes alone, so the file still starts with a valid SQLite
            // header and the damage has to be found further in.
            f.seekp(4096 * 3);
            const std::string noise(4096 * 4, '\xA5');
            f.write(noise.data(), static_cast<std::streamsize>(noise.size()));
        }
        std::vector<std::string> lines;
        // The callback holds a reference to lines, so lines must be declared before the store and
        // outlive it.
        HistoryStore store(dir.path(), BIG_LIMIT, [&](const std::string& line) { lines.push_back(line); });
        EXPECT_TRUE(store.status().recording) << store.status().detail;
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find("damaged"), std::string::npos) << lines[0];
        std::vector<std::filesystem::path> aside;
        for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
            if (entry.path().filename().string().starts_with("history.db.damaged-") &&
                entry.path().extension() != ".db-wal")
                aside.push_back(entry.path());
        ASSERT_GE(aside.size(), 1u);
        store.on_sample(ok_sample(1, 1, test_epoch(), {42}));
        store.flush();
        // Exactly one sample shows that the new file started empty: in the damaged pages case the
        // old one held 3000 samples for this same poll.
        EXPECT_EQ(all_of(store, 1).size(), 1u);
    }
}

TEST(HistoryStore, UnwritablePlaceStopsTheHistoryAndNothingElse) {
    test::ScratchDir dir;
    // A folder cannot be opened as a database even by root, whereas file permissions would not
    // stop root.
    std::filesystem::create_directory(dir.path() / HistoryStore::FILE_NAME);  // the file's name taken by a folder
    std::vector<std::string> lines;
    HistoryStore store(dir.path(), BIG_LIMIT, [&](const std::string& line) { lines.push_back(line); });
    const auto status = store.status();
    EXPECT_FALSE(status.recording);
    EXPECT_NE(status.detail.find("History stopped"), std::string::npos) << status.detail;
    EXPECT_EQ(lines.size(), 1u);
    store.on_sample(ok_sample(1, 1, test_epoch(), {1}));
    store.save(1, {{"name", "x"}});
    store.flush();
    // Calls made after the history has stopped must return without throwing, and the job saved
    // above is not reported as stored.
    EXPECT_TRUE(store.load().empty());
}

#if !defined(_WIN32)
// A disk that fills up while recording: a child process may write only a small file.
TEST(HistoryStore, FullDiskStopsTheHistory) {
    test::ScratchDir dir;
    // The size limit and the ignored signal apply to the whole process, so they are set in a
    // child. It leaves through _exit, which keeps it from returning into the test runner it was
    // copied from.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::signal(SIGXFSZ, SIG_IGN);  // a write past the limit fails instead of killing
        rlimit small{256 * 1024, 256 * 1024};
        setrlimit(RLIMIT_FSIZE, &small);
        HistoryStore store(dir.path(), BIG_LIMIT, [](const std::string&) {});
        if (!store.status().recording) _exit(2);
        // 100 registers are 200 bytes, so about 1,311 samples already fill the 256 KiB allowed per
        // file. The bound of 20,000 only ends the loop if the store never notices.
        for (std::uint64_t i = 1; i <= 20000 && store.status().recording; ++i) {
            store.on_sample(ok_sample(1, i, test_epoch() + i * 1ms, std::vector<std::uint16_t>(100, 1)));
            if (i % 500 == 0) store.flush();
        }
        store.flush();
        const auto status = store.status();
        _exit(!status.recording && status.detail.find("History stopped") != std::string::npos ? 0 : 3);
    }
    int wstatus = 0;
    // Polls for up to 60 seconds (600 times 100 ms). waitpid gives 0 while the child runs, and the
    // call that reaps it fills wstatus.
    for (int i = 0; i < 600 && waitpid(child, &wstatus, WNOHANG) == 0; ++i) usleep(100'000);
    // Once the child has been reaped this call gives -1, not 0, and leaves wstatus as it was. Only
    // a child still running is killed here.
    if (waitpid(child, &wstatus, WNOHANG) == 0) {
        kill(child, SIGKILL);
        waitpid(child, &wstatus, 0);
        FAIL() << "the recording child did not end";
    }
    ASSERT_TRUE(WIFEXITED(wstatus));
    EXPECT_EQ(WEXITSTATUS(wstatus), 0) << "2: did not start recording, 3: did not stop with a clear status";
}

// A process killed while it records at 10 Hz leaves a sound database holding all but the
// last moments.
TEST(HistoryStore, KilledWhileRecordingLosesAtMostTheLastSecond) {
    test::ScratchDir dir;
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(fds[0]);
        HistoryStore store(dir.path(), BIG_LIMIT, [](const std::string&) {});
        for (std::uint64_t seq = 1; seq < 100000; ++seq) {
            store.on_sample(ok_sample(1, seq, SystemClock::now(), {std::uint16_t(seq), 1, 2, 3}));
            // Sent after on_sample returns, so a number read by the parent stands for a sample the
            // store had already been handed.
            if (write(fds[1], &seq, sizeof seq) != sizeof seq) _exit(1);
            std::this_thread::sleep_for(100ms);  // the poll rate being modelled
        }
        _exit(0);
    }
    // With the parent's write end closed, read reports end of file if the child dies early. Left
    // open, it would block forever.
    close(fds[1]);
    std::uint64_t last = 0;
    while (last < 25) {  // two and a half seconds of recording
        std::uint64_t seq = 0;
        if (read(fds[0], &seq, sizeof seq) != sizeof seq) break;
        last = seq;
    }
    // SIGKILL cannot be caught, so no destructor or last flush runs in the child.
    kill(child, SIGKILL);
    int wstatus = 0;
    waitpid(child, &wstatus, 0);
    close(fds[0]);
    // Checked only after the child is killed and reaped, so a failure here leaves no process
    // behind.
    ASSERT_EQ(last, 25u);

    // Opened directly and not through HistoryStore, which would set a damaged file aside and start
    // a new one, hiding what this test looks for.
    SqliteDb db(dir.path() / HistoryStore::FILE_NAME);
    EXPECT_EQ(db.pragma_text("PRAGMA integrity_check"), "ok");
    const auto kept = db.pragma_integer("SELECT max(seq) FROM samples");
    EXPECT_GE(kept, static_cast<std::int64_t>(last) - 10);  // at most a second (10 samples) lost
    // The child may have recorded sample 26 between the parent's last read and the kill, so 15 to
    // 26 is accepted.
    EXPECT_LE(kept, static_cast<std::int64_t>(last) + 1);
    // Numbers start at 1, so a count equal to the highest one means there are no gaps.
    EXPECT_EQ(db.pragma_integer("SELECT count(*) FROM samples"), kept);  // nothing lost before
}
#endif

}  // namespace
}  // namespace korvane::engine

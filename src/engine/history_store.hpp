#pragma once
// The history on disk: one SQLite database (WAL) in the data folder holding the kept job
// definitions and the samples of every job that records. The event loop only hands samples to
// a bounded queue; the store's writer thread inserts them in batches and commits several times
// a second, so a killed process loses at most the last moments. Past the size limit the oldest
// samples go first. Reads run on a thread of their own and are awaited by the routes.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/history_reader.hpp"
#include "engine/poll_types.hpp"
#include "engine/sim_shelf.hpp"

namespace korvane::engine {

class SqliteDb;

struct HistoryStatus {
    std::string path;
    std::uint64_t bytes{};  // the database and its write-ahead log
    std::uint64_t limit{};
    std::optional<SystemClock::time_point> from{};  // the oldest sample kept
    bool recording = false;
    std::string detail{};  // why the history stopped, or what happened to a damaged file
};

class HistoryStore final : public PollListener, public PollShelf, public SimShelf {
public:
    static constexpr const char* FILE_NAME = "history.db";
    static constexpr std::size_t MAX_QUEUED = 50'000;  // samples waiting for the writer
    static constexpr std::size_t MAX_BATCH = 256;      // items in one transaction
    static constexpr auto COMMIT_INTERVAL = std::chrono::milliseconds(250);

    using Notice = std::function<void(const std::string& line)>;

    // Opens (or starts) `dir`/history.db, the folder made private to this user. Never throws:
    // a failure leaves the store stopped with the reason in its status. A damaged file is set
    // aside under another name and a new one started; `notice` is told (default: stdout).
    HistoryStore(std::filesystem::path dir, std::uint64_t limit_bytes, Notice notice = {});
    ~HistoryStore() override;  // writes what is queued, then ends its threads
    HistoryStore(const HistoryStore&) = delete;
    HistoryStore& operator=(const HistoryStore&) = delete;

    HistoryStatus status() const;
    // Waits until everything handed over so far is committed (or the history stopped).
    void flush();

    void on_sample(const PollSample& sample) override;
    void on_job(PollId id, const boost::json::object* job) override;

    std::vector<std::pair<PollId, boost::json::object>> load() override;
    void save(PollId id, const boost::json::object& definition) override;
    void remove(PollId id) override;

    std::vector<std::pair<std::int64_t, boost::json::object>> load_devices() override;
    void save_device(std::int64_t id, const boost::json::object& kept) override;
    void remove_device(std::int64_t id) override;

    // Runs fn(reader) on the reader thread; the caller resumes on its own executor. Throws
    // SqliteError when the database cannot be read.
    template <class F>
    boost::asio::awaitable<std::invoke_result_t<F&, HistoryReader&>> read(F fn) {
        using Result = std::invoke_result_t<F&, HistoryReader&>;
        auto work = [this, fn = std::move(fn)]() mutable -> boost::asio::awaitable<Result> { co_return fn(reader()); };
        co_return co_await boost::asio::co_spawn(reader_thread_, std::move(work), boost::asio::use_awaitable);
    }

private:
    struct SaveJob {
        PollId id;
        std::string definition;
    };
    struct RemoveJob {
        PollId id;
    };
    struct DropSamples {
        PollId id;
    };
    struct SaveDevice {
        std::int64_t id;
        std::string kept;
    };
    struct RemoveDevice {
        std::int64_t id;
    };
    using Item = std::variant<PollSample, SaveJob, RemoveJob, DropSamples, SaveDevice, RemoveDevice>;

    void open_database();
    void start_fresh_after_damage(const std::string& why);
    void writer_loop();
    void write_batch(std::vector<Item>& items);
    void keep_within_limit(std::int64_t incoming);  // bytes about to be written
    void refresh_status();
    void stop(const std::string& detail);
    void enqueue(Item item, bool is_sample);
    HistoryReader& reader();  // on the reader thread only

    std::filesystem::path dir_;
    std::filesystem::path file_;
    std::uint64_t limit_;
    Notice notice_;

    std::unique_ptr<SqliteDb> db_;  // the writer's connection
    std::atomic<bool> recording_{false};

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable written_;
    std::deque<Item> queue_;
    std::size_t queued_samples_ = 0;
    std::uint64_t handed_ = 0;     // items handed to the queue
    std::uint64_t committed_ = 0;  // items the writer is done with
    bool stopping_ = false;
    bool urgent_ = false;  // someone waits in flush(): write without gathering
    HistoryStatus status_;

    std::thread writer_;
    boost::asio::thread_pool reader_thread_{1};
    std::unique_ptr<SqliteDb> reader_db_;
    std::unique_ptr<HistoryReader> reader_;
};

}  // namespace korvane::engine

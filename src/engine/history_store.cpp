/*
 * Keeps samples and definitions in SQLite through one writer thread, which alone uses the writing
 * connection once the constructor is done. Callers turn each change into an item in one queue
 * under the mutex; the writer takes items in order, commits them in batches and counts them as
 * done, and flush() waits for that count. The single queue means a save made before a removal is
 * also written before it. Reads use connections of their own. After a failure recording ends for
 * good, but the writer goes on emptying the queue so that flush() still returns.
 */
#include "engine/history_store.hpp"

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <system_error>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <fmt/format.h>

#include "engine/history_time.hpp"
#include "engine/sqlite_db.hpp"
#include "platform/private_dir.hpp"

#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace korvane::engine {

namespace fs = std::filesystem;

namespace {

constexpr const char* SCHEMA = R"(
CREATE TABLE IF NOT EXISTS jobs (id INTEGER PRIMARY KEY, definition TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS sim_devices (id INTEGER PRIMARY KEY, kept TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS samples (
  poll INTEGER NOT NULL, seq INTEGER NOT NULL, time_us INTEGER NOT NULL, ok INTEGER NOT NULL,
  bits INTEGER NOT NULL, data BLOB, code TEXT, detail TEXT);
CREATE INDEX IF NOT EXISTS samples_by_time ON samples (poll, time_us, seq);
)";

void print_notice(const std::string& line) {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

// The database file exists before SQLite opens it, readable by this user alone; SQLite gives
// its log files the same mode.
void create_private_file(const fs::path& file) {
#if !defined(_WIN32)
    // The mode given here counts only for a new file, so fchmod also narrows one that was already
    // there.
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) {
        ::fchmod(fd, 0600);
        ::close(fd);
    }
#else
    (void)file;
#endif
}

std::uint64_t file_size_or_zero(const fs::path& file) {
    std::error_code ec;
    const auto size = fs::file_size(file, ec);
    return ec ? 0 : size;
}

std::string stamp_now() {
    // Colons cannot stand in a Windows file name, so a time of 21:31:32.284 becomes 21-31-32-284.
    auto text = spreadsheet_utc(SystemClock::now());  // "2026-12-15 21:31:32.284"
    for (char& c : text)
        if (c == ' ' || c == ':' || c == '.') c = '-';
    return text;
}

}  // namespace

HistoryStore::HistoryStore(fs::path dir, std::uint64_t limit_bytes, Notice notice)
    : dir_(std::move(dir)), file_(dir_ / FILE_NAME), limit_(limit_bytes), notice_(std::move(notice)) {
    if (!notice_) notice_ = print_notice;
    status_.path = file_.string();
    status_.limit = limit_;
    open_database();
    // Started last: until here the constructor's thread alone uses the database, so opening it
    // needs no hand-over to the writer.
    writer_ = std::thread([this] { writer_loop(); });
}

HistoryStore::~HistoryStore() {
    {
        // The flag changes under the mutex, or the writer could test it, miss the change and then
        // sleep through the wake-up.
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    // The writer empties the queue before it returns. The reader pool is joined next, while the
    // reader and its connection, which are destroyed after this body, still exist.
    writer_.join();
    reader_thread_.join();
}

void HistoryStore::open_database() {
    try {
        // A folder made here is this user's alone; one the user named and made is taken as it is.
        std::error_code ec;
        if (!fs::exists(dir_, ec))
            platform::make_private_dir(dir_);
        else if (!fs::is_directory(dir_, ec))
            throw std::runtime_error(fmt::format("{} is not a folder", dir_.string()));
    } catch (const std::exception& e) {
        stop(fmt::format("History stopped: {}", e.what()));
        return;
    }
    // The second attempt is for the new file after damage. Damage found again, or an error of
    // another kind at either attempt, stops the history.
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            create_private_file(file_);
            auto db = std::make_unique<SqliteDb>(file_);
            const auto check = db->pragma_text("PRAGMA quick_check");
            // A failed check is thrown with SQLite's own corruption code, so it takes the same
            // path as damage met while opening.
            if (check != "ok") throw SqliteError(11 /* SQLITE_CORRUPT */, "quick_check: " + check);
            db->exec("PRAGMA journal_mode=WAL");
            db->exec("PRAGMA synchronous=NORMAL");
            const auto page_size = std::max<std::int64_t>(db->pragma_integer("PRAGMA page_size"), 512);
            // The log is checkpointed well within the limit, and cut back after each checkpoint.
            const auto wal_pages =
                std::clamp<std::int64_t>(static_cast<std::int64_t>(limit_ / 8) / page_size, 16, 1000);
            // A limit of 8 MiB with 4096-byte pages gives 1048576 / 4096 = 256 pages; with that
            // page size the ceiling of 1000 is reached at about 33 MB.
            db->exec(fmt::format("PRAGMA wal_autocheckpoint={}", wal_pages));
            db->exec(fmt::format("PRAGMA journal_size_limit={}", wal_pages * page_size));
            db->exec(SCHEMA);
            db_ = std::move(db);
            recording_ = true;
            {
                std::lock_guard lock(mutex_);
                status_.recording = true;
            }
            refresh_status();
            return;
        } catch (const SqliteError& e) {
            if (e.damaged() && attempt == 0) {
                start_fresh_after_damage(e.what());
                continue;
            }
            stop(fmt::format("History stopped: {}: {}", file_.string(), e.what()));
            return;
        }
    }
}

void HistoryStore::start_fresh_after_damage(const std::string& why) {
    const fs::path aside = file_.string() + ".damaged-" + stamp_now();
    std::error_code ec;
    fs::rename(file_, aside, ec);
    // The log belongs to the old file; left behind, it would lie next to the new database under
    // the name SQLite looks for.
    for (const char* suffix : {"-wal", "-shm"}) {
        std::error_code ignored;
        fs::rename(file_.string() + suffix, aside.string() + suffix, ignored);
    }
    const auto line = ec ? fmt::format("History database {} is damaged ({}) and could not be set aside: {}",
                                       file_.string(), why, ec.message())
                         : fmt::format("History database {} is damaged ({}); set aside as {}, a new one started",
                                       file_.string(), why, aside.string());
    notice_(line);
    std::lock_guard lock(mutex_);
    status_.detail = line;
}

void HistoryStore::stop(const std::string& detail) {
    // The exchange lets a later failure pass without a second notice; the null test covers a
    // failed opening, when recording had not begun.
    const bool was_recording = recording_.exchange(false);
    {
        std::lock_guard lock(mutex_);
        status_.recording = false;
        status_.detail = detail;
    }
    if (was_recording || !db_) notice_(detail);
}

HistoryStatus HistoryStore::status() const {
    std::lock_guard lock(mutex_);
    return status_;
}

void HistoryStore::enqueue(Item item, bool is_sample) {
    {
        std::lock_guard lock(mutex_);
        // Only samples are refused. Saves and removals are kept however long the queue is, and a
        // dropped sample is not counted in handed_, so flush() does not wait for it.
        if (is_sample && queued_samples_ >= MAX_QUEUED) return;  // the disk cannot keep up: drop, never wait
        queue_.push_back(std::move(item));
        queued_samples_ += is_sample ? 1 : 0;
        ++handed_;
    }
    wake_.notify_one();
}

void HistoryStore::on_sample(const PollSample& sample) {
    if (!sample.record || !recording_) return;
    enqueue(sample, true);
}

void HistoryStore::on_job(PollId id, const boost::json::object* job) {
    // Queued behind the job's earlier samples, so those are written first and then deleted with
    // the rest.
    if (!job) enqueue(DropSamples{id}, false);
}

void HistoryStore::save(PollId id, const boost::json::object& definition) {
    enqueue(SaveJob{id, boost::json::serialize(definition)}, false);
}

void HistoryStore::remove(PollId id) { enqueue(RemoveJob{id}, false); }

namespace {

// The JSON objects a table keeps by id; none when there is no database to read.
std::vector<std::pair<std::int64_t, boost::json::object>> kept_objects(const fs::path& file, const char* select) {
    std::vector<std::pair<std::int64_t, boost::json::object>> kept;
    try {
        SqliteDb db(file, true);
        SqliteStatement s(db.handle(), select);
        while (s.step()) {
            boost::system::error_code ec;
            auto value = boost::json::parse(s.text(1), ec);
            // A row whose text is not a JSON object is passed over and the others still load.
            if (!ec && value.is_object()) kept.emplace_back(s.integer(0), std::move(value.as_object()));
        }
    } catch (const SqliteError&) {
        // No database to read (or, from an older Korvane, no such table): nothing kept.
    }
    return kept;
}

}  // namespace

std::vector<std::pair<PollId, boost::json::object>> HistoryStore::load() {
    // Saves still in the queue would otherwise be missing from the result.
    flush();
    return kept_objects(file_, "SELECT id, definition FROM jobs ORDER BY id");
}

void HistoryStore::save_device(std::int64_t id, const boost::json::object& kept) {
    enqueue(SaveDevice{id, boost::json::serialize(kept)}, false);
}

void HistoryStore::remove_device(std::int64_t id) { enqueue(RemoveDevice{id}, false); }

std::vector<std::pair<std::int64_t, boost::json::object>> HistoryStore::load_devices() {
    flush();
    return kept_objects(file_, "SELECT id, kept FROM sim_devices ORDER BY id");
}

void HistoryStore::flush() {
    std::unique_lock lock(mutex_);
    // Items handed over after this point are not waited for. The count also rises for batches that
    // a stopped history throws away, so the wait ends.
    const auto target = handed_;
    urgent_ = true;
    wake_.notify_one();
    written_.wait(lock, [&] { return committed_ >= target; });
}

void HistoryStore::writer_loop() {
    std::vector<Item> batch;
    for (;;) {
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
            if (queue_.empty() && stopping_) return;
            // Gather for a moment so that a burst goes in one transaction; a transaction stays
            // small, since the write-ahead log holds all of it until it is committed.
            wake_.wait_for(lock, COMMIT_INTERVAL, [&] { return stopping_ || urgent_ || queue_.size() >= MAX_BATCH; });
            const auto take = std::min(queue_.size(), MAX_BATCH);
            // Stays set while more is queued, so a backlog of 600 items goes as 256, 256 and 88
            // without a pause between.
            if (take == queue_.size()) urgent_ = false;
            batch.assign(std::make_move_iterator(queue_.begin()), std::make_move_iterator(queue_.begin() + take));
            queue_.erase(queue_.begin(), queue_.begin() + take);
            for (const auto& item : batch) queued_samples_ -= std::holds_alternative<PollSample>(item) ? 1 : 0;
        }
        // The mutex is not held here: callers can add items while the disk is busy.
        if (recording_ && db_) write_batch(batch);
        {
            std::lock_guard lock(mutex_);
            committed_ += batch.size();
        }
        batch.clear();
        written_.notify_all();
    }
}

void HistoryStore::write_batch(std::vector<Item>& items) {
    // Room for the batch is made first, so the file does not grow past the limit to take it in.
    std::int64_t incoming = 0;
    // An estimate: a sample of 10 registers without texts counts as 64 + 20 = 84 bytes, doubled
    // below to 168.
    for (const auto& item : items)
        if (const auto* sample = std::get_if<PollSample>(&item))
            incoming += 64 + static_cast<std::int64_t>(sample->registers.size() * 2 + sample->bits.size() +
                                                       sample->code.size() + sample->detail.size());
    try {
        keep_within_limit(2 * incoming);  // the row and its index entry, with page slack
        db_->exec("BEGIN");
        SqliteStatement insert(db_->handle(),
                               "INSERT INTO samples (poll, seq, time_us, ok, bits, data, code, detail) "
                               "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
        for (auto& item : items) {
            if (auto* sample = std::get_if<PollSample>(&item)) {
                insert.bind(1, sample->poll)
                    .bind(2, static_cast<std::int64_t>(sample->seq))
                    .bind(3, to_micros(sample->time))
                    .bind(4, std::int64_t{sample->ok})
                    .bind(5, std::int64_t{!sample->bits.empty()});
                // Each branch sets all of 6 to 8, since SQLite keeps a bound value until it is
                // replaced or cleared and the statement is reused for the next sample.
                if (sample->ok) {
                    insert.bind_blob(6, sample_blob(*sample)).bind_null(7).bind_null(8);
                } else {
                    insert.bind_null(6).bind(7, sample->code).bind(8, sample->detail);
                }
                insert.run();
            } else if (auto* save = std::get_if<SaveJob>(&item)) {
                SqliteStatement s(db_->handle(), "INSERT OR REPLACE INTO jobs (id, definition) VALUES (?1, ?2)");
                s.bind(1, save->id).bind(2, save->definition).run();
            } else if (auto* removal = std::get_if<RemoveJob>(&item)) {
                SqliteStatement s(db_->handle(), "DELETE FROM jobs WHERE id = ?1");
                s.bind(1, removal->id).run();
            } else if (auto* device = std::get_if<SaveDevice>(&item)) {
                SqliteStatement s(db_->handle(), "INSERT OR REPLACE INTO sim_devices (id, kept) VALUES (?1, ?2)");
                s.bind(1, device->id).bind(2, device->kept).run();
            } else if (auto* gone = std::get_if<RemoveDevice>(&item)) {
                SqliteStatement s(db_->handle(), "DELETE FROM sim_devices WHERE id = ?1");
                s.bind(1, gone->id).run();
            } else if (auto* drop = std::get_if<DropSamples>(&item)) {
                SqliteStatement s(db_->handle(), "DELETE FROM samples WHERE poll = ?1");
                s.bind(1, drop->id).run();
            }
        }
        db_->exec("COMMIT");
        keep_within_limit(0);
        refresh_status();
    } catch (const std::exception& e) {
        try {
            db_->exec("ROLLBACK");
        } catch (const std::exception&) {
            // Nothing open to roll back.
        }
        // The whole batch is lost with the rollback, and recording ends, so later batches are not
        // tried.
        stop(fmt::format("History stopped: {}: {}", file_.string(), e.what()));
        refresh_status();
    }
}

// Past the limit the oldest samples go, a slice at a time, until the pages in use fit in three
// quarters of it (the rest is the write-ahead log's).
void HistoryStore::keep_within_limit(std::int64_t incoming) {
    const auto page_size = db_->pragma_integer("PRAGMA page_size");
    const auto budget = static_cast<std::int64_t>(limit_ - limit_ / 4) - incoming;
    for (int round = 0; round < 64; ++round) {
        // Deleting puts pages on the free list for reuse and need not shorten the file, so they
        // are subtracted; otherwise the loop would see no progress.
        const auto used =
            (db_->pragma_integer("PRAGMA page_count") - db_->pragma_integer("PRAGMA freelist_count")) * page_size;
        if (used <= budget) return;
        SqliteStatement span(db_->handle(), "SELECT min(rowid), max(rowid) FROM samples");
        if (!span.step() || span.is_null(0)) return;  // no samples left to drop
        // Counted as a range of rowids: gaps left by dropped jobs make it higher than the real
        // number, and a further round makes up for that.
        const auto rows = span.integer(1) - span.integer(0) + 1;
        // Drop the share that is over, and a tenth of the budget more so that this is rare.
        const double over = static_cast<double>(used - budget * 9 / 10) / static_cast<double>(used);
        // With a budget of 75 MB and 80 in use, (80 - 67.5) / 80 is about 0.156, so 1000 rows lose
        // 156. The minimum of 16 keeps a small share from rounding down to nothing.
        const auto drop = std::max<std::int64_t>(16, static_cast<std::int64_t>(static_cast<double>(rows) * over));
        SqliteStatement del(db_->handle(), "DELETE FROM samples WHERE rowid < ?1");
        del.bind(1, span.integer(0) + drop).run();
    }
}

void HistoryStore::refresh_status() {
    std::optional<SystemClock::time_point> from;
    if (db_) {
        try {
            // The lowest rowid is the earliest insert still kept, found without scanning the
            // samples of all jobs; its time stands for the oldest one.
            SqliteStatement s(db_->handle(),
                              "SELECT min(time_us) FROM samples WHERE rowid = (SELECT min(rowid) FROM samples)");
            if (s.step() && !s.is_null(0)) from = from_micros(s.integer(0));
        } catch (const SqliteError&) {
            // Leave "from" unknown.
        }
    }
    // The files are measured before the mutex is taken, so status() does not wait for the disk.
    const auto bytes = file_size_or_zero(file_) + file_size_or_zero(file_.string() + "-wal");
    std::lock_guard lock(mutex_);
    status_.bytes = bytes;
    status_.from = from;
}

// Opened at the first read. If that throws, reader_ stays null and the next read tries again. The
// pool's single thread makes a lock needless.
HistoryReader& HistoryStore::reader() {
    if (!reader_) {
        reader_db_ = std::make_unique<SqliteDb>(file_, true);
        reader_ = std::make_unique<HistoryReader>(*reader_db_);
    }
    return *reader_;
}

}  // namespace korvane::engine

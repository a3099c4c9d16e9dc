// The history route group: a job's recorded samples over a time range (raw when they fit,
// else folded into buckets that keep every spike), their CSV export of any length, and the
// state of the store.

#include <charconv>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <fmt/format.h>

#include "api/routers.hpp"
#include "engine/history_buckets.hpp"
#include "engine/history_csv.hpp"
#include "engine/history_store.hpp"
#include "engine/history_time.hpp"
#include "errors/failure_kinds.hpp"

namespace korvane {

namespace asio = boost::asio;
namespace json = boost::json;
using engine::PollSample;

namespace {

// Applies when the query leaves max_points out.
constexpr std::int64_t DEFAULT_MAX_POINTS = 1000;
// Caps what a client may ask for, and with it the number of raw samples or buckets one JSON answer
// is built from.
constexpr std::int64_t MOST_POINTS = 10000;
constexpr std::size_t CSV_PAGE = 2000;     // samples per piece of the CSV answer
constexpr std::size_t BUCKET_PAGE = 5000;  // samples read at a time while folding
// Counted back from the end of the range, which need not be now.
constexpr auto DEFAULT_RANGE = std::chrono::hours(1);

// The times stay as text here; range_of() parses them and fills in the defaults.
struct HistoryQuery {
    std::string from;
    std::string to;
    std::int64_t max_points{};
};

// The record admits only one-character values for sep and decimal, which is what lets
// history_csv_api() take front() of each.
struct CsvQuery {
    std::string from;
    std::string to;
    std::string sep;
    std::string decimal;
};

// The empty default makes the time optional: range_of() reads an empty text as "not given". Both
// queries use this declaration, so their times behave alike.
http::FieldDecl time_field(const char* name, const char* description) {
    return {.name = name, .default_value = "", .description = description};
}

constexpr const char* FROM_TEXT =
    "Start of the range, ISO 8601 (2026-12-15T21:00:00Z); default: an hour before the end";
constexpr const char* TO_TEXT = "End of the range, ISO 8601; default: now";

// Built on the first call and shared from then on; initialization of a local static is
// thread-safe.
std::shared_ptr<const http::Record<HistoryQuery>> history_record() {
    static const auto record = [] {
        auto r = std::make_shared<http::Record<HistoryQuery>>("HistoryQuery");
        r->field(time_field("from", FROM_TEXT), &HistoryQuery::from)
            .field(time_field("to", TO_TEXT), &HistoryQuery::to)
            .field({.name = "max_points",
                    .default_value = DEFAULT_MAX_POINTS,
                    .minimum = 1,
                    .maximum = MOST_POINTS,
                    .description = "Most samples answered as they are; a range holding more is answered in this "
                                   "many time buckets"},
                   &HistoryQuery::max_points);
        return r;
    }();
    return record;
}

std::shared_ptr<const http::Record<CsvQuery>> csv_record() {
    static const auto record = [] {
        auto r = std::make_shared<http::Record<CsvQuery>>("HistoryCsvQuery");
        r->field(time_field("from", FROM_TEXT), &CsvQuery::from)
            .field(time_field("to", TO_TEXT), &CsvQuery::to)
            .field(
                {.name = "sep", .default_value = ",", .allowed = {",", ";", "\t"}, .description = "Column separator"},
                &CsvQuery::sep)
            .field({.name = "decimal",
                    .default_value = ".",
                    .allowed = {".", ","},
                    .description = "Decimal mark of the values (\",\" with sep=; for spreadsheets that write 3,5)"},
                   &CsvQuery::decimal);
        return r;
    }();
    return record;
}

// For faults found after the record has passed, such as a time that does not parse or two times in
// the wrong order.
http::HttpResponse invalid(const std::string& detail) {
    return http::json_response(422, error_payload("VALIDATION_ERROR", detail));
}

// Both ends are in microseconds, the unit the history reader is asked in; range_of() only returns
// one with from_us <= to_us.
struct Range {
    std::int64_t from_us{};
    std::int64_t to_us{};
};

// The range a query names, or the answer that refuses it.
std::variant<Range, http::HttpResponse> range_of(const std::string& from, const std::string& to) {
    const auto now = engine::SystemClock::now();
    // The end is settled before the start because the default start depends on it. With
    // to=2026-12-15T21:00:00Z and no from, the range starts at 20:00:00Z that day, not an hour
    // before the present.
    auto end = to.empty() ? std::optional(now) : engine::parse_iso_time(to);
    if (!end) return invalid("to: not an ISO 8601 time (2026-12-15T21:00:00Z)");
    auto start = from.empty() ? std::optional(*end - DEFAULT_RANGE) : engine::parse_iso_time(from);
    if (!start) return invalid("from: not an ISO 8601 time (2026-12-15T21:00:00Z)");
    // Equal times pass, so a range may be a single instant.
    if (*start > *end) return invalid("from: after to");
    return Range{engine::to_micros(*start), engine::to_micros(*end)};
}

// The job the path names, or the 404 answer.
std::variant<engine::PollInfo, http::HttpResponse> job_of(const http::PathParams& params, const PollLookup& lookup) {
    const auto text = params.at("id");
    engine::PollId id = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
    std::optional<engine::PollInfo> info;
    // The lookup is asked only when the whole text parsed and a lookup was given. Text such as
    // "7a", an overflowing number, an empty lookup and an unknown id all leave info empty and
    // share the 404 below.
    if (ec == std::errc{} && ptr == text.data() + text.size() && lookup) info = lookup(id);
    if (!info)
        return http::json_response(404,
                                   error_payload("POLL_NOT_FOUND", fmt::format("Задание опроса {} не найдено", text)));
    return std::move(*info);
}

// Exists only once both the job and the range were accepted, so its users need no further checks.
struct JobRange {
    engine::PollInfo info;
    Range range;
};

// The job and the range a history request names, or the answer that refuses them (the job first).
std::variant<JobRange, http::HttpResponse> job_range_of(const http::PathParams& params, const PollLookup& lookup,
                                                        const std::string& from, const std::string& to) {
    auto job = job_of(params, lookup);
    // get_if gives null when the variant holds the job, so a pointer here means the refusal is
    // passed on unchanged and the range is not looked at.
    if (auto* refused = std::get_if<http::HttpResponse>(&job)) return std::move(*refused);
    auto range = range_of(from, to);
    if (auto* refused = std::get_if<http::HttpResponse>(&range)) return std::move(*refused);
    return JobRange{std::get<engine::PollInfo>(std::move(job)), std::get<Range>(range)};
}

// The members depend on the outcome: a good sample carries "bits" or "registers", a failed one
// "code" and "detail". A good sample with no bits falls to "registers", even if that list is
// empty.
json::object sample_json(const PollSample& sample) {
    json::object out;
    // The largest form has five members: seq, time, ok, code and detail.
    out.reserve(5);
    out.emplace("seq", sample.seq);
    out.emplace("time", engine::iso_utc(sample.time));
    out.emplace("ok", sample.ok);
    if (sample.ok && !sample.bits.empty()) {
        json::array bits;
        for (bool b : sample.bits) bits.emplace_back(b);
        out.emplace("bits", std::move(bits));
    } else if (sample.ok) {
        json::array registers;
        for (auto r : sample.registers) registers.emplace_back(r);
        out.emplace("registers", std::move(registers));
    } else {
        out.emplace("code", sample.code);
        out.emplace("detail", sample.detail);
    }
    return out;
}

// Describes the rows once for the whole answer, so that the buckets can carry bare numbers. The
// rows come from the same job_rows() call that the Bucketer is given.
json::array rows_json(const std::vector<engine::JobRow>& rows) {
    json::array out;
    for (const auto& row : rows)
        out.emplace_back(json::object{{"address", row.address},
                                      {"name", row.format.name},
                                      {"unit", row.format.unit},
                                      {"format", row.format.format}});
    return out;
}

// Each row becomes [first, min, max, last], so a row that started at 3, dipped to 1, peaked at 9
// and ended at 4 reads [3, 1, 9, 4]. A row without a value gives null rather than being skipped,
// which keeps the later rows in their positions.
json::object bucket_json(const engine::Bucket& bucket) {
    json::array values;
    for (const auto& span : bucket.rows) {
        if (span)
            values.emplace_back(json::array{span->first, span->min, span->max, span->last});
        else
            values.emplace_back(nullptr);
    }
    json::object out;
    out.reserve(5);
    out.emplace("from", engine::iso_utc(engine::from_micros(bucket.from_us)));
    out.emplace("to", engine::iso_utc(engine::from_micros(bucket.to_us)));
    out.emplace("samples", bucket.samples);
    out.emplace("failures", bucket.failures);
    out.emplace("values", std::move(values));
    return out;
}

// Tells a store that cannot be read (503) apart from a bad request; the exception's text goes into
// the answer.
http::HttpResponse store_unreadable(const std::exception& e) {
    return http::json_response(
        503, error_payload("HISTORY_UNAVAILABLE", fmt::format("History cannot be read: {}", e.what())));
}

// An asio awaitable starts only when it is awaited, so the caller must keep store, lookup and
// params alive until then. lookup and params are not used after the first suspension; query is
// owned by the frame.
asio::awaitable<http::HttpResponse> history_api(engine::HistoryStore& store, const PollLookup& lookup,
                                                const http::PathParams& params, HistoryQuery query) {
    auto asked = job_range_of(params, lookup, query.from, query.to);
    if (auto* refused = std::get_if<http::HttpResponse>(&asked)) co_return std::move(*refused);
    // Kept in the coroutine frame: info refers to it, and the work below uses info while this
    // coroutine is suspended.
    const JobRange job = std::get<JobRange>(std::move(asked));
    const engine::PollInfo& info = job.info;
    const auto from_us = job.range.from_us, to_us = job.range.to_us;
    // The record has already limited max_points to 1..10000, so the cast cannot meet a negative
    // number.
    const auto most = static_cast<std::size_t>(query.max_points);

    // Raw when the range holds few enough, else folded; both on the store's reader thread.
    struct Result {
        std::vector<PollSample> samples;
        std::optional<std::vector<engine::Bucket>> buckets;
    };
    // Capturing locals by reference works because they live in this frame, which stays suspended
    // until store.read() completes. The work must not be handed to anything that outlives that
    // wait.
    auto work = [&, id = info.id](engine::HistoryReader& reader) {
        Result result;
        // Counting first avoids loading a long range only to drop it. With max_points 1000, a
        // range of 1000 samples is answered raw and one of 1001 is folded.
        if (reader.count(id, from_us, to_us) <= static_cast<std::int64_t>(most)) {
            result.samples = reader.page(id, from_us, to_us, std::nullopt, most);
            return result;
        }
        engine::Bucketer bucketer(engine::job_rows(info), from_us, to_us, most);
        // The key of the last sample already folded; empty means start at the beginning of the
        // range.
        std::optional<engine::SampleKey> after;
        for (;;) {
            const auto page = reader.page(id, from_us, to_us, after, BUCKET_PAGE);
            for (const auto& sample : page) bucketer.add(sample);
            // A page that is not full is the last one. 12000 samples come as 5000, 5000 and 2000;
            // exactly 10000 need a third, empty page, and leaving here keeps back() from being
            // called on it.
            if (page.size() < BUCKET_PAGE) break;
            // The time alone would not mark the place, since samples may share a microsecond; seq
            // tells them apart.
            after = engine::SampleKey{engine::to_micros(page.back().time), page.back().seq};
        }
        // Setting the optional is what marks the answer as folded, even if the list were empty.
        result.buckets = bucketer.take();
        return result;
    };
    Result result;
    try {
        // Only the read is guarded: whatever the work throws comes back through this await and
        // becomes the 503.
        result = co_await store.read(std::move(work));
    } catch (const std::exception& e) {
        co_return store_unreadable(e);
    }
    json::object answer;
    answer.emplace("ok", true);
    // The choice rests on buckets, not on samples being empty, so a range without samples still
    // answers with "samples": [].
    if (!result.buckets) {
        json::array samples;
        samples.reserve(result.samples.size());
        for (const auto& sample : result.samples) samples.emplace_back(sample_json(sample));
        answer.emplace("samples", std::move(samples));
    } else {
        // Sent with buckets only, since raw samples carry registers or bits and not a value per
        // row.
        answer.emplace("rows", rows_json(engine::job_rows(info)));
        json::array buckets;
        buckets.reserve(result.buckets->size());
        for (const auto& bucket : *result.buckets) buckets.emplace_back(bucket_json(bucket));
        answer.emplace("buckets", std::move(buckets));
    }
    co_return http::json_response(200, answer);
}

// What the CSV answer still has to send; kept by the body stream between pieces.
struct CsvExport {
    // Held by reference while the body is being sent, so the store must outlive every running
    // export.
    engine::HistoryStore& store;
    engine::PollInfo info;
    std::vector<engine::JobRow> rows;
    engine::CsvStyle style;
    Range range;
    std::optional<engine::SampleKey> after{};
    // Separate from after, which is also empty before the first page and so cannot tell whether
    // the header went out.
    bool header_sent = false;
    // Set when a page comes back short; the next call then ends the stream.
    bool done = false;
};

// Gives one piece per call and nullopt at the end. 4500 samples go out as the header, then 2000,
// 2000 and 500 lines, then nullopt, so memory use depends on the page and not on the range. The
// shared_ptr is taken by value so that the frame keeps the export alive.
asio::awaitable<std::optional<std::string>> next_csv_piece(std::shared_ptr<CsvExport> csv) {
    if (!csv->header_sent) {
        csv->header_sent = true;
        co_return engine::csv_header(csv->rows, csv->style);
    }
    if (csv->done) co_return std::nullopt;
    // The work changes done and after inside the store's read, while this coroutine waits for it.
    // That holds as long as the next piece is asked for only after the previous one has arrived.
    auto work = [csv](engine::HistoryReader& reader) {
        const auto page = reader.page(csv->info.id, csv->range.from_us, csv->range.to_us, csv->after, CSV_PAGE);
        std::string text;
        for (const auto& sample : page) text += engine::csv_line(csv->rows, sample, csv->style);
        if (page.size() < CSV_PAGE)
            csv->done = true;
        else
            csv->after = engine::SampleKey{engine::to_micros(page.back().time), page.back().seq};
        return text;
    };
    // A failed read leaves as an exception to the body stream; the 503 of history_api() is not
    // possible here, as the response with its status was already returned.
    co_return co_await csv->store.read(std::move(work));
}

asio::awaitable<http::HttpResponse> history_csv_api(engine::HistoryStore& store, const PollLookup& lookup,
                                                    const http::PathParams& params, CsvQuery query) {
    auto asked = job_range_of(params, lookup, query.from, query.to);
    if (auto* refused = std::get_if<http::HttpResponse>(&asked)) co_return std::move(*refused);
    JobRange job = std::get<JobRange>(std::move(asked));
    // The rows and the file name are both taken from job.info before it is moved into the export;
    // moving these lines below that would read a moved-from job.
    auto rows = engine::job_rows(job.info);
    const engine::CsvStyle style{query.sep.front(), query.decimal.front()};
    const auto file_name = fmt::format("poll-{}-history.csv", job.info.id);
    auto csv = std::make_shared<CsvExport>(CsvExport{store, std::move(job.info), std::move(rows), style, job.range});

    http::HttpResponse response;
    response.status = 200;
    response.headers.set("Content-Type", "text/csv; charset=utf-8");
    // The name is built from the numeric id, not from the job's name, so nothing in it needs
    // quoting or escaping.
    response.headers.set("Content-Disposition", fmt::format("attachment; filename=\"{}\"", file_name));
    // The closure shares ownership of the export, so progress carries over from one piece to the
    // next; every request makes its own.
    response.stream = [csv] { return next_csv_piece(csv); };
    co_return response;
}

asio::awaitable<http::HttpResponse> history_status_api(engine::HistoryStore& store) {
    const auto status = store.status();
    json::object answer;
    answer.reserve(8);
    answer.emplace("ok", true);
    answer.emplace("path", status.path);
    answer.emplace("bytes", status.bytes);
    answer.emplace("limit", status.limit);
    // "from" is present either way, as null when the store reports no start, so clients can rely
    // on the member.
    if (status.from)
        answer.emplace("from", engine::iso_utc(*status.from));
    else
        answer.emplace("from", nullptr);
    answer.emplace("state", status.recording ? "recording" : "stopped");
    answer.emplace("detail", status.detail);
    co_return http::json_response(200, answer);
}

}  // namespace

// The handlers keep a reference to store, which must outlive the group. The lookup is moved in and
// owned by them.
http::RouteGroup history_router(engine::HistoryStore& store, PollLookup lookup) {
    http::RouteGroup group("/api", "history");
    // One lookup shared by both handlers. The coroutines receive a reference to it, which stays
    // valid as long as the registered handlers do.
    auto shared_lookup = std::make_shared<const PollLookup>(std::move(lookup));
    group.get_with_path<HistoryQuery>("/polls/{id}/history", "poll_history_api",
                                      "A poll job's recorded samples, raw or in time buckets", history_record(),
                                      [&store, shared_lookup](const http::PathParams& params, HistoryQuery query) {
                                          return history_api(store, *shared_lookup, params, std::move(query));
                                      });
    group.get_with_path<CsvQuery>("/polls/{id}/history.csv", "poll_history_csv_api",
                                  "A poll job's recorded samples as CSV", csv_record(),
                                  [&store, shared_lookup](const http::PathParams& params, CsvQuery query) {
                                      return history_csv_api(store, *shared_lookup, params, std::move(query));
                                  });
    // Concerns the store as a whole, so it takes no job and no range.
    group.add("GET", "/history", "history_status_api", "Where the history is kept, its size and whether it records",
              [&store] { return history_status_api(store); });
    return group;
}

}  // namespace korvane

/*
 * Runs the poll jobs: reads each device when its job is due and tells the listeners of samples and
 * of changes to jobs. Jobs are spread over lanes; run_lane() is a coroutine that picks the lane's
 * earliest due job and awaits poll_once(), so a lane has one read under way at a time. create(),
 * change(), set_running() and remove() alter the jobs and wake the lane to look again. Only the
 * listener list has a lock here; jobs and lanes are shared without one, so those calls must run
 * where the lanes run.
 */
#include "engine/poll_engine.hpp"

#include <algorithm>
#include <cmath>
#include <deque>
#include <tuple>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "errors/failure_kinds.hpp"
#include "modbus/operations.hpp"
#include "services/modbus_rtu_service.hpp"
#include "services/modbus_tcp_service.hpp"
#include "util/iso_time.hpp"

namespace korvane::engine {

namespace asio = boost::asio;
namespace json = boost::json;
using SteadyClock = std::chrono::steady_clock;

namespace {

// The read a job's function names.
const modbus::Operation& operation_named(const std::string& function) {
    // Names other than these three, among them read_holding, get operation 3.
    if (function == "read_coils") return modbus::operation(1);
    if (function == "read_discrete") return modbus::operation(2);
    if (function == "read_input") return modbus::operation(4);
    return modbus::operation(3);
}

}  // namespace

namespace {

// The rate a job reaches is counted over this window.
constexpr auto RATE_WINDOW = std::chrono::seconds(10);
// Completions kept for it: one poll in flight and at least MIN_INTERVAL_MS between dues.
constexpr std::size_t MAX_RECENT = 2 * 10'000 / MIN_INTERVAL_MS;

// Jobs on one serial port share a lane and take turns; each TCP job has a lane of its own, which
// waits for no other job. A key starts with "rtu:" or "tcp:", so it never equals the empty lane
// name of a job not yet placed.
std::string lane_key_of(PollId id, const PollDefinition& definition) {
    return definition.rtu ? "rtu:" + definition.rtu->port : fmt::format("tcp:{}", id);
}

}  // namespace

// Held by shared_ptr: a poll under way keeps its job alive after remove() has taken it out of
// jobs_ and its lane.
struct PollEngine::Job {
    PollId id{};
    PollDefinition definition;
    const modbus::Operation* operation = nullptr;
    bool running = false;
    bool deleted = false;
    // While set, Lane::next() passes over the job, so a job moved to another lane is not read
    // twice at once.
    bool in_flight = false;
    std::uint64_t generation = 0;  // changes with the definition: a poll of an older one is not told
    std::string lane;
    SteadyClock::time_point due{};
    SteadyClock::time_point running_since{};
    std::uint64_t seq = 0;
    std::uint64_t polls = 0;
    std::uint64_t errors = 0;
    std::optional<SystemClock::time_point> last_success;
    std::optional<std::pair<std::string, std::string>> last_error;  // code, detail
    std::deque<SteadyClock::time_point> recent;                     // completions within RATE_WINDOW

    // The rate is counted over RATE_WINDOW, or one interval when that is longer.
    SteadyClock::duration window() const {
        return std::max<SteadyClock::duration>(RATE_WINDOW, std::chrono::milliseconds(definition.interval_ms));
    }

    void count_completion(SteadyClock::time_point now) {
        recent.push_back(now);
        while (!recent.empty() && (now - recent.front() > window() || recent.size() > MAX_RECENT)) recent.pop_front();
    }

    // Completions in the window divided by the time they cover, to two decimals. A 500 ms job
    // running for 3 s with 6 completions gives 6 / 3 = 2.0; a 60 s job gets a 60 s window, so one
    // completion gives 0.02. The lower bound of one interval keeps the span from being near zero
    // after a start, and window() is never below it, as clamp needs.
    double rate(SteadyClock::time_point now) const {
        if (!running) return 0.0;
        const auto within =
            std::count_if(recent.begin(), recent.end(), [&](SteadyClock::time_point t) { return now - t <= window(); });
        // Just after a start the window is as long as the job has run, but never below one interval.
        const auto span = std::clamp<SteadyClock::duration>(
            now - running_since, std::chrono::milliseconds(definition.interval_ms), window());
        const double per_second = static_cast<double>(within) / std::chrono::duration<double>(span).count();
        return std::round(per_second * 100.0) / 100.0;
    }
};

struct PollEngine::Lane {
    std::string key;
    std::vector<std::shared_ptr<Job>> jobs;
    asio::steady_timer* timer = nullptr;  // the lane's coroutine's, while it runs

    // The running job due first whose poll is not under way (in another lane, after a change).
    std::shared_ptr<Job> next() const {
        // Of jobs with the same due time the one earlier in the list wins. A job that finishes
        // late is given the present time as its due, behind those that have waited longer, so jobs
        // on a busy lane take turns.
        std::shared_ptr<Job> first;
        for (const auto& job : jobs)
            if (job->running && !job->in_flight && (!first || job->due < first->due)) first = job;
        return first;
    }
};

PollEngine::PollEngine(ModbusTcpService& tcp, ModbusRtuService& rtu, PollShelf& shelf, FailureText failure_text)
    : tcp_(tcp), rtu_(rtu), shelf_(shelf), failure_text_(std::move(failure_text)) {}

PollEngine::~PollEngine() { stop(); }

void PollEngine::add_listener(PollListener& listener) {
    std::lock_guard lock(listeners_lock_);
    listeners_.push_back(&listener);
}

void PollEngine::remove_listener(PollListener& listener) {
    std::lock_guard lock(listeners_lock_);
    std::erase(listeners_, &listener);
}

void PollEngine::publish(const PollSample& sample) {
    // Held during the calls, so a remove_listener() on another thread returns only when no call to
    // that listener is under way.
    std::lock_guard lock(listeners_lock_);
    for (auto* listener : listeners_) listener->on_sample(sample);
}

std::vector<std::string> PollEngine::start(asio::any_io_executor executor, const DefinitionReader& read, bool resume) {
    // Set before the loop, as place() starts a lane's coroutine only when there is an executor.
    executor_ = std::move(executor);
    std::vector<std::string> resumed;
    for (auto& [id, kept] : shelf_.load()) {
        PollDefinition definition;
        try {
            definition = read(kept);
        } catch (const std::exception& e) {
            spdlog::warn("Poll job {} is kept in a form that cannot be read and stays out: {}", id, e.what());
            continue;
        }
        auto job = std::make_shared<Job>();
        job->id = id;
        job->running = resume && definition.running.value_or(false);
        job->definition = std::move(definition);
        job->operation = &operation_named(job->definition.function);
        job->due = job->running_since = SteadyClock::now();
        next_id_ = std::max(next_id_, id + 1);
        jobs_.emplace(id, job);
        place(job);
        if (job->running) resumed.push_back(job->definition.name);
    }
    return resumed;
}

std::shared_ptr<PollEngine::Job> PollEngine::job(PollId id) const {
    const auto found = jobs_.find(id);
    if (found == jobs_.end()) throw PollNotFound(id);
    return found->second;
}

json::object PollEngine::record_of(const Job& job) const {
    json::object out;
    out.emplace("id", job.id);
    for (auto& member : definition_json(job.definition, job.running)) out.emplace(member.key(), member.value());
    out.emplace("polls", static_cast<std::int64_t>(job.polls));
    out.emplace("errors", static_cast<std::int64_t>(job.errors));
    if (job.last_success)
        out.emplace("last_success", util::iso_utc(*job.last_success));
    else
        out.emplace("last_success", nullptr);
    if (job.last_error)
        out.emplace("last_error", json::object{{"code", job.last_error->first}, {"detail", job.last_error->second}});
    else
        out.emplace("last_error", nullptr);
    out.emplace("rate", job.rate(SteadyClock::now()));
    return out;
}

void PollEngine::announce(const Job& job) {
    // Saved with its present running state, which start() reads back. The listeners get a pointer
    // to a local record, valid only during the call.
    shelf_.save(job.id, definition_json(job.definition, job.running));
    const auto record = record_of(job);
    std::lock_guard lock(listeners_lock_);
    for (auto* listener : listeners_) listener->on_job(job.id, &record);
}

json::object PollEngine::create(PollDefinition definition) {
    if (jobs_.size() >= MAX_POLLS) throw TooManyPolls();
    auto job = std::make_shared<Job>();
    job->id = next_id_++;
    job->running = definition.running.value_or(true);
    job->operation = &operation_named(definition.function);
    job->definition = std::move(definition);
    job->due = job->running_since = SteadyClock::now();
    jobs_.emplace(job->id, job);
    place(job);
    announce(*job);
    return record_of(*job);
}

json::object PollEngine::change(PollId id, PollDefinition definition) {
    auto found = job(id);
    const bool was_running = found->running;
    found->running = definition.running.value_or(was_running);
    found->operation = &operation_named(definition.function);
    found->definition = std::move(definition);
    // Makes poll_once() throw away a read begun under the old definition; the job's seq and
    // counters go on.
    ++found->generation;
    found->due = SteadyClock::now();  // the new definition is read at once
    if (found->running && !was_running) found->running_since = found->due;
    found->recent.clear();
    place(found);
    announce(*found);
    return record_of(*found);
}

json::object PollEngine::set_running(PollId id, bool running) {
    auto found = job(id);
    if (found->running != running) {
        // A stop does not cut off a read under way; its sample is still counted and told.
        found->running = running;
        if (running) {
            found->due = found->running_since = SteadyClock::now();
            found->recent.clear();
        }
        wake(found->lane);
    }
    announce(*found);
    return record_of(*found);
}

void PollEngine::remove(PollId id) {
    auto found = job(id);
    found->deleted = true;
    found->running = false;
    jobs_.erase(id);
    if (const auto lane = lanes_.find(found->lane); lane != lanes_.end()) std::erase(lane->second->jobs, found);
    // A lane left without jobs has to wake to end and leave lanes_.
    wake(found->lane);
    shelf_.remove(id);
    std::lock_guard lock(listeners_lock_);
    for (auto* listener : listeners_) listener->on_job(id, nullptr);
}

json::object PollEngine::find(PollId id) const { return record_of(*job(id)); }

json::array PollEngine::list() const {
    json::array out;
    out.reserve(jobs_.size());
    for (const auto& [id, job] : jobs_) out.emplace_back(record_of(*job));
    return out;
}

std::optional<PollInfo> PollEngine::info(PollId id) const {
    const auto found = jobs_.find(id);
    if (found == jobs_.end()) return std::nullopt;
    const auto& d = found->second->definition;
    return PollInfo{id, d.name, reads_bits(d), d.address, d.count, d.rows, d.publish};
}

void PollEngine::place(const std::shared_ptr<Job>& job) {
    // The job moves only when its key has changed, as from a TCP device to a serial line;
    // otherwise the lane is just woken to see the new due time.
    const auto key = lane_key_of(job->id, job->definition);
    if (key != job->lane) {
        if (const auto old = lanes_.find(job->lane); old != lanes_.end()) {
            std::erase(old->second->jobs, job);
            wake(job->lane);
        }
        job->lane = key;
        auto& lane = lanes_[key];
        if (!lane) {
            // First job for this key: it is put in before the coroutine starts, since run_lane()
            // ends at once on an empty lane.
            lane = std::make_shared<Lane>();
            lane->key = key;
            lane->jobs.push_back(job);
            if (executor_ && !stopped_)
                asio::co_spawn(*executor_, run_lane(lane), [key](std::exception_ptr failure) {
                    if (!failure) return;
                    try {
                        std::rethrow_exception(failure);
                    } catch (const std::exception& e) {
                        spdlog::error("Poll lane {} ended: {}", key, e.what());
                    }
                });
            return;
        }
        lane->jobs.push_back(job);
    }
    wake(key);
}

void PollEngine::wake(const std::string& lane_key) {
    const auto lane = lanes_.find(lane_key);
    // A lane whose coroutine has not begun has no timer; it will look at its jobs when it starts.
    if (lane != lanes_.end() && lane->second->timer) lane->second->timer->cancel();
}

asio::awaitable<void> PollEngine::run_lane(std::shared_ptr<Lane> lane) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    // The timer lives in this coroutine's frame, so Detach clears the pointer before the timer
    // goes, whichever way the coroutine ends.
    lane->timer = &timer;
    struct Detach {
        Lane& lane;
        ~Detach() { lane.timer = nullptr; }
    } detach{*lane};
    while (!stopped_ && !lane->jobs.empty()) {
        auto next = lane->next();
        if (!next || next->due > SteadyClock::now()) {
            // Until the next job is due, or until a change wakes the lane.
            timer.expires_at(next ? next->due : SteadyClock::time_point::max());
            // A wake() cancels the wait, which then ends with an error; that is expected, and the
            // loop looks again.
            boost::system::error_code ignored;
            co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
            continue;
        }
        auto polling = poll_once(std::move(next), lane->key);
        co_await std::move(polling);
    }
    // No suspension lies between the loop's end and this erase, so place() cannot add a job to a
    // lane that has already stopped looking.
    if (const auto kept = lanes_.find(lane->key); kept != lanes_.end() && kept->second == lane) lanes_.erase(kept);
}

namespace {

// g++ 12 takes the coroutine frame's own operator delete for a mismatched one here (a known
// false report on coroutines with large by-value parameters).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
// One read of the device a definition names; byte settings are left to the rows.
asio::awaitable<modbus::Outcome<modbus::OperationResult>> read_device(ModbusTcpService& tcp, ModbusRtuService& rtu,
                                                                      const modbus::Operation& operation,
                                                                      PollDefinition d) {
    modbus::OperationRequest request{.address = d.address, .count = d.count};
    if (d.rtu) {
        auto pending = rtu.run(operation, RtuCall{std::move(request), static_cast<int>(d.rtu->unit), 0.0,
                                                  ByteSettings{"big", false}, std::move(d.rtu->port)});
        co_return co_await std::move(pending);
    }
    auto pending = tcp.run(operation, TcpCall{std::move(d.device), std::move(request), ByteSettings{"big", false},
                                              std::move(d.framing), std::move(d.transport)});
    co_return co_await std::move(pending);
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

}  // namespace

asio::awaitable<void> PollEngine::poll_once(std::shared_ptr<Job> job, std::string lane_key) {
    job->in_flight = true;
    const auto generation = job->generation;
    const auto due = job->due;
    PollSample sample;
    sample.poll = job->id;
    sample.record = job->definition.record;
    try {
        // read_device() gets its own copy of the definition, since change() may replace
        // job->definition during the read.
        auto reading = read_device(tcp_, rtu_, *job->operation, job->definition);
        auto outcome = co_await std::move(reading);
        if (outcome.ok()) {
            sample.ok = true;
            auto& result = outcome.value();
            if (auto* registers = std::get_if<modbus::Registers>(&result)) sample.registers = std::move(*registers);
            if (auto* bits = std::get_if<modbus::Bits>(&result)) sample.bits = std::move(*bits);
        } else {
            // A failure outcome and an exception both become an unsuccessful sample with code and
            // detail, so the job goes on being polled.
            std::tie(sample.code, sample.detail) = failure_text_(outcome.failure(), job->definition);
        }
    } catch (const std::exception& e) {
        sample.code = std::string(route_error(failure_kind(e)).code);
        sample.detail = e.what();
    }
    job->in_flight = false;
    const auto now = SteadyClock::now();
    if (stopped_) co_return;
    if (job->lane != lane_key) wake(job->lane);  // moved meanwhile: its new lane may poll it now
    // Comes before the counters: a discarded read uses up no seq and leaves due as change() set
    // it.
    if (job->deleted || generation != job->generation) co_return;
    // Counted from the old due time, so reading time does not add up: with 1000 ms, due at 5000
    // and done at 5200, the next is 6000. Done at 7300 it is 7300, at once, and the turns passed
    // over are not made up.
    job->due = std::max(due + std::chrono::milliseconds(job->definition.interval_ms), now);
    sample.seq = ++job->seq;
    sample.time = SystemClock::now();
    ++job->polls;
    job->count_completion(now);
    if (sample.ok) {
        job->last_success = sample.time;
    } else {
        ++job->errors;
        job->last_error.emplace(sample.code, sample.detail);
    }
    publish(sample);
}

void PollEngine::stop() {
    stopped_ = true;
    // A lane's coroutine holds its lane by shared_ptr, so the job lists are emptied too, not just
    // lanes_. The shelf is left as it is, and the jobs can be loaded from it at the next start.
    for (auto& [key, lane] : lanes_) lane->jobs.clear();
    lanes_.clear();
    jobs_.clear();
}

}  // namespace korvane::engine

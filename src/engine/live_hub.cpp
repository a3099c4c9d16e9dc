/*
 * Passes poll samples and job changes on to the connected pages without letting a slow page hold
 * up the rest. The listener calls on_sample() and on_job() only put data in the queues of a Page
 * and wake it. For each page serve() runs two loops: one reads the page's messages and queues the
 * answers, the other takes the next waiting text and writes it. The loops and the listener calls
 * share the Page and the hub's members without a lock, so they all have to run on the same event
 * loop.
 */
#include "engine/live_hub.hpp"

#include <algorithm>
#include <deque>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <fmt/format.h>

#include "util/utc_time.hpp"

namespace korvane::engine {

namespace asio = boost::asio;
namespace json = boost::json;
using namespace asio::experimental::awaitable_operators;

namespace {

// Hands a cancelled wait back as an error value, not an exception; a cancel is the normal way to
// wake the write loop.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Ids a page may name in one message; more jobs than Korvane keeps are never needed.
constexpr std::size_t MAX_IDS_PER_MESSAGE = 1000;

std::string sample_text(const PollSample& sample, std::uint64_t missed) {
    json::object out;
    out["type"] = "sample";
    out["poll"] = sample.poll;
    out["seq"] = sample.seq;
    out["time"] = util::utc_time_text(sample.time);
    out["ok"] = sample.ok;
    // An ok sample with no bits is sent as registers, even when that list is empty too; a failed
    // one carries code and detail instead.
    if (sample.ok && !sample.bits.empty()) {
        json::array bits;
        bits.reserve(sample.bits.size());
        for (const bool bit : sample.bits) bits.emplace_back(bit);
        out["bits"] = std::move(bits);
    } else if (sample.ok) {
        json::array registers;
        registers.reserve(sample.registers.size());
        for (const auto value : sample.registers) registers.emplace_back(value);
        out["registers"] = std::move(registers);
    } else {
        out["code"] = sample.code;
        out["detail"] = sample.detail;
    }
    if (missed > 0) out["missed"] = missed;
    return json::serialize(out);
}

std::string job_text(PollId id, const std::optional<json::object>& job) {
    json::object out;
    out["type"] = "poll";
    out["id"] = id;
    if (job)
        out["poll"] = *job;
    else
        out["deleted"] = true;
    return json::serialize(out);
}

std::string error_text(std::string_view detail) {
    return json::serialize(json::object{{"type", "error"}, {"detail", detail}});
}

}  // namespace

struct LiveHub::Page {
    explicit Page(const asio::any_io_executor& executor) : wake(executor) {}

    struct Waiting {
        PollSample sample;
        std::uint64_t missed = 0;  // samples of the job this one replaced unsent
    };

    bool wants(PollId id) const { return all || polls.contains(id); }
    // Cancelling the timer ends the write loop's wait. With no wait under way it does nothing, and
    // nothing is lost: the write loop asks next() again before it sleeps.
    void notify() { wake.cancel(); }

    // Keeps one entry per job in samples and its id once in sample_order. Three samples of job 7
    // before a write leave the third with missed = 2, still at the place in the queue the first
    // one took.
    void add_sample(const PollSample& sample) {
        auto [at, added] = samples.try_emplace(sample.poll, Waiting{sample, 0});
        if (added) {
            sample_order.push_back(sample.poll);
        } else {
            at->second.missed += 1;
            at->second.sample = sample;
        }
    }

    void add_job(PollId id, const json::object* job) {
        if (resync) return;
        auto [at, added] = jobs.try_emplace(id);
        // A later change of the same job overwrites the one that waits and keeps its place; a null
        // job is stored as nullopt, meaning deleted.
        at->second = job ? std::optional<json::object>(*job) : std::nullopt;
        if (added) job_order.push_back(id);
        // The 4097th job with a waiting change drops them all in favour of a single resync
        // message.
        if (jobs.size() > MAX_PENDING_JOB_CHANGES) {
            jobs.clear();
            job_order.clear();
            resync = true;
        }
    }

    void drop_samples_of(PollId id) {
        if (samples.erase(id)) sample_order.erase(std::find(sample_order.begin(), sample_order.end(), id));
    }

    // What goes out next: answers to the page first, then job changes, then samples, each
    // kind oldest first.
    std::optional<std::string> next() {
        if (!replies.empty()) {
            std::string text = std::move(replies.front());
            replies.pop_front();
            return text;
        }
        if (resync) {
            // Cleared before the text is written, so changes that come during the write are queued
            // and follow it.
            resync = false;
            return json::serialize(json::object{{"type", "resync"}});
        }
        if (!job_order.empty()) {
            const PollId id = job_order.front();
            job_order.pop_front();
            auto node = jobs.extract(id);
            return job_text(id, node.mapped());
        }
        if (!sample_order.empty()) {
            const PollId id = sample_order.front();
            sample_order.pop_front();
            // The entry leaves the map before the write begins; a sample that arrives meanwhile
            // starts a new one with missed at 0.
            auto node = samples.extract(id);
            return sample_text(node.mapped().sample, node.mapped().missed);
        }
        return std::nullopt;
    }

    // While this is true, polls is empty: answer() clears it and adds no ids until the page
    // unsubscribes from all.
    bool all = false;
    std::set<PollId> polls;
    std::deque<std::string> replies;
    bool resync = false;
    std::deque<PollId> job_order;
    std::unordered_map<PollId, std::optional<json::object>> jobs;  // nullopt: deleted
    std::deque<PollId> sample_order;
    std::unordered_map<PollId, Waiting> samples;
    bool closed = false;
    asio::steady_timer wake;
};

namespace {

using Page = LiveHub::Page;

// The ids of a "subscribe" or "unsubscribe" member: "all" (nullopt) or a list of job ids.
struct Named {
    bool all = false;
    std::set<PollId> ids;
};

std::optional<Named> named_ids(const json::value& value, std::string& problem) {
    if (value.is_string() && value.get_string() == "all") return Named{true, {}};
    if (!value.is_array()) {
        problem = "expected \"all\" or a list of poll ids";
        return std::nullopt;
    }
    const auto& list = value.get_array();
    if (list.size() > MAX_IDS_PER_MESSAGE) {
        problem = fmt::format("at most {} poll ids per message", MAX_IDS_PER_MESSAGE);
        return std::nullopt;
    }
    Named named;
    for (const auto& item : list) {
        // Boost.JSON parses an integer as int64 when it fits, so 0 and -3 reach the last branch,
        // as do 1.5 and anything above INT64_MAX. One bad id rejects the whole message.
        if (item.is_int64() && item.get_int64() >= 1) {
            named.ids.insert(item.get_int64());
        } else if (item.is_uint64() && item.get_uint64() <= static_cast<std::uint64_t>(INT64_MAX)) {
            named.ids.insert(static_cast<PollId>(item.get_uint64()));
        } else {
            problem = "poll ids are positive integers";
            return std::nullopt;
        }
    }
    return named;
}

json::value subscription_value(const Page& page) {
    if (page.all) return "all";
    json::array ids;
    for (const PollId id : page.polls) ids.emplace_back(id);
    return ids;
}

}  // namespace

LiveHub::LiveHub() = default;

LiveHub::~LiveHub() = default;

void LiveHub::on_sample(const PollSample& sample) {
    latest_.insert_or_assign(sample.poll, sample);
    for (Page* page : pages_) {
        if (!page->wants(sample.poll)) continue;
        page->add_sample(sample);
        page->notify();
    }
}

void LiveHub::on_job(PollId id, const json::object* job) {
    // Without this a page that subscribes after the deletion would still be sent the job's last
    // sample.
    if (!job) latest_.erase(id);
    for (Page* page : pages_) {
        // A waiting sample would otherwise go out after the deletion, since next() sends job
        // changes first.
        if (!job) page->drop_samples_of(id);
        page->add_job(id, job);
        page->notify();
    }
}

asio::awaitable<void> LiveHub::serve(http::WebSocketChannel& channel) {
    if (pages_.size() >= MAX_LIVE_PAGES) {
        co_await channel.write(error_text(fmt::format("at most {} live pages at once", MAX_LIVE_PAGES)));
        co_return;
    }
    Page page(co_await asio::this_coro::executor);
    // pages_ holds a pointer into this coroutine's frame. Unregister takes it out on every way
    // out, exceptions included, and before page itself is destroyed; a list iterator stays valid
    // while other pages come and go.
    const auto registered = pages_.insert(pages_.end(), &page);
    struct Unregister {
        std::list<Page*>& pages;
        std::list<Page*>::iterator at;
        ~Unregister() { pages.erase(at); }
    } unregister{pages_, registered};

    // Takes the page's messages until it leaves or sends faster than it reads.
    auto read_loop = [&]() -> asio::awaitable<void> {
        while (auto text = co_await channel.read()) {
            if (page.closed) break;
            page.replies.push_back(answer(page, *text));
            page.notify();
            if (page.replies.size() > MAX_PENDING_REPLIES) break;
        }
        page.closed = true;
        page.notify();
    };
    // Sends what waits, and sleeps until more comes.
    auto write_loop = [&]() -> asio::awaitable<void> {
        while (!page.closed) {
            if (auto text = page.next()) {
                if (!co_await channel.write(std::move(*text))) page.closed = true;
                continue;
            }
            // Sleeps without a deadline, until a cancel. Nothing suspends between next() finding
            // nothing and this wait, so no notify() can slip in between and be lost.
            page.wake.expires_at(asio::steady_timer::time_point::max());
            co_await page.wake.async_wait(use_tuple);
        }
    };
    // Waits for both loops to end, since both use page by reference; an exception in one cancels
    // the other.
    co_await (read_loop() && write_loop());
}

std::string LiveHub::answer(Page& page, const std::string& text) {
    boost::system::error_code ec;
    const json::value message = json::parse(text, ec);
    if (ec || !message.is_object()) return error_text("expected a JSON object");
    const auto& members = message.get_object();
    std::string problem;
    if (const auto* subscribe = members.if_contains("subscribe")) {
        const auto named = named_ids(*subscribe, problem);
        if (!named) return error_text(fmt::format("subscribe: {}", problem));
        const bool had_all = page.all;
        // Takes only jobs the page was not already getting, so repeating a subscription does not
        // send old samples again.
        std::vector<PollId> added;
        if (named->all) {
            if (!had_all)
                for (const auto& [id, sample] : latest_)
                    if (!page.polls.contains(id)) added.push_back(id);
            page.all = true;
            page.polls.clear();
        } else if (!page.all) {
            for (const PollId id : named->ids)
                if (page.polls.insert(id).second) added.push_back(id);
        }
        // A page that subscribes is shown the latest value of each job at once.
        std::sort(added.begin(), added.end());
        for (const PollId id : added)
            if (auto latest = latest_.find(id); latest != latest_.end()) page.add_sample(latest->second);
    } else if (const auto* unsubscribe = members.if_contains("unsubscribe")) {
        const auto named = named_ids(*unsubscribe, problem);
        if (!named) return error_text(fmt::format("unsubscribe: {}", problem));
        if (named->all) {
            page.all = false;
            page.polls.clear();
        } else {
            for (const PollId id : named->ids) page.polls.erase(id);
        }
        // Drops waiting samples the page no longer wants. While it is subscribed to all, wants()
        // holds for each and nothing is dropped.
        for (auto it = page.sample_order.begin(); it != page.sample_order.end();) {
            if (page.wants(*it)) {
                ++it;
                continue;
            }
            page.samples.erase(*it);
            it = page.sample_order.erase(it);
        }
    } else {
        return error_text("expected \"subscribe\" or \"unsubscribe\"");
    }
    return json::serialize(json::object{{"type", "subscribed"}, {"polls", subscription_value(page)}});
}

}  // namespace korvane::engine

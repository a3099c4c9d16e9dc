#pragma once
// Live values for the pages: each page on the WebSocket at /api/live names the jobs it wants
// ({"subscribe": [ids]} or {"subscribe": "all"}) and is sent every poll of them as it comes,
// and every change of any job, so a tab sees jobs made in another.
//
// A page that reads slower than the polls come never makes Korvane queue without bound: what
// waits for it is at most one sample per job (the latest, with the count of those it replaced,
// "missed") and one change per job; the history still has every sample.

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <unordered_map>

#include <boost/asio/awaitable.hpp>

#include "engine/poll_types.hpp"
#include "http/websocket.hpp"

namespace korvane::engine {

// Pages served at once; one more is told so and closed.
inline constexpr std::size_t MAX_LIVE_PAGES = 64;
// Job changes that may wait for one page; past it the page is told to read the job list anew.
inline constexpr std::size_t MAX_PENDING_JOB_CHANGES = 4096;
// Answers to a page's own messages that may wait; a page that sends faster than it reads is closed.
inline constexpr std::size_t MAX_PENDING_REPLIES = 64;

class LiveHub : public PollListener {
public:
    LiveHub();
    ~LiveHub() override;
    LiveHub(const LiveHub&) = delete;
    LiveHub& operator=(const LiveHub&) = delete;

    void on_sample(const PollSample& sample) override;
    void on_job(PollId id, const boost::json::object* job) override;

    // Serves one page until it leaves. Runs on the event loop, as the listener calls do.
    boost::asio::awaitable<void> serve(http::WebSocketChannel& channel);

    std::size_t pages() const { return pages_.size(); }

    struct Page;

private:
    // The answer to one message of `page`: what it is subscribed to now, or what was wrong.
    // Jobs it newly names are queued with their latest sample. While subscribed to all, a
    // list to unsubscribe changes nothing.
    std::string answer(Page& page, const std::string& text);

    std::list<Page*> pages_;
    // The latest sample of each job: what a page that subscribes is sent first.
    std::unordered_map<PollId, PollSample> latest_;
};

}  // namespace korvane::engine

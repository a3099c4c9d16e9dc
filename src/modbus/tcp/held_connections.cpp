/*
 * Lends out one connection per host and port, one holder at a time, and keeps it open between
 * holders. acquire finds or creates the entry and returns a Lease at once when the entry is free;
 * otherwise the caller sleeps on its own timer in the entry's queue. Destroying the Lease runs
 * release, which passes the turn to the first waiter, starts the idle countdown, or forgets an
 * entry whose connection is closed. State and entries are shared pointers, so a Lease still works
 * after stop has emptied the map.
 */
#include "modbus/tcp/held_connections.hpp"

#include <algorithm>
#include <deque>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace korvane::modbus_tcp {

namespace asio = boost::asio;
using Key = std::pair<std::string, std::uint16_t>;

namespace {

struct Waiter {
    explicit Waiter(const asio::any_io_executor& executor) : timer(executor) {}
    asio::steady_timer timer;  // its own time limit; cancelled when the turn comes
    bool granted = false;
};

}  // namespace

struct HeldConnections::Entry {
    Key key;
    std::unique_ptr<ModbusTcpTransport> transport;
    std::unique_ptr<asio::steady_timer> idle;
    unsigned idle_generation = 0;  // a stale idle wake-up must not close a connection used since
    bool busy = false;
    std::deque<std::shared_ptr<Waiter>> waiters;
};

struct HeldConnections::State {
    std::chrono::steady_clock::duration idle_close{};
    modbus::TrafficLog* traffic = nullptr;
    bool stopped = false;
    std::map<Key, std::shared_ptr<Entry>> entries;

    // Compares the pointer as well as the key, so a newer entry under the same host and port is
    // not erased by mistake.
    void forget(const std::shared_ptr<Entry>& entry) {
        const auto it = entries.find(entry->key);
        if (it != entries.end() && it->second == entry) entries.erase(it);
    }
};

namespace {

void arm_idle_close(const std::shared_ptr<HeldConnections::State>& state,
                    const std::shared_ptr<HeldConnections::Entry>& entry) {
    // Cancelling a timer cannot recall a wake-up that is already queued with success, so the
    // number decides. If this countdown took number 2, the next acquire raises it to 3, and the
    // old wake-up sees 2 against 3 and leaves the connection alone.
    const unsigned generation = ++entry->idle_generation;
    entry->idle->expires_after(state->idle_close);
    // Weak pointers, so that a pending countdown does not keep a discarded entry or the whole
    // state alive.
    entry->idle->async_wait([weak_state = std::weak_ptr(state), weak_entry = std::weak_ptr(entry),
                             generation](const boost::system::error_code& ec) {
        if (ec) return;
        const auto state = weak_state.lock();
        const auto entry = weak_entry.lock();
        if (!state || !entry || entry->busy || entry->idle_generation != generation) return;
        entry->transport->close();
        state->forget(entry);
    });
}

void release(const std::shared_ptr<HeldConnections::State>& state,
             const std::shared_ptr<HeldConnections::Entry>& entry) {
    entry->busy = false;
    if (state->stopped) {
        entry->transport->close();
        return;
    }
    if (!entry->waiters.empty()) {
        const auto next = entry->waiters.front();
        entry->waiters.pop_front();
        // The turn is handed over directly: busy is true again before the waiter wakes, so a
        // request arriving in between has to queue. granted is set before the cancel because the
        // woken coroutine reads it to tell a turn from a timeout.
        next->granted = true;
        entry->busy = true;
        next->timer.cancel();
        return;
    }
    if (entry->transport->is_open())
        arm_idle_close(state, entry);
    else
        state->forget(entry);
}

}  // namespace

HeldConnections::Lease::Lease(std::shared_ptr<State> state, std::shared_ptr<Entry> entry)
    : state_(std::move(state)), entry_(std::move(entry)) {}

HeldConnections::Lease::Lease(Lease&& other) noexcept
    : state_(std::move(other.state_)), entry_(std::move(other.entry_)) {}

HeldConnections::Lease::~Lease() {
    // A moved-from Lease has no entry and must not give the turn back a second time.
    if (entry_) release(state_, entry_);
}

ModbusTcpTransport& HeldConnections::Lease::transport() { return *entry_->transport; }

void HeldConnections::Lease::drop() noexcept { entry_->transport->close(); }

HeldConnections::HeldConnections(std::chrono::steady_clock::duration idle_close, modbus::TrafficLog* traffic)
    : state_(std::make_shared<State>()) {
    state_->idle_close = idle_close;
    state_->traffic = traffic;
}

HeldConnections::~HeldConnections() { stop(); }

asio::awaitable<std::optional<HeldConnections::Lease>> HeldConnections::acquire(std::string host, std::uint16_t port,
                                                                                double wait_limit_s) {
    // A copy in the coroutine keeps the state alive if the HeldConnections object is destroyed
    // during the wait.
    const auto state = state_;
    if (state->stopped) co_return std::nullopt;
    const auto executor = co_await asio::this_coro::executor;
    Key key{std::move(host), port};
    auto& slot = state->entries[key];
    if (!slot) {
        slot = std::make_shared<Entry>();
        slot->key = key;
        slot->transport = std::make_unique<ModbusTcpTransport>(executor, key.first, port, wait_limit_s,
                                                               system_resolver(), state->traffic);
        slot->idle = std::make_unique<asio::steady_timer>(executor);
    }
    const auto entry = slot;
    if (!entry->busy && entry->waiters.empty()) {
        entry->busy = true;
        ++entry->idle_generation;
        entry->idle->cancel();
        co_return Lease(state, entry);
    }
    auto waiter = std::make_shared<Waiter>(executor);
    waiter->timer.expires_after(
        std::chrono::duration_cast<asio::steady_timer::duration>(std::chrono::duration<double>(wait_limit_s)));
    entry->waiters.push_back(waiter);
    boost::system::error_code ignored;
    co_await waiter->timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    // The timer's result is ignored because it can expire just before the turn is granted. By then
    // release has already marked the entry busy for this waiter, so it must take the Lease or the
    // turn would be lost.
    if (waiter->granted) co_return Lease(state, entry);
    std::erase(entry->waiters, waiter);
    co_return std::nullopt;
}

std::size_t HeldConnections::open_count() const {
    return static_cast<std::size_t>(std::count_if(state_->entries.begin(), state_->entries.end(),
                                                  [](const auto& kv) { return kv.second->transport->is_open(); }));
}

void HeldConnections::stop() noexcept {
    state_->stopped = true;
    for (auto& [key, entry] : state_->entries) {
        entry->transport->close();
        entry->idle->cancel();
        // These waiters wake with granted still false and return nullopt. A current holder finds
        // its connection closed, and its release sees stopped and arms no new countdown.
        for (auto& waiter : entry->waiters) waiter->timer.cancel();
        entry->waiters.clear();
    }
    state_->entries.clear();
}

}  // namespace korvane::modbus_tcp

// The thread behind MqttLink, on libmosquitto. It drives the library itself: the library's
// socket and a wake-up pipe in one poll(), then loop_read / loop_write / loop_misc, so that
// every callback runs on this thread and a new message is sent at once instead of at the
// library's next tick.
#if defined(KORVANE_WITH_MQTT)

#include <poll.h>
#include <unistd.h>
#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <mosquitto.h>

#include "services/mqtt_link.hpp"

namespace korvane {

namespace {

using namespace std::chrono_literals;

constexpr auto FIRST_PAUSE = 500ms;  // before the first reconnect; doubled up to LAST_PAUSE
constexpr auto LAST_PAUSE = 30s;

// Each link's thread comes through here, but the library's global setup has to run once, before
// any other call to it.
void init_library() {
    static std::once_flag once;
    std::call_once(once, [] { mosquitto_lib_init(); });
}

}  // namespace

bool mqtt_built_in() { return true; }

// Runs one broker connection on its own thread. Other threads touch only the queue, its byte
// count, the stop flag and the state, under `mutex`, plus the wake-up pipe and its atomic flag.
// The client handle, in_flight and the callback results belong to the worker thread and need no
// lock.
struct MqttLink::Worker {
    explicit Worker(BrokerSettings s) : settings(std::move(s)) {
        if (::pipe(wake_pipe) != 0) throw std::runtime_error("cannot make the wake-up pipe of an MQTT link");
        // Neither end may block: a full pipe must not hold up enqueue, and drain_wake reads until
        // nothing is left.
        for (int fd : wake_pipe) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        // Started last, when the pipe and the members that run uses are ready.
        thread = std::thread([this] { run(); });
    }
    ~Worker() {
        {
            std::lock_guard lock(mutex);
            stopping = true;
        }
        // The thread can be waiting in two places: the notify ends a reconnect pause, the pipe
        // byte ends a poll. A connect under way is not interrupted, so the join waits for it. The
        // pipe closes only after the join, as the thread still uses it.
        changed.notify_all();
        wake();
        thread.join();
        ::close(wake_pipe[0]);
        ::close(wake_pipe[1]);
    }

    BrokerSettings settings;
    std::thread thread;
    int wake_pipe[2] = {-1, -1};
    // Set while a wake-up is under way, so a burst of messages does not write a byte for each one.
    std::atomic<bool> wake_pending{false};

    // Shared with the loop, under `mutex`.
    mutable std::mutex mutex;
    std::condition_variable changed;
    bool stopping = false;
    std::deque<OutgoingMessage> queue;
    // Sum of size_of over `queue` alone; messages in flight are not in it, so each push and pop
    // has to adjust it.
    std::size_t queue_bytes = 0;
    LinkState state;

    // This thread's own.
    mosquitto* mosq = nullptr;
    std::map<int, OutgoingMessage> in_flight;  // by message id, until the broker took it
    std::vector<int> confirmed;                // told by the library, settled after each call
    bool connack = false;
    int connack_code = -1;

    static std::size_t size_of(const OutgoingMessage& m) { return m.topic.size() + m.payload.size(); }

    // Under `mutex`: the oldest go until the queue is within both bounds.
    void trim() {
        const auto most_messages = static_cast<std::size_t>(settings.queue_messages);
        const auto most_bytes = static_cast<std::size_t>(settings.queue_bytes);
        // With a limit of 100 bytes, a queue of 60 and 30 that gets 50 more stands at 140; the 60
        // goes and 80 remain. A message larger than the limit by itself empties the queue and goes
        // too.
        while (!queue.empty() && (queue.size() > most_messages || queue_bytes > most_bytes)) {
            queue_bytes -= size_of(queue.front());
            queue.pop_front();
            ++state.dropped;
        }
        state.queued = queue.size() + in_flight_count;
    }
    std::size_t in_flight_count = 0;  // mirrors in_flight.size() for the state, under `mutex`

    void enqueue(OutgoingMessage message) {
        {
            std::lock_guard lock(mutex);
            queue_bytes += size_of(message);
            queue.push_back(std::move(message));
            trim();
        }
        // The message is queued before the flag is looked at, so whoever clears the flag
        // afterwards will find it in the queue.
        if (!wake_pending.exchange(true)) wake();
    }

    void wake() {
        const char byte = 1;
        [[maybe_unused]] const auto ignored = ::write(wake_pipe[1], &byte, 1);
    }

    void drain_wake() {
        // Cleared before the reading. The other way round, a message queued between the two would
        // see the flag still set, write no byte and wait for the poll to time out.
        wake_pending = false;
        char bytes[64];
        while (::read(wake_pipe[0], bytes, sizeof bytes) > 0) {
        }
    }

    void set_error(std::string error) {
        std::lock_guard lock(mutex);
        state.last_error = std::move(error);
    }

    void set_connected(bool connected) {
        std::lock_guard lock(mutex);
        state.connected = connected;
        // An error stays visible through the failed attempts until a broker accepts the connection
        // again.
        if (connected) state.last_error.reset();
    }

    bool should_stop() {
        std::lock_guard lock(mutex);
        return stopping;
    }

    // Waits `pause` or until stopped; true when stopped.
    bool pause_for(std::chrono::milliseconds pause) {
        std::unique_lock lock(mutex);
        // The predicate covers a stop that came before the wait began as well as spurious
        // wake-ups.
        return changed.wait_for(lock, pause, [this] { return stopping; });
    }

    void run() {
        init_library();
        auto pause = std::chrono::duration_cast<std::chrono::milliseconds>(FIRST_PAUSE);
        while (!should_stop()) {
            const bool was_connected = connect_and_serve();
            // The library client is already destroyed here, so no callback can still confirm one
            // of these messages.
            give_back_unconfirmed();
            if (was_connected) pause = std::chrono::duration_cast<std::chrono::milliseconds>(FIRST_PAUSE);
            if (pause_for(pause)) break;
            // Brokers that stay away are tried after 0.5, 1, 2, 4, 8 and 16 seconds, then every
            // 30, since 32 is over the limit. An accepted connection starts the series again.
            pause = std::min(pause * 2, std::chrono::duration_cast<std::chrono::milliseconds>(LAST_PAUSE));
        }
    }

    // Messages the broker has not confirmed go back in front of the queue, oldest first.
    void give_back_unconfirmed() {
        std::lock_guard lock(mutex);
        // Walked backwards because each one is pushed to the front: 6, 5, 4 leaves 4, 5, 6.
        for (auto it = in_flight.rbegin(); it != in_flight.rend(); ++it) {
            queue_bytes += size_of(it->second);
            queue.push_front(std::move(it->second));
        }
        in_flight.clear();
        in_flight_count = 0;
        // Messages may have arrived in the meantime, so the returned ones can push the queue over
        // its bounds; being in front, they are the first to go.
        trim();
    }

    // Called from within the library's loop calls on this thread. It only notes the answer; serve
    // acts on it once the call has returned.
    static void on_connect(mosquitto*, void* self, int code) {
        auto* w = static_cast<Worker*>(self);
        w->connack = true;
        w->connack_code = code;
    }
    static void on_publish(mosquitto*, void* self, int mid) { static_cast<Worker*>(self)->confirmed.push_back(mid); }

    void settle_confirmed() {
        if (confirmed.empty()) return;
        std::lock_guard lock(mutex);
        // Only an id still in in_flight counts as sent, so a repeated or unknown one changes
        // nothing.
        for (const int mid : confirmed)
            if (in_flight.erase(mid) > 0) ++state.sent;
        confirmed.clear();
        in_flight_count = in_flight.size();
        state.queued = queue.size() + in_flight_count;
    }

    // Destroys the client on every way out of connect_and_serve, early returns included.
    struct Client {
        mosquitto* handle;
        ~Client() { mosquitto_destroy(handle); }
    };

    // One connection, from connect to its end. True when the broker accepted it.
    bool connect_and_serve() {
        const auto address = parse_broker_url(settings.url);
        if (!address) {
            set_error("the broker address cannot be read");
            return false;
        }
        // The session is clean, so the broker keeps nothing between connections and resending
        // rests on give_back_unconfirmed. `this` comes back to the callbacks as `self`.
        Client client{mosquitto_new(settings.client_id.c_str(), true, this)};
        if (!client.handle) {
            set_error("cannot make an MQTT client");
            return false;
        }
        mosq = client.handle;
        mosquitto_int_option(mosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
        mosquitto_max_inflight_messages_set(mosq, MAX_IN_FLIGHT);
        mosquitto_connect_callback_set(mosq, on_connect);
        mosquitto_publish_callback_set(mosq, on_publish);
        if (settings.username)
            mosquitto_username_pw_set(mosq, settings.username->c_str(),
                                      settings.password ? settings.password->c_str() : nullptr);
        if (address->tls) {
            const char* ca_file = settings.ca_file ? settings.ca_file->c_str() : nullptr;
            // The library needs a CA file or a directory; without a file of the user's own, the
            // system's directory is used.
            const char* ca_path = settings.ca_file ? nullptr : "/etc/ssl/certs";
            if (const int rc = mosquitto_tls_set(mosq, ca_file, ca_path, nullptr, nullptr, nullptr);
                rc != MOSQ_ERR_SUCCESS) {
                set_error(std::string("TLS: ") + mosquitto_strerror(rc));
                return false;
            }
        }
        // Left over from an earlier connection, a true value would make serve take this one as
        // answered before the broker replied.
        connack = false;
        // Success means only that the connection was made and the request sent; the broker's
        // verdict comes later through on_connect.
        if (const int rc =
                mosquitto_connect(mosq, address->host.c_str(), address->port, static_cast<int>(settings.keep_alive));
            rc != MOSQ_ERR_SUCCESS) {
            set_error(rc == MOSQ_ERR_ERRNO ? std::string("cannot connect: ") + std::strerror(errno)
                                           : std::string("cannot connect: ") + mosquitto_strerror(rc));
            return false;
        }
        const bool accepted = serve();
        set_connected(false);
        return accepted;
    }

    // Hands queued messages to the library while fewer than MAX_IN_FLIGHT wait for the broker.
    bool feed() {
        // The mutex is released before mosquitto_publish, so a slow socket write does not hold up
        // enqueue. False is returned only when the connection is gone.
        while (in_flight.size() < MAX_IN_FLIGHT) {
            OutgoingMessage message;
            {
                std::lock_guard lock(mutex);
                if (queue.empty()) return true;
                message = std::move(queue.front());
                queue.pop_front();
                queue_bytes -= size_of(message);
                // Counted from the moment it leaves the queue, so a trim on another thread still
                // includes it in `queued`.
                ++in_flight_count;
            }
            int mid = 0;
            const int rc =
                mosquitto_publish(mosq, &mid, message.topic.c_str(), static_cast<int>(message.payload.size()),
                                  message.payload.data(), message.qos, message.retain);
            if (rc == MOSQ_ERR_SUCCESS) {
                in_flight.emplace(mid, std::move(message));
                // The publish callback can run inside mosquitto_publish, before the message is in
                // in_flight. Settling after the emplace finds it there; settling earlier would
                // discard the confirmation.
                settle_confirmed();
                continue;
            }
            std::lock_guard lock(mutex);
            --in_flight_count;
            if (rc == MOSQ_ERR_NO_CONN || rc == MOSQ_ERR_CONN_LOST) {
                // Back to its old place in front. The bounds are checked soon after, when
                // give_back_unconfirmed trims.
                queue_bytes += size_of(message);
                queue.push_front(std::move(message));
                return false;
            }
            // The broker can never take this one (a topic or size it refuses): let it go.
            ++state.dropped;
            state.last_error = std::string("a message was refused: ") + mosquitto_strerror(rc);
        }
        return true;
    }

    // Each round feeds, waits, lets the library read, write and do its upkeep, then settles what
    // was confirmed. The result tells run whether the broker accepted the connection, even if it
    // was lost later.
    bool serve() {
        bool accepted = false;
        while (!should_stop()) {
            if (accepted && !feed()) return true;
            const int sock = mosquitto_socket(mosq);
            if (sock < 0) return accepted;
            // POLLOUT is asked for only when there is something to write; a socket is nearly
            // always writable, and poll would otherwise return at once and spin.
            pollfd fds[2] = {{sock, static_cast<short>(POLLIN | (mosquitto_want_write(mosq) ? POLLOUT : 0)), 0},
                             {wake_pipe[0], POLLIN, 0}};
            // The one-second limit lets loop_misc run on a quiet connection, which keep-alive
            // depends on. After EINTR both revents are still 0, so the round goes on without a
            // read.
            if (::poll(fds, 2, 1000) < 0 && errno != EINTR) return accepted;
            if (fds[1].revents & POLLIN) drain_wake();
            int rc = MOSQ_ERR_SUCCESS;
            // Errors and hang-ups go to the read as well, so that the library reports them through
            // rc.
            if (fds[0].revents & (POLLIN | POLLERR | POLLHUP)) rc = mosquitto_loop_read(mosq, 1);
            // Asked afresh, because the read may have produced a reply to send.
            if (rc == MOSQ_ERR_SUCCESS && mosquitto_want_write(mosq)) rc = mosquitto_loop_write(mosq, 1);
            if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_loop_misc(mosq);
            settle_confirmed();
            // Looked at before rc: a refusal can also end the connection, and the broker's reason
            // says more than a lost connection would.
            if (connack && !accepted) {
                if (connack_code != 0) {
                    set_error(std::string("the broker refused the connection: ") +
                              mosquitto_connack_string(connack_code));
                    return false;
                }
                accepted = true;
                set_connected(true);
            }
            if (rc != MOSQ_ERR_SUCCESS) {
                set_error(rc == MOSQ_ERR_ERRNO ? std::string("connection lost: ") + std::strerror(errno)
                                               : std::string("connection lost: ") + mosquitto_strerror(rc));
                return accepted;
            }
        }
        return accepted;
    }
};

MqttLink::MqttLink(BrokerSettings settings) : worker_(std::make_unique<Worker>(std::move(settings))) {}
MqttLink::~MqttLink() = default;
void MqttLink::enqueue(OutgoingMessage message) { worker_->enqueue(std::move(message)); }
// Copied under the worker's mutex, so the counters and the error text belong to the same moment.
LinkState MqttLink::state() const {
    std::lock_guard lock(worker_->mutex);
    return worker_->state;
}

}  // namespace korvane

#endif

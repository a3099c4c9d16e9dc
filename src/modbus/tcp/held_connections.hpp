#pragma once
// Held Modbus TCP connections: at most one per device (host, port), shared by the requests
// that ask for it. Many devices accept only a handful of connections and some take tens of
// milliseconds to accept one, so a poller that asks often keeps its connection instead of
// opening one per request.
//
// - Requests to one device take turns on its connection, first come first served; a request
//   that cannot have its turn within its own time limit gives up.
// - A connection nobody has used for `idle_close` (10 s) is closed.
// - Whoever holds the turn drops the connection after any failure (no reply, a reply that
//   breaks the protocol, a connection error): a late reply must never be taken as the next
//   request's answer. The next turn opens a fresh connection.
//
// Everything runs on the one event loop: no threads, no locks. The connections are made
// lazily on the executor of the first request, so the object may be created before the loop
// and outlive it, provided stop() runs while the loop still exists.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "modbus/tcp/tcp_transport.hpp"

namespace korvane::modbus_tcp {

class HeldConnections {
public:
    static constexpr std::chrono::steady_clock::duration IDLE_CLOSE = std::chrono::seconds(10);

    // `traffic`, when given, records the frames of every held connection; it must outlive them.
    explicit HeldConnections(std::chrono::steady_clock::duration idle_close = IDLE_CLOSE,
                             modbus::TrafficLog* traffic = nullptr);
    ~HeldConnections();
    HeldConnections(const HeldConnections&) = delete;
    HeldConnections& operator=(const HeldConnections&) = delete;

    struct State;
    struct Entry;

    // The turn on one device's connection; the next request in line gets it when this goes.
    class Lease {
    public:
        Lease(std::shared_ptr<State> state, std::shared_ptr<Entry> entry);
        Lease(Lease&& other) noexcept;
        Lease& operator=(Lease&&) = delete;
        ~Lease();

        // The connection, opened or not (is_open()); set its time limit before use.
        ModbusTcpTransport& transport();
        // Closes the connection after a failure: the next turn opens a fresh one.
        void drop() noexcept;

    private:
        std::shared_ptr<State> state_;
        std::shared_ptr<Entry> entry_;
    };

    // Waits for the turn on the connection to host:port, at most `wait_limit_s`; nullopt
    // when it did not come in time or the connections were stopped meanwhile.
    boost::asio::awaitable<std::optional<Lease>> acquire(std::string host, std::uint16_t port, double wait_limit_s);

    // Connections open now (for tests and diagnostics).
    std::size_t open_count() const;

    // Closes every connection and sends every waiting request away. Later requests get no turn.
    void stop() noexcept;

private:
    std::shared_ptr<State> state_;
};

}  // namespace korvane::modbus_tcp

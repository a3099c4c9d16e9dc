#pragma once
// What went wrong with an operation, said in protocol terms, and the outcome that carries
// either the result or that failure. The transports and clients return it; only the routes
// word it for people (each transport's error family), so a failure is told once, at the top.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace korvane::modbus {

enum class Fault {
    argument_refused,    // the request cannot be sent as asked; detail: why
    connect_timed_out,   // the connection was not set up in time; host, port
    unreachable,         // the device could not be reached (refused, unknown host...); host, port
    no_reply,            // no whole reply in time, or the connection failed before one
    exception_reply,     // the device's exception reply; code (absent: function code alone), detail: its text form
    reply_without_data,  // a read answered by its function code alone; reply, unit
    protocol_broken,     // a reply or its framing broke the protocol; detail: how
    serial_io,        // the serial line failed (no reply, unreadable reply, device file gone); detail: the line's text
    serial_protocol,  // a frame came over the serial line but broke the protocol; detail: how
    not_connected,    // no serial line is open to send on
    line_replaced,    // the serial line a scan started on was closed or replaced meanwhile; detail: its port
    other,            // anything else; detail: its text
};

struct Failure {
    Fault fault{};
    std::string detail{};
    std::optional<int> code{};
    std::vector<std::uint8_t> reply{};
    std::uint8_t unit{};
    std::string host{};
    std::int64_t port{};
};

// The result of an operation, or the failure that ended it.
template <class T>
class Outcome {
public:
    // What Asio builds before a result arrives (co_spawn of a serial job): a failure of no known cause.
    Outcome() : state_(std::in_place_index<1>, Failure{.fault = Fault::other}) {}
    Outcome(T value) : state_(std::in_place_index<0>, std::move(value)) {}
    Outcome(Failure failure) : state_(std::in_place_index<1>, std::move(failure)) {}

    bool ok() const { return state_.index() == 0; }
    T& value() { return std::get<0>(state_); }
    const T& value() const { return std::get<0>(state_); }
    Failure& failure() { return std::get<1>(state_); }
    const Failure& failure() const { return std::get<1>(state_); }

private:
    std::variant<T, Failure> state_;
};

}  // namespace korvane::modbus

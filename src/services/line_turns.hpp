#pragma once
// Turns on one serial line: the requests of a line take the line one at a time, in the order
// they asked for it, on the event loop. Waiting for a turn holds up nothing else.

#include <deque>
#include <memory>

#include <boost/asio/awaitable.hpp>

namespace korvane {

class LineTurns {
    struct State;

public:
    // The line is the holder's until the Turn goes; then the next in line gets it.
    class Turn {
    public:
        explicit Turn(std::shared_ptr<State> state) : state_(std::move(state)) {}
        Turn(Turn&&) = default;
        Turn& operator=(Turn&&) = delete;
        Turn(const Turn&) = delete;
        ~Turn();

    private:
        std::shared_ptr<State> state_;
    };

    LineTurns();
    // Waits for the line. A waiter whose coroutine is cancelled or destroyed leaves the queue,
    // and a turn handed to it meanwhile passes on.
    boost::asio::awaitable<Turn> take();

private:
    std::shared_ptr<State> state_;
};

}  // namespace korvane

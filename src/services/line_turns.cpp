#include "services/line_turns.hpp"

#include <algorithm>
#include <chrono>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace korvane {

namespace asio = boost::asio;

namespace {

// One coroutine waiting for the line; its timer, which never runs out, is woken by a cancel.
struct Waiter {
    asio::steady_timer* wake;
    bool granted = false;
    bool taken = false;
};

}  // namespace

struct LineTurns::State {
    bool busy = false;
    std::deque<Waiter*> waiting;

    void pass_on() {
        if (waiting.empty()) {
            busy = false;
            return;
        }
        Waiter* next = waiting.front();
        waiting.pop_front();
        next->granted = true;
        next->wake->cancel();
    }
};

LineTurns::Turn::~Turn() {
    if (state_) state_->pass_on();
}

LineTurns::LineTurns() : state_(std::make_shared<State>()) {}

namespace {

// Leaves the queue with the waiting coroutine, however it ends; a turn granted to it and not
// taken goes to the next.
template <class State>
class Place {
public:
    Place(std::shared_ptr<State> state, Waiter& me) : state_(std::move(state)), me_(me) {
        state_->waiting.push_back(&me_);
    }
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;
    ~Place() {
        std::erase(state_->waiting, &me_);
        if (me_.granted && !me_.taken) state_->pass_on();
    }

private:
    std::shared_ptr<State> state_;
    Waiter& me_;
};

}  // namespace

asio::awaitable<LineTurns::Turn> LineTurns::take() {
    auto state = state_;
    if (!state->busy) {
        state->busy = true;
        co_return Turn(state);
    }
    asio::steady_timer wake(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    Waiter me{&wake};
    Place<State> place(state, me);
    boost::system::error_code ignored;
    co_await wake.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    if (!me.granted) throw boost::system::system_error(asio::error::operation_aborted);
    me.taken = true;
    co_return Turn(state);
}

}  // namespace korvane

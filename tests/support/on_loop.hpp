#pragma once
// Runs one coroutine to its end on a loop of the test thread: a fresh loop, or `io` (a real
// serial line stays on the loop of its first exchange).

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace korvane::test {

template <class T>
T on_loop(boost::asio::io_context& io, boost::asio::awaitable<T> task) {
    auto result = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
    io.restart();
    io.run();
    return result.get();
}

template <class T>
T on_loop(boost::asio::awaitable<T> task) {
    boost::asio::io_context io;
    return on_loop(io, std::move(task));
}

}  // namespace korvane::test

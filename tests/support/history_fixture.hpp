#pragma once
// What the history tests share: a scratch folder of their own, samples made to order, and a
// read of the store awaited to its end.

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "engine/history_store.hpp"

namespace korvane::test {

// A fresh folder under the system's temporary folder, removed with its contents at the end.
class ScratchDir {
public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// A fixed moment, so that times in tests read plainly: 2026-12-15T21:00:00Z.
engine::SystemClock::time_point test_epoch();

engine::PollSample ok_sample(engine::PollId poll, std::uint64_t seq, engine::SystemClock::time_point time,
                             std::vector<std::uint16_t> registers);
engine::PollSample failed_sample(engine::PollId poll, std::uint64_t seq, engine::SystemClock::time_point time,
                                 std::string code, std::string detail);

// Runs a read of the store on a loop of its own and gives its result.
template <class F>
auto read_now(engine::HistoryStore& store, F fn) {
    boost::asio::io_context io;
    auto result = boost::asio::co_spawn(io, store.read(std::move(fn)), boost::asio::use_future);
    io.run();
    return result.get();
}

}  // namespace korvane::test

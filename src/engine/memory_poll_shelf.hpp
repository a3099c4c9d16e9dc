#pragma once
// A shelf that keeps job definitions in memory, for as long as it lives: for tests (one shelf
// handed to engine after engine) and for a Korvane without a history database.

#include <map>
#include <mutex>

#include "engine/poll_types.hpp"

namespace korvane::engine {

class MemoryPollShelf final : public PollShelf {
public:
    std::vector<std::pair<PollId, boost::json::object>> load() override;
    void save(PollId id, const boost::json::object& definition) override;
    void remove(PollId id) override;

private:
    mutable std::mutex lock_;  // a test reads it from its own thread
    std::map<PollId, boost::json::object> kept_;
};

}  // namespace korvane::engine

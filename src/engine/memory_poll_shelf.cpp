/*
 * Keeps job definitions in a map ordered by id behind one mutex; load() hands out a copy, which
 * the caller uses without the lock.
 */
#include "engine/memory_poll_shelf.hpp"

namespace korvane::engine {

std::vector<std::pair<PollId, boost::json::object>> MemoryPollShelf::load() {
    std::lock_guard lock(lock_);
    return {kept_.begin(), kept_.end()};
}

void MemoryPollShelf::save(PollId id, const boost::json::object& definition) {
    std::lock_guard lock(lock_);
    kept_[id] = definition;
}

void MemoryPollShelf::remove(PollId id) {
    std::lock_guard lock(lock_);
    kept_.erase(id);
}

}  // namespace korvane::engine

#pragma once
// Where simulated devices are kept between runs of Korvane: each as one JSON object under its
// id (what it is, whether it was running, its faults and generators).

#include <cstdint>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>

namespace korvane::engine {

class SimShelf {
public:
    virtual ~SimShelf() = default;
    // Every kept device, by id.
    virtual std::vector<std::pair<std::int64_t, boost::json::object>> load_devices() = 0;
    virtual void save_device(std::int64_t id, const boost::json::object& kept) = 0;
    virtual void remove_device(std::int64_t id) = 0;
};

// Keeps them in memory for as long as it lives: for tests, and for a Korvane without a data folder.
class MemorySimShelf final : public SimShelf {
public:
    std::vector<std::pair<std::int64_t, boost::json::object>> load_devices() override {
        std::lock_guard guard(lock_);
        return {kept_.begin(), kept_.end()};
    }
    void save_device(std::int64_t id, const boost::json::object& kept) override {
        std::lock_guard guard(lock_);
        kept_[id] = kept;
    }
    void remove_device(std::int64_t id) override {
        std::lock_guard guard(lock_);
        kept_.erase(id);
    }

private:
    std::mutex lock_;  // a test reads it from its own thread
    std::map<std::int64_t, boost::json::object> kept_;
};

}  // namespace korvane::engine

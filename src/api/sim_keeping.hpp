#pragma once
// Simulated devices kept between runs of Korvane: saved after each change, made again at start.

#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "services/sim_devices.hpp"

namespace korvane::engine {
class SimShelf;
}

namespace korvane::api {

// Saves the device as it is now (nothing without a shelf or for an unknown id).
void keep_sim_device(const SimDevices& devices, engine::SimShelf* shelf, SimDeviceId id);

struct SimRestored {
    std::vector<std::string> started;  // "name (where)" of each device serving again
    std::vector<std::string> failed;   // "name (where): why" of each kept one that could not start
};

// Makes every kept device again under its id, with its faults and generators. With `resume`,
// those kept as running start serving; one that cannot stays, stopped with its reason. A kept
// record this Korvane cannot read is skipped and said.
SimRestored restore_sim_devices(SimDevices& devices, engine::SimShelf& shelf,
                                const boost::asio::any_io_executor& executor, bool resume);

}  // namespace korvane::api

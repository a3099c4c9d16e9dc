/*
 * Writes simulated devices to a shelf as JSON and builds them again from it. Saving takes a
 * device's settings, faults and generators from SimDevices and stores them under its id. Restoring
 * sends each stored part through the same records that check API requests, then makes the device
 * first and adds its faults and generators to it. One unreadable device does not stop the others:
 * its error goes into the returned lists.
 */
#include "api/sim_keeping.hpp"

#include <stdexcept>
#include <variant>

#include <boost/json/array.hpp>
#include <fmt/format.h>

#include "api/sim_records.hpp"
#include "engine/sim_shelf.hpp"
#include "http/record.hpp"

namespace korvane::api {

namespace json = boost::json;

namespace {

// The request the record takes from a kept object; std::invalid_argument when it does not.
template <class T>
T bound(const http::Record<T>& record, const json::value& kept) {
    // Kept data gets the same checks as a request, so an edited or outdated entry is refused
    // before it is bound.
    const auto checked = http::validate_record(record.decl(), kept);
    if (!checked.ok()) throw std::invalid_argument(checked.detail());
    return record.bind(checked.values);
}

// A missing or wrongly typed list counts as empty. The static array gives the returned reference
// something lasting to refer to.
const json::array& array_at(const json::object& kept, const char* name) {
    static const json::array none;
    const auto* found = kept.if_contains(name);
    return found && found->is_array() ? found->as_array() : none;
}

}  // namespace

void keep_sim_device(const SimDevices& devices, engine::SimShelf* shelf, SimDeviceId id) {
    if (!shelf) return;
    const auto info = devices.find(id);
    if (!info) return;
    // Faults and generators are dereferenced unchecked because find has just shown that the id
    // exists.
    shelf->save_device(id, sim_kept_json(*info, *devices.faults(id), *devices.generators(id)));
}

SimRestored restore_sim_devices(SimDevices& devices, engine::SimShelf& shelf,
                                const boost::asio::any_io_executor& executor, bool resume) {
    SimRestored restored;
    for (const auto& [id, kept] : shelf.load_devices()) {
        // A provisional name, so that an error raised before the settings are read can still say
        // which device it concerns.
        std::string name = fmt::format("device {}", id);
        try {
            const auto* device = kept.if_contains("device");
            if (!device) throw std::invalid_argument("no device");
            auto asked = sim_settings_of(bound(*sim_device_record(), *device));
            if (auto* problem = std::get_if<std::string>(&asked)) throw std::invalid_argument(*problem);
            auto& settings = std::get<SimDeviceSettings>(asked);
            const auto* running = kept.if_contains("running");
            // A missing or non-boolean flag means the device was not running.
            const bool wanted = running && running->is_bool() && running->as_bool();
            name = fmt::format(
                "{} ({})", settings.name,
                settings.serial() ? settings.line.port : fmt::format("{}:{}", settings.host, settings.port));
            // The two flags differ: the first carries over that the device should run, the second
            // starts it now. Without resume a device keeps its wish to run but is not started.
            auto made = devices.restore(executor, id, std::move(settings), wanted, wanted && resume);
            if (!made.ok()) throw std::invalid_argument(made.failure().detail);
            for (const auto& fault : array_at(kept, "faults"))
                devices.add_fault(id, sim_fault_of(bound(*sim_fault_record(), fault)));
            for (const auto& generator : array_at(kept, "generators"))
                devices.add_generator(id, sim_generator_of(bound(*sim_generator_record(), generator)));
            // A device that is neither running nor in error was simply left stopped, so it is in
            // neither list.
            if (made.value().running)
                restored.started.push_back(name);
            else if (!made.value().error.empty())
                restored.failed.push_back(fmt::format("{}: {}", name, made.value().error));
        } catch (const std::exception& e) {
            restored.failed.push_back(fmt::format("{}: not restored: {}", name, e.what()));
        }
    }
    return restored;
}

}  // namespace korvane::api

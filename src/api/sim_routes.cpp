// The simulated device routes: start, list, read, rename, stop and delete the devices Korvane
// serves, read or write their units' tables, and set their faults and generators. With a
// shelf, every change to a device is kept there, to start it again at Korvane's next start.

#include <charconv>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "api/routers.hpp"
#include "api/sim_keeping.hpp"
#include "api/sim_records.hpp"
#include "engine/sim_shelf.hpp"
#include "errors/failure_kinds.hpp"
#include "services/sim_devices.hpp"

namespace korvane {

namespace asio = boost::asio;
namespace json = boost::json;
using namespace api;

namespace {

// Create, read, rename, start and stop all answer through here, so a client gets the device's
// whole state after each of them and need not ask again.
http::HttpResponse device_answer(const SimDeviceInfo& info) {
    return http::json_response(200, json::object{{"ok", true}, {"device", sim_device_json(info)}});
}

// The status is the caller's choice: 404 when something the path names is missing, 409 when a
// device's address or port cannot be opened, 422 when what the request asks for is refused.
http::HttpResponse refused(int status, const char* code, const std::string& detail) {
    return http::json_response(status, error_payload(code, detail));
}

// Takes the id as the text in the path, not as a number, so an id that is no number at all can be
// answered in the same way as an unknown one.
http::HttpResponse device_not_found(std::string_view id) {
    return refused(404, "SIM_DEVICE_NOT_FOUND", fmt::format("Simulated device {} not found", id));
}

// Reads the whole text as one number, or gives nothing. "12" gives 12, while "12x", an empty text,
// a leading plus sign or a number too large for the type give nothing; so does a minus sign when
// the type is unsigned.
template <class Number>
std::optional<Number> number_of(std::string_view text) {
    Number n{};
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    // The error code catches a text without leading digits and a value out of range; from_chars
    // still succeeds on "12x", so the end pointer must be compared as well to refuse what trails
    // the number.
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return n;
}

// Empty when the path's id is not a number of the id's type. The routes test for that before they
// use the id, and answer it as a device that is not found.
std::optional<SimDeviceId> id_of(const http::PathParams& params) { return number_of<SimDeviceId>(params.at("id")); }

// A device that could not bind its address or open its port.
http::HttpResponse start_failed(const SimDeviceSettings& settings, const std::string& detail) {
    // A serial device is named by its port and a network device by host and port, so the two get
    // different codes, though both are conflicts (409): the request was valid, but the resource
    // could not be had.
    if (settings.serial())
        return refused(409, "PORT_OPEN_FAILED", fmt::format("Cannot open {}: {}", settings.line.port, detail));
    return refused(409, "LISTEN_FAILED",
                   fmt::format("Cannot listen on {}:{}: {}", settings.host, settings.port, detail));
}

// Goes from the request to settings, to a started device, to the shelf, to the answer. Each step
// returns early on failure, so a device that did not start is neither kept nor answered as
// created.
asio::awaitable<http::HttpResponse> create_device_api(SimDevices& devices, engine::SimShelf* shelf, SimDeviceReq req) {
    auto asked = sim_settings_of(req);
    // The variant holds a text when the settings are wrong. Returning here is what makes the
    // std::get of the settings below certain to find them; otherwise it would throw.
    if (auto* problem = std::get_if<std::string>(&asked)) co_return refused(422, "VALIDATION_ERROR", *problem);
    // Kept in a constant of its own because the settings are needed again after the start, for the
    // failure text and for the loopback check.
    const auto settings = std::get<SimDeviceSettings>(asked);
    auto started = devices.start(co_await asio::this_coro::executor, settings);
    if (!started.ok()) {
        const auto& failure = started.failure();
        // This fault is answered as the limit on the number of devices, which is about the request
        // (422); any other failure is taken as an address or port that could not be opened (409).
        if (failure.fault == modbus::Fault::argument_refused)
            co_return refused(422, "TOO_MANY_SIM_DEVICES", failure.detail);
        co_return start_failed(settings, failure.detail);
    }
    boost::system::error_code ec;
    // A serial device has no host to look at, so it is ruled out first. Passing ec keeps
    // make_address from throwing: a host that is not a literal address yields a default address,
    // which is not loopback, and so the warning is logged for it too.
    if (!settings.serial() && !asio::ip::make_address(settings.host, ec).is_loopback())
        spdlog::warn("Simulated device {} listens on {}: anyone who reaches it can read and write its tables",
                     started.value().id, started.value().listen);
    // Comes after the failure returns, so only a device that did start on creation gets onto the
    // shelf.
    keep_sim_device(devices, shelf, started.value().id);
    co_return device_answer(started.value());
}

// The unit's table the path names, or the answer that refuses it.
std::variant<std::pair<modbus::UnitTables*, modbus::Table>, http::HttpResponse> table_of_path(
    SimDevices& devices, const http::PathParams& params) {
    // Device, unit and table are looked up in the order of the path, so the 404 names the first
    // part that is missing.
    const auto id = id_of(params);
    if (!id || !devices.find(*id)) return device_not_found(params.at("id"));
    const auto unit = number_of<unsigned>(params.at("unit"));
    // The range is checked before the cast, because narrowing to eight bits would turn unit 256
    // into unit 0 and reach the wrong tables. A unit that is no number, is above 255 or is not on
    // the device ends up as the same null pointer.
    modbus::UnitTables* tables = unit && *unit <= 255 ? devices.unit(*id, static_cast<std::uint8_t>(*unit)) : nullptr;
    if (!tables)
        return refused(404, "SIM_UNIT_NOT_FOUND",
                       fmt::format("Simulated device {} has no unit {}", params.at("id"), params.at("unit")));
    modbus::Table table{};
    // table_of fills in the table and tells whether the name was known; the value is used only
    // when it returns true.
    if (!modbus::table_of(std::string(params.at("table")), table))
        return refused(404, "SIM_TABLE_NOT_FOUND",
                       fmt::format("No table {} (coils, discrete, holding, input)", params.at("table")));
    // The pointer leads to the device's own tables, not to a copy, so a write through it changes
    // what the device holds. The read and write routes use it without suspending in between; a
    // co_await added there could let the device be deleted while the pointer is still in use.
    return std::pair{tables, table};
}

// Decides which accessor below applies: coils and discrete inputs are stored as bits, holding and
// input tables as 16-bit registers.
bool bit_table(modbus::Table table) { return table == modbus::Table::coils || table == modbus::Table::discrete; }

// Everything but coils falls to the discrete inputs, so call this only when bit_table is true; a
// holding table passed here would silently give the wrong data.
std::vector<bool>& bits_of(modbus::UnitTables& unit, modbus::Table table) {
    return table == modbus::Table::coils ? unit.coils : unit.discrete;
}

// The counterpart for registers: everything but holding falls to the input table, so call it only
// when bit_table is false.
std::vector<std::uint16_t>& registers_of(modbus::UnitTables& unit, modbus::Table table) {
    return table == modbus::Table::holding ? unit.holding : unit.input;
}

// Names the first and last address asked for. Address 98 with 5 values in a table of 100 reads
// "98..102 reaches past the table's last address 99".
http::HttpResponse out_of_table(std::int64_t address, std::size_t count, std::size_t size) {
    return refused(422, "VALIDATION_ERROR",
                   fmt::format("address: {}..{} reaches past the table's last address {}", address,
                               address + static_cast<std::int64_t>(count) - 1, size - 1));
}

asio::awaitable<http::HttpResponse> read_table_api(SimDevices& devices, const http::PathParams& params,
                                                   TableRangeQuery query) {
    auto found = table_of_path(devices, params);
    // A response in the variant is the finished 404 and is sent as it is. Past this line the
    // variant must hold the pair, so std::get<0> cannot throw.
    if (auto* answer = std::get_if<http::HttpResponse>(&found)) co_return std::move(*answer);
    const auto [unit, table] = std::get<0>(found);
    const auto address = static_cast<std::size_t>(query.address), count = static_cast<std::size_t>(query.count);
    const auto size = modbus::table_size(*unit, table);
    // The sum is the address just past the last value, so it may equal the size: in a table of
    // 100, address 95 with 5 values is read (95 to 99), and with 6 values it is refused.
    if (address + count > size) co_return out_of_table(query.address, count, size);
    json::array values;
    values.reserve(count);
    if (bit_table(table)) {
        const auto& bits = bits_of(*unit, table);
        // The cast makes a plain bool of whatever vector<bool> hands back, so bits appear in the
        // JSON as true and false, while registers appear as numbers.
        for (std::size_t i = 0; i < count; ++i) values.emplace_back(static_cast<bool>(bits[address + i]));
    } else {
        const auto& registers = registers_of(*unit, table);
        for (std::size_t i = 0; i < count; ++i) values.emplace_back(registers[address + i]);
    }
    co_return http::json_response(200, json::object{{"ok", true}, {"values", std::move(values)}});
}

asio::awaitable<http::HttpResponse> write_table_api(SimDevices& devices, const http::PathParams& params,
                                                    TableWriteReq req) {
    auto found = table_of_path(devices, params);
    if (auto* answer = std::get_if<http::HttpResponse>(&found)) co_return std::move(*answer);
    const auto [unit, table] = std::get<0>(found);
    const auto address = static_cast<std::size_t>(req.address);
    const auto size = modbus::table_size(*unit, table);
    // Checked before anything is stored, so a write that would run past the end changes nothing,
    // not even the part that fits.
    if (address + req.values.size() > size) co_return out_of_table(req.address, req.values.size(), size);
    if (bit_table(table)) {
        // A pass of its own before the storing loop: if the third of five values is refused, the
        // first two have not been written either.
        for (const auto value : req.values)
            if (value > 1) co_return refused(422, "VALIDATION_ERROR", "values: coils and discrete inputs are 0 or 1");
        auto& bits = bits_of(*unit, table);
        for (std::size_t i = 0; i < req.values.size(); ++i) bits[address + i] = req.values[i] == 1;
    } else {
        // Each value is narrowed to 16 bits when stored, so 65535 is the largest that is kept
        // unchanged.
        auto& registers = registers_of(*unit, table);
        for (std::size_t i = 0; i < req.values.size(); ++i)
            registers[address + i] = static_cast<std::uint16_t>(req.values[i]);
    }
    co_return http::json_response(200, json::object{{"ok", true}});
}

}  // namespace

// The handlers hold devices by reference and the shelf as a plain pointer, so both must outlive
// the returned group. The shelf may be null. Handlers that change what is kept of a device capture
// the shelf; those that only read, or only write tables, do not.
http::RouteGroup sim_router(SimDevices& devices, engine::SimShelf* shelf) {
    http::RouteGroup group("/api", "simulator");
    group.add("GET", "/sim/devices", "list_sim_devices_api", "Simulated devices with their state",
              [&devices]() -> asio::awaitable<http::HttpResponse> {
                  json::array out;
                  for (const auto& info : devices.list()) out.emplace_back(sim_device_json(info));
                  co_return http::json_response(200, json::object{{"ok", true}, {"devices", std::move(out)}});
              });
    group.post<SimDeviceReq>(
        "/sim/devices", "create_sim_device_api", "Start a simulated device", sim_device_record(),
        [&devices, shelf](SimDeviceReq req) { return create_device_api(devices, shelf, std::move(req)); });
    group.with_params("GET", "/sim/devices/{id}", "get_sim_device_api", "One simulated device with its state",
                      [&devices](const http::PathParams& params) -> asio::awaitable<http::HttpResponse> {
                          const auto id = id_of(params);
                          // An id that did not parse never reaches find; both cases become an
                          // empty optional and share one 404.
                          const auto info = id ? devices.find(*id) : std::nullopt;
                          if (!info) co_return device_not_found(params.at("id"));
                          co_return device_answer(*info);
                      });
    group.with_params<SimRenameReq>(
        "PUT", "/sim/devices/{id}", "change_sim_device_api", "Rename a simulated device", sim_rename_record(),
        [&devices, shelf](const http::PathParams& params, SimRenameReq req) -> asio::awaitable<http::HttpResponse> {
            const auto id = id_of(params);
            // rename doubles as the existence check, returning false for an unknown device. The id
            // is tested first because it is dereferenced in the same condition.
            if (!id || !devices.rename(*id, std::move(req.name))) co_return device_not_found(params.at("id"));
            keep_sim_device(devices, shelf, *id);
            // The result of find is used unchecked because rename has just found the device and
            // the handler does not suspend in between.
            co_return device_answer(*devices.find(*id));
        });
    group.with_params("DELETE", "/sim/devices/{id}", "delete_sim_device_api", "Stop and delete a simulated device",
                      [&devices, shelf](const http::PathParams& params) -> asio::awaitable<http::HttpResponse> {
                          const auto id = id_of(params);
                          if (!id || !devices.remove(*id)) co_return device_not_found(params.at("id"));
                          // Taken off the shelf as well, or the device would be back at the next
                          // start. This happens only once the removal has succeeded, and is
                          // skipped when there is no shelf.
                          if (shelf) shelf->remove_device(*id);
                          co_return http::json_response(200, json::object{{"ok", true}});
                      });
    group.with_params("POST", "/sim/devices/{id}/start", "start_sim_device_api",
                      "Start a stopped simulated device again, its tables as they were",
                      [&devices, shelf](const http::PathParams& params) -> asio::awaitable<http::HttpResponse> {
                          const auto id = id_of(params);
                          // The result has two levels: an empty optional means there is no such
                          // device (404), while a failure inside it means the device exists but
                          // could not open its address or port (409).
                          auto started = id ? devices.resume(*id) : std::nullopt;
                          if (!started) co_return device_not_found(params.at("id"));
                          // Comes before the outcome is looked at, so the device is kept even when
                          // this start fails, unlike on creation, where a failed start keeps
                          // nothing.
                          keep_sim_device(devices, shelf, *id);
                          // The failure text needs the host or port, which this request does not
                          // carry, so the settings are read from the device itself.
                          if (!started->ok())
                              co_return start_failed(devices.find(*id)->settings, started->failure().detail);
                          co_return device_answer(started->value());
                      });
    group.with_params("POST", "/sim/devices/{id}/stop", "stop_sim_device_api",
                      "Stop serving a simulated device and keep it (its tables, faults and generators)",
                      [&devices, shelf](const http::PathParams& params) -> asio::awaitable<http::HttpResponse> {
                          const auto id = id_of(params);
                          // pause returns false for an unknown device. On success the device stays
                          // listed, which is why find can be dereferenced for the answer below.
                          if (!id || !devices.pause(*id)) co_return device_not_found(params.at("id"));
                          keep_sim_device(devices, shelf, *id);
                          co_return device_answer(*devices.find(*id));
                      });
    group.get_with_path<TableRangeQuery>("/sim/devices/{id}/units/{unit}/{table}", "read_sim_table_api",
                                         "Values of a simulated unit's table (coils, discrete, holding, input)",
                                         sim_range_record(),
                                         [&devices](const http::PathParams& params, TableRangeQuery query) {
                                             return read_table_api(devices, params, query);
                                         });
    // No shelf is captured here: table contents are not part of what is kept, so a write has
    // nothing to update there.
    group.with_params<TableWriteReq>("PUT", "/sim/devices/{id}/units/{unit}/{table}", "write_sim_table_api",
                                     "Set values of a simulated unit's table", sim_write_record(),
                                     [&devices](const http::PathParams& params, TableWriteReq req) {
                                         return write_table_api(devices, params, std::move(req));
                                     });
    group.with_params("GET", "/sim/devices/{id}/faults", "list_sim_faults_api", "A simulated device's faults",
                      [&devices](const http::PathParams& params) -> asio::awaitable<http::HttpResponse> {
                          const auto id = id_of(params);
                          const auto faults = id ? devices.faults(*id) : std::nullopt;
                          // Only a missing device is a 404; a device without faults gives an empty
                          // list and a 200.
                          if (!faults) co_return device_not_found(params.at("id"));
                          json::array out;
                          for (const auto& fault : *faults) out.emplace_back(sim_fault_json(fault));
                          co_return http::json_response(200, json::object{{"ok", true}, {"faults", std::move(out)}});
                      });
    group.with_params<SimFaultReq>(
        "POST", "/sim/devices/{id}/faults", "add_sim_fault_api", "Make a simulated device misbehave",
        sim_fault_record(),
        [&devices, shelf](const http::PathParams& params, SimFaultReq req) -> asio::awaitable<http::HttpResponse> {
            const auto id = id_of(params);
            // The device is fetched before the fault is added because the check below depends on
            // whether it is serial.
            const auto device = id ? devices.find(*id) : std::nullopt;
            if (!device) co_return device_not_found(params.at("id"));
            if (device->settings.serial() && (req.kind == "close" || req.kind == "wrong_transaction"))
                co_return refused(422, "VALIDATION_ERROR",
                                  fmt::format("kind: {} needs a network link; a serial line has no connection and no "
                                              "transaction id",
                                              req.kind));
            auto added = devices.add_fault(*id, sim_fault_of(req));
            if (!added) co_return device_not_found(params.at("id"));
            // The shelf is updated only when the fault was added; a refused one leaves the device,
            // and so its kept record, as it was.
            if (added->ok()) keep_sim_device(devices, shelf, *id);
            if (!added->ok()) co_return refused(422, "TOO_MANY_SIM_FAULTS", added->failure().detail);
            co_return http::json_response(200, json::object{{"ok", true}, {"fault", sim_fault_json(added->value())}});
        });
    group.with_params(
        "DELETE", "/sim/devices/{id}/faults/{fault_id}", "delete_sim_fault_api", "Remove a fault of a simulated device",
        [&devices, shelf](const http::PathParams& params) -> asio::awaitable<http::HttpResponse> {
            const auto id = id_of(params);
            // The device is checked apart from the fault, so a false from remove_fault can only be
            // about the fault, and the 404 names the right one of the two.
            if (!id || !devices.find(*id)) co_return device_not_found(params.at("id"));
            const auto fault_id = number_of<std::int64_t>(params.at("fault_id"));
            // A fault id that is no number, such as "abc", gets the same answer as a number the
            // device does not have.
            if (!fault_id || !devices.remove_fault(*id, *fault_id))
                co_return refused(
                    404, "SIM_FAULT_NOT_FOUND",
                    fmt::format("Simulated device {} has no fault {}", params.at("id"), params.at("fault_id")));
            keep_sim_device(devices, shelf, *id);
            co_return http::json_response(200, json::object{{"ok", true}});
        });
    group.with_params(
        "GET", "/sim/devices/{id}/generators", "list_sim_generators_api", "A simulated device's generators",
        [&devices](const http::PathParams& params) -> asio::awaitable<http::HttpResponse> {
            const auto id = id_of(params);
            const auto generators = id ? devices.generators(*id) : std::nullopt;
            if (!generators) co_return device_not_found(params.at("id"));
            json::array out;
            for (const auto& g : *generators) out.emplace_back(sim_generator_json(g));
            co_return http::json_response(200, json::object{{"ok", true}, {"generators", std::move(out)}});
        });
    group.with_params<SimGeneratorReq>(
        "POST", "/sim/devices/{id}/generators", "add_sim_generator_api", "Make a simulated device's values move",
        sim_generator_record(),
        [&devices, shelf](const http::PathParams& params, SimGeneratorReq req) -> asio::awaitable<http::HttpResponse> {
            const auto id = id_of(params);
            // As with faults, an empty optional means no such device and an inner failure means
            // the generator was refused. No find is needed first, since nothing here depends on
            // the device's settings.
            auto added = id ? devices.add_generator(*id, sim_generator_of(req)) : std::nullopt;
            if (!added) co_return device_not_found(params.at("id"));
            if (added->ok()) keep_sim_device(devices, shelf, *id);
            if (!added->ok()) co_return refused(422, "VALIDATION_ERROR", added->failure().detail);
            co_return http::json_response(
                200, json::object{{"ok", true}, {"generator", sim_generator_json(added->value())}});
        });
    group.with_params("DELETE", "/sim/devices/{id}/generators/{generator_id}", "delete_sim_generator_api",
                      "Remove a generator of a simulated device",
                      [&devices, shelf](const http::PathParams& params) -> asio::awaitable<http::HttpResponse> {
                          const auto id = id_of(params);
                          // Looked up first for the same reason as when deleting a fault: the
                          // answer must tell a missing device from a missing generator.
                          if (!id || !devices.find(*id)) co_return device_not_found(params.at("id"));
                          const auto generator_id = number_of<std::int64_t>(params.at("generator_id"));
                          if (!generator_id || !devices.remove_generator(*id, *generator_id))
                              co_return refused(404, "SIM_GENERATOR_NOT_FOUND",
                                                fmt::format("Simulated device {} has no generator {}", params.at("id"),
                                                            params.at("generator_id")));
                          // Without this the shelf would still hold the removed generator and
                          // bring it back at the next start.
                          keep_sim_device(devices, shelf, *id);
                          co_return http::json_response(200, json::object{{"ok", true}});
                      });
    return group;
}

}  // namespace korvane

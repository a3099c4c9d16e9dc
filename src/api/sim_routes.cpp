// The simulated device routes: start, list, read, rename and delete the devices Korvane
// serves, and read or write their units' tables.

#include <algorithm>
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
#include "errors/failure_kinds.hpp"
#include "services/sim_devices.hpp"

namespace korvane {

namespace asio = boost::asio;
namespace json = boost::json;

namespace {

constexpr std::int64_t MOST_VALUES = 10000;  // read or written at once

struct SimUnitReq {
    std::int64_t unit{};
};

struct SimDeviceReq {
    std::string name;
    std::string transport;
    std::string framing;
    std::string listen;
    bool allow_network{};
    std::vector<SimUnitReq> units;
};

struct SimRenameReq {
    std::string name;
};

struct SimFaultReq {
    std::string kind;
    std::optional<std::int64_t> unit;
    std::optional<std::int64_t> function;
    std::optional<std::int64_t> address;
    std::int64_t count{};
    double probability{};
    std::int64_t every{};
    std::int64_t code{};
    std::int64_t delay_ms{};
    bool random_delay{};
};

struct SimGeneratorReq {
    std::int64_t unit{};
    std::string table;
    std::int64_t address{};
    std::string wave;
    double period_s{};
    double minimum{};
    double maximum{};
    std::string format;
    std::string word_order;
};

struct TableRangeQuery {
    std::int64_t address{};
    std::int64_t count{};
};

struct TableWriteReq {
    std::int64_t address{};
    std::vector<std::int64_t> values;
};

http::FieldDecl name_field(std::optional<std::string> default_name) {
    http::FieldDecl field{
        .name = "name", .pattern = "^[^\\x00-\\x1F]{1,200}$", .description = "Name shown for the device"};
    if (default_name) field.default_value = *default_name;
    return field;
}

std::shared_ptr<const http::Record<SimDeviceReq>> device_record() {
    static const auto record = [] {
        auto unit = std::make_shared<http::Record<SimUnitReq>>("SimUnitReq");
        unit->field({.name = "unit", .minimum = 1, .maximum = 247, .description = "Unit ID the device answers"},
                    &SimUnitReq::unit);
        auto r = std::make_shared<http::Record<SimDeviceReq>>("SimDeviceReq");
        r->field(name_field("simulated device"), &SimDeviceReq::name)
            .field({.name = "transport",
                    .default_value = "tcp",
                    .allowed = {"tcp", "udp"},
                    .description = "What carries the frames: TCP connections or UDP datagrams"},
                   &SimDeviceReq::transport)
            .field({.name = "framing",
                    .default_value = "mbap",
                    .allowed = {"mbap", "rtu", "ascii"},
                    .description = "How requests and replies are framed: MBAP, or RTU or ASCII frames as a "
                                   "serial-to-Ethernet converter passes them"},
                   &SimDeviceReq::framing)
            .field({.name = "listen",
                    .default_value = "127.0.0.1:5020",
                    .pattern = "^.{3,100}$",
                    .description = "host:port the device listens on (port 0: any free port)"},
                   &SimDeviceReq::listen)
            .field({.name = "allow_network",
                    .default_value = false,
                    .description = "Needed to listen on an address other than loopback: Modbus has no "
                                   "authentication, anyone who reaches the address can write"},
                   &SimDeviceReq::allow_network)
            .nested({.name = "units",
                     .default_value = json::array{json::object{{"unit", 1}}},
                     .min_items = 1,
                     .max_items = 16,
                     .description = "The units the device answers, each with its own tables"},
                    std::shared_ptr<const http::Record<SimUnitReq>>(unit), &SimDeviceReq::units);
        return r;
    }();
    return record;
}

std::shared_ptr<const http::Record<SimRenameReq>> rename_record() {
    static const auto record = [] {
        auto r = std::make_shared<http::Record<SimRenameReq>>("SimRenameReq");
        r->field(name_field(std::nullopt), &SimRenameReq::name);
        return r;
    }();
    return record;
}

std::shared_ptr<const http::Record<SimFaultReq>> fault_record() {
    static const auto record = [] {
        auto r = std::make_shared<http::Record<SimFaultReq>>("SimFaultReq");
        r->field({.name = "kind",
                  .allowed = fault_kind_names(),
                  .description =
                      "What the device does: delay, no_reply, exception, wrong_transaction, other_unit, "
                      "duplicate, cut_short, trickle (a byte at a time), bad_check (RTU and ASCII framing), close (the "
                      "connection)"},
                 &SimFaultReq::kind)
            .field({.name = "unit",
                    .default_value = nullptr,
                    .minimum = 0,
                    .maximum = 255,
                    .description = "Only requests to this unit; every unit when absent"},
                   &SimFaultReq::unit)
            .field({.name = "function",
                    .default_value = nullptr,
                    .minimum = 1,
                    .maximum = 127,
                    .description = "Only requests of this function code; every function when absent"},
                   &SimFaultReq::function)
            .field({.name = "address",
                    .default_value = nullptr,
                    .minimum = 0,
                    .maximum = modbus::MAX_ADDRESS,
                    .description = "Only requests whose first address lies in address..address+count-1"},
                   &SimFaultReq::address)
            .field({.name = "count",
                    .default_value = 1,
                    .minimum = 1,
                    .maximum = 65536,
                    .description = "Addresses in the range"},
                   &SimFaultReq::count)
            .field({.name = "probability",
                    .default_value = 1.0,
                    .minimum = 0,
                    .maximum = 1,
                    .description = "Chance that the fault acts on a request it takes"},
                   &SimFaultReq::probability)
            .field({.name = "every",
                    .default_value = 0,
                    .minimum = 0,
                    .maximum = 1000000,
                    .description = "Act on every n-th request taken instead of by chance (0: by probability)"},
                   &SimFaultReq::every)
            .field({.name = "code",
                    .default_value = 4,
                    .minimum = 1,
                    .maximum = 255,
                    .description = "exception: the exception code answered"},
                   &SimFaultReq::code)
            .field({.name = "delay_ms",
                    .default_value = 1000,
                    .minimum = 0,
                    .maximum = 60000,
                    .description = "delay: how late the reply comes (the bound with random_delay); trickle: the "
                                   "pause between bytes"},
                   &SimFaultReq::delay_ms)
            .field(
                {.name = "random_delay", .default_value = false, .description = "delay: a random time up to delay_ms"},
                &SimFaultReq::random_delay);
        return r;
    }();
    return record;
}

json::object fault_json(const SimFault& fault) {
    const auto optional = [](const auto& value) { return value ? json::value(*value) : json::value(nullptr); };
    return json::object{{"id", fault.id},
                        {"kind", fault_kind_name(fault.kind)},
                        {"unit", optional(fault.unit)},
                        {"function", optional(fault.function)},
                        {"address", optional(fault.address)},
                        {"count", fault.count},
                        {"probability", fault.probability},
                        {"every", fault.every},
                        {"code", fault.code},
                        {"delay_ms", fault.delay_ms},
                        {"random_delay", fault.random_delay},
                        {"taken", fault.taken},
                        {"fired", fault.fired}};
}

SimFault fault_of(const SimFaultReq& req) {
    SimFault fault;
    fault_kind_of(req.kind, fault.kind);
    if (req.unit) fault.unit = static_cast<std::uint8_t>(*req.unit);
    if (req.function) fault.function = static_cast<std::uint8_t>(*req.function);
    if (req.address) fault.address = static_cast<std::uint16_t>(*req.address);
    fault.count = static_cast<std::uint32_t>(req.count);
    fault.probability = req.probability;
    fault.every = static_cast<std::uint32_t>(req.every);
    fault.code = static_cast<std::uint8_t>(req.code);
    fault.delay_ms = static_cast<std::uint32_t>(req.delay_ms);
    fault.random_delay = req.random_delay;
    return fault;
}

std::shared_ptr<const http::Record<SimGeneratorReq>> generator_record() {
    static const auto record = [] {
        auto r = std::make_shared<http::Record<SimGeneratorReq>>("SimGeneratorReq");
        r->field({.name = "unit", .minimum = 1, .maximum = 247, .description = "The unit whose table it writes"},
                 &SimGeneratorReq::unit)
            .field({.name = "table",
                    .default_value = "holding",
                    .allowed = {"coils", "discrete", "holding", "input"},
                    .description = "The table it writes (coils and discrete inputs: on above the middle of the range)"},
                   &SimGeneratorReq::table)
            .field({.name = "address",
                    .minimum = 0,
                    .maximum = modbus::MAX_ADDRESS,
                    .description = "The first address it writes"},
                   &SimGeneratorReq::address)
            .field({.name = "wave", .allowed = wave_names(), .description = "counter, ramp, sine, square, random_walk"},
                   &SimGeneratorReq::wave)
            .field({.name = "period_s",
                    .default_value = 10.0,
                    .minimum = 0.01,
                    .maximum = 86400,
                    .description = "Seconds of one period (counter: of one step)"},
                   &SimGeneratorReq::period_s)
            .field({.name = "minimum", .default_value = 0.0, .description = "Lowest value"}, &SimGeneratorReq::minimum)
            .field({.name = "maximum", .default_value = 100.0, .description = "Highest value"},
                   &SimGeneratorReq::maximum)
            .field({.name = "format",
                    .default_value = "u16",
                    .allowed = value_format_names(),
                    .description = "How the value is written; 32-bit formats span two registers, 64-bit four"},
                   &SimGeneratorReq::format)
            .field({.name = "word_order",
                    .default_value = "big",
                    .allowed = {"big", "little"},
                    .description = "big: the high word first; little: the low word first"},
                   &SimGeneratorReq::word_order);
        r->rule({{"minimum", "maximum"}, [](const json::object& values) -> std::optional<std::string> {
                     if (values.at("maximum").to_number<double>() < values.at("minimum").to_number<double>())
                         return "maximum: below minimum";
                     return std::nullopt;
                 }});
        return r;
    }();
    return record;
}

json::object generator_json(const SimGenerator& g) {
    return json::object{{"id", g.id},
                        {"unit", g.unit},
                        {"table", modbus::table_name(g.table)},
                        {"address", g.address},
                        {"wave", wave_name(g.wave)},
                        {"period_s", g.period_s},
                        {"minimum", g.minimum},
                        {"maximum", g.maximum},
                        {"format", g.format},
                        {"word_order", g.low_word_first ? "little" : "big"}};
}

SimGenerator generator_of(const SimGeneratorReq& req) {
    SimGenerator g;
    g.unit = static_cast<std::uint8_t>(req.unit);
    modbus::table_of(req.table, g.table);
    g.address = static_cast<std::uint16_t>(req.address);
    wave_of(req.wave, g.wave);
    g.period_s = req.period_s;
    g.minimum = req.minimum;
    g.maximum = req.maximum;
    g.format = req.format;
    g.low_word_first = req.word_order == "little";
    return g;
}

http::FieldDecl address_field() {
    return {.name = "address", .minimum = 0, .maximum = modbus::MAX_ADDRESS, .description = "First address"};
}

std::shared_ptr<const http::Record<TableRangeQuery>> range_record() {
    static const auto record = [] {
        auto r = std::make_shared<http::Record<TableRangeQuery>>("SimTableQuery");
        r->field(address_field(), &TableRangeQuery::address)
            .field({.name = "count",
                    .default_value = 1,
                    .minimum = 1,
                    .maximum = MOST_VALUES,
                    .description = "How many values"},
                   &TableRangeQuery::count);
        return r;
    }();
    return record;
}

std::shared_ptr<const http::Record<TableWriteReq>> write_record() {
    static const auto record = [] {
        auto r = std::make_shared<http::Record<TableWriteReq>>("SimTableWriteReq");
        r->field(address_field(), &TableWriteReq::address)
            .field({.name = "values",
                    .minimum = 0,
                    .maximum = 65535,
                    .min_items = 1,
                    .max_items = MOST_VALUES,
                    .description = "Values from the address on: registers 0..65535, coils and discrete inputs 0 or 1"},
                   &TableWriteReq::values);
        return r;
    }();
    return record;
}

json::object device_json(const SimDeviceInfo& info) {
    json::array units;
    for (const auto unit : info.units) units.emplace_back(json::object{{"unit", unit}});
    return json::object{{"id", info.id},
                        {"name", info.name},
                        {"transport", info.transport},
                        {"framing", info.framing},
                        {"listen", info.listen},
                        {"units", std::move(units)},
                        {"requests", info.requests},
                        {"connections", info.connections}};
}

http::HttpResponse device_answer(const SimDeviceInfo& info) {
    return http::json_response(200, json::object{{"ok", true}, {"device", device_json(info)}});
}

http::HttpResponse refused(int status, const char* code, const std::string& detail) {
    return http::json_response(status, error_payload(code, detail));
}

http::HttpResponse device_not_found(std::string_view id) {
    return refused(404, "SIM_DEVICE_NOT_FOUND", fmt::format("Simulated device {} not found", id));
}

template <class Number>
std::optional<Number> number_of(std::string_view text) {
    Number n{};
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return n;
}

std::optional<SimDeviceId> id_of(const http::PathParams& params) { return number_of<SimDeviceId>(params.at("id")); }

// "host:port" split at its last colon; nothing for text that is not that.
std::optional<std::pair<std::string, std::uint16_t>> listen_address(const std::string& listen) {
    const auto colon = listen.rfind(':');
    if (colon == std::string::npos || colon == 0) return std::nullopt;
    auto port = number_of<std::uint16_t>(std::string_view(listen).substr(colon + 1));
    if (!port) return std::nullopt;
    return std::pair{listen.substr(0, colon), *port};
}

bool loopback(const std::string& host) {
    boost::system::error_code ec;
    const auto address = asio::ip::make_address(host, ec);
    return !ec && address.is_loopback();
}

asio::awaitable<http::HttpResponse> create_device_api(SimDevices& devices, SimDeviceReq req) {
    const auto address = listen_address(req.listen);
    if (!address) co_return refused(422, "VALIDATION_ERROR", "listen: host:port expected (127.0.0.1:5020)");
    if (!loopback(address->first) && !req.allow_network)
        co_return refused(422, "VALIDATION_ERROR",
                          "listen: an address other than loopback needs \"allow_network\": true");
    SimDeviceSettings settings{.name = req.name,
                               .host = address->first,
                               .port = address->second,
                               .udp = req.transport == "udp",
                               .framing = req.framing,
                               .units = {}};
    for (const auto& unit : req.units) {
        const auto number = static_cast<std::uint8_t>(unit.unit);
        if (std::find(settings.units.begin(), settings.units.end(), number) != settings.units.end())
            co_return refused(422, "VALIDATION_ERROR", fmt::format("units: unit {} listed twice", number));
        settings.units.push_back(number);
    }
    auto started = devices.start(co_await asio::this_coro::executor, std::move(settings));
    if (!started.ok()) {
        const auto& failure = started.failure();
        if (failure.fault == modbus::Fault::argument_refused)
            co_return refused(422, "TOO_MANY_SIM_DEVICES", failure.detail);
        co_return refused(409, "LISTEN_FAILED", fmt::format("Cannot listen on {}: {}", req.listen, failure.detail));
    }
    if (!loopback(address->first))
        spdlog::warn("Simulated device {} listens on {}: anyone who reaches it can read and write its tables",
                     started.value().id, started.value().listen);
    co_return device_answer(started.value());
}

// The unit's table the path names, or the answer that refuses it.
std::variant<std::pair<modbus::UnitTables*, modbus::Table>, http::HttpResponse> table_of_path(
    SimDevices& devices, const http::PathParams& params) {
    const auto id = id_of(params);
    if (!id || !devices.find(*id)) return device_not_found(params.at("id"));
    const auto unit = number_of<unsigned>(params.at("unit"));
    modbus::UnitTables* tables = unit && *unit <= 255 ? devices.unit(*id, static_cast<std::uint8_t>(*unit)) : nullptr;
    if (!tables)
        return refused(404, "SIM_UNIT_NOT_FOUND",
                       fmt::format("Simulated device {} has no unit {}", params.at("id"), params.at("unit")));
    modbus::Table table{};
    if (!modbus::table_of(std::string(params.at("table")), table))
        return refused(404, "SIM_TABLE_NOT_FOUND",
                       fmt::format("No table {} (coils, discrete, holding, input)", params.at("table")));
    return std::pair{tables, table};
}

bool bit_table(modbus::Table table) { return table == modbus::Table::coils || table == modbus::Table::discrete; }

std::vector<bool>& bits_of(modbus::UnitTables& unit, modbus::Table table) {
    return table == modbus::Table::coils ? unit.coils : unit.discrete;
}

std::vector<std::uint16_t>& registers_of(modbus::UnitTables& unit, modbus::Table table) {
    return table == modbus::Table::holding ? unit.holding : unit.input;
}

http::HttpResponse out_of_table(std::int64_t address, std::size_t count) {
    return refused(422, "VALIDATION_ERROR",
                   fmt::format("address: {}..{} reaches past the table's last address 65535", address,
                               address + static_cast<std::int64_t>(count) - 1));
}

asio::awaitable<http::HttpResponse> read_table_api(SimDevices& devices, const http::PathParams& params,
                                                   TableRangeQuery query) {
    auto found = table_of_path(devices, params);
    if (auto* answer = std::get_if<http::HttpResponse>(&found)) co_return std::move(*answer);
    const auto [unit, table] = std::get<0>(found);
    const auto address = static_cast<std::size_t>(query.address), count = static_cast<std::size_t>(query.count);
    if (address + count > modbus::TABLE_ADDRESSES) co_return out_of_table(query.address, count);
    json::array values;
    values.reserve(count);
    if (bit_table(table)) {
        const auto& bits = bits_of(*unit, table);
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
    if (address + req.values.size() > modbus::TABLE_ADDRESSES) co_return out_of_table(req.address, req.values.size());
    if (bit_table(table)) {
        for (const auto value : req.values)
            if (value > 1) co_return refused(422, "VALIDATION_ERROR", "values: coils and discrete inputs are 0 or 1");
        auto& bits = bits_of(*unit, table);
        for (std::size_t i = 0; i < req.values.size(); ++i) bits[address + i] = req.values[i] == 1;
    } else {
        auto& registers = registers_of(*unit, table);
        for (std::size_t i = 0; i < req.values.size(); ++i)
            registers[address + i] = static_cast<std::uint16_t>(req.values[i]);
    }
    co_return http::json_response(200, json::object{{"ok", true}});
}

}  // namespace

http::RouteGroup sim_router(SimDevices& devices) {
    http::RouteGroup group("/api", "simulator");
    group.add("GET", "/sim/devices", "list_sim_devices_api", "Simulated devices with their state",
              [&devices]() -> asio::awaitable<http::HttpResponse> {
                  json::array out;
                  for (const auto& info : devices.list()) out.emplace_back(device_json(info));
                  co_return http::json_response(200, json::object{{"ok", true}, {"devices", std::move(out)}});
              });
    group.post<SimDeviceReq>("/sim/devices", "create_sim_device_api", "Start a simulated device", device_record(),
                             api::with_service(devices, create_device_api));
    group.with_params("GET", "/sim/devices/{id}", "get_sim_device_api", "One simulated device with its state",
                      [&devices](const http::PathParams& params) -> asio::awaitable<http::HttpResponse> {
                          const auto id = id_of(params);
                          const auto info = id ? devices.find(*id) : std::nullopt;
                          if (!info) co_return device_not_found(params.at("id"));
                          co_return device_answer(*info);
                      });
    group.with_params<SimRenameReq>(
        "PUT", "/sim/devices/{id}", "change_sim_device_api", "Rename a simulated device", rename_record(),
        [&devices](const http::PathParams& params, SimRenameReq req) -> asio::awaitable<http::HttpResponse> {
            const auto id = id_of(params);
            if (!id || !devices.rename(*id, std::move(req.name))) co_return device_not_found(params.at("id"));
            co_return device_answer(*devices.find(*id));
        });
    group.with_params("DELETE", "/sim/devices/{id}", "delete_sim_device_api", "Stop and delete a simulated device",
                      [&devices](const http::PathParams& params) -> asio::awaitable<http::HttpResponse> {
                          const auto id = id_of(params);
                          if (!id || !devices.remove(*id)) co_return device_not_found(params.at("id"));
                          co_return http::json_response(200, json::object{{"ok", true}});
                      });
    group.get_with_path<TableRangeQuery>("/sim/devices/{id}/units/{unit}/{table}", "read_sim_table_api",
                                         "Values of a simulated unit's table (coils, discrete, holding, input)",
                                         range_record(),
                                         [&devices](const http::PathParams& params, TableRangeQuery query) {
                                             return read_table_api(devices, params, query);
                                         });
    group.with_params<TableWriteReq>("PUT", "/sim/devices/{id}/units/{unit}/{table}", "write_sim_table_api",
                                     "Set values of a simulated unit's table", write_record(),
                                     [&devices](const http::PathParams& params, TableWriteReq req) {
                                         return write_table_api(devices, params, std::move(req));
                                     });
    group.with_params("GET", "/sim/devices/{id}/faults", "list_sim_faults_api", "A simulated device's faults",
                      [&devices](const http::PathParams& params) -> asio::awaitable<http::HttpResponse> {
                          const auto id = id_of(params);
                          const auto faults = id ? devices.faults(*id) : std::nullopt;
                          if (!faults) co_return device_not_found(params.at("id"));
                          json::array out;
                          for (const auto& fault : *faults) out.emplace_back(fault_json(fault));
                          co_return http::json_response(200, json::object{{"ok", true}, {"faults", std::move(out)}});
                      });
    group.with_params<SimFaultReq>(
        "POST", "/sim/devices/{id}/faults", "add_sim_fault_api", "Make a simulated device misbehave", fault_record(),
        [&devices](const http::PathParams& params, SimFaultReq req) -> asio::awaitable<http::HttpResponse> {
            const auto id = id_of(params);
            auto added = id ? devices.add_fault(*id, fault_of(req)) : std::nullopt;
            if (!added) co_return device_not_found(params.at("id"));
            if (!added->ok()) co_return refused(422, "TOO_MANY_SIM_FAULTS", added->failure().detail);
            co_return http::json_response(200, json::object{{"ok", true}, {"fault", fault_json(added->value())}});
        });
    group.with_params(
        "DELETE", "/sim/devices/{id}/faults/{fault_id}", "delete_sim_fault_api", "Remove a fault of a simulated device",
        [&devices](const http::PathParams& params) -> asio::awaitable<http::HttpResponse> {
            const auto id = id_of(params);
            if (!id || !devices.find(*id)) co_return device_not_found(params.at("id"));
            const auto fault_id = number_of<std::int64_t>(params.at("fault_id"));
            if (!fault_id || !devices.remove_fault(*id, *fault_id))
                co_return refused(
                    404, "SIM_FAULT_NOT_FOUND",
                    fmt::format("Simulated device {} has no fault {}", params.at("id"), params.at("fault_id")));
            co_return http::json_response(200, json::object{{"ok", true}});
        });
    group.with_params(
        "GET", "/sim/devices/{id}/generators", "list_sim_generators_api", "A simulated device's generators",
        [&devices](const http::PathParams& params) -> asio::awaitable<http::HttpResponse> {
            const auto id = id_of(params);
            const auto generators = id ? devices.generators(*id) : std::nullopt;
            if (!generators) co_return device_not_found(params.at("id"));
            json::array out;
            for (const auto& g : *generators) out.emplace_back(generator_json(g));
            co_return http::json_response(200, json::object{{"ok", true}, {"generators", std::move(out)}});
        });
    group.with_params<SimGeneratorReq>(
        "POST", "/sim/devices/{id}/generators", "add_sim_generator_api", "Make a simulated device's values move",
        generator_record(),
        [&devices](const http::PathParams& params, SimGeneratorReq req) -> asio::awaitable<http::HttpResponse> {
            const auto id = id_of(params);
            auto added = id ? devices.add_generator(*id, generator_of(req)) : std::nullopt;
            if (!added) co_return device_not_found(params.at("id"));
            if (!added->ok()) co_return refused(422, "VALIDATION_ERROR", added->failure().detail);
            co_return http::json_response(200,
                                          json::object{{"ok", true}, {"generator", generator_json(added->value())}});
        });
    group.with_params("DELETE", "/sim/devices/{id}/generators/{generator_id}", "delete_sim_generator_api",
                      "Remove a generator of a simulated device",
                      [&devices](const http::PathParams& params) -> asio::awaitable<http::HttpResponse> {
                          const auto id = id_of(params);
                          if (!id || !devices.find(*id)) co_return device_not_found(params.at("id"));
                          const auto generator_id = number_of<std::int64_t>(params.at("generator_id"));
                          if (!generator_id || !devices.remove_generator(*id, *generator_id))
                              co_return refused(404, "SIM_GENERATOR_NOT_FOUND",
                                                fmt::format("Simulated device {} has no generator {}", params.at("id"),
                                                            params.at("generator_id")));
                          co_return http::json_response(200, json::object{{"ok", true}});
                      });
    return group;
}

}  // namespace korvane

/*
 * Describes the JSON of the simulator and converts it both ways. Each record function builds its
 * record once and shares it; a request bound by a record then goes through sim_settings_of,
 * sim_fault_of or sim_generator_of to become the type the simulator works with. The functions
 * ending in _json go the other way, for display and for keeping. What sim_kept_json writes is
 * later read through the same records, so renaming a member or narrowing a limit also affects
 * devices already saved.
 */
#include "api/sim_records.hpp"

#include <charconv>
#include <utility>

#include <boost/asio/ip/address.hpp>
#include <boost/json/array.hpp>
#include <fmt/format.h>

#include "modbus/operations.hpp"

namespace korvane::api {

namespace json = boost::json;

namespace {

// The default is a parameter because two bodies use the field differently: making a device can
// fall back on a stock name, while renaming has to be given one. The pattern wants 1 to 200
// characters without control characters, so an empty name is refused.
http::FieldDecl name_field(std::optional<std::string> default_name) {
    http::FieldDecl field{
        .name = "name", .pattern = "^[^\\x00-\\x1F]{1,200}$", .description = "Name shown for the device"};
    if (default_name) field.default_value = *default_name;
    return field;
}

// Shared by the table read and the table write. There is no default, so the caller always says
// where to start.
http::FieldDecl address_field() {
    return {.name = "address", .minimum = 0, .maximum = modbus::MAX_ADDRESS, .description = "First address"};
}

// A whole table, as a JSON integer like every other integer member.
constexpr auto TABLE_SIZE = static_cast<std::int64_t>(modbus::TABLE_ADDRESSES);

// A size counts addresses from 0, so a table of 100 holds 0..99 and a request for address 100 gets
// exception 2. The smallest size is 1, so no table can be left out entirely, and the default is
// the full address space.
http::FieldDecl size_field(std::string name, std::string table) {
    return {.name = std::move(name),
            .default_value = TABLE_SIZE,
            .minimum = 1,
            .maximum = static_cast<double>(modbus::TABLE_ADDRESSES),
            .description = "Addresses the " + table + " table holds, from 0; a request past them gets exception 2"};
}

}  // namespace

std::shared_ptr<const http::Record<SimDeviceReq>> sim_device_record() {
    static const auto record = [] {
        // The record of a single unit is made first because the units list of the device record is
        // declared with it, and each entry of the list is described by it.
        auto unit = std::make_shared<http::Record<SimUnitReq>>("SimUnitReq");
        unit->field({.name = "unit", .minimum = 1, .maximum = 247, .description = "Unit ID the device answers"},
                    &SimUnitReq::unit)
            .field(size_field("coils", "coil"), &SimUnitReq::coils)
            .field(size_field("discrete", "discrete input"), &SimUnitReq::discrete)
            .field(size_field("holding", "holding register"), &SimUnitReq::holding)
            .field(size_field("input", "input register"), &SimUnitReq::input);
        // Members of both kinds of device stand side by side, since the fields are declared
        // independently of the chosen transport. A serial device with an empty port thus passes
        // this record, and sim_settings_of is what refuses it. The default of framing is null and
        // not a name, because the right one depends on the transport and is filled in there too.
        auto r = std::make_shared<http::Record<SimDeviceReq>>("SimDeviceReq");
        r->field(name_field("simulated device"), &SimDeviceReq::name)
            .field({.name = "transport",
                    .default_value = "tcp",
                    .allowed = {"tcp", "udp", "serial"},
                    .description = "What carries the frames: TCP connections, UDP datagrams, or a serial port "
                                   "(port and its settings)"},
                   &SimDeviceReq::transport)
            .field({.name = "framing",
                    .default_value = nullptr,
                    .allowed = {"mbap", "rtu", "ascii"},
                    .description = "How requests and replies are framed: MBAP, or RTU or ASCII frames as a "
                                   "serial-to-Ethernet converter passes them or a serial line carries them "
                                   "(default: mbap; serial: rtu)"},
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
            .field({.name = "port",
                    .default_value = "",
                    .pattern = "^[^\\x00-\\x1F]{0,200}$",
                    .description = "serial: the port the device opens (COM1, /dev/ttyUSB0), held exclusively"},
                   &SimDeviceReq::port)
            .field({.name = "baudrate",
                    .default_value = 9600,
                    .minimum = 1200,
                    .maximum = 115200,
                    .description = "serial: line speed"},
                   &SimDeviceReq::baudrate)
            .field({.name = "parity",
                    .default_value = "N",
                    .pattern = "^[NEO]$",
                    .description = "serial: parity, N-None, E-Even, O-Odd"},
                   &SimDeviceReq::parity)
            .field({.name = "stopbits",
                    .default_value = 1,
                    .minimum = 1,
                    .maximum = 2,
                    .description = "serial: stop bits"},
                   &SimDeviceReq::stopbits)
            .field({.name = "bytesize",
                    .default_value = 8,
                    .minimum = 7,
                    .maximum = 8,
                    .description = "serial: data bits"},
                   &SimDeviceReq::bytesize)
            .nested({.name = "units",
                     .default_value = json::array{json::object{{"unit", 1},
                                                               {"coils", TABLE_SIZE},
                                                               {"discrete", TABLE_SIZE},
                                                               {"holding", TABLE_SIZE},
                                                               {"input", TABLE_SIZE}}},
                     .min_items = 1,
                     .max_items = 16,
                     .description = "The units the device answers, each with its own tables"},
                    std::shared_ptr<const http::Record<SimUnitReq>>(unit), &SimDeviceReq::units);
        return r;
    }();
    return record;
}

// The rename body has the name alone, with the same pattern as at creation, so a device cannot be
// renamed to something it could not have been made with.
std::shared_ptr<const http::Record<SimRenameReq>> sim_rename_record() {
    static const auto record = [] {
        auto r = std::make_shared<http::Record<SimRenameReq>>("SimRenameReq");
        r->field(name_field(std::nullopt), &SimRenameReq::name);
        return r;
    }();
    return record;
}

// unit, function and address narrow which requests a fault takes, and null means no narrowing.
// count matters together with address: address 100 with count 10 covers 100..109. A fault acts
// either by chance or by counting: with every at 0 the probability decides, and with every at 3 it
// acts on each third request taken.
std::shared_ptr<const http::Record<SimFaultReq>> sim_fault_record() {
    static const auto record = [] {
        // The kind has no default, and its allowed names come from fault_kind_names(), so the
        // check follows the list of kinds. The description names them by hand and has to be kept
        // in step.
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

// Shows a fault with its id and counters, which are not part of the request. sim_kept_json starts
// from this object and removes those three, so a member added here is kept as well unless it is
// removed there.
json::object sim_fault_json(const SimFault& fault) {
    // Both branches are made a json::value so that the conditional has one type. An absent
    // selector is written as null, the same value the record uses for one that was not given.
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

// Expects a request that has passed sim_fault_record: the casts below do not check anything and
// depend on the record's limits to lose no bits. The id and the counters are not set here.
SimFault sim_fault_of(const SimFaultReq& req) {
    SimFault fault;
    // The kind is written into the second argument. The result is not looked at, because the
    // record admits only the names in fault_kind_names().
    fault_kind_of(req.kind, fault.kind);
    if (req.unit) fault.unit = static_cast<std::uint8_t>(*req.unit);
    if (req.function) fault.function = static_cast<std::uint8_t>(*req.function);
    if (req.address) fault.address = static_cast<std::uint16_t>(*req.address);
    // The record allows 65536, the size of the whole address space, which is one more than 16 bits
    // can hold; hence the wider type here than for the address.
    fault.count = static_cast<std::uint32_t>(req.count);
    fault.probability = req.probability;
    fault.every = static_cast<std::uint32_t>(req.every);
    // The record's range of 1..255 just fits one byte.
    fault.code = static_cast<std::uint8_t>(req.code);
    fault.delay_ms = static_cast<std::uint32_t>(req.delay_ms);
    fault.random_delay = req.random_delay;
    return fault;
}

// A generator writes a changing value into one unit's table. The unit, address and wave have to be
// given, and the rest describes a value between 0 and 100 over ten seconds, written as u16 into
// the holding registers.
std::shared_ptr<const http::Record<SimGeneratorReq>> sim_generator_record() {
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
        // Either bound may be any number, so the only thing to check is their order. A minimum of
        // 10 with a maximum of 5 is refused, while 10 and 10 pass and give a range of a single
        // value. to_number also accepts JSON integers, so 5 and 5.0 are treated alike.
        r->rule({{"minimum", "maximum"}, [](const json::object& values) -> std::optional<std::string> {
                     if (values.at("maximum").to_number<double>() < values.at("minimum").to_number<double>())
                         return "maximum: below minimum";
                     return std::nullopt;
                 }});
        return r;
    }();
    return record;
}

// Uses the member names of SimGeneratorReq plus the id, so that without the id the object can be
// read back through sim_generator_record.
json::object sim_generator_json(const SimGenerator& g) {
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

// The counterpart of sim_generator_json, for a request its record has already passed. The id is
// not set here.
SimGenerator sim_generator_of(const SimGeneratorReq& req) {
    SimGenerator g;
    g.unit = static_cast<std::uint8_t>(req.unit);
    // Like wave_of below, this fills its second argument, and the result is not looked at because
    // the record limits the text to a list of names.
    modbus::table_of(req.table, g.table);
    g.address = static_cast<std::uint16_t>(req.address);
    wave_of(req.wave, g.wave);
    g.period_s = req.period_s;
    g.minimum = req.minimum;
    g.maximum = req.maximum;
    g.format = req.format;
    // The two words become one flag. "little" puts the low word first, and since the record allows
    // only "big" beside it, false means the high word first.
    g.low_word_first = req.word_order == "little";
    return g;
}

// The query of a table read. Leaving out count reads one value, and SIM_MOST_VALUES caps how much
// a single answer can carry, the same cap the write below puts on its list.
std::shared_ptr<const http::Record<TableRangeQuery>> sim_range_record() {
    static const auto record = [] {
        auto r = std::make_shared<http::Record<TableRangeQuery>>("SimTableQuery");
        r->field(address_field(), &TableRangeQuery::address)
            .field({.name = "count",
                    .default_value = 1,
                    .minimum = 1,
                    .maximum = SIM_MOST_VALUES,
                    .description = "How many values"},
                   &TableRangeQuery::count);
        return r;
    }();
    return record;
}

// This body does not say which table is written, so its upper bound is the widest one, that of a
// 16-bit register. The narrower range of coils and discrete inputs stands only in the description.
std::shared_ptr<const http::Record<TableWriteReq>> sim_write_record() {
    static const auto record = [] {
        auto r = std::make_shared<http::Record<TableWriteReq>>("SimTableWriteReq");
        r->field(address_field(), &TableWriteReq::address)
            .field({.name = "values",
                    .minimum = 0,
                    .maximum = 65535,
                    .min_items = 1,
                    .max_items = SIM_MOST_VALUES,
                    .description = "Values from the address on: registers 0..65535, coils and discrete inputs 0 or 1"},
                   &TableWriteReq::values);
        return r;
    }();
    return record;
}

namespace {

// Reads a whole text as one number of the given type. from_chars skips no leading spaces and
// ignores the locale, so " 502" is not a number here.
template <class Number>
std::optional<Number> number_of(std::string_view text) {
    Number n{};
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    // Both tests are needed. An empty text or 70000 for a 16-bit type sets the error code, but
    // "5020x" parses without error and stops at the x, so only the end position shows that
    // something was left over.
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return n;
}

// "host:port" split at its last colon; nothing for text that is not that.
std::optional<std::pair<std::string, std::uint16_t>> listen_address(const std::string& listen) {
    // The last colon is used because an IPv6 address has colons of its own: "::1:5020" splits into
    // "::1" and 5020.
    const auto colon = listen.rfind(':');
    // A colon in first place means there is no host, so ":5020" is refused and not taken as
    // listening everywhere.
    if (colon == std::string::npos || colon == 0) return std::nullopt;
    // Port 0 passes as a number like any other; the record documents it as a request for any free
    // port.
    auto port = number_of<std::uint16_t>(std::string_view(listen).substr(colon + 1));
    if (!port) return std::nullopt;
    return std::pair{listen.substr(0, colon), *port};
}

bool loopback(const std::string& host) {
    boost::system::error_code ec;
    const auto address = boost::asio::ip::make_address(host, ec);
    // Text that is not an address makes this false, so sim_settings_of then asks for
    // allow_network. The doubtful case falls on the stricter side.
    return !ec && address.is_loopback();
}

// The member names are those of SimUnitReq, which lets the kept form of a device be bound again by
// sim_device_record.
json::array units_json(const std::vector<SimUnitSettings>& units) {
    json::array out;
    for (const auto& u : units)
        out.emplace_back(json::object{{"unit", u.unit},
                                      {"coils", u.coils},
                                      {"discrete", u.discrete},
                                      {"holding", u.holding},
                                      {"input", u.input}});
    return out;
}

}  // namespace

// Makes the checks that span several members and fills in what depends on the transport. The
// result is either complete settings or a text that begins with the name of the member at fault;
// it does not throw for a bad request, so callers have to look at which one they got. The first
// problem found ends the work.
std::variant<SimDeviceSettings, std::string> sim_settings_of(const SimDeviceReq& req) {
    SimDeviceSettings settings{.name = req.name, .transport = req.transport, .units = {}};
    if (req.transport == "serial") {
        // The default framing depends on the transport: rtu here, mbap in the other branch.
        settings.framing = req.framing.value_or("rtu");
        // MBAP is the header of Modbus TCP and has no place on a serial line. The record cannot
        // refuse the pair, because each value is allowed on its own.
        if (settings.framing == "mbap") return std::string("framing: a serial line carries rtu or ascii");
        if (req.port.empty()) return std::string("port: the serial port the device opens is needed");
        // The framing is stored twice, in the device settings and in the line settings, and both
        // have to agree. Members of LineSettings not named here, such as timeout and rs485, keep
        // their defaults.
        settings.line = rtu::LineSettings{.port = req.port,
                                          .baudrate = static_cast<int>(req.baudrate),
                                          .parity = req.parity,
                                          .stopbits = static_cast<int>(req.stopbits),
                                          .bytesize = static_cast<int>(req.bytesize),
                                          .framing = settings.framing};
    } else {
        settings.framing = req.framing.value_or("mbap");
        // Only this branch reads listen, so a serial device is never refused for its listen text
        // and a network device never for its port member.
        const auto address = listen_address(req.listen);
        if (!address) return std::string("listen: host:port expected (127.0.0.1:5020)");
        // The test runs before the address is stored, so settings for an address other than
        // loopback exist only when the caller asked for that explicitly.
        if (!loopback(address->first) && !req.allow_network)
            return std::string("listen: an address other than loopback needs \"allow_network\": true");
        settings.host = address->first;
        settings.port = address->second;
    }
    for (const auto& unit : req.units) {
        const auto number = static_cast<std::uint8_t>(unit.unit);
        // Each unit is compared with those already taken, so the units 1, 2, 1 end with "units:
        // unit 1 listed twice". A plain search is enough because the record allows at most 16
        // units.
        for (const auto& listed : settings.units)
            if (listed.unit == number) return fmt::format("units: unit {} listed twice", number);
        settings.units.push_back(SimUnitSettings{.unit = number,
                                                 .coils = static_cast<std::size_t>(unit.coils),
                                                 .discrete = static_cast<std::size_t>(unit.discrete),
                                                 .holding = static_cast<std::size_t>(unit.holding),
                                                 .input = static_cast<std::size_t>(unit.input)});
    }
    return settings;
}

// The public view of a device, mixing its settings with its live state. The set of members is the
// same for every transport.
json::object sim_device_json(const SimDeviceInfo& info) {
    const auto& s = info.settings;
    // Stays null for a network device, so a reader can tell the two kinds apart by this member
    // without knowing the transports.
    json::value serial = nullptr;
    if (s.serial())
        serial = json::object{{"port", s.line.port},
                              {"baudrate", s.line.baudrate},
                              {"parity", s.line.parity},
                              {"stopbits", s.line.stopbits},
                              {"bytesize", s.line.bytesize}};
    return json::object{{"id", info.id},
                        {"name", info.name},
                        {"transport", info.transport},
                        {"framing", info.framing},
                        {"listen", info.listen},
                        {"units", units_json(s.units)},
                        {"requests", info.requests},
                        {"connections", info.connections},
                        {"serial", std::move(serial)},
                        {"running", info.running},
                        {"error", info.error.empty() ? json::value(nullptr) : json::value(info.error)}};
}

// Makes the object that restore_sim_devices reads: device, running, faults and generators. The
// device part has the shape of a creation request, so restoring goes through the ordinary checks.
// Live state such as the request and connection counts is left out.
json::object sim_kept_json(const SimDeviceInfo& info, const std::vector<SimFault>& faults,
                           const std::vector<SimGenerator>& generators) {
    const auto& s = info.settings;
    json::object device{{"name", s.name}, {"transport", s.transport}, {"framing", s.framing}};
    // Only the members of the device's own transport are written. When the object is read back,
    // the others take the defaults of the record and are not used.
    if (s.serial()) {
        device["port"] = s.line.port;
        device["baudrate"] = s.line.baudrate;
        device["parity"] = s.line.parity;
        device["stopbits"] = s.line.stopbits;
        device["bytesize"] = s.line.bytesize;
    } else {
        device["listen"] = info.listen;  // as bound: a port the system chose stays the one masters know
        // The permission is worked out from the host, not copied. Settings with an address other
        // than loopback could only come from a request that allowed it, and without the flag
        // sim_settings_of would refuse the device when it is restored.
        device["allow_network"] = !loopback(s.host);
    }
    device["units"] = units_json(s.units);
    json::array kept_faults, kept_generators;
    for (const auto& fault : faults) {
        auto f = sim_fault_json(fault);
        // These three are not members of the fault request. The id belongs to the fault in the
        // present run, and leaving out the counters means a restored fault does not carry its old
        // counts over.
        for (const auto* counted : {"id", "taken", "fired"}) f.erase(counted);
        kept_faults.emplace_back(std::move(f));
    }
    for (const auto& generator : generators) {
        auto g = sim_generator_json(generator);
        // The id is not a member of the generator request, so it is dropped here as it is for
        // faults.
        g.erase("id");
        kept_generators.emplace_back(std::move(g));
    }
    // The running member holds info.wanted and not info.running, which sim_device_json shows.
    // restore_sim_devices passes it on as the wish to run, so a device that is wanted but not
    // serving at the moment of saving is still started again on resume.
    return json::object{{"device", std::move(device)},
                        {"running", info.wanted},
                        {"faults", std::move(kept_faults)},
                        {"generators", std::move(kept_generators)}};
}

}  // namespace korvane::api

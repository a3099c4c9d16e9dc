/*
 * Writes a poll definition as a JSON object in a fixed member order and tells bit reads from
 * register reads. definition_json() builds the whole object and has row_json() write each row. The
 * engine uses the result both for its records and for what it saves, so a change of member here
 * alters both.
 */
#include "engine/poll_definition.hpp"

#include <boost/json/array.hpp>

namespace korvane::engine {

namespace json = boost::json;

// Any other function name counts as a register read, as in the engine's choice of operation, where
// an unknown name falls to operation 3.
bool reads_bits(const PollDefinition& definition) {
    return definition.function == "read_coils" || definition.function == "read_discrete";
}

namespace {

json::object row_json(const RowFormat& row) {
    json::object out;
    out.reserve(9);
    out.emplace("address", row.address);
    out.emplace("format", row.format);
    out.emplace("order", row.order);
    out.emplace("length", row.length);
    out.emplace("name", row.name);
    out.emplace("unit", row.unit);
    out.emplace("factor", row.factor);
    out.emplace("offset", row.offset);
    // Written as null when not set, so the member is there either way.
    if (row.decimals)
        out.emplace("decimals", *row.decimals);
    else
        out.emplace("decimals", nullptr);
    return out;
}

}  // namespace

json::object definition_json(const PollDefinition& d, bool running) {
    json::object out;
    out.emplace("name", d.name);
    // A serial job has no host, framing or timeouts in its record, only port and unit under "rtu".
    if (d.rtu) {
        out.emplace("rtu", json::object{{"port", d.rtu->port}, {"unit", d.rtu->unit}});
    } else {
        out.emplace("host", d.device.host);
        out.emplace("port", d.device.port);
        out.emplace("unit", d.device.unit);
        out.emplace("framing", d.framing);
        out.emplace("transport", d.transport);
        out.emplace("connect_timeout", d.device.connect_timeout);
        out.emplace("response_timeout", d.device.response_timeout);
        out.emplace("keep_alive", d.device.keep_alive);
    }
    out.emplace("function", d.function);
    out.emplace("address", d.address);
    out.emplace("count", d.count);
    out.emplace("interval_ms", d.interval_ms);
    json::array rows;
    rows.reserve(d.rows.size());
    for (const auto& row : d.rows) rows.emplace_back(row_json(row));
    out.emplace("rows", std::move(rows));
    out.emplace("record", d.record);
    if (d.publish)
        out.emplace("publish", json::object{{"broker", d.publish->broker},
                                            {"topic", d.publish->topic},
                                            {"qos", d.publish->qos},
                                            {"retain", d.publish->retain},
                                            {"message", d.publish->message}});
    else
        out.emplace("publish", nullptr);
    // The state comes from the caller, since d.running may be absent.
    out.emplace("running", running);
    return out;
}

}  // namespace korvane::engine

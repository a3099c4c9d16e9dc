// The traffic route group: the frames recorded on every Modbus link, paged by sequence
// number, and a way to empty the ring.

#include <cstdint>
#include <memory>
#include <string>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "api/routers.hpp"
#include "modbus/traffic_log.hpp"

namespace korvane {

namespace asio = boost::asio;
namespace json = boost::json;

namespace {

// Sequence numbers stay within what a JSON number carries exactly.
constexpr double MAX_SEQ = 9007199254740991.0;
// Must lie between 1 and the log's default capacity, the bounds declared for the field below.
constexpr std::int64_t DEFAULT_LIMIT = 500;

// The members are signed, while the log takes unsigned numbers; the lower bounds in query_record
// keep negatives out before traffic_api converts them.
struct TrafficQuery {
    std::int64_t after{};
    std::int64_t limit{};
};

// The lambda runs once, on the first call, so the record is complete before it is shared as a
// pointer to const.
std::shared_ptr<const http::Record<TrafficQuery>> query_record() {
    static const auto record = [] {
        auto r = std::make_shared<http::Record<TrafficQuery>>("TrafficQuery");
        r->field({.name = "after",
                  .default_value = 0,
                  .minimum = 0,
                  .maximum = MAX_SEQ,
                  .description = "Sequence number of the last frame already seen; frames after it are answered"},
                 &TrafficQuery::after)
            .field({.name = "limit",
                    .default_value = DEFAULT_LIMIT,
                    .minimum = 1,
                    .maximum = static_cast<double>(modbus::TrafficLog::DEFAULT_CAPACITY),
                    .description = "Most frames in one answer"},
                   &TrafficQuery::limit);
        return r;
    }();
    return record;
}

// "00 01 0A": two capital hex digits a byte.
std::string hex_text(const std::vector<std::uint8_t>& bytes) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string hex;
    // Three characters a byte, one more than needed in total, as the first byte has no space
    // before it. For an empty frame this is 0 and the text stays empty.
    hex.reserve(bytes.size() * 3);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i) hex += ' ';
        // The high half comes first: 0x1F gives 1, then F.
        hex += digits[bytes[i] >> 4];
        hex += digits[bytes[i] & 0x0F];
    }
    return hex;
}

// Every frame has the same seven keys, the number reserved below. A frame without a unit carries
// null rather than lacking the key, so a reader need not test for it.
json::object frame_json(const modbus::TrafficFrame& frame) {
    json::object out;
    out.reserve(7);
    out.emplace("seq", frame.seq);
    out.emplace("time", modbus::traffic_time_text(frame.time));
    out.emplace("link", frame.link);
    if (frame.unit == modbus::NO_UNIT)
        out.emplace("unit", nullptr);
    else
        out.emplace("unit", frame.unit);
    out.emplace("dir", modbus::direction_text(frame.direction));
    out.emplace("hex", hex_text(frame.bytes));
    out.emplace("note", frame.note);
    return out;
}

asio::awaitable<http::HttpResponse> traffic_api(modbus::TrafficLog& traffic, TrafficQuery query) {
    // Without the record's bounds a negative number would wrap here: -1 as an unsigned 64-bit
    // value is 18446744073709551615, past every real sequence number.
    const auto page = traffic.after(static_cast<std::uint64_t>(query.after), static_cast<std::size_t>(query.limit));
    json::array frames;
    // An empty page still answers with "frames" as an empty array.
    frames.reserve(page.frames.size());
    for (const auto& frame : page.frames) frames.emplace_back(frame_json(frame));
    json::object answer;
    answer.reserve(4);
    answer.emplace("ok", true);
    answer.emplace("next", page.next);
    answer.emplace("dropped", page.dropped);
    answer.emplace("frames", std::move(frames));
    co_return http::json_response(200, answer);
}

// Nothing is awaited here or in traffic_api; they are coroutines only to match the handler type,
// and run to the end without suspending.
asio::awaitable<http::HttpResponse> traffic_clear_api(modbus::TrafficLog& traffic) {
    traffic.clear();
    co_return http::json_response(200, json::object{{"ok", true}});
}

}  // namespace

http::RouteGroup traffic_router(modbus::TrafficLog& traffic) {
    http::RouteGroup group("/api", "traffic");
    // Both handlers work on the log by reference, so it must outlive the returned group.
    group.get<TrafficQuery>("/traffic", "traffic_api", "Frames recorded on the Modbus links", query_record(),
                            api::with_service(traffic, traffic_api));
    // A POST, as it changes state, and registered without a record because it takes no input.
    group.add("POST", "/traffic/clear", "traffic_clear_api", "Empty the recorded frames",
              api::with_service(traffic, traffic_clear_api));
    return group;
}

}  // namespace korvane

// The MQTT broker routes: add, list, read and delete the brokers poll jobs publish to.

#include <charconv>
#include <optional>
#include <string>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "api/broker_records.hpp"
#include "api/routers.hpp"
#include "engine/poll_engine.hpp"
#include "errors/failure_kinds.hpp"
#include "http/error_answers.hpp"
#include "services/mqtt_brokers.hpp"

namespace korvane {

namespace asio = boost::asio;
namespace json = boost::json;

namespace {

// Each handler below returns this before it touches the broker service, so a build without MQTT
// answers 501 whatever id the path holds.
http::HttpResponse not_built_in() {
    return http::json_response(501, error_payload("MQTT_UNAVAILABLE", "MQTT не встроен в эту сборку Korvane"));
}

// Takes the id as text, not as a number, so that an id that could not be parsed is still shown
// back as it was sent.
http::HttpResponse not_found(std::string_view id) {
    return http::json_response(404, error_payload("BROKER_NOT_FOUND", fmt::format("Брокер {} не найден", id)));
}

// Shared by create and read, so both answer with the same shape.
http::HttpResponse broker_answer(const BrokerView& broker) {
    return http::json_response(200, json::object{{"ok", true}, {"broker", api::broker_json(broker)}});
}

// The whole text must be a number that fits BrokerId: "12" gives 12, while "12x" stops before the
// end and gives nullopt, as do an empty text and one that overflows.
std::optional<BrokerId> id_of(const http::PathParams& params) {
    const auto text = params.at("id");
    BrokerId id{};
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return id;
}

// The names of the jobs that publish to the broker.
std::vector<std::string> jobs_using(const engine::PollEngine* polls, BrokerId id) {
    std::vector<std::string> names;
    // Without a poll engine there are no jobs to ask about, so the empty list lets the delete go
    // ahead.
    if (!polls) return names;
    for (const auto& job : polls->list()) {
        // A job that publishes nowhere has no object here, so the kind is tested before the broker
        // is read; at() on a value that is not an object would throw.
        const auto& publish = job.at("publish");
        if (publish.is_object() && publish.at("broker").as_int64() == id)
            names.emplace_back(job.at("name").as_string());
    }
    return names;
}

asio::awaitable<http::HttpResponse> list_brokers_api(MqttBrokers& brokers) {
    if (!mqtt_built_in()) co_return not_built_in();
    json::array out;
    for (const auto& broker : brokers.list()) out.emplace_back(api::broker_json(broker));
    co_return http::json_response(200, json::object{{"ok", true}, {"brokers", std::move(out)}});
}

// The settings come by value, so the coroutine frame owns them and they can be moved into the
// service.
asio::awaitable<http::HttpResponse> create_broker_api(MqttBrokers& brokers, BrokerSettings settings) {
    if (!mqtt_built_in()) co_return not_built_in();
    try {
        const auto id = brokers.create(std::move(settings));
        co_return broker_answer(*brokers.find(id));
    } catch (const TooManyBrokers&) {
        // The limit has its own handler ahead of the general one, so the client gets a distinct
        // code and the number allowed.
        co_return http::json_response(
            422, error_payload("TOO_MANY_BROKERS", fmt::format("Слишком много брокеров (не более {})", MAX_BROKERS)));
    } catch (const std::exception& e) {
        co_return http_error_response(e);
    }
}

}  // namespace

// The handlers keep a reference to brokers and the bare polls pointer, so both must outlive the
// returned group; polls may be null.
http::RouteGroup broker_router(MqttBrokers& brokers, const engine::PollEngine* polls) {
    http::RouteGroup group("/api", "brokers");
    group.add("GET", "/brokers", "list_brokers_api", "MQTT brokers with their state",
              api::with_service(brokers, list_brokers_api));
    group.post<BrokerSettings>("/brokers", "create_broker_api", "Add an MQTT broker", api::broker_record(),
                               api::with_service(brokers, create_broker_api));
    // The lambda is itself a coroutine: it reaches brokers through the closure, which must live
    // until the answer is finished, while params is copied or moved into the frame.
    group.with_params("GET", "/brokers/{id}", "get_broker_api", "One MQTT broker with its state",
                      [&brokers](http::PathParams params) -> asio::awaitable<http::HttpResponse> {
                          if (!mqtt_built_in()) co_return not_built_in();
                          const auto id = id_of(params);
                          // A malformed id and an unknown one both end as an empty optional, and
                          // so in the same 404.
                          const auto broker = id ? brokers.find(*id) : std::nullopt;
                          if (!broker) co_return not_found(params.at("id"));
                          co_return broker_answer(*broker);
                      });
    group.with_params(
        "DELETE", "/brokers/{id}", "delete_broker_api", "Delete an MQTT broker; refused while poll jobs publish to it",
        [&brokers, polls](http::PathParams params) -> asio::awaitable<http::HttpResponse> {
            if (!mqtt_built_in()) co_return not_built_in();
            const auto id = id_of(params);
            if (!id || !brokers.contains(*id)) co_return not_found(params.at("id"));
            // Checked before the removal, so a job is not left pointing at a deleted broker; the
            // 409 names the jobs, joined as "Pump, Boiler", for the user to change first.
            if (const auto users = jobs_using(polls, *id); !users.empty())
                co_return http::json_response(
                    409, error_payload("BROKER_IN_USE", fmt::format("Брокер {} используется заданиями опроса: {}", *id,
                                                                    fmt::join(users, ", "))));
            try {
                // remove() can still report the broker missing although contains() found it a
                // moment ago; that ends in the same 404.
                brokers.remove(*id);
            } catch (const BrokerNotFound&) {
                co_return not_found(params.at("id"));
            } catch (const std::exception& e) {
                co_return http_error_response(e);
            }
            co_return http::json_response(200, json::object{{"ok", true}});
        });
    return group;
}

}  // namespace korvane

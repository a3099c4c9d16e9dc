// The poll job routes: create, list, read, change, delete, start and stop the jobs the engine
// runs on the event loop.

#include <charconv>
#include <optional>
#include <string>

#include <boost/json/object.hpp>
#include <fmt/format.h>

#include "api/poll_records.hpp"
#include "api/routers.hpp"
#include "engine/poll_engine.hpp"
#include "errors/failure_kinds.hpp"
#include "http/error_answers.hpp"
#include "services/mqtt_brokers.hpp"

namespace korvane {

namespace asio = boost::asio;
namespace json = boost::json;
using engine::PollEngine;
using engine::PollId;

namespace {

// A finished job object in the {"ok", "poll"} envelope that create, read, change, start and stop
// share, so a client can take the job's new state from whichever call it made.
http::HttpResponse poll_answer(json::object poll) {
    return http::json_response(200, json::object{{"ok", true}, {"poll", std::move(poll)}});
}

http::HttpResponse not_found(std::string_view id) {
    return http::json_response(404, error_payload("POLL_NOT_FOUND", fmt::format("Задание опроса {} не найдено", id)));
}

// The job's id from the path; nothing for text that names no id.
std::optional<PollId> id_of(const http::PathParams& params) {
    const auto text = params.at("id");
    PollId id{};
    // from_chars skips no spaces and stops at the first character that is no part of the number,
    // so success alone is not enough. For "12x" it stores 12 and leaves end at the x, which the
    // test below refuses; empty text and a number too large for PollId set ec.
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return id;
}

// Runs `act` on the job named by the path: its answer, 404 for no such job, or the error
// answer of any other failure.
template <class Act>
http::HttpResponse on_job(const http::PathParams& params, Act act) {
    // The act runs to its end inside this try, so whatever the engine call throws becomes an
    // answer here. That is why the acts passed in are plain functions returning a finished
    // response, not coroutines that would throw later.
    try {
        const auto id = id_of(params);
        // Text that is no number gets the same 404 as a number no job has, and the engine is not
        // called.
        if (!id) return not_found(params.at("id"));
        return act(*id);
    } catch (const engine::PollNotFound&) {
        // Handlers are tried in order, so this one has to stay above the std::exception handler,
        // which answers every other standard exception through the shared error mapping.
        return not_found(params.at("id"));
    } catch (const std::exception& e) {
        return http_error_response(e);
    }
}

// A job publishes only to a broker that exists: else the field error a record gives.
std::optional<http::HttpResponse> unknown_broker(const MqttBrokers* brokers, const engine::PollDefinition& d) {
    // A job without a publish part passes unchecked. With one, a null brokers pointer counts as
    // having no brokers, so every such job is refused.
    if (!d.publish || (brokers && brokers->contains(d.publish->broker))) return std::nullopt;
    return http::json_response(
        422, error_payload("VALIDATION_ERROR", fmt::format("publish.broker: no broker with id {}", d.publish->broker)));
}

asio::awaitable<http::HttpResponse> list_polls_api(PollEngine& engine) {
    co_return http::json_response(200, json::object{{"ok", true}, {"polls", engine.list()}});
}

asio::awaitable<http::HttpResponse> create_poll_api(PollEngine& engine, engine::PollDefinition definition) {
    try {
        co_return poll_answer(engine.create(std::move(definition)));
    } catch (const engine::TooManyPolls&) {
        // Reaching the limit is answered apart from other failures, so the client gets its own
        // code and the number allowed.
        co_return http::json_response(
            422, error_payload("TOO_MANY_POLLS",
                               fmt::format("Слишком много заданий опроса (не более {})", engine::MAX_POLLS)));
    } catch (const std::exception& e) {
        co_return http_error_response(e);
    }
}

}  // namespace

// The handlers hold the engine by reference and the broker pointer as it is, so both objects must
// outlive the returned group. A coroutine lambda reads its captures from the closure, not from its
// own frame, so a handler must also stay alive until its coroutine has finished.
http::RouteGroup poll_router(engine::PollEngine& engine, const MqttBrokers* brokers) {
    http::RouteGroup group("/api", "polls");
    group.add("GET", "/polls", "list_polls_api", "Poll jobs with their state",
              api::with_service(engine, list_polls_api));
    group.post<engine::PollDefinition>(
        "/polls", "create_poll_api", "Create a poll job", api::poll_record(),
        [&engine, brokers](engine::PollDefinition definition) -> asio::awaitable<http::HttpResponse> {
            // Checked before the engine is called, so a refused definition creates no job.
            if (auto refused = unknown_broker(brokers, definition)) co_return std::move(*refused);
            co_return co_await create_poll_api(engine, std::move(definition));
        });
    group.with_params("GET", "/polls/{id}", "get_poll_api", "One poll job with its state",
                      [&engine](http::PathParams params) -> asio::awaitable<http::HttpResponse> {
                          co_return on_job(params, [&](PollId id) { return poll_answer(engine.find(id)); });
                      });
    group.with_params<engine::PollDefinition>(
        "PUT", "/polls/{id}", "change_poll_api", "Change a poll job", api::poll_record(),
        [&engine, brokers](http::PathParams params,
                           engine::PollDefinition definition) -> asio::awaitable<http::HttpResponse> {
            // The broker is checked before the id is even parsed: a change that names an unknown
            // broker gets 422 although the job may not exist either.
            if (auto refused = unknown_broker(brokers, definition)) co_return std::move(*refused);
            // Moving out of a captured definition works because on_job calls the act at most once,
            // and does so before this coroutine's frame is gone.
            co_return on_job(params, [&](PollId id) { return poll_answer(engine.change(id, std::move(definition))); });
        });
    group.with_params("DELETE", "/polls/{id}", "delete_poll_api", "Delete a poll job",
                      [&engine](http::PathParams params) -> asio::awaitable<http::HttpResponse> {
                          co_return on_job(params, [&](PollId id) {
                              engine.remove(id);
                              return http::json_response(200, json::object{{"ok", true}});
                          });
                      });
    // One pass per verb: true registers "/polls/{id}/start" as start_poll_api, false the stop
    // pair. The handler must copy running, because the loop variable ends with its pass while the
    // handler lives on in the group.
    for (const bool running : {true, false}) {
        const std::string verb = running ? "start" : "stop";
        group.with_params(
            "POST", "/polls/{id}/" + verb, verb + "_poll_api", running ? "Start a poll job" : "Stop a poll job",
            [&engine, running](http::PathParams params) -> asio::awaitable<http::HttpResponse> {
                co_return on_job(params, [&](PollId id) { return poll_answer(engine.set_running(id, running)); });
            });
    }
    return group;
}

}  // namespace korvane

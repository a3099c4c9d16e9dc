/*
 * Turns the outcome of a Modbus service call into a JSON HTTP response. The coroutine answer
 * awaits the call and passes its result to the shape its caller gave, so an exception from either
 * one ends in http_error_response. operation_answer chooses the body by the alternative the result
 * variant holds, and register and bit lists go through json_list and list_answer on the way. No
 * state is kept between calls, and the success bodies built here have status 200 and start with
 * "ok": true.
 */
#pragma once
// What every Modbus route does with its service call: await it, shape the success
// envelope, or answer the failure through http_error_response. Handlers stay one line each.

#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "http/error_answers.hpp"
#include "http/http_types.hpp"
#include "api/operation_records.hpp"
#include "modbus/operations.hpp"

namespace korvane::api {

template <class V>
boost::json::array json_list(const std::vector<V>& values) {
    boost::json::array out;
    out.reserve(values.size());
    // Over a vector<bool> the iterator may yield a proxy instead of a bool; the cast makes a plain
    // V of it, so the JSON value is built from the element type itself.
    for (const auto v : values) out.emplace_back(static_cast<V>(v));
    return out;
}

// {"ok": true, "values": [...], <name>: [...]}: the same list under both names, in this order.
inline http::HttpResponse list_answer(boost::json::array list, std::string_view name) {
    boost::json::object answer;
    answer.reserve(3);
    answer.emplace("ok", true);
    // Copied here and moved only by the next emplace: the other way round, "values" would go out
    // empty. emplace leaves an existing key alone, so a name equal to "values" gives one list, not
    // two.
    answer.emplace("values", list);
    answer.emplace(name, std::move(list));
    return http::json_response(200, answer);
}

// The success answer of an operation in the form its transport gives it.
inline http::HttpResponse operation_answer(const modbus::OperationResult& result, const AnswerForm& form) {
    // A kind of result that no overload takes stops the build at std::visit, so a new alternative
    // needs its body here. Holding form by reference is enough, since the visit ends before
    // operation_answer returns.
    struct Shape {
        const AnswerForm& form;
        http::HttpResponse operator()(const modbus::Registers& registers) const {
            return list_answer(json_list(registers), form.member);
        }
        http::HttpResponse operator()(const modbus::Bits& bits) const {
            return list_answer(json_list(bits), form.member);
        }
        // The flag form wins when both settings are on. For a written value of 0 the flag form
        // answers true, the boolean form false and the plain form 0.
        http::HttpResponse operator()(const modbus::Written& written) const {
            boost::json::object answer{{"ok", true}};
            if (form.written_as_flag)
                answer.emplace(form.member, true);
            else if (form.written_as_boolean)
                answer.emplace(form.member, written.value != 0);
            else
                answer.emplace(form.member, written.value);
            return http::json_response(200, answer);
        }
        http::HttpResponse operator()(const modbus::DeviceObjects& found) const {
            boost::json::array objects;
            // No objects found gives an empty array, not a missing member.
            objects.reserve(found.objects.size());
            for (const auto& object : found.objects)
                objects.emplace_back(boost::json::object{{"id", object.id},
                                                         {"name", modbus::device_object_name(object.id)},
                                                         {"value", modbus::printable_text(object.value)}});
            return http::json_response(200, boost::json::object{{"ok", true}, {form.member, std::move(objects)}});
        }
        // From this overload down the member names are fixed and form is not consulted.
        http::HttpResponse operator()(const modbus::MaskWritten& written) const {
            return http::json_response(200, boost::json::object{{"ok", true},
                                                                {"address", written.address},
                                                                {"and_mask", written.and_mask},
                                                                {"or_mask", written.or_mask}});
        }
        http::HttpResponse operator()(const modbus::ExceptionStatus& status) const {
            return http::json_response(200, boost::json::object{{"ok", true}, {"status", status.status}});
        }
        http::HttpResponse operator()(const modbus::EchoedData& echoed) const {
            return http::json_response(200, boost::json::object{{"ok", true}, {"data", modbus::hex_text(echoed.data)}});
        }
        http::HttpResponse operator()(const modbus::ServerId& id) const {
            return http::json_response(200, boost::json::object{{"ok", true},
                                                                {"server_id", id.server_id},
                                                                {"run_indicator", id.running},
                                                                {"data", modbus::hex_text(id.data)}});
        }
        http::HttpResponse operator()(const modbus::RawReply& raw) const {
            return http::json_response(
                200,
                boost::json::object{{"ok", true}, {"function", raw.function}, {"data", modbus::hex_text(raw.data)}});
        }
    };
    return std::visit(Shape{form}, result);
}

// Awaits a service call (service calls are coroutines: nothing runs, and nothing can fail,
// before this awaits them) and answers shape(result), or the error payload of any failure.
template <class Result, class Shape>
boost::asio::awaitable<http::HttpResponse> answer(boost::asio::awaitable<Result> call, Shape shape) {
    // call and shape are taken by value and so live in the coroutine frame until the answer is
    // ready; what shape captured by reference must live as long. An exception not derived from
    // std::exception passes on to the awaiter.
    try {
        // Awaiting a void call yields nothing to hand over, so shape then takes no argument.
        if constexpr (std::is_void_v<Result>) {
            co_await std::move(call);
            co_return shape();
        } else {
            co_return shape(co_await std::move(call));
        }
    } catch (const std::exception& e) {
        co_return http_error_response(e);
    }
}

}  // namespace korvane::api

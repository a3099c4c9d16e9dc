#pragma once
// What every Modbus route does with its service call: await it, shape the success
// envelope, or answer the failure through http_error_response. Handlers stay one line each.

#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "errors/error_response.hpp"
#include "http/http_types.hpp"

namespace korvane::api {

template <class V>
boost::json::array json_list(const std::vector<V>& values) {
    boost::json::array out;
    out.reserve(values.size());
    for (const auto v : values) out.emplace_back(static_cast<V>(v));
    return out;
}

// {"ok": true, "values": [...], <name>: [...]}: the same list under both names, in this order.
inline http::HttpResponse list_answer(boost::json::array list, const char* name) {
    boost::json::object answer;
    answer.reserve(3);
    answer.emplace("ok", true);
    answer.emplace("values", list);
    answer.emplace(name, std::move(list));
    return http::json_response(200, answer);
}

// Awaits a service call (service calls are coroutines: nothing runs, and nothing can fail,
// before this awaits them) and answers shape(result), or the error payload of any failure.
template <class Result, class Shape>
boost::asio::awaitable<http::HttpResponse> answer(boost::asio::awaitable<Result> call, Shape shape) {
    try {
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

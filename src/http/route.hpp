#pragma once
// Routes and route groups. A route declares its method, path, tag and request record;
// the application validates the body against the record before the handler runs, so a
// handler receives a filled struct and never raw JSON.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include "http/http_types.hpp"
#include "http/path_params.hpp"
#include "http/record.hpp"

namespace korvane::http {

using RouteHandler = std::function<boost::asio::awaitable<HttpResponse>(const HttpRequest&, const PathParams& params,
                                                                        const boost::json::object& body)>;

struct Route {
    std::string method;  // "GET" or "POST"
    std::string path;    // full path, prefix included; "{name}" segments are parameters
    std::string name;    // handler name, also the OpenAPI operationId
    std::string summary;
    std::string tag;
    std::shared_ptr<const RecordDecl> record;  // null: the route reads no body
    RouteHandler handler;
    bool record_in_query = false;  // the record's members come as query members, not as a body
};

class RouteGroup {
public:
    RouteGroup(std::string prefix, std::string tag) : prefix_(std::move(prefix)), tag_(std::move(tag)) {}

    // A route that reads no body.
    RouteGroup& add(std::string method, const std::string& path, std::string name, std::string summary,
                    std::function<boost::asio::awaitable<HttpResponse>()> fn) {
        routes_.push_back(Route{
            std::move(method), prefix_ + path, std::move(name), std::move(summary), tag_, nullptr,
            [fn = std::move(fn)](const HttpRequest&, const PathParams&, const boost::json::object&) { return fn(); }});
        return *this;
    }

    // A route with "{name}" segments in its path that reads no body: fn(params).
    RouteGroup& with_params(std::string method, const std::string& path, std::string name, std::string summary,
                            std::function<boost::asio::awaitable<HttpResponse>(const PathParams&)> fn) {
        routes_.push_back(Route{std::move(method), prefix_ + path, std::move(name), std::move(summary), tag_, nullptr,
                                [fn = std::move(fn)](const HttpRequest&, const PathParams& params,
                                                     const boost::json::object&) { return fn(params); }});
        return *this;
    }

    // A route with "{name}" segments whose JSON body is validated against `record`: fn(params, T).
    template <class T>
    RouteGroup& with_params(std::string method, const std::string& path, std::string name, std::string summary,
                            std::shared_ptr<const Record<T>> record,
                            std::function<boost::asio::awaitable<HttpResponse>(const PathParams&, T)> fn) {
        auto decl = std::shared_ptr<const RecordDecl>(record, &record->decl());
        routes_.push_back(Route{
            std::move(method), prefix_ + path, std::move(name), std::move(summary), tag_, std::move(decl),
            [record, fn = std::move(fn)](const HttpRequest&, const PathParams& params,
                                         const boost::json::object& body) { return fn(params, record->bind(body)); }});
        return *this;
    }

    // A POST route whose JSON body is validated against `record` and bound to a T.
    template <class T>
    RouteGroup& post(const std::string& path, std::string name, std::string summary,
                     std::shared_ptr<const Record<T>> record,
                     std::function<boost::asio::awaitable<HttpResponse>(T)> fn) {
        auto decl = std::shared_ptr<const RecordDecl>(record, &record->decl());
        routes_.push_back(
            Route{"POST", prefix_ + path, std::move(name), std::move(summary), tag_, std::move(decl),
                  [record, fn = std::move(fn)](const HttpRequest&, const PathParams&, const boost::json::object& body) {
                      return fn(record->bind(body));
                  }});
        return *this;
    }

    // A GET route whose query members are validated against `record` and bound to a T.
    template <class T>
    RouteGroup& get(const std::string& path, std::string name, std::string summary,
                    std::shared_ptr<const Record<T>> record,
                    std::function<boost::asio::awaitable<HttpResponse>(T)> fn) {
        auto decl = std::shared_ptr<const RecordDecl>(record, &record->decl());
        routes_.push_back(
            Route{"GET", prefix_ + path, std::move(name), std::move(summary), tag_, std::move(decl),
                  [record, fn = std::move(fn)](const HttpRequest&, const PathParams&,
                                               const boost::json::object& values) { return fn(record->bind(values)); },
                  true});
        return *this;
    }

    // A GET route whose path holds "{name}" segments ("/polls/{id}/history") and whose query
    // members are validated against `record`: fn(params, T).
    template <class T>
    RouteGroup& get_with_path(const std::string& path, std::string name, std::string summary,
                              std::shared_ptr<const Record<T>> record,
                              std::function<boost::asio::awaitable<HttpResponse>(const PathParams&, T)> fn) {
        auto decl = std::shared_ptr<const RecordDecl>(record, &record->decl());
        routes_.push_back(Route{"GET", prefix_ + path, std::move(name), std::move(summary), tag_, std::move(decl),
                                [record, fn = std::move(fn)](const HttpRequest&, const PathParams& params,
                                                             const boost::json::object& values) {
                                    return fn(params, record->bind(values));
                                },
                                true});
        return *this;
    }

    const std::string& prefix() const { return prefix_; }
    const std::string& tag() const { return tag_; }
    const std::vector<Route>& routes() const { return routes_; }

private:
    std::string prefix_;
    std::string tag_;
    std::vector<Route> routes_;
};

}  // namespace korvane::http

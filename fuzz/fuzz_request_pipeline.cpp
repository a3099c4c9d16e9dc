// The whole request pipeline (guards, cross-origin policy, routing, records, static files,
// fallback, error handlers) on arbitrary requests. The input reads like a request:
//
//   METHOD \n TARGET \n Name: value \n ... \n \n BODY
//
// Whatever comes in, the answer is a well-formed status; every refusal and failure is the
// error payload {"ok": false, "error": {"code", "detail"}}; a JSON answer parses; and a
// cross-origin grant never goes to an origin other than the two development origins.
//
// There are no devices here: a request that would reach one (a valid body for a Modbus TCP
// route or for the RTU connect) is left out, so that no input ever opens a connection or a
// serial port of the machine. Everything up to that point runs.

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string_view>

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>
#include <boost/url/parse.hpp>

#include "api/rtu_errors.hpp"
#include "app/assembly.hpp"
#include "require.hpp"
#include "services/services.hpp"

namespace {

using korvane::fuzz::require;
namespace fs = std::filesystem;
using korvane::http::HttpRequest;
using korvane::http::HttpResponse;

// A client directory with a start page and an asset, mounted as the real assembly mounts it.
struct Setup {
    fs::path client = fs::temp_directory_path() / ("korvane-fuzz-pipeline-" + std::to_string(::getpid()));
    korvane::Services services{korvane::rtu::native_binding(), korvane::api::rtu_words()};
    std::unique_ptr<korvane::Application> app;

    Setup() {
        fs::create_directories(client / "assets");
        std::ofstream(client / "index.html") << "<!doctype html><title>Korvane</title>";
        std::ofstream(client / "assets" / "app-1.js") << "console.log(1)";
        ::setenv(korvane::FRONTEND_ENV, client.c_str(), 1);
        app = korvane::create_app(korvane::AppConfig{8000}, services);
    }
    ~Setup() {
        services.stop();
        fs::remove_all(client);
    }
};

HttpRequest parse_input(std::string_view input) {
    HttpRequest request;
    auto next_line = [&input]() {
        const auto end = input.find('\n');
        const auto line = input.substr(0, end);
        input = end == std::string_view::npos ? std::string_view() : input.substr(end + 1);
        return std::string(line);
    };
    request.method = next_line();
    request.target = next_line();
    for (std::string line = next_line(); !line.empty(); line = next_line()) {
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        const auto value = line.find_first_not_of(' ', colon + 1);
        request.headers.add(line.substr(0, colon), value == std::string::npos ? "" : line.substr(value));
    }
    request.body = std::string(input);
    request.has_body = !request.body.empty();
    return request;
}

// The request would be handed to a Modbus TCP device or open a serial port.
bool reaches_a_device(const korvane::Application& app, const HttpRequest& request) {
    if (request.method != "POST") return false;
    const auto url = boost::urls::parse_origin_form(request.target);
    if (!url) return false;
    for (const auto& route : app.routes()) {
        if (route.method != "POST" || route.path != url->path() || !route.record) continue;
        if (route.tag != "modbus-tcp" && route.name != "rtu_connect_api") continue;
        boost::system::error_code ec;
        const auto body = request.has_body ? boost::json::parse(request.body, ec) : boost::json::object();
        return !ec && korvane::http::validate_record(*route.record, body).ok();
    }
    return false;
}

void check_answer(const HttpRequest& request, const HttpResponse& response) {
    require(response.status >= 200 && response.status <= 599, "a status outside 200..599");
    if (response.file) require(response.status == 200, "a file answered with another status than 200");
    const auto type = response.headers.get("Content-Type");
    if (type && type->starts_with("application/json")) {
        boost::system::error_code ec;
        const auto body = boost::json::parse(response.body, ec);
        require(!ec, "a JSON answer that does not parse");
        if (response.status >= 400) {
            require(body.is_object() && body.as_object().contains("ok") && body.at("ok") == false,
                    "a failure answer without \"ok\": false");
            const auto* error = body.as_object().if_contains("error");
            require(error && error->is_object(), "a failure answer without its \"error\" object");
            require(error->as_object().contains("code") && error->at("code").is_string(), "an error without its code");
            require(error->as_object().contains("detail") && error->at("detail").is_string(),
                    "an error without its detail");
        }
    } else {
        require(response.status < 400, "a refusal or failure that is not the JSON error payload");
    }
    if (const auto granted = response.headers.get("Access-Control-Allow-Origin")) {
        require(*granted == "http://localhost:5173" || *granted == "http://127.0.0.1:5173",
                "a grant to a foreign origin");
        require(request.headers.get("Origin") == granted, "a grant to another origin than the one asking");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Setup setup;
    static boost::asio::io_context io;
    const auto request = parse_input(std::string_view(reinterpret_cast<const char*>(data), size));
    if (reaches_a_device(*setup.app, request)) return 0;

    std::optional<HttpResponse> response;
    boost::asio::co_spawn(io, setup.app->handle(request), [&](std::exception_ptr failure, HttpResponse answer) {
        require(!failure, "a failure escaped the pipeline");
        response = std::move(answer);
    });
    io.restart();
    io.run();
    require(response.has_value(), "no answer once the loop ran out of work");
    check_answer(request, *response);
    return 0;
}

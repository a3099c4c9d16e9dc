#include <cstdint>
#include <memory>
#include <optional>
#include <vector>
#include <string>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "api/routers.hpp"
#include "api/answers.hpp"
#include "services/modbus_tcp_service.hpp"

namespace korvane {

namespace asio = boost::asio;
using http::FieldDecl;

struct ReadHoldingReq {
    std::string host;
    std::int64_t port = 5020;
    std::int64_t unit = 1;
    std::int64_t address = 0;
    std::int64_t count = 1;
    double connect_timeout = 3.0;
    double response_timeout = 2.0;
    std::string byte_order = "big";
    bool word_swap = false;
};

struct WriteHoldingSingleReq {
    std::string host;
    std::int64_t port = 5020;
    std::int64_t unit = 1;
    std::int64_t address = 0;
    std::int64_t value = 0;
    double connect_timeout = 3.0;
    double response_timeout = 2.0;
    std::string byte_order = "big";
    bool word_swap = false;
};

namespace {

constexpr std::optional<double> none = std::nullopt;

FieldDecl field(std::string name, boost::json::value default_value, std::optional<double> minimum,
                std::optional<double> maximum, std::string description, std::vector<std::string> allowed = {}) {
    FieldDecl f;
    f.name = std::move(name);
    f.default_value = std::move(default_value);
    f.minimum = minimum;
    f.maximum = maximum;
    f.allowed = std::move(allowed);
    f.description = std::move(description);
    return f;
}

// The members both records share, in their order, around the one that differs.
template <class T>
void add_device_fields(http::Record<T>& r) {
    r.string(field("host", "127.0.0.1", none, none, "Host name or IP address of the Modbus TCP device"),
             &T::host)
        .integer(field("port", 5020, 1, 65535, "TCP port of the device"),
                 &T::port)
        .integer(field("unit", 1, 0, 247, "Modbus unit identifier"),
                 &T::unit)
        .integer(field("address", 0, 0, none, "Zero-based address of the first register or bit"),
                 &T::address);
}

template <class T>
void add_timing_and_byte_fields(http::Record<T>& r) {
    r.number(field("connect_timeout", 3.0, 0.5, 30.0, "Time limit in seconds for the connection and for the reply"),
             &T::connect_timeout)
        .number(field("response_timeout", 2.0, 0.5, 30.0, "Accepted for compatibility; connect_timeout bounds the reply"),
                &T::response_timeout)
        .string(field("byte_order", "big", none, none, "Byte order within each register of a register read", {"big", "little"}),
                &T::byte_order)
        .boolean(field("word_swap", false, none, none, "Exchange the registers of each pair of a register read"),
                 &T::word_swap);
}

std::shared_ptr<const http::Record<ReadHoldingReq>> read_holding_req() {
    auto r = std::make_shared<http::Record<ReadHoldingReq>>("ReadHoldingReq");
    add_device_fields(*r);
    r->integer(field("count", 1, 1, 125, "Number of registers or bits to read"),
               &ReadHoldingReq::count);
    add_timing_and_byte_fields(*r);
    return r;
}

std::shared_ptr<const http::Record<WriteHoldingSingleReq>> write_holding_single_req() {
    auto r = std::make_shared<http::Record<WriteHoldingSingleReq>>("WriteHoldingSingleReq");
    add_device_fields(*r);
    r->integer(field("value", 0, 0, 65535, "Register value to write"),
               &WriteHoldingSingleReq::value);
    add_timing_and_byte_fields(*r);
    return r;
}

http::HttpResponse register_answer(const std::vector<std::uint16_t>& values) {
    return api::list_answer(api::json_list(values), "registers");
}

http::HttpResponse bit_answer(const std::vector<bool>& values) { return api::list_answer(api::json_list(values), "bits"); }

http::HttpResponse write_answer(std::int64_t written) {
    return http::json_response(200, boost::json::object{{"ok", true}, {"written", written}});
}

asio::awaitable<http::HttpResponse> read_holding_api(ModbusTcpService& tcp_service, ReadHoldingReq req) {
    co_return co_await api::answer(tcp_service.read_holding(req.host, req.port, req.unit, req.address, req.count,
                                                            req.connect_timeout, req.response_timeout,
                                                            req.byte_order, req.word_swap),
                                   register_answer);
}

asio::awaitable<http::HttpResponse> read_input_api(ModbusTcpService& tcp_service, ReadHoldingReq req) {
    co_return co_await api::answer(tcp_service.read_input(req.host, req.port, req.unit, req.address, req.count,
                                                          req.connect_timeout, req.response_timeout,
                                                          req.byte_order, req.word_swap),
                                   register_answer);
}

asio::awaitable<http::HttpResponse> read_coils_api(ModbusTcpService& tcp_service, ReadHoldingReq req) {
    co_return co_await api::answer(tcp_service.read_coils(req.host, req.port, req.unit, req.address, req.count,
                                                          req.connect_timeout, req.response_timeout,
                                                          req.byte_order, req.word_swap),
                                   bit_answer);
}

asio::awaitable<http::HttpResponse> read_discrete_api(ModbusTcpService& tcp_service, ReadHoldingReq req) {
    co_return co_await api::answer(tcp_service.read_discrete(req.host, req.port, req.unit, req.address, req.count,
                                                             req.connect_timeout, req.response_timeout,
                                                             req.byte_order, req.word_swap),
                                   bit_answer);
}

asio::awaitable<http::HttpResponse> write_holding_single_api(ModbusTcpService& tcp_service, WriteHoldingSingleReq req) {
    co_return co_await api::answer(tcp_service.write_holding_single(req.host, req.port, req.unit, req.address,
                                                                    req.value, req.connect_timeout,
                                                                    req.response_timeout, req.byte_order,
                                                                    req.word_swap),
                                   write_answer);
}

}  // namespace

http::RouteGroup tcp_router(ModbusTcpService& tcp_service) {
    http::RouteGroup group("/api", "modbus-tcp");
    const auto read_req = read_holding_req();
    group.post<ReadHoldingReq>("/read_holding", "read_holding_api", "Read holding registers", read_req,
                               api::with_service(tcp_service, read_holding_api));
    group.post<ReadHoldingReq>("/read_input", "read_input_api", "Read input registers", read_req, api::with_service(tcp_service, read_input_api));
    group.post<ReadHoldingReq>("/read_coils", "read_coils_api", "Read coils", read_req, api::with_service(tcp_service, read_coils_api));
    group.post<ReadHoldingReq>("/read_discrete", "read_discrete_api", "Read discrete inputs", read_req,
                               api::with_service(tcp_service, read_discrete_api));
    group.post<WriteHoldingSingleReq>("/write_holding_single", "write_holding_single_api",
                                      "Write a single holding register", write_holding_single_req(),
                                      api::with_service(tcp_service, write_holding_single_api));
    return group;
}

}  // namespace korvane

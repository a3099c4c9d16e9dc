// The RTU route group: connect, disconnect, the four reads, the write and the status.

// Fields are declared with designated initializers; the members left out keep their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "api/routers.hpp"
#include "api/answers.hpp"
#include "services/modbus_rtu_service.hpp"

namespace korvane {

namespace asio = boost::asio;
namespace json = boost::json;
using http::FieldDecl;

struct ModbusRtuConnectReq {
    std::string port;
    int baudrate = 9600;
    std::string parity = "N";
    int stopbits = 1;
    int bytesize = 8;
    double timeout = 3.0;
};

struct ModbusRtuReadReq {
    std::int64_t address = 0;
    std::int64_t count = 0;
    int unit = 1;
    double timeout = 2.0;
    std::string byte_order = "big";
    bool word_swap = false;
};

struct ModbusRtuWriteReq {
    std::int64_t address = 0;
    std::int64_t value = 0;
    int unit = 1;
    double timeout = 2.0;
    std::string byte_order = "big";
    bool word_swap = false;
};

namespace {

std::shared_ptr<const http::Record<ModbusRtuConnectReq>> connect_record() {
    static const auto record = [] {
        auto r = std::make_shared<http::Record<ModbusRtuConnectReq>>("ModbusRtuConnectReq");
        r->string({.name = "port", .description = "COM-порт (например, COM1, /dev/ttyUSB0)"}, &ModbusRtuConnectReq::port)
            .integer({.name = "baudrate", .default_value = json::value(9600), .minimum = 1200, .maximum = 115200,
                      .description = "Скорость передачи"},
                     &ModbusRtuConnectReq::baudrate)
            .string({.name = "parity", .default_value = json::value("N"), .pattern = "^[NEO]$",
                     .description = "Четность: N-None, E-Even, O-Odd"},
                    &ModbusRtuConnectReq::parity)
            .integer({.name = "stopbits", .default_value = json::value(1), .minimum = 1, .maximum = 2,
                      .description = "Стоп-биты"},
                     &ModbusRtuConnectReq::stopbits)
            .integer({.name = "bytesize", .default_value = json::value(8), .minimum = 7, .maximum = 8,
                      .description = "Размер байта"},
                     &ModbusRtuConnectReq::bytesize)
            .number({.name = "timeout", .default_value = json::value(3.0), .minimum = 0.5, .maximum = 30.0,
                     .description = "Таймаут подключения"},
                    &ModbusRtuConnectReq::timeout);
        return r;
    }();
    return record;
}

template <class T>
void add_timeout_and_byte_settings(http::Record<T>& r) {
    r.number({.name = "timeout", .default_value = json::value(2.0), .minimum = 0.5, .maximum = 30.0,
              .description = "Таймаут операции"},
             &T::timeout)
        .string({.name = "byte_order", .default_value = json::value("big"), .allowed = {"big", "little"},
                 .description = "Порядок байт"},
                &T::byte_order)
        .boolean({.name = "word_swap", .default_value = json::value(false), .description = "Перестановка байт в слове"},
                 &T::word_swap);
}

std::shared_ptr<const http::Record<ModbusRtuReadReq>> read_record() {
    static const auto record = [] {
        auto r = std::make_shared<http::Record<ModbusRtuReadReq>>("ModbusRtuReadReq");
        r->integer({.name = "address", .minimum = 0, .description = "Адрес первого регистра/coil"},
                   &ModbusRtuReadReq::address)
            .integer({.name = "count", .minimum = 1, .maximum = 125, .description = "Количество регистров/coils"},
                     &ModbusRtuReadReq::count)
            .integer({.name = "unit", .default_value = json::value(1), .minimum = 1, .maximum = 247,
                      .description = "Unit ID устройства"},
                     &ModbusRtuReadReq::unit);
        add_timeout_and_byte_settings(*r);
        return r;
    }();
    return record;
}

std::shared_ptr<const http::Record<ModbusRtuWriteReq>> write_record() {
    static const auto record = [] {
        auto r = std::make_shared<http::Record<ModbusRtuWriteReq>>("ModbusRtuWriteReq");
        r->integer({.name = "address", .minimum = 0, .description = "Адрес регистра"}, &ModbusRtuWriteReq::address)
            .integer({.name = "value", .minimum = 0, .maximum = 65535, .description = "Значение для записи"},
                     &ModbusRtuWriteReq::value)
            .integer({.name = "unit", .default_value = json::value(1), .minimum = 1, .maximum = 247,
                      .description = "Unit ID устройства"},
                     &ModbusRtuWriteReq::unit);
        add_timeout_and_byte_settings(*r);
        return r;
    }();
    return record;
}

http::HttpResponse message_answer(std::string message) {
    return http::json_response(200, json::object{{"ok", true}, {"message", std::move(message)}});
}

http::HttpResponse register_answer(const std::vector<std::uint16_t>& values) {
    return api::list_answer(api::json_list(values), "registers");
}

http::HttpResponse written_answer(bool) { return http::json_response(200, json::object{{"ok", true}, {"written", true}}); }

asio::awaitable<http::HttpResponse> rtu_connect_api(ModbusRtuService& rtu_service, ModbusRtuConnectReq req) {
    // Named before awaiting: g++ 12 destroys a capturing lambda inside a co_await expression twice.
    const auto connected = [&req](bool) { return message_answer("Подключение к " + req.port + " успешно"); };
    co_return co_await api::answer(
        rtu_service.connect(req.port, req.baudrate, req.parity, req.stopbits, req.bytesize, req.timeout), connected);
}

asio::awaitable<http::HttpResponse> rtu_disconnect_api(ModbusRtuService& rtu_service) {
    co_return co_await api::answer(rtu_service.disconnect(), [] { return message_answer("Отключение успешно"); });
}

asio::awaitable<http::HttpResponse> rtu_read_holding_api(ModbusRtuService& rtu_service, ModbusRtuReadReq req) {
    co_return co_await api::answer(rtu_service.read_holding_registers(req.address, req.count, req.unit, req.timeout,
                                                                      req.byte_order, req.word_swap),
                                   register_answer);
}

asio::awaitable<http::HttpResponse> rtu_read_input_api(ModbusRtuService& rtu_service, ModbusRtuReadReq req) {
    co_return co_await api::answer(rtu_service.read_input_registers(req.address, req.count, req.unit, req.timeout,
                                                                    req.byte_order, req.word_swap),
                                   register_answer);
}

asio::awaitable<http::HttpResponse> rtu_read_coils_api(ModbusRtuService& rtu_service, ModbusRtuReadReq req) {
    co_return co_await api::answer(
        rtu_service.read_coils(req.address, req.count, req.unit, req.timeout, req.byte_order, req.word_swap),
        [](const std::vector<bool>& values) { return api::list_answer(api::json_list(values), "coils"); });
}

asio::awaitable<http::HttpResponse> rtu_read_discrete_api(ModbusRtuService& rtu_service, ModbusRtuReadReq req) {
    co_return co_await api::answer(rtu_service.read_discrete_inputs(req.address, req.count, req.unit, req.timeout,
                                                                    req.byte_order, req.word_swap),
                                   [](const std::vector<bool>& values) {
                                       return api::list_answer(api::json_list(values), "inputs");
                                   });
}

asio::awaitable<http::HttpResponse> rtu_write_holding_single_api(ModbusRtuService& rtu_service, ModbusRtuWriteReq req) {
    co_return co_await api::answer(rtu_service.write_single_register(req.address, req.value, req.unit, req.timeout,
                                                                     req.byte_order, req.word_swap),
                                   written_answer);
}

asio::awaitable<http::HttpResponse> rtu_status_api(ModbusRtuService& rtu_service) {
    try {
        co_return http::json_response(200, json::object{{"ok", true}, {"status", rtu_service.get_connection_info()}});
    } catch (const std::exception& e) {
        co_return http_error_response(e);
    }
}

}  // namespace

http::RouteGroup rtu_router(ModbusRtuService& rtu_service) {
    http::RouteGroup group("/api/rtu", "modbus-rtu");
    group.post<ModbusRtuConnectReq>("/connect", "rtu_connect_api", "Подключение к Modbus RTU устройству",
                                    connect_record(), api::with_service(rtu_service, rtu_connect_api));
    group.add("POST", "/disconnect", "rtu_disconnect_api", "Отключение от Modbus RTU устройства",
              api::with_service(rtu_service, rtu_disconnect_api));
    group.post<ModbusRtuReadReq>("/read_holding", "rtu_read_holding_api", "Чтение holding регистров (FC 3)",
                                 read_record(), api::with_service(rtu_service, rtu_read_holding_api));
    group.post<ModbusRtuReadReq>("/read_input", "rtu_read_input_api", "Чтение input регистров (FC 4)", read_record(),
                                 api::with_service(rtu_service, rtu_read_input_api));
    group.post<ModbusRtuReadReq>("/read_coils", "rtu_read_coils_api", "Чтение coils (FC 1)", read_record(),
                                 api::with_service(rtu_service, rtu_read_coils_api));
    group.post<ModbusRtuReadReq>("/read_discrete", "rtu_read_discrete_api", "Чтение discrete inputs (FC 2)",
                                 read_record(), api::with_service(rtu_service, rtu_read_discrete_api));
    group.post<ModbusRtuWriteReq>("/write_holding_single", "rtu_write_holding_single_api",
                                  "Запись одного holding регистра (FC 6)", write_record(),
                                  api::with_service(rtu_service, rtu_write_holding_single_api));
    group.add("GET", "/status", "rtu_status_api", "Состояние подключения Modbus RTU",
              api::with_service(rtu_service, rtu_status_api));
    return group;
}

}  // namespace korvane

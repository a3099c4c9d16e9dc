// The RTU route group: connect, disconnect, the four reads, the write and the status.

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "api/routers.hpp"
#include "api/answers.hpp"
#include "services/modbus_rtu_service.hpp"

namespace korvane {

namespace asio = boost::asio;
namespace json = boost::json;

// The defaults of every member are those of its record below.
struct ModbusRtuReadReq {
    std::int64_t address{};
    std::int64_t count{};
    int unit{};
    double timeout{};
    std::string byte_order{};
    bool word_swap{};
};

struct ModbusRtuWriteReq {
    std::int64_t address{};
    std::int64_t value{};
    int unit{};
    double timeout{};
    std::string byte_order{};
    bool word_swap{};
};

namespace {

// The connect body is bound straight to the line settings it opens the port with.
std::shared_ptr<const http::Record<rtu::LineSettings>> connect_record() {
    static const auto record = [] {
        using rtu::LineSettings;
        auto r = std::make_shared<http::Record<LineSettings>>("ModbusRtuConnectReq");
        r->field({.name = "port", .description = "COM-порт (например, COM1, /dev/ttyUSB0)"}, &LineSettings::port)
            .field({.name = "baudrate", .default_value = 9600, .minimum = 1200, .maximum = 115200,
                    .description = "Скорость передачи"},
                   &LineSettings::baudrate)
            .field({.name = "parity", .default_value = "N", .pattern = "^[NEO]$",
                    .description = "Четность: N-None, E-Even, O-Odd"},
                   &LineSettings::parity)
            .field({.name = "stopbits", .default_value = 1, .minimum = 1, .maximum = 2, .description = "Стоп-биты"},
                   &LineSettings::stopbits)
            .field({.name = "bytesize", .default_value = 8, .minimum = 7, .maximum = 8, .description = "Размер байта"},
                   &LineSettings::bytesize)
            .field({.name = "timeout", .default_value = 3.0, .minimum = 0.5, .maximum = 30.0,
                    .description = "Таймаут подключения"},
                   &LineSettings::timeout);
        return r;
    }();
    return record;
}

template <class T>
void add_timeout_and_byte_settings(http::Record<T>& r) {
    r.field({.name = "timeout", .default_value = 2.0, .minimum = 0.5, .maximum = 30.0, .description = "Таймаут операции"},
            &T::timeout)
        .field({.name = "byte_order", .default_value = "big", .allowed = {"big", "little"}, .description = "Порядок байт"},
               &T::byte_order)
        .field({.name = "word_swap", .default_value = false, .description = "Перестановка байт в слове"}, &T::word_swap);
}

std::shared_ptr<const http::Record<ModbusRtuReadReq>> read_record() {
    static const auto record = [] {
        auto r = std::make_shared<http::Record<ModbusRtuReadReq>>("ModbusRtuReadReq");
        r->field({.name = "address", .minimum = 0, .description = "Адрес первого регистра/coil"}, &ModbusRtuReadReq::address)
            .field({.name = "count", .minimum = 1, .maximum = 125, .description = "Количество регистров/coils"},
                   &ModbusRtuReadReq::count)
            .field({.name = "unit", .default_value = 1, .minimum = 1, .maximum = 247, .description = "Unit ID устройства"},
                   &ModbusRtuReadReq::unit);
        add_timeout_and_byte_settings(*r);
        return r;
    }();
    return record;
}

std::shared_ptr<const http::Record<ModbusRtuWriteReq>> write_record() {
    static const auto record = [] {
        auto r = std::make_shared<http::Record<ModbusRtuWriteReq>>("ModbusRtuWriteReq");
        r->field({.name = "address", .minimum = 0, .description = "Адрес регистра"}, &ModbusRtuWriteReq::address)
            .field({.name = "value", .minimum = 0, .maximum = 65535, .description = "Значение для записи"},
                   &ModbusRtuWriteReq::value)
            .field({.name = "unit", .default_value = 1, .minimum = 1, .maximum = 247, .description = "Unit ID устройства"},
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

asio::awaitable<http::HttpResponse> rtu_connect_api(ModbusRtuService& rtu_service, rtu::LineSettings req) {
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
    group.post<rtu::LineSettings>("/connect", "rtu_connect_api", "Подключение к Modbus RTU устройству",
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

#include "modbus/rtu/modbus_rtu_client.hpp"

#include <cmath>
#include <functional>

#include <fmt/format.h>
#include <spdlog/logger.h>

#include "errors/error_types.hpp"
#include "modbus/rtu/rtu_log.hpp"
#include "util/json_text.hpp"

namespace korvane {

namespace {

constexpr const char* NOT_CONNECTED = "Нет подключения к Modbus RTU устройству";

void log_info(const std::string& text) { rtu_log()->log(spdlog::level::info, spdlog::string_view_t(text)); }
// Info records of every exchange are only built when someone reads them (--verbose).
bool info_on() { return rtu_log()->should_log(spdlog::level::info); }
void log_warning(const std::string& text) { rtu_log()->log(spdlog::level::warn, spdlog::string_view_t(text)); }
void log_error(const std::string& text) { rtu_log()->log(spdlog::level::err, spdlog::string_view_t(text)); }

const char* bool_text(bool value) { return value ? "True" : "False"; }

// Messages of one operation, by outcome.
struct OperationTexts {
    std::function<std::string(const std::string& response)> error_reply;
    const char* io_failure;
    const char* protocol_failure;
    const char* other_failure;
};

const OperationTexts& holding_texts() {
    static const OperationTexts texts{
        [](const std::string& r) { return fmt::format("Ошибка чтения holding регистров: {}", r); },
        "Ошибка ввода-вывода Modbus RTU: {}", "Ошибка протокола Modbus RTU: {}",
        "Неожиданная ошибка при чтении holding регистров: {}"};
    return texts;
}

const OperationTexts& input_texts() {
    static const OperationTexts texts{
        [](const std::string& r) { return fmt::format("Ошибка чтения input регистров: {}", r); },
        "Ошибка ввода-вывода при чтении input регистров: {}", "Ошибка протокола при чтении input регистров: {}",
        "Неожиданная ошибка при чтении input регистров: {}"};
    return texts;
}

const OperationTexts& coil_texts() {
    static const OperationTexts texts{[](const std::string& r) { return fmt::format("Ошибка чтения coils: {}", r); },
                                      "Ошибка ввода-вывода при чтении coils: {}",
                                      "Ошибка протокола при чтении coils: {}",
                                      "Неожиданная ошибка при чтении coils: {}"};
    return texts;
}

const OperationTexts& discrete_texts() {
    static const OperationTexts texts{
        [](const std::string& r) { return fmt::format("Ошибка чтения discrete inputs: {}", r); },
        "Ошибка ввода-вывода при чтении discrete inputs: {}", "Ошибка протокола при чтении discrete inputs: {}",
        "Неожиданная ошибка при чтении discrete inputs: {}"};
    return texts;
}

}  // namespace

std::string format_seconds(double value) {
    if (std::isfinite(value) && value == std::floor(value) && std::fabs(value) < 1e15) return fmt::format("{:.1f}", value);
    return fmt::format("{}", value);
}

boost::json::object connection_params_json(const rtu::LineSettings& s) {
    return boost::json::object{{"port", s.port},         {"baudrate", s.baudrate}, {"parity", s.parity},
                               {"stopbits", s.stopbits}, {"bytesize", s.bytesize}, {"timeout", s.timeout}};
}

ModbusRtuClient::ModbusRtuClient(std::shared_ptr<rtu::SerialBinding> binding) : binding_(std::move(binding)) {}

bool ModbusRtuClient::is_connected() const {
    std::lock_guard lock(state_lock_);
    return is_connected_;
}

bool ModbusRtuClient::holds_client() const { return client != nullptr; }

std::optional<rtu::LineSettings> ModbusRtuClient::connection_params() const {
    std::lock_guard lock(state_lock_);
    return connection_params_;
}

void ModbusRtuClient::set_connected(bool connected) {
    std::lock_guard lock(state_lock_);
    is_connected_ = connected;
}

boost::json::object ModbusRtuClient::get_connection_info() const {
    std::lock_guard lock(state_lock_);
    return boost::json::object{
        {"connected", is_connected_},
        {"params", connection_params_ ? connection_params_json(*connection_params_) : boost::json::object{}}};
}

bool ModbusRtuClient::connect(const std::string& port, int baudrate, const std::string& parity, int stopbits,
                              int bytesize, double timeout) {
    if (client) {
        try {
            client->close();
            log_info("Закрыто существующее соединение перед новым подключением");
        } catch (const std::exception& e) {
            log_warning(fmt::format("Ошибка при закрытии существующего соединения: {}", e.what()));
        }
        client.reset();
        set_connected(false);
    }

    try {
        const rtu::LineSettings settings{port, baudrate, parity, stopbits, bytesize, timeout};
        {
            std::lock_guard lock(state_lock_);
            connection_params_ = settings;
        }
        log_info(fmt::format(
            "Создание RTU клиента с настройками: port={}, baudrate={}, parity={}, stopbits={}, bytesize={}, timeout={}",
            port, baudrate, parity, stopbits, bytesize, format_seconds(timeout)));
        client = binding_->create(settings);
        log_info(fmt::format("Попытка подключения к {} с настройками: {} baud, {} parity, {} stopbits, {} bytesize", port,
                             baudrate, parity, stopbits, bytesize));

        bool opened = false;
        try {
            opened = client->open();
            log_info(fmt::format("Результат подключения: {}", bool_text(opened)));
        } catch (const std::exception& e) {
            const std::string error = e.what();
            log_error(fmt::format("Ошибка при вызове connect(): {}", error));
            const bool busy = error.find("Could not exclusively lock port") != std::string::npos ||
                              error.find("Resource temporarily unavailable") != std::string::npos;
            if (!busy) throw ModbusRtuConnectionError(fmt::format("Ошибка при подключении к {}: {}", port, error));

            log_warning(fmt::format("Порт {} занят, пытаемся закрыть старое соединение и повторить", port));
            try {
                if (client) {
                    client->close();
                    client.reset();
                    set_connected(false);
                }
                client = binding_->create(settings);
                opened = client->open();
                log_info(fmt::format("Результат повторного подключения: {}", bool_text(opened)));
            } catch (const std::exception& retry_failure) {
                log_error(fmt::format("Ошибка при повторной попытке подключения: {}", retry_failure.what()));
                throw ModbusRtuConnectionError(
                    fmt::format("Ошибка при подключении к {}: {}", port, retry_failure.what()));
            }
        }

        if (!opened) {
            log_error(fmt::format("connect() вернул False для {}", port));
            if (client) {
                try {
                    client->close();
                } catch (const std::exception&) {
                }
                client.reset();
            }
            throw ModbusRtuConnectionError(fmt::format("Не удалось подключиться к {}", port));
        }

        set_connected(true);
        log_info(fmt::format("Подключение к Modbus RTU успешно: {}@{} baud, {} parity, {} stopbits, {} bytesize", port,
                             baudrate, parity, stopbits, bytesize));
        return true;
    } catch (const std::exception& e) {
        set_connected(false);
        const std::string message = fmt::format("Ошибка подключения к Modbus RTU: {}", e.what());
        log_error(message);
        throw ModbusRtuConnectionError(message);
    }
}

void ModbusRtuClient::disconnect() {
    if (!client || !is_connected()) return;
    try {
        client->close();
        set_connected(false);
        log_info("Отключение от Modbus RTU успешно");
    } catch (const std::exception& e) {
        log_error(fmt::format("Ошибка при отключении: {}", e.what()));
    }
}

void ModbusRtuClient::ensure_connected() const {
    if (!client || !is_connected()) throw ModbusRtuConnectionError(NOT_CONNECTED);
}

void ModbusRtuClient::close_connection_on_error() {
    if (client) {
        try {
            client->close();
            log_info("Соединение закрыто из-за ошибки");
        } catch (const std::exception& e) {
            log_warning(fmt::format("Ошибка при закрытии соединения: {}", e.what()));
        }
    }
    client.reset();
    set_connected(false);
}

namespace {

const char* function_name(int function) {
    switch (function) {
        case 1: return "Read Coils";
        case 2: return "Read Discrete Inputs";
        case 3: return "Read Holding Registers";
        case 4: return "Read Input Registers";
        case 6: return "Write Single Register";
        default: return "Unknown Function";
    }
}

const char* exception_meaning(int code) {
    switch (code) {
        case 1: return "Illegal function";
        case 2: return "Illegal data address";
        case 3: return "Illegal data value";
        case 4: return "Slave device or server failure";
        case 5: return "Acknowledge";
        case 6: return "Slave device or server is busy";
        case 7: return "Negative acknowledge";
        case 8: return "Memory parity error";
        case 10: return "Gateway path unavailable";
        case 11: return "Gateway target device failed to respond";
        default: return "Unknown exception";
    }
}

// A reply that came from the unit asked but does not answer the request.
[[noreturn]] void not_an_answer() { throw rtu::SerialProtocolFailure("Invalid data"); }

// The text form of an exception reply to `function`; nothing for any other reply.
std::optional<std::string> exception_text(int function, const std::vector<std::uint8_t>& reply) {
    if (reply.empty() || reply[0] != (function | 0x80)) return std::nullopt;
    const int code = reply.size() == 2 ? reply[1] : 0;
    if (code < 1 || code > 11) throw rtu::SerialProtocolFailure("Invalid exception code");
    return fmt::format("exception reply to function {} ({}): code {}, {}", function, function_name(function), code,
                       exception_meaning(code));
}

// The 16-bit fields of a request cannot carry more; libmodbus-style silent cuts would
// address other registers than asked.
void check_field(const char* what, std::int64_t value, std::int64_t least, std::int64_t most) {
    if (value < least || value > most)
        throw std::out_of_range(fmt::format("{} {} does not fit a Modbus request ({}..{})", what, value, least, most));
}

// Read requests: function, address, count. The last address must exist too: the device
// would otherwise wrap past 65535 to address 0.
std::vector<std::uint8_t> read_request(int function, std::int64_t address, std::int64_t count, std::int64_t most) {
    check_field("address", address, 0, 0xFFFF);
    check_field("count", count, 1, most);
    if (address + count - 1 > 0xFFFF)
        throw std::out_of_range(
            fmt::format("addresses {}..{} do not fit a Modbus request (0..65535)", address, address + count - 1));
    return {static_cast<std::uint8_t>(function), static_cast<std::uint8_t>(address >> 8),
            static_cast<std::uint8_t>(address & 0xFF), static_cast<std::uint8_t>(count >> 8),
            static_cast<std::uint8_t>(count & 0xFF)};
}

std::vector<std::uint16_t> register_values(const std::vector<std::uint8_t>& reply, std::int64_t count) {
    const auto bytes = static_cast<std::size_t>(count) * 2;
    if (reply.size() != 2 + bytes || reply[1] != bytes) not_an_answer();
    std::vector<std::uint16_t> values;
    for (std::size_t i = 2; i < reply.size(); i += 2)
        values.push_back(static_cast<std::uint16_t>((reply[i] << 8) | reply[i + 1]));
    return values;
}

// Bits come packed eight to a byte, the first one lowest; only the first `count` are asked for.
std::vector<bool> bit_values(const std::vector<std::uint8_t>& reply, std::int64_t count) {
    const auto bytes = static_cast<std::size_t>((count + 7) / 8);
    if (reply.size() != 2 + bytes || reply[1] != bytes) not_an_answer();
    std::vector<bool> values;
    for (std::int64_t i = 0; i < count; ++i) values.push_back(((reply[2 + i / 8] >> (i % 8)) & 1) != 0);
    return values;
}

std::string params_text(const std::optional<rtu::LineSettings>& params) {
    return util::to_json_text(params ? connection_params_json(*params) : boost::json::object{});
}

}  // namespace

struct ModbusRtuClient::Operation {
    const OperationTexts& texts;
    int unit;
    std::function<void()> opening;                      // records logged before the request
    std::function<std::vector<std::uint8_t>()> request;  // the request PDU; refuses what a request cannot carry
};

// One request on the line and the mapping of its outcome. `take` judges a normal reply to
// the request and returns the operation's result.
template <class Result, class Take>
Result ModbusRtuClient::run(const Operation& operation, Take take) {
    ensure_connected();
    const OperationTexts& texts = operation.texts;
    try {
        if (operation.opening) operation.opening();
        const std::vector<std::uint8_t> request = operation.request();
        const rtu::SerialReply reply = client->exchange(operation.unit, request);
        if (const auto exception = exception_text(request[0], reply.pdu)) {
            const std::string message = texts.error_reply(*exception);
            log_error(message);
            throw ModbusRtuExceptionError(message);
        }
        if (reply.pdu.empty() || reply.pdu[0] != request[0]) not_an_answer();
        return take(request, reply.pdu);
    } catch (const rtu::SerialIoFailure& e) {
        const std::string message = fmt::format(fmt::runtime(texts.io_failure), e.what());
        log_error(message);
        close_connection_on_error();
        throw ModbusRtuTimeoutError(message);
    } catch (const rtu::SerialProtocolFailure& e) {
        const std::string message = fmt::format(fmt::runtime(texts.protocol_failure), e.what());
        log_error(message);
        throw ModbusRtuExceptionError(message);
    } catch (const std::exception& e) {
        const std::string message = fmt::format(fmt::runtime(texts.other_failure), e.what());
        log_error(message);
        throw ModbusRtuExceptionError(message);
    }
}

std::vector<std::uint16_t> ModbusRtuClient::read_holding_registers(std::int64_t address, std::int64_t count, int unit,
                                                                   double) {
    const Operation operation{holding_texts(), unit,
                              [&] {
                                  if (!info_on()) return;
                                  log_info(fmt::format("Чтение holding регистров: address={}, count={}, unit={}",
                                                       address, count, unit));
                                  log_info(fmt::format("Используемые настройки подключения: {}",
                                                       params_text(connection_params())));
                              },
                              [&] { return read_request(3, address, count, 125); }};
    return run<std::vector<std::uint16_t>>(operation, [&](const auto&, const auto& reply) {
        auto values = register_values(reply, count);
        if (info_on()) log_info(fmt::format("Прочитано {} holding регистров с адреса {}", values.size(), address));
        return values;
    });
}

std::vector<std::uint16_t> ModbusRtuClient::read_input_registers(std::int64_t address, std::int64_t count, int unit,
                                                                 double) {
    const Operation operation{input_texts(), unit, nullptr, [&] { return read_request(4, address, count, 125); }};
    return run<std::vector<std::uint16_t>>(operation, [&](const auto&, const auto& reply) {
        auto values = register_values(reply, count);
        if (info_on()) log_info(fmt::format("Прочитано {} input регистров с адреса {}", values.size(), address));
        return values;
    });
}

std::vector<bool> ModbusRtuClient::read_coils(std::int64_t address, std::int64_t count, int unit, double) {
    const Operation operation{coil_texts(), unit, nullptr, [&] { return read_request(1, address, count, 2000); }};
    return run<std::vector<bool>>(operation, [&](const auto&, const auto& reply) {
        auto bits = bit_values(reply, count);
        if (info_on()) log_info(fmt::format("Прочитано {} coils с адреса {}", bits.size(), address));
        return bits;
    });
}

std::vector<bool> ModbusRtuClient::read_discrete_inputs(std::int64_t address, std::int64_t count, int unit, double) {
    const Operation operation{discrete_texts(), unit, nullptr, [&] { return read_request(2, address, count, 2000); }};
    return run<std::vector<bool>>(operation, [&](const auto&, const auto& reply) {
        auto bits = bit_values(reply, count);
        if (info_on()) log_info(fmt::format("Прочитано {} discrete inputs с адреса {}", bits.size(), address));
        return bits;
    });
}

bool ModbusRtuClient::write_single_register(std::int64_t address, std::int64_t value, int unit, double) {
    const OperationTexts texts{
        [address](const std::string& r) { return fmt::format("Ошибка записи регистра {}: {}", address, r); },
        "Ошибка ввода-вывода при записи регистра: {}", "Ошибка протокола при записи регистра: {}",
        "Неожиданная ошибка при записи регистра: {}"};
    const Operation operation{texts, unit,
                              [&] {
                                  if (!info_on()) return;
                                  log_info(fmt::format("Запись регистра: address={}, value={}, unit={}", address,
                                                       value, unit));
                                  log_info(fmt::format("Используемые настройки подключения: {}",
                                                       params_text(connection_params())));
                              },
                              [&] {
                                  check_field("address", address, 0, 0xFFFF);
                                  check_field("value", value, 0, 0xFFFF);
                                  return std::vector<std::uint8_t>{
                                      6, static_cast<std::uint8_t>(address >> 8), static_cast<std::uint8_t>(address & 0xFF),
                                      static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value & 0xFF)};
                              }};
    return run<bool>(operation, [&](const auto& request, const auto& reply) {
        if (reply != request) not_an_answer();  // the device echoes the request
        if (info_on()) log_info(fmt::format("Записано значение {} в регистр {}", value, address));
        return true;
    });
}

}  // namespace korvane

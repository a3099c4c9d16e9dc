#include "modbus/rtu/modbus_rtu_client.hpp"

#include <cmath>
#include <functional>

#include <fmt/format.h>
#include <spdlog/logger.h>

#include "errors/error_types.hpp"
#include "http/http_types.hpp"
#include "modbus/rtu/rtu_log.hpp"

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

std::vector<bool> first_bits(const rtu::SerialReply& reply, std::int64_t count) {
    const auto n = std::min<std::size_t>(reply.bits.size(), count < 0 ? 0 : static_cast<std::size_t>(count));
    return {reply.bits.begin(), reply.bits.begin() + static_cast<std::ptrdiff_t>(n)};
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

void ModbusRtuClient::_ensure_connected() const {
    if (!client || !is_connected()) throw ModbusRtuConnectionError(NOT_CONNECTED);
}

void ModbusRtuClient::_close_connection_on_error() {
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

// One request on the line and the mapping of its outcome; `before` logs the opening records.
template <class Result, class Send, class Take>
Result run_operation(ModbusRtuClient& self, const OperationTexts& texts, const std::function<void()>& before, Send send,
                     Take take, const std::function<void()>& close_line) {
    self._ensure_connected();
    try {
        if (before) before();
        rtu::SerialReply reply = send();
        if (reply.is_error) {
            const std::string message = texts.error_reply(reply.text);
            log_error(message);
            throw ModbusRtuExceptionError(message);
        }
        return take(reply);
    } catch (const rtu::SerialIoFailure& e) {
        const std::string message = fmt::format(fmt::runtime(texts.io_failure), e.what());
        log_error(message);
        close_line();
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

std::string params_text(const std::optional<rtu::LineSettings>& params) {
    return http::to_json_text(params ? connection_params_json(*params) : boost::json::object{});
}

}  // namespace

std::vector<std::uint16_t> ModbusRtuClient::read_holding_registers(std::int64_t address, std::int64_t count, int unit,
                                                                   double) {
    return run_operation<std::vector<std::uint16_t>>(
        *this, holding_texts(),
        [&] {
            if (!info_on()) return;
            log_info(fmt::format("Чтение holding регистров: address={}, count={}, unit={}", address, count, unit));
            log_info(fmt::format("Используемые настройки подключения: {}", params_text(connection_params())));
        },
        [&] { return client->read_holding_registers(address, count, unit); },
        [&](const rtu::SerialReply& reply) {
            if (info_on()) log_info(fmt::format("Прочитано {} holding регистров с адреса {}", reply.registers.size(), address));
            return reply.registers;
        },
        [this] { _close_connection_on_error(); });
}

std::vector<std::uint16_t> ModbusRtuClient::read_input_registers(std::int64_t address, std::int64_t count, int unit,
                                                                 double) {
    return run_operation<std::vector<std::uint16_t>>(
        *this, input_texts(), nullptr, [&] { return client->read_input_registers(address, count, unit); },
        [&](const rtu::SerialReply& reply) {
            if (info_on()) log_info(fmt::format("Прочитано {} input регистров с адреса {}", reply.registers.size(), address));
            return reply.registers;
        },
        [this] { _close_connection_on_error(); });
}

std::vector<bool> ModbusRtuClient::read_coils(std::int64_t address, std::int64_t count, int unit, double) {
    return run_operation<std::vector<bool>>(
        *this, coil_texts(), nullptr, [&] { return client->read_coils(address, count, unit); },
        [&](const rtu::SerialReply& reply) {
            auto bits = first_bits(reply, count);
            if (info_on()) log_info(fmt::format("Прочитано {} coils с адреса {}", bits.size(), address));
            return bits;
        },
        [this] { _close_connection_on_error(); });
}

std::vector<bool> ModbusRtuClient::read_discrete_inputs(std::int64_t address, std::int64_t count, int unit, double) {
    return run_operation<std::vector<bool>>(
        *this, discrete_texts(), nullptr, [&] { return client->read_discrete_inputs(address, count, unit); },
        [&](const rtu::SerialReply& reply) {
            auto bits = first_bits(reply, count);
            if (info_on()) log_info(fmt::format("Прочитано {} discrete inputs с адреса {}", bits.size(), address));
            return bits;
        },
        [this] { _close_connection_on_error(); });
}

bool ModbusRtuClient::write_single_register(std::int64_t address, std::int64_t value, int unit, double) {
    const OperationTexts texts{
        [address](const std::string& r) { return fmt::format("Ошибка записи регистра {}: {}", address, r); },
        "Ошибка ввода-вывода при записи регистра: {}", "Ошибка протокола при записи регистра: {}",
        "Неожиданная ошибка при записи регистра: {}"};
    return run_operation<bool>(
        *this, texts,
        [&] {
            if (!info_on()) return;
            log_info(fmt::format("Запись регистра: address={}, value={}, unit={}", address, value, unit));
            log_info(fmt::format("Используемые настройки подключения: {}", params_text(connection_params())));
        },
        [&] { return client->write_register(address, value, unit); },
        [&](const rtu::SerialReply&) {
            if (info_on()) log_info(fmt::format("Записано значение {} в регистр {}", value, address));
            return true;
        },
        [this] { _close_connection_on_error(); });
}

}  // namespace korvane

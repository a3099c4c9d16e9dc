#include "modbus/rtu/modbus_rtu_client.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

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

}  // namespace

std::string format_seconds(double value) {
    if (std::isfinite(value) && value == std::floor(value) && std::fabs(value) < 1e15)
        return fmt::format("{:.1f}", value);
    return fmt::format("{}", value);
}

boost::json::object connection_params_json(const rtu::LineSettings& s) {
    return boost::json::object{{"port", s.port},         {"baudrate", s.baudrate}, {"parity", s.parity},
                               {"stopbits", s.stopbits}, {"bytesize", s.bytesize}, {"timeout", s.timeout}};
}

ModbusRtuClient::ModbusRtuClient(std::shared_ptr<rtu::SerialBinding> binding, modbus::TrafficLog* traffic)
    : binding_(std::move(binding)), traffic_(traffic) {}

// The bytes of one exchange as the line saw them: what was emptied from the line before the
// request (a late reply of an earlier one), the request, and what came back. `reply_frame`
// is the length of the frame that was taken as the reply (0: none was); whatever came after
// it is shown apart. `note` tells what was wrong with what came back (empty: nothing).
void ModbusRtuClient::record_line(int unit, const rtu::LineBytes& bytes, std::size_t reply_frame,
                                  std::string_view note) const {
    if (!traffic_) return;
    using modbus::TrafficDirection;
    if (!bytes.stale.empty())
        traffic_->record(link_, unit, TrafficDirection::rx, bytes.stale, "stale: on the line before the request");
    if (!bytes.request.empty()) traffic_->record(link_, unit, TrafficDirection::tx, bytes.request);
    const std::span<const std::uint8_t> received(bytes.received);
    const std::size_t frame = std::min(reply_frame, received.size());
    if (frame > 0) traffic_->record(link_, unit, TrafficDirection::rx, received.first(frame), note);
    if (received.size() > frame)
        traffic_->record(link_, unit, TrafficDirection::rx, received.subspan(frame),
                         frame > 0 ? std::string_view("trailing bytes after the reply") : note);
    else if (received.empty())
        traffic_->event(link_, unit, note.empty() ? std::string_view("no reply") : note);
}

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
                              int bytesize, double timeout, const std::string& framing) {
    return connect(rtu::LineSettings{port, baudrate, parity, stopbits, bytesize, timeout, framing});
}

bool ModbusRtuClient::connect(const rtu::LineSettings& settings) {
    const std::string& port = settings.port;
    const int baudrate = settings.baudrate;
    const std::string& parity = settings.parity;
    const int stopbits = settings.stopbits;
    const int bytesize = settings.bytesize;
    const double timeout = settings.timeout;
    closed_by_failure_ = false;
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
        link_ = "rtu " + port;
        {
            std::lock_guard lock(state_lock_);
            connection_params_ = settings;
        }
        log_info(fmt::format(
            "Создание RTU клиента с настройками: port={}, baudrate={}, parity={}, stopbits={}, bytesize={}, timeout={}",
            port, baudrate, parity, stopbits, bytesize, format_seconds(timeout)));
        client = binding_->create(settings);
        log_info(fmt::format("Попытка подключения к {} с настройками: {} baud, {} parity, {} stopbits, {} bytesize",
                             port, baudrate, parity, stopbits, bytesize));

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
    closed_by_failure_ = false;  // closed on purpose: nothing to reopen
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
    closed_by_failure_ = true;
}

bool ModbusRtuClient::reopen_after_failure(int unit) {
    if (!closed_by_failure_ || is_connected()) return false;
    const auto params = connection_params();
    if (!params) return false;
    try {
        connect(*params);
    } catch (const std::exception& e) {
        closed_by_failure_ = true;  // still closed by the failure: the next request tries again
        if (traffic_) traffic_->event(link_, unit, fmt::format("reopen failed: {}", e.what()));
        throw;
    }
    ++reopened_;
    if (traffic_) traffic_->event(link_, unit, "line reopened after a failure closed it");
    log_info(fmt::format("Линия {} открыта снова после ошибки", params->port));
    return true;
}

LineCounters ModbusRtuClient::counters() const {
    return LineCounters{.requests = requests_.load(),
                        .timeouts = timeouts_.load(),
                        .crc_errors = crc_errors_.load(),
                        .stale_bytes = stale_bytes_.load(),
                        .reopened = reopened_.load()};
}

// A failure of the line is a time-out or a refused CRC by libmodbus's own texts; other
// failures (the device file went away) count as neither.
void ModbusRtuClient::count_exchange(const rtu::LineBytes& bytes, const rtu::LineFailure* failure) {
    ++requests_;
    stale_bytes_ += bytes.stale.size();
    if (!failure || failure->kind != rtu::LineFailure::Kind::io) return;
    const std::string_view text = failure->text;
    if (text.find("CRC") != std::string_view::npos)
        ++crc_errors_;
    else if (text.find("timed out") != std::string_view::npos)
        ++timeouts_;
}

namespace {

// The 16-bit fields of a request cannot carry more: a value cut to 16 bits, or a range that
// runs past 65535 and wraps to address 0, would reach other registers than asked.
void check_field(const char* what, std::int64_t value, std::int64_t least, std::int64_t most) {
    if (value < least || value > most)
        throw std::out_of_range(fmt::format("{} {} does not fit a Modbus request ({}..{})", what, value, least, most));
}

void check_fits(const modbus::Operation& operation, const modbus::OperationRequest& request) {
    check_field("address", request.address, 0, modbus::MAX_ADDRESS);
    switch (operation.form) {
    case modbus::RequestForm::address_count:
        check_field("count", request.count, 1, 0xFFFF);
        if (request.address + request.count - 1 > modbus::MAX_ADDRESS)
            throw std::out_of_range(fmt::format("addresses {}..{} do not fit a Modbus request (0..65535)",
                                                request.address, request.address + request.count - 1));
        break;
    case modbus::RequestForm::address_value: check_field("value", request.value, 0, 0xFFFF); break;
    case modbus::RequestForm::address_coil:
    case modbus::RequestForm::address_coils:
    case modbus::RequestForm::address_registers:
    case modbus::RequestForm::device_category:
    case modbus::RequestForm::address_masks:
    case modbus::RequestForm::read_write:
    case modbus::RequestForm::no_arguments:
    case modbus::RequestForm::echo_data:
    case modbus::RequestForm::raw_frame: break;  // the row's check covers them
    }
    operation.check(request);  // what the row itself refuses
}

// {n} of the success record: values read, coils or registers written, objects found, data
// bytes echoed or received.
std::size_t value_count(const modbus::OperationResult& result) {
    if (const auto* registers = std::get_if<modbus::Registers>(&result)) return registers->size();
    if (const auto* bits = std::get_if<modbus::Bits>(&result)) return bits->size();
    if (const auto* objects = std::get_if<modbus::DeviceObjects>(&result)) return objects->objects.size();
    if (const auto* written = std::get_if<modbus::Written>(&result)) return static_cast<std::size_t>(written->value);
    if (const auto* echoed = std::get_if<modbus::EchoedData>(&result)) return echoed->data.size();
    if (const auto* raw = std::get_if<modbus::RawReply>(&result)) return raw->data.size();
    return 1;  // one register written by mask, one status byte, one server id
}

std::string params_text(const std::optional<rtu::LineSettings>& params) {
    return util::to_json_text(params ? connection_params_json(*params) : boost::json::object{});
}

// A limit of the line's own for a while: put back when it goes, whatever ended the exchange.
class LineLimitFor {
public:
    LineLimitFor(rtu::SerialModbusClient& line, double own) : line_(line), own_(own) {}
    LineLimitFor(const LineLimitFor&) = delete;
    LineLimitFor& operator=(const LineLimitFor&) = delete;
    ~LineLimitFor() {
        if (!changed_) return;
        try {
            line_.set_response_timeout(own_);
        } catch (const std::exception&) {
            // the next exchange of a line that cannot take a limit fails on its own
        }
    }
    void set(double seconds) {
        changed_ = true;
        line_.set_response_timeout(seconds);
    }

private:
    rtu::SerialModbusClient& line_;
    double own_;
    bool changed_ = false;
};

// An operation of several exchanges (device identification pages) has twice the line's limit
// for all of them together: a device that pages on for ever is out of time, not asked again.
constexpr double PAGED_BUDGET = 2.0;

}  // namespace

// g++ 12 takes the sized delete of Asio's coroutine frame for a mismatch in this long coroutine
// (a false positive: the frame is allocated and freed by the same class's operators).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
boost::asio::awaitable<modbus::OperationResult> ModbusRtuClient::run(const modbus::Operation& operation,
                                                                     modbus::OperationRequest request, int unit) {
    ensure_connected();
    const auto line = client;  // lives through the exchange, whatever closes the connection meanwhile
    const modbus::RtuTexts& texts = operation.rtu;
    // The row's texts name their parts: {address}, {count}, {value}, {unit}, {n}, {response}, {error}.
    // A coil's value as the records write a truth value.
    const std::string value_text = operation.form == modbus::RequestForm::address_coil ? bool_text(request.value != 0)
                                                                                       : std::to_string(request.value);
    const auto text = [&](std::string_view form, std::size_t n = 0, std::string_view response = {},
                          std::string_view error = {}) {
        return fmt::format(fmt::runtime(form), fmt::arg("address", request.address), fmt::arg("count", request.count),
                           fmt::arg("value", value_text), fmt::arg("unit", unit), fmt::arg("n", n),
                           fmt::arg("response", response), fmt::arg("error", error));
    };
    try {
        if (!texts.opening_record.empty() && info_on()) {
            log_info(text(texts.opening_record));
            log_info(fmt::format("Используемые настройки подключения: {}", params_text(connection_params())));
        }
        check_fits(operation, request);
        // One exchange for most rows; one per page of a device identification, each page on
        // what is left of the operation's time.
        const double line_limit = connection_params() ? connection_params()->timeout : 0.0;
        using Clock = std::chrono::steady_clock;
        const auto out_of_time_at = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                       std::chrono::duration<double>(PAGED_BUDGET * line_limit));
        LineLimitFor page_limit(*line, line_limit);
        modbus::OperationResult whole;
        std::optional<modbus::OperationRequest> next = request;
        for (int exchanges = 1; next; ++exchanges) {
            const modbus::OperationRequest current = std::move(*next);
            const modbus::Pdu sent = operation.request_pdu(operation, current);
            if (operation.next_exchange) {
                const double left = std::chrono::duration<double>(out_of_time_at - Clock::now()).count();
                if (left <= 0) {
                    const auto text = fmt::format("Connection timed out: {} pages in {} s", exchanges - 1,
                                                  format_seconds(PAGED_BUDGET * line_limit));
                    if (traffic_) traffic_->event(link_, unit, text);
                    throw rtu::SerialIoFailure(text);
                }
                page_limit.set(std::min(left, line_limit));
            }
            rtu::LineOutcome outcome = co_await line->exchange(unit, sent);
            if (auto* failure = std::get_if<rtu::LineFailure>(&outcome)) {
                count_exchange(failure->bytes, failure);
                record_line(unit, failure->bytes, 0, failure->text);
                if (failure->kind == rtu::LineFailure::Kind::io && traffic_)
                    traffic_->event(link_, unit, "line closed");
                rtu::throw_failure(std::move(*failure));
            }
            rtu::SerialReply reply = std::move(std::get<rtu::SerialReply>(outcome));
            count_exchange(reply.bytes, nullptr);
            const std::size_t frame = reply.frame;
            modbus::OperationResult result;
            try {
                // The judge takes a reply only when it answers this request in everything the
                // request fixes (function, size, echo): a serial line has no transaction id.
                result = operation.judge_reply(operation, current, reply.pdu);
            } catch (const modbus::ExceptionReply& e) {
                record_line(unit, reply.bytes, frame, {});
                const std::string message = text(texts.error_reply, 0, e.what());
                log_error(message);
                throw ModbusRtuExceptionError(message);
            } catch (const modbus::ProtocolViolation& e) {
                record_line(unit, reply.bytes, frame, fmt::format("refused: {}", e.what()));
                throw rtu::SerialProtocolFailure(e.what(), reply.bytes);
            } catch (const modbus::ReplyWithoutData& e) {
                record_line(unit, reply.bytes, frame, fmt::format("refused: {}", e.what()));
                throw rtu::SerialProtocolFailure(e.what(), reply.bytes);
            }
            record_line(unit, reply.bytes, frame, {});
            try {
                next = modbus::take_reply(operation, current, std::move(result), whole, exchanges);
            } catch (const modbus::ProtocolViolation& e) {
                throw rtu::SerialProtocolFailure(e.what(), reply.bytes);
            }
        }
        const modbus::OperationResult& result = whole;
        if (info_on()) log_info(text(texts.success_record, value_count(result)));
        co_return result;
    } catch (const rtu::SerialIoFailure& e) {
        const std::string message = text(texts.io_failure, 0, {}, e.what());
        log_error(message);
        close_connection_on_error();
        throw ModbusRtuTimeoutError(message);
    } catch (const rtu::SerialProtocolFailure& e) {
        const std::string message = text(texts.protocol_failure, 0, {}, e.what());
        log_error(message);
        throw ModbusRtuExceptionError(message);
    } catch (const std::exception& e) {
        const std::string message = text(texts.other_failure, 0, {}, e.what());
        log_error(message);
        throw ModbusRtuExceptionError(message);
    }
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

boost::asio::awaitable<std::optional<modbus::Pdu>> ModbusRtuClient::probe(modbus::Pdu request_pdu, int unit,
                                                                          double timeout) {
    ensure_connected();
    const auto line = client;  // lives through the exchange, whatever closes the connection meanwhile
    LineLimitFor probe_limit(*line, connection_params() ? connection_params()->timeout : timeout);
    probe_limit.set(timeout);
    std::optional<rtu::LineOutcome> outcome;
    try {
        outcome = co_await line->exchange(unit, request_pdu);
    } catch (const std::exception&) {
        co_return std::nullopt;
    }
    if (auto* failure = std::get_if<rtu::LineFailure>(&*outcome)) {
        count_exchange(failure->bytes, failure);
        record_line(unit, failure->bytes, 0, failure->text);
        co_return std::nullopt;  // silent, unreadable, from another unit: not there for the scan
    }
    auto& reply = std::get<rtu::SerialReply>(*outcome);
    count_exchange(reply.bytes, nullptr);
    record_line(unit, reply.bytes, reply.frame, {});
    co_return std::move(reply.pdu);
}

boost::asio::awaitable<std::vector<std::uint16_t>> ModbusRtuClient::read_holding_registers(std::int64_t address,
                                                                                           std::int64_t count, int unit,
                                                                                           double) {
    modbus::OperationRequest request{.address = address,
                                     .count = count};  // named: g++ 12 destroys a co_await temporary twice
    auto running = run(modbus::operation("read_holding"), std::move(request), unit);
    auto result = co_await std::move(running);
    co_return std::get<modbus::Registers>(std::move(result));
}

boost::asio::awaitable<std::vector<std::uint16_t>> ModbusRtuClient::read_input_registers(std::int64_t address,
                                                                                         std::int64_t count, int unit,
                                                                                         double) {
    modbus::OperationRequest request{.address = address,
                                     .count = count};  // named: g++ 12 destroys a co_await temporary twice
    auto running = run(modbus::operation("read_input"), std::move(request), unit);
    auto result = co_await std::move(running);
    co_return std::get<modbus::Registers>(std::move(result));
}

boost::asio::awaitable<std::vector<bool>> ModbusRtuClient::read_coils(std::int64_t address, std::int64_t count,
                                                                      int unit, double) {
    modbus::OperationRequest request{.address = address,
                                     .count = count};  // named: g++ 12 destroys a co_await temporary twice
    auto running = run(modbus::operation("read_coils"), std::move(request), unit);
    auto result = co_await std::move(running);
    co_return std::get<modbus::Bits>(std::move(result));
}

boost::asio::awaitable<std::vector<bool>> ModbusRtuClient::read_discrete_inputs(std::int64_t address,
                                                                                std::int64_t count, int unit, double) {
    modbus::OperationRequest request{.address = address,
                                     .count = count};  // named: g++ 12 destroys a co_await temporary twice
    auto running = run(modbus::operation("read_discrete"), std::move(request), unit);
    auto result = co_await std::move(running);
    co_return std::get<modbus::Bits>(std::move(result));
}

boost::asio::awaitable<bool> ModbusRtuClient::write_single_register(std::int64_t address, std::int64_t value, int unit,
                                                                    double) {
    modbus::OperationRequest request{.address = address,
                                     .value = value};  // named: g++ 12 destroys a co_await temporary twice
    auto running = run(modbus::operation("write_holding_single"), std::move(request), unit);
    co_await std::move(running);
    co_return true;
}

}  // namespace korvane

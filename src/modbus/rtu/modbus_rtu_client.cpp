/*
 * Carries Modbus operations over one serial line and keeps the state of that line. A request goes
 * from a call by name through run to run_exchanges, which checks it, sends it, has the reply
 * judged and repeats for operations of several pages. Results and failures come back the same way:
 * run logs them and closes the line when the line itself failed, and run_named turns a failure
 * into an exception. A scan probe takes a shorter way that neither logs nor closes. connect must
 * come before any exchange, and after a failure has closed the line, reopen_after_failure or
 * another connect is needed first.
 */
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

// The text goes in as a ready string view, not as a format pattern, so braces in a port name or an
// error text are printed as they are.
void log_info(const std::string& text) { rtu_log()->log(spdlog::level::info, spdlog::string_view_t(text)); }
// Info records of every exchange are only built when someone reads them (--verbose).
bool info_on() { return rtu_log()->should_log(spdlog::level::info); }
void log_warning(const std::string& text) { rtu_log()->log(spdlog::level::warn, spdlog::string_view_t(text)); }
void log_error(const std::string& text) { rtu_log()->log(spdlog::level::err, spdlog::string_view_t(text)); }

const char* bool_text(bool value) { return value ? "True" : "False"; }

}  // namespace

// Whole numbers get one decimal place, so 3 gives "3.0". The bound of 1e15 keeps huge values from
// being written out as long rows of digits.
std::string format_seconds(double value) {
    if (std::isfinite(value) && value == std::floor(value) && std::fabs(value) < 1e15)
        return fmt::format("{:.1f}", value);
    // Fractions take the shortest form that reads back to the same value, so 0.25 stays "0.25".
    // Infinities and NaN end up here too.
    return fmt::format("{}", value);
}

// The framing is not among the members, so neither get_connection_info nor the logged settings
// show whether the line was set to RTU or ASCII.
boost::json::object connection_params_json(const rtu::LineSettings& s) {
    return boost::json::object{{"port", s.port},         {"baudrate", s.baudrate}, {"parity", s.parity},
                               {"stopbits", s.stopbits}, {"bytesize", s.bytesize}, {"timeout", s.timeout}};
}

// Nothing is opened here; the port is first touched by connect. The traffic log is a plain pointer
// that is not owned: it may be null, and otherwise must outlive this object.
ModbusRtuClient::ModbusRtuClient(std::shared_ptr<const rtu::OperationWords> words,
                                 std::shared_ptr<rtu::SerialBinding> binding, modbus::TrafficLog* traffic)
    : words_(std::move(words)), binding_(std::move(binding)), traffic_(traffic) {}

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
    // Cut to what was received, so that first() and subspan() below stay inside the buffer. With
    // 12 bytes received and a reply frame of 9, the first 9 are recorded as the reply and the last
    // 3 as trailing bytes.
    const std::size_t frame = std::min(reply_frame, received.size());
    if (frame > 0) traffic_->record(link_, unit, TrafficDirection::rx, received.first(frame), note);
    // Without an accepted frame all the received bytes are recorded once, under the note that says
    // what was wrong. With no bytes at all there is nothing to show, so the note becomes an event
    // instead.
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

// Not the same as is_connected: after disconnect the closed client is still held until the next
// connect drops it. The pointer is not under state_lock_, so this is not for other threads.
bool ModbusRtuClient::holds_client() const { return client != nullptr; }

// Hands out a copy, so the caller can go on using it while a later connect replaces the stored
// settings.
std::optional<rtu::LineSettings> ModbusRtuClient::connection_params() const {
    std::lock_guard lock(state_lock_);
    return connection_params_;
}

// Takes state_lock_ itself, and std::mutex cannot be locked twice by one thread, so a caller must
// not hold the lock already.
void ModbusRtuClient::set_connected(bool connected) {
    std::lock_guard lock(state_lock_);
    is_connected_ = connected;
}

boost::json::object ModbusRtuClient::get_connection_info() const {
    std::lock_guard lock(state_lock_);
    // Both members are read under one lock and so belong to the same moment. They are read
    // directly because is_connected() and connection_params() would lock the mutex again. The
    // settings outlast a disconnect or a failed open, so "connected" can be false with "params"
    // filled; before the first connect "params" is empty.
    return boost::json::object{
        {"connected", is_connected_},
        {"params", connection_params_ ? connection_params_json(*connection_params_) : boost::json::object{}}};
}

bool ModbusRtuClient::connect(const std::string& port, int baudrate, const std::string& parity, int stopbits,
                              int bytesize, double timeout, const std::string& framing) {
    // The braces fill the settings by position, so the order here must follow the member order of
    // LineSettings.
    return connect(rtu::LineSettings{port, baudrate, parity, stopbits, bytesize, timeout, framing});
}

// Drops any client held before, creates a new one from the binding and opens it, with one more try
// when the port is busy. It returns true or throws; a failed open is not reported as false. After
// a throw a client that did not open may still be held, but is_connected is false, so run and
// probe refuse to use it and the next connect closes it.
bool ModbusRtuClient::connect(const rtu::LineSettings& settings) {
    const std::string& port = settings.port;
    const int baudrate = settings.baudrate;
    const std::string& parity = settings.parity;
    const int stopbits = settings.stopbits;
    const int bytesize = settings.bytesize;
    const double timeout = settings.timeout;
    // Cleared before anything can fail: a connect that fails by itself does not make the line one
    // to reopen. reopen_after_failure sets the flag again when its own attempt fails.
    closed_by_failure_ = false;
    // The old client has to let go of the port first, or connecting to the same port again could
    // find it locked by this very object. A failing close is only logged, and the client is
    // dropped all the same.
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
            // The lock covers just this assignment. Held any longer, it would make status readers
            // wait for the port to open, and set_connected below would lock the same mutex twice.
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
            // A busy port is known by the wording of the error alone. If those texts change where
            // they are made, the second try no longer happens and the failure is thrown at once.
            const bool busy = error.find("Could not exclusively lock port") != std::string::npos ||
                              error.find("Resource temporarily unavailable") != std::string::npos;
            if (!busy) throw ModbusRtuConnectionError(fmt::format("Ошибка при подключении к {}: {}", port, error));

            log_warning(fmt::format("Порт {} занят, пытаемся закрыть старое соединение и повторить", port));
            try {
                // The first client is closed and dropped before a fresh one is created, so that it
                // cannot hold the port against the second try. That try follows at once, without a
                // pause, and is the last.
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

        // A client may also report failure by returning false instead of throwing. An error while
        // closing it is swallowed, because the failed open is what the caller has to hear about.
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
        // The flag was raised only after the open succeeded, so whoever sees the line as connected
        // has an open client behind it.
        return true;
    } catch (const std::exception& e) {
        // The failures thrown above pass through here as well, so the final message wraps the more
        // specific one that names the port.
        set_connected(false);
        const std::string message = fmt::format("Ошибка подключения к Modbus RTU: {}", e.what());
        log_error(message);
        throw ModbusRtuConnectionError(message);
    }
}

void ModbusRtuClient::disconnect() {
    closed_by_failure_ = false;  // closed on purpose: nothing to reopen
    // The flag is cleared before this early return on purpose: disconnecting a line that a failure
    // has already closed must still cancel its reopening.
    if (!client || !is_connected()) return;
    try {
        client->close();
        set_connected(false);
        log_info("Отключение от Modbus RTU успешно");
    } catch (const std::exception& e) {
        log_error(fmt::format("Ошибка при отключении: {}", e.what()));
    }
}

// Unlike disconnect, this drops the client and marks the line for reopen_after_failure. An error
// from close is only logged, so the state ends up the same either way.
void ModbusRtuClient::close_connection_on_error() {
    if (client) {
        try {
            client->close();
            log_info("Соединение закрыто из-за ошибки");
        } catch (const std::exception& e) {
            log_warning(fmt::format("Ошибка при закрытии соединения: {}", e.what()));
        }
    }
    // Gives up this object's share only. An exchange under way holds its own share, so the client
    // is destroyed when the last of them lets go.
    client.reset();
    set_connected(false);
    closed_by_failure_ = true;
}

bool ModbusRtuClient::reopen_after_failure(int unit) {
    if (!closed_by_failure_ || is_connected()) return false;
    // A copy is needed: connect writes connection_params_ while it still reads the settings it was
    // given.
    const auto params = connection_params();
    if (!params) return false;
    try {
        connect(*params);
    } catch (const std::exception& e) {
        closed_by_failure_ = true;  // still closed by the failure: the next request tries again
        if (traffic_) traffic_->event(link_, unit, fmt::format("reopen failed: {}", e.what()));
        throw;
    }
    // Counted after connect has returned, so failed attempts to reopen do not show in the counter.
    ++reopened_;
    if (traffic_) traffic_->event(link_, unit, "line reopened after a failure closed it");
    log_info(fmt::format("Линия {} открыта снова после ошибки", params->port));
    return true;
}

// The counters are loaded one after another, not as one snapshot: a reader can see an exchange
// already in requests while its time-out is not yet counted.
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
    // Called once for each exchange that came back with a reply or a failure. Requests refused
    // beforehand, and exchanges that ended in an exception, do not get here.
    ++requests_;
    stale_bytes_ += bytes.stale.size();
    if (!failure || failure->kind != rtu::LineFailure::Kind::io) return;
    // Sorted by words of the texts: "Invalid CRC" raises crc_errors_ and "Connection timed out"
    // raises timeouts_, while "Invalid LRC" matches neither. Rewording those texts would silently
    // stop the counting.
    const std::string_view text = failure->text;
    if (text.find("CRC") != std::string_view::npos)
        ++crc_errors_;
    else if (text.find("timed out") != std::string_view::npos)
        ++timeouts_;
}

namespace {

using modbus::Failure;
using modbus::Fault;

Failure refused(std::string why) { return Failure{.fault = Fault::argument_refused, .detail = std::move(why)}; }

// The 16-bit fields of a request cannot carry more: a value cut to 16 bits, or a range that
// runs past 65535 and wraps to address 0, would reach other registers than asked.
std::optional<Failure> field_refusal(const char* what, std::int64_t value, std::int64_t least, std::int64_t most) {
    // Both bounds are allowed values. The check works on 64 bits, before anything is narrowed, so
    // the message can show the number as it was asked for.
    if (value < least || value > most)
        return refused(fmt::format("{} {} does not fit a Modbus request ({}..{})", what, value, least, most));
    return std::nullopt;
}

// Checks the address first, then what the form of the request adds, and last the rules of the
// operation's own row. Returns nothing when the request may be sent.
std::optional<Failure> fit_refusal(const modbus::Operation& operation, const modbus::OperationRequest& request) {
    if (auto refusal = field_refusal("address", request.address, 0, modbus::MAX_ADDRESS)) return refusal;
    switch (operation.form) {
    case modbus::RequestForm::address_count:
        if (auto refusal = field_refusal("count", request.count, 1, 0xFFFF)) return refusal;
        // The last address counts, not the one after it: address 65530 with count 6 ends at 65535
        // and passes, with count 10 it would end at 65539 and is refused. Both numbers have passed
        // their range checks by now, so the sum cannot overflow.
        if (request.address + request.count - 1 > modbus::MAX_ADDRESS)
            return refused(fmt::format("addresses {}..{} do not fit a Modbus request (0..65535)", request.address,
                                       request.address + request.count - 1));
        break;
    case modbus::RequestForm::address_value:
        // Negative numbers are refused rather than converted: -1 cut to 16 bits would be written
        // as 65535.
        if (auto refusal = field_refusal("value", request.value, 0, 0xFFFF)) return refusal;
        break;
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
    return modbus::refusal(operation, request);  // what the row itself refuses
}

std::string params_text(const std::optional<rtu::LineSettings>& params) {
    return util::to_json_text(params ? connection_params_json(*params) : boost::json::object{});
}

// A limit of the line's own for a while: put back when it goes, whatever ended the exchange.
class LineLimitFor {
public:
    // Keeps a reference to the line, so the line must outlive this object; both users declare
    // their shared pointer to it first. Creating the object changes nothing yet.
    LineLimitFor(rtu::SerialModbusClient& line, double own) : line_(line), own_(own) {}
    LineLimitFor(const LineLimitFor&) = delete;
    LineLimitFor& operator=(const LineLimitFor&) = delete;
    ~LineLimitFor() {
        if (!changed_) return;
        // A destructor that lets an exception out ends the program, so a failure to restore the
        // limit is swallowed.
        try {
            line_.set_response_timeout(own_);
        } catch (const std::exception&) {
            // the next exchange of a line that cannot take a limit fails on its own
        }
    }
    void set(double seconds) {
        // Marked before the call, so the old limit is put back even when setting the new one
        // throws.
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

// g++ 12 takes the sized delete of Asio's coroutine frame for a mismatch in these long coroutines
// (a false positive: the frame is allocated and freed by the same class's operators).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
// The request is taken by value, so it lives in the coroutine's own frame across every wait. The
// operation is only referred to and must outlive the coroutine. Failures come back as an outcome
// instead of being thrown.
boost::asio::awaitable<modbus::Outcome<modbus::OperationResult>> ModbusRtuClient::run(
    const modbus::Operation& operation, modbus::OperationRequest request, int unit) {
    if (!client || !is_connected()) co_return Failure{.fault = Fault::not_connected};
    if (info_on()) {
        if (const std::string opening = words_->opening_record(operation, request, unit); !opening.empty()) {
            log_info(opening);
            log_info(fmt::format("Используемые настройки подключения: {}", params_text(connection_params())));
        }
    }
    // Filled either by the exchanges or by the handler below, so that the logging and closing
    // after it treat a returned failure and a thrown one alike.
    std::optional<modbus::Outcome<modbus::OperationResult>> outcome;
    try {
        auto exchanges = run_exchanges(operation, request, unit);  // named: g++ 12 and co_await temporaries
        outcome.emplace(co_await std::move(exchanges));
    } catch (const std::exception& e) {
        // a failure outside the line and the protocol (a unit the line cannot address)
        outcome.emplace(Failure{.fault = Fault::other, .detail = e.what()});
    }
    if (outcome->ok()) {
        if (info_on()) log_info(words_->success_record(operation, request, unit, outcome->value()));
        co_return std::move(*outcome);
    }
    for (const auto& record : words_->failure_records(operation, outcome->failure(), request, unit)) log_error(record);
    // Only a failure of the line closes it. An exception reply, a reply that was refused or a bad
    // argument leaves the port open for the next request.
    if (outcome->failure().fault == Fault::serial_io) close_connection_on_error();
    co_return std::move(*outcome);
}

boost::asio::awaitable<modbus::Outcome<modbus::OperationResult>> ModbusRtuClient::run_exchanges(
    const modbus::Operation& operation, modbus::OperationRequest request, int unit) {
    // Checked before the line is touched, so a refused request sends nothing and leaves no trace
    // in the counters or the traffic log.
    if (auto refusal = fit_refusal(operation, request)) co_return std::move(*refusal);
    const auto line = client;  // lives through the exchange, whatever closes the connection meanwhile
    // One exchange for most rows; one per page of a device identification, each page on
    // what is left of the operation's time.
    const double line_limit = connection_params() ? connection_params()->timeout : 0.0;
    using Clock = std::chrono::steady_clock;
    // One deadline for all pages, fixed before the first is sent: with a line limit of 3 s it lies
    // 6 s ahead. The cast is needed because fractional seconds do not convert by themselves to the
    // clock's whole ticks.
    const auto out_of_time_at = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                   std::chrono::duration<double>(PAGED_BUDGET * line_limit));
    LineLimitFor page_limit(*line, line_limit);
    modbus::OperationResult whole;
    std::optional<modbus::OperationRequest> next = request;
    // Each turn is one request and its reply. The loop ends when next is empty, which for an
    // operation of a single exchange is after the first turn.
    for (int exchanges = 1; next; ++exchanges) {
        const modbus::OperationRequest current = std::move(*next);
        const modbus::Pdu sent = operation.request_pdu(operation, current);
        if (operation.next_exchange) {
            const double left = std::chrono::duration<double>(out_of_time_at - Clock::now()).count();
            // The turn that finds no time left has sent nothing, hence exchanges - 1: on the third
            // turn the text speaks of 2 pages. The fault is serial_io, so run closes the line as
            // it does for other line failures.
            if (left <= 0) {
                const auto text = fmt::format("Connection timed out: {} pages in {} s", exchanges - 1,
                                              format_seconds(PAGED_BUDGET * line_limit));
                if (traffic_) traffic_->event(link_, unit, text);
                co_return Failure{.fault = Fault::serial_io, .detail = text};
            }
            // A page gets what is left, but no more than the line's own limit: with a limit of 3
            // s, 5 s left gives it 3 s and 1.2 s left gives it 1.2 s.
            page_limit.set(std::min(left, line_limit));
        }
        rtu::LineOutcome exchanged = co_await line->exchange(unit, sent);
        if (auto* failure = std::get_if<rtu::LineFailure>(&exchanged)) {
            count_exchange(failure->bytes, failure);
            record_line(unit, failure->bytes, 0, failure->text);
            // The kind decides what happens to the connection: io becomes serial_io, for which run
            // closes the line, and anything else becomes serial_protocol, which leaves it open.
            const bool io = failure->kind == rtu::LineFailure::Kind::io;
            if (io && traffic_) traffic_->event(link_, unit, "line closed");
            co_return Failure{.fault = io ? Fault::serial_io : Fault::serial_protocol, .detail = failure->text};
        }
        rtu::SerialReply& reply = std::get<rtu::SerialReply>(exchanged);
        count_exchange(reply.bytes, nullptr);
        const std::size_t frame = reply.frame;
        // The judge takes a reply only when it answers this request in everything the
        // request fixes (function, size, echo): a serial line has no transaction id.
        auto judged = modbus::judge(operation, current, reply.pdu);
        if (!judged.ok()) {
            Failure& failure = judged.failure();
            // An exception reply is a whole, well-formed answer; anything else was refused.
            if (failure.fault == Fault::exception_reply)
                record_line(unit, reply.bytes, frame, {});
            else
                record_line(unit, reply.bytes, frame, fmt::format("refused: {}", failure.detail));
            co_return std::move(failure);
        }
        record_line(unit, reply.bytes, frame, {});
        // Adds the judged reply to whole and hands back the request for the next page, or nothing
        // when the operation is complete. current must still be intact here, which is why each
        // turn has its own copy.
        auto taken = modbus::take(operation, current, std::move(judged.value()), whole, exchanges);
        if (!taken.ok()) co_return std::move(taken.failure());
        next = std::move(taken.value());
    }
    co_return whole;
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

// Goes to the line directly, past run, so a failure is neither logged nor closes the port, though
// counters and traffic log still see the exchange. An empty value means that no usable reply came;
// a failure is returned only when there is no connection.
boost::asio::awaitable<modbus::Outcome<std::optional<modbus::Pdu>>> ModbusRtuClient::probe(modbus::Pdu request_pdu,
                                                                                           int unit, double timeout) {
    if (!client || !is_connected()) co_return modbus::Failure{.fault = modbus::Fault::not_connected};
    const auto line = client;  // lives through the exchange, whatever closes the connection meanwhile
    LineLimitFor probe_limit(*line, connection_params() ? connection_params()->timeout : timeout);
    probe_limit.set(timeout);
    std::optional<rtu::LineOutcome> outcome;
    try {
        outcome = co_await line->exchange(unit, request_pdu);
    } catch (const std::exception&) {
        // An exchange that throws, as the native client does for unit 300, also counts as no
        // reply. It leaves no record, since there are no bytes to show.
        co_return std::optional<modbus::Pdu>();
    }
    if (auto* failure = std::get_if<rtu::LineFailure>(&*outcome)) {
        count_exchange(failure->bytes, failure);
        record_line(unit, failure->bytes, 0, failure->text);
        co_return std::optional<modbus::Pdu>();  // silent, unreadable, from another unit: not there for the scan
    }
    auto& reply = std::get<rtu::SerialReply>(*outcome);
    count_exchange(reply.bytes, nullptr);
    record_line(unit, reply.bytes, reply.frame, {});
    // The reply is not judged against the request, so an exception reply is returned like any
    // other: it too shows that a unit answered.
    co_return std::optional<modbus::Pdu>(std::move(reply.pdu));
}

// Result must be the type that the row of this function code produces, such as modbus::Registers
// for 3 and 4 or modbus::Bits for 1 and 2; with another type std::get throws.
template <class Result>
boost::asio::awaitable<Result> ModbusRtuClient::run_named(std::uint8_t function, modbus::OperationRequest request,
                                                          int unit) {
    const modbus::Operation& operation = modbus::operation(function);
    auto running = run(operation, request, unit);  // named: g++ 12 destroys a co_await temporary twice
    auto outcome = co_await std::move(running);
    // Relies on raise to throw, because the next line reads a value that a failed outcome does not
    // have. The request was copied into run and is still whole here for the message.
    if (!outcome.ok()) words_->raise(operation, outcome.failure(), request, unit);
    co_return std::get<Result>(std::move(outcome.value()));
}

boost::asio::awaitable<std::vector<std::uint16_t>> ModbusRtuClient::read_holding_registers(std::int64_t address,
                                                                                           std::int64_t count, int unit,
                                                                                           double) {
    // Not a coroutine itself: it passes on the one from run_named, into which the arguments are
    // copied, so nothing refers back to this call once it has returned.
    return run_named<modbus::Registers>(3, {.address = address, .count = count}, unit);
}

boost::asio::awaitable<std::vector<std::uint16_t>> ModbusRtuClient::read_input_registers(std::int64_t address,
                                                                                         std::int64_t count, int unit,
                                                                                         double) {
    return run_named<modbus::Registers>(4, {.address = address, .count = count}, unit);
}

boost::asio::awaitable<std::vector<bool>> ModbusRtuClient::read_coils(std::int64_t address, std::int64_t count,
                                                                      int unit, double) {
    return run_named<modbus::Bits>(1, {.address = address, .count = count}, unit);
}

boost::asio::awaitable<std::vector<bool>> ModbusRtuClient::read_discrete_inputs(std::int64_t address,
                                                                                std::int64_t count, int unit, double) {
    return run_named<modbus::Bits>(2, {.address = address, .count = count}, unit);
}

boost::asio::awaitable<bool> ModbusRtuClient::write_single_register(std::int64_t address, std::int64_t value, int unit,
                                                                    double) {
    // A coroutine of its own because the caller gets a bool, not a modbus::Written. The result is
    // true or an exception; false is not returned.
    auto running = run_named<modbus::Written>(6, {.address = address, .value = value}, unit);
    co_await std::move(running);
    co_return true;
}

}  // namespace korvane

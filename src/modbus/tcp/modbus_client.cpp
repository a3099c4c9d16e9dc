#include "modbus/tcp/modbus_client.hpp"

#include <algorithm>
#include <chrono>
#include <exception>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "errors/error_types.hpp"

namespace korvane {

namespace asio = boost::asio;
using modbus_tcp::ExchangeOutcome;
using modbus_tcp::ModbusTcpTransport;
using modbus_tcp::Reply;

namespace {

// The texts of one operation's reply tests.
struct OperationTexts {
    const char* no_reply;
    const char* failure;        // exception reply: this text, or it followed by what the code means
    bool names_code_3;          // code 3 has its own text ("неверное значение")
    const char* without_data;   // prefix of "unexpected reply"; null: the operation makes no such test
};

constexpr OperationTexts HOLDING{"Нет ответа от устройства", "Ошибка чтения регистра", true,
                                 "Неожиданный ответ от устройства: "};
constexpr OperationTexts INPUT{"Нет ответа от устройства", "Ошибка чтения INPUT", true, "Неожиданный ответ: "};
constexpr OperationTexts COILS{"Нет ответа от устройства", "Ошибка чтения COILS", false, "Неожиданный ответ: "};
constexpr OperationTexts DISCRETE{"Нет ответа от устройства", "Ошибка чтения DISCRETE", false,
                                  "Неожиданный ответ: "};
constexpr OperationTexts WRITE{"Нет ответа от устройства при записи", "Ошибка записи регистра", true, nullptr};

// The reply tests in their order; returns the reply when it is a normal one with what the
// operation needs.
const Reply& judge(const OperationTexts& texts, const ExchangeOutcome& outcome) {
    if (!outcome.reply) throw ModbusTimeoutError(texts.no_reply);
    const Reply& reply = *outcome.reply;
    if (reply.kind == Reply::Kind::exception) {
        const auto code = reply.exception_code;
        if (!code) throw ModbusExceptionError(texts.failure, std::nullopt);
        if (*code == 2) throw ModbusExceptionError(fmt::format("{}: неверный адрес", texts.failure), code);
        if (*code == 3 && texts.names_code_3)
            throw ModbusExceptionError(fmt::format("{}: неверное значение", texts.failure), code);
        throw ModbusExceptionError(fmt::format("{}: код {}", texts.failure, *code), code);
    }
    if (texts.without_data && !reply.has_data)
        throw ModbusError(texts.without_data + modbus_tcp::reply_text(reply));
    return reply;
}

std::vector<bool> first_bits(const Reply& reply, std::int64_t count) {
    const auto n = std::min<std::size_t>(reply.bits.size(), static_cast<std::size_t>(count));
    return std::vector<bool>(reply.bits.begin(), reply.bits.begin() + static_cast<std::ptrdiff_t>(n));
}

// Argument tests, before any connection. Besides the count, refuse what the protocol or
// the socket cannot carry: sent anyway it would wrap to another register, unit or port.
void check_target(std::int64_t port, std::int64_t unit, std::int64_t address) {
    if (port < 0 || port > 65535) throw InvalidArgumentError("port must be 0..65535");
    if (unit < 0 || unit > 255) throw InvalidArgumentError("unit must be 0..255");
    if (address < 0 || address > 65535) throw InvalidArgumentError("address must be 0..65535");
}
void check_read_arguments(std::int64_t port, std::int64_t unit, std::int64_t address, std::int64_t count) {
    if (count < 1) throw InvalidArgumentError("count must be >= 1");
    check_target(port, unit, address);
    if (count > 65535) throw InvalidArgumentError("count must be at most 65535");
    if (address + count - 1 > 65535) throw InvalidArgumentError("address + count - 1 must be at most 65535");
}

// Up to MAX_ATTEMPTS attempts with a pause of BACKOFF_S after a failed one; only the last
// failure reaches the caller.
template <class Attempt>
auto with_retries(Attempt attempt) -> decltype(attempt()) {
    for (int n = 1;; ++n) {
        try {
            co_return co_await attempt();
        } catch (...) {
            if (n >= MAX_ATTEMPTS) throw;
        }
        asio::steady_timer pause(co_await asio::this_coro::executor,
                                 std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                     std::chrono::duration<double>(BACKOFF_S)));
        co_await pause.async_wait(asio::use_awaitable);
    }
}

asio::awaitable<ExchangeOutcome> exchange(ModbusTcpTransport& client, std::int64_t unit, std::uint8_t function,
                                          std::int64_t first, std::int64_t second) {
    return client.exchange(static_cast<std::uint8_t>(unit), function, static_cast<std::uint16_t>(first),
                           static_cast<std::uint16_t>(second));
}

}  // namespace

void _judge_connect(const modbus_tcp::ConnectOutcome& outcome, const std::string& host, std::int64_t port) {
    if (outcome.connected()) return;
    if (outcome.error == asio::error::timed_out)
        throw ModbusTimeoutError(fmt::format("Таймаут подключения к {}:{}", host, port));
    throw ModbusConnectionError(fmt::format("Устройство недоступно: {}:{}", host, port));
}

std::vector<std::uint16_t> _judge_read_holding(const ExchangeOutcome& outcome) {
    return judge(HOLDING, outcome).registers;
}
std::vector<std::uint16_t> _judge_read_input_registers(const ExchangeOutcome& outcome) {
    return judge(INPUT, outcome).registers;
}
std::vector<bool> _judge_read_coils(const ExchangeOutcome& outcome, std::int64_t count) {
    return first_bits(judge(COILS, outcome), count);
}
std::vector<bool> _judge_read_discrete_inputs(const ExchangeOutcome& outcome, std::int64_t count) {
    return first_bits(judge(DISCRETE, outcome), count);
}
std::int64_t _judge_write_holding_single(const ExchangeOutcome& outcome, std::int64_t value) {
    judge(WRITE, outcome);
    return value;  // the echo is not compared with the request
}

asio::awaitable<std::vector<std::uint16_t>> read_holding(std::string host, std::int64_t port, std::int64_t unit,
                                                         std::int64_t address, std::int64_t count,
                                                         double connect_timeout, double /*response_timeout*/) {
    check_read_arguments(port, unit, address, count);
    co_return co_await with_retries([&]() {
        return modbus_client(
            host, port,
            [&](ModbusTcpTransport& client) -> asio::awaitable<std::vector<std::uint16_t>> {
                co_return _judge_read_holding(co_await exchange(client, unit, 3, address, count));
            },
            connect_timeout);
    });
}

asio::awaitable<std::vector<std::uint16_t>> read_input_registers(std::string host, std::int64_t port,
                                                                 std::int64_t unit, std::int64_t address,
                                                                 std::int64_t count, double connect_timeout,
                                                                 double /*response_timeout*/) {
    check_read_arguments(port, unit, address, count);
    co_return co_await with_retries([&]() {
        return modbus_client(
            host, port,
            [&](ModbusTcpTransport& client) -> asio::awaitable<std::vector<std::uint16_t>> {
                co_return _judge_read_input_registers(co_await exchange(client, unit, 4, address, count));
            },
            connect_timeout);
    });
}

asio::awaitable<std::vector<bool>> read_coils(std::string host, std::int64_t port, std::int64_t unit,
                                              std::int64_t address, std::int64_t count, double connect_timeout,
                                              double /*response_timeout*/) {
    check_read_arguments(port, unit, address, count);
    co_return co_await with_retries([&]() {
        return modbus_client(
            host, port,
            [&](ModbusTcpTransport& client) -> asio::awaitable<std::vector<bool>> {
                co_return _judge_read_coils(co_await exchange(client, unit, 1, address, count), count);
            },
            connect_timeout);
    });
}

asio::awaitable<std::vector<bool>> read_discrete_inputs(std::string host, std::int64_t port, std::int64_t unit,
                                                        std::int64_t address, std::int64_t count,
                                                        double connect_timeout, double /*response_timeout*/) {
    check_read_arguments(port, unit, address, count);
    co_return co_await with_retries([&]() {
        return modbus_client(
            host, port,
            [&](ModbusTcpTransport& client) -> asio::awaitable<std::vector<bool>> {
                co_return _judge_read_discrete_inputs(co_await exchange(client, unit, 2, address, count), count);
            },
            connect_timeout);
    });
}

asio::awaitable<std::int64_t> write_holding_single(std::string host, std::int64_t port, std::int64_t unit,
                                                   std::int64_t address, std::int64_t value, double connect_timeout,
                                                   double /*response_timeout*/) {
    if (value < 0 || value > 65535) throw InvalidArgumentError("value must be 0..65535 for 16-bit register");
    check_target(port, unit, address);
    co_return co_await with_retries([&]() {
        return modbus_client(
            host, port,
            [&](ModbusTcpTransport& client) -> asio::awaitable<std::int64_t> {
                co_return _judge_write_holding_single(co_await exchange(client, unit, 6, address, value), value);
            },
            connect_timeout);
    });
}

}  // namespace korvane

/*
 * Puts typed calls on top of the generic run() of the manager and of the service. A named call
 * picks its table row by function code, awaits run(), has a failure raised through the manager's
 * words and takes the expected type out of the result. The manager's calls hand registers back as
 * run() gave them, while the service's run() applies the byte settings first. Most of the
 * service's long names simply forward to its short ones.
 */
#include "services/modbus_rtu_service.hpp"

#include <type_traits>

#include <fmt/format.h>

#include "services/byte_interpretation.hpp"

namespace korvane {

namespace asio = boost::asio;

// Result has to be the alternative that the operation of this function code yields. The compiler
// can't check that pairing: with a wrong one, std::get throws std::bad_variant_access once a
// successful answer arrives.
template <class Result>
asio::awaitable<Result> ModbusRtuClientManager::run_named(std::uint8_t function, modbus::OperationRequest request,
                                                          int unit) {
    const modbus::Operation& operation = modbus::operation(function);
    // The request goes in as a copy because raise() below needs it again. No port is given, so the
    // default empty one selects the current line.
    auto pending = run(operation, request, unit);
    // An awaitable is move-only and can be awaited once, so pending is spent after this line.
    auto outcome = co_await std::move(pending);
    if (!outcome.ok()) words_->raise(operation, outcome.failure(), request, unit);
    co_return std::get<Result>(std::move(outcome.value()));
}

asio::awaitable<std::vector<std::uint16_t>> ModbusRtuClientManager::read_holding_registers(std::int64_t address,
                                                                                           std::int64_t count, int unit,
                                                                                           double) {
    // A plain function, not a coroutine: it returns the awaitable of run_named, which has taken
    // its arguments by value, so nothing refers to this call's parameters once it has returned.
    return run_named<modbus::Registers>(3, {.address = address, .count = count}, unit);
}

asio::awaitable<std::vector<std::uint16_t>> ModbusRtuClientManager::read_input_registers(std::int64_t address,
                                                                                         std::int64_t count, int unit,
                                                                                         double) {
    return run_named<modbus::Registers>(4, {.address = address, .count = count}, unit);
}

asio::awaitable<std::vector<bool>> ModbusRtuClientManager::read_coils(std::int64_t address, std::int64_t count,
                                                                      int unit, double) {
    return run_named<modbus::Bits>(1, {.address = address, .count = count}, unit);
}

asio::awaitable<std::vector<bool>> ModbusRtuClientManager::read_discrete_inputs(std::int64_t address,
                                                                                std::int64_t count, int unit, double) {
    return run_named<modbus::Bits>(2, {.address = address, .count = count}, unit);
}

asio::awaitable<bool> ModbusRtuClientManager::write_single_register(std::int64_t address, std::int64_t value, int unit,
                                                                    double) {
    // The Written value is awaited but not used. A failure is raised inside run_named, so the
    // caller gets true or an exception and never false.
    auto pending = run_named<modbus::Written>(6, {.address = address, .value = value}, unit);
    co_await std::move(pending);
    co_return true;
}

// ---- service ----

asio::awaitable<modbus::Outcome<modbus::OperationResult>> ModbusRtuService::run(const modbus::Operation& operation,
                                                                                RtuCall call) {
    // Temporaries are kept out of co_await expressions: g++ 12 may destroy them twice.
    auto pending = manager_.run(operation, std::move(call.request), call.unit, std::move(call.port));
    auto result = co_await std::move(pending);
    // A failure goes back as a value here; run_named below is where it becomes an exception.
    if (!result.ok()) co_return result;
    // get_if gives null for a result without registers, such as bits, and that result passes
    // through unchanged. Only the request and the port were moved out of call, so its byte
    // settings are still intact. With "little" and word_swap, 0x1234 0x5678 first becomes 0x3412
    // 0x7856 and then 0x7856 0x3412.
    if (auto* registers = std::get_if<modbus::Registers>(&result.value()))
        *registers = apply_byte_settings_to_registers(std::span<const std::uint16_t>(*registers),
                                                      call.byte_settings.byte_order, call.byte_settings.word_swap);
    co_return result;
}

// The service's counterpart of the manager's run_named. It goes through the service's own run(),
// so registers arrive here already reordered. Result may also be bool, which stands for a
// completed write.
template <class Result>
asio::awaitable<Result> ModbusRtuService::run_named(std::uint8_t function, modbus::OperationRequest request, int unit,
                                                    double timeout, std::string byte_order, bool word_swap) {
    const modbus::Operation& operation = modbus::operation(function);
    // The braces fill RtuCall by position, so they depend on the order of its fields. The port is
    // left out and stays empty, which means the current line. The request is copied, since raise()
    // uses it afterwards.
    auto pending = run(operation, RtuCall{request, unit, timeout, {std::move(byte_order), word_swap}});
    auto result = co_await std::move(pending);
    // These are the same words the manager's own named calls use, so a failure is raised alike
    // through either class.
    if (!result.ok()) manager_.words().raise(operation, result.failure(), request, unit);
    if constexpr (std::is_same_v<Result, bool>)
        co_return true;
    else
        co_return std::get<Result>(std::move(result.value()));
}

// The two unnamed parameters, byte order and word swap, are accepted and dropped: reordering
// follows the settings passed with each read, not anything remembered from the connect.
asio::awaitable<bool> ModbusRtuService::connect(std::string port, int baudrate, std::string parity, int stopbits,
                                                int bytesize, double timeout, std::string, bool) {
    co_return co_await manager_.connect(std::move(port), baudrate, std::move(parity), stopbits, bytesize, timeout);
}

asio::awaitable<bool> ModbusRtuService::connect(rtu::LineSettings settings, RtuConnectOptions options) {
    co_return co_await manager_.connect(std::move(settings), options);
}

// Like the other member coroutines here, it reaches the manager through this object, so both the
// service and its manager must live until the awaitable has finished.
asio::awaitable<void> ModbusRtuService::disconnect(std::string port) { co_await manager_.disconnect(std::move(port)); }

asio::awaitable<std::vector<std::uint16_t>> ModbusRtuService::read_holding(std::int64_t address, std::int64_t count,
                                                                           int unit, double timeout,
                                                                           std::string byte_order, bool word_swap) {
    // Function code 3 pairs with Registers, so the byte order and word swap take effect on what
    // this returns.
    return run_named<modbus::Registers>(3, {.address = address, .count = count}, unit, timeout, std::move(byte_order),
                                        word_swap);
}

asio::awaitable<std::vector<std::uint16_t>> ModbusRtuService::read_input(std::int64_t address, std::int64_t count,
                                                                         int unit, double timeout,
                                                                         std::string byte_order, bool word_swap) {
    return run_named<modbus::Registers>(4, {.address = address, .count = count}, unit, timeout, std::move(byte_order),
                                        word_swap);
}

// The byte settings travel along but change nothing, because run() reorders only a Registers
// result and this one is Bits.
asio::awaitable<std::vector<bool>> ModbusRtuService::read_discrete(std::int64_t address, std::int64_t count, int unit,
                                                                   double timeout, std::string byte_order,
                                                                   bool word_swap) {
    return run_named<modbus::Bits>(2, {.address = address, .count = count}, unit, timeout, std::move(byte_order),
                                   word_swap);
}

// The byte settings don't touch the value to be written: run() passes the request on as given and
// applies them only to registers that come back. A value of 0x1234 is therefore handed to the
// manager as 0x1234 even with "little".
asio::awaitable<bool> ModbusRtuService::write_holding_single(std::int64_t address, std::int64_t value, int unit,
                                                             double timeout, std::string byte_order, bool word_swap) {
    return run_named<bool>(6, {.address = address, .value = value}, unit, timeout, std::move(byte_order), word_swap);
}

boost::json::object ModbusRtuService::status() const { return manager_.get_connection_info(); }

// Forwards to the short name, so a change to read_holding reaches callers of both names.
asio::awaitable<std::vector<std::uint16_t>> ModbusRtuService::read_holding_registers(
    std::int64_t address, std::int64_t count, int unit, double timeout, std::string byte_order, bool word_swap) {
    return read_holding(address, count, unit, timeout, std::move(byte_order), word_swap);
}

asio::awaitable<std::vector<std::uint16_t>> ModbusRtuService::read_input_registers(
    std::int64_t address, std::int64_t count, int unit, double timeout, std::string byte_order, bool word_swap) {
    return read_input(address, count, unit, timeout, std::move(byte_order), word_swap);
}

// Coils have no short name to forward to, so this one calls run_named itself, with function code
// 1. As with the discrete inputs, the byte settings have no effect on the bits.
asio::awaitable<std::vector<bool>> ModbusRtuService::read_coils(std::int64_t address, std::int64_t count, int unit,
                                                                double timeout, std::string byte_order,
                                                                bool word_swap) {
    return run_named<modbus::Bits>(1, {.address = address, .count = count}, unit, timeout, std::move(byte_order),
                                   word_swap);
}

asio::awaitable<std::vector<bool>> ModbusRtuService::read_discrete_inputs(std::int64_t address, std::int64_t count,
                                                                          int unit, double timeout,
                                                                          std::string byte_order, bool word_swap) {
    return read_discrete(address, count, unit, timeout, std::move(byte_order), word_swap);
}

// Ends in function code 6 by way of write_holding_single, and like it gives true or throws.
asio::awaitable<bool> ModbusRtuService::write_single_register(std::int64_t address, std::int64_t value, int unit,
                                                              double timeout, std::string byte_order, bool word_swap) {
    return write_holding_single(address, value, unit, timeout, std::move(byte_order), word_swap);
}

// Goes through status(), so both names report the same object from the manager.
boost::json::object ModbusRtuService::get_connection_info() const { return status(); }

}  // namespace korvane

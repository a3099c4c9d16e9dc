#include "services/modbus_rtu_service.hpp"

#include <type_traits>

#include <fmt/format.h>

#include "errors/error_types.hpp"
#include "services/byte_interpretation.hpp"

namespace korvane {

namespace asio = boost::asio;

ModbusRtuClientManager::ModbusRtuClientManager(std::shared_ptr<rtu::SerialBinding> binding, SerialWorker& worker,
                                               modbus::TrafficLog* traffic)
    : binding_(std::move(binding)), worker_(worker), traffic_(traffic) {}

asio::awaitable<bool> ModbusRtuClientManager::connect(std::string port, int baudrate, std::string parity, int stopbits,
                                                      int bytesize, double timeout) {
    auto fresh = std::make_shared<ModbusRtuClient>(binding_, traffic_);
    // Jobs are named before they are awaited: g++ 12 destroys a lambda temporary with
    // captures twice when it sits in the co_await expression itself.
    auto open_job = [fresh, port, baudrate, parity, stopbits, bytesize, timeout] {
        return fresh->connect(port, baudrate, parity, stopbits, bytesize, timeout);
    };

    std::shared_ptr<ModbusRtuClient> current;
    {
        std::lock_guard lock(lock_);
        current = client_;
    }
    const auto current_params = current ? current->connection_params() : std::nullopt;
    if (current && current->is_connected() && current_params && current_params->port == port) {
        // New settings on the port that is open now: the port is locked for one handle, so
        // the current connection closes first. The new client is current from here on, so a
        // failed open leaves "not connected" with the settings that were asked for.
        {
            std::lock_guard lock(lock_);
            client_ = fresh;
        }
        try {
            auto close_job = [current] { current->disconnect(); };
            co_await worker_.run(std::move(close_job));
        } catch (const std::exception&) {
            // the old handle is dropped all the same; the open below tells whether the port is free
        }
        co_await worker_.run(std::move(open_job));
        co_return true;
    }

    // Another port: the new one opens first and only then replaces the current one, which is
    // disconnected afterwards. A failure leaves here with the new client dropped and the
    // current one untouched.
    co_await worker_.run(std::move(open_job));

    std::shared_ptr<ModbusRtuClient> old;
    {
        std::lock_guard lock(lock_);
        old = std::exchange(client_, fresh);
    }
    if (old) {
        try {
            auto close_job = [old] { old->disconnect(); };
            co_await worker_.run(std::move(close_job));
        } catch (const std::exception&) {
            // a replaced client that fails to close is dropped all the same
        }
    }
    co_return true;
}

asio::awaitable<void> ModbusRtuClientManager::disconnect() {
    std::shared_ptr<ModbusRtuClient> taken;
    {
        std::lock_guard lock(lock_);
        taken = std::exchange(client_, nullptr);
    }
    if (!taken) co_return;
    auto close_job = [taken] { taken->disconnect(); };
    co_await worker_.run(std::move(close_job));
}

std::shared_ptr<ModbusRtuClient> ModbusRtuClientManager::require_client() const {
    std::lock_guard lock(lock_);
    if (!client_) throw ModbusRtuConnectionError("Нет подключения к Modbus RTU устройству");
    return client_;
}

boost::json::object ModbusRtuClientManager::get_connection_info() const {
    std::shared_ptr<ModbusRtuClient> current;
    {
        std::lock_guard lock(lock_);
        current = client_;
    }
    if (!current) return boost::json::object{{"connected", false}, {"params", boost::json::object{}}};
    return current->get_connection_info();
}

asio::awaitable<modbus::OperationResult> ModbusRtuClientManager::run(const modbus::Operation& operation,
                                                                     modbus::OperationRequest request, int unit) {
    auto client = require_client();
    // The operation keeps the client it started with, whatever a connect meanwhile makes current.
    auto job = [client, &operation, request = std::move(request), unit] { return client->run(operation, request, unit); };
    co_return co_await worker_.run(std::move(job));
}

asio::awaitable<std::optional<modbus::Pdu>> ModbusRtuClientManager::probe(std::shared_ptr<ModbusRtuClient> line,
                                                                          modbus::Pdu request_pdu, int unit,
                                                                          double timeout) {
    // Checked on the worker, right before the probe: a connect swaps the current client
    // between its own jobs, so a probe job sees the swap or comes before it.
    auto job = [this, line = std::move(line), request_pdu = std::move(request_pdu), unit, timeout] {
        bool current = false;
        {
            std::lock_guard lock(lock_);
            current = client_ == line;
        }
        if (!current || !line->is_connected()) {
            const auto params = line->connection_params();
            throw ModbusRtuConnectionError(fmt::format("Линия {} закрыта или заменена во время сканирования",
                                                       params ? params->port : std::string()));
        }
        return line->probe(request_pdu, unit, timeout);
    };
    co_return co_await worker_.run(std::move(job));
}

asio::awaitable<std::vector<std::uint16_t>> ModbusRtuClientManager::read_holding_registers(std::int64_t address,
                                                                                          std::int64_t count, int unit,
                                                                                          double) {
    auto pending = run(modbus::operation("read_holding"), {.address = address, .count = count}, unit);
    co_return std::get<modbus::Registers>(co_await std::move(pending));
}

asio::awaitable<std::vector<std::uint16_t>> ModbusRtuClientManager::read_input_registers(std::int64_t address,
                                                                                        std::int64_t count, int unit,
                                                                                        double) {
    auto pending = run(modbus::operation("read_input"), {.address = address, .count = count}, unit);
    co_return std::get<modbus::Registers>(co_await std::move(pending));
}

asio::awaitable<std::vector<bool>> ModbusRtuClientManager::read_coils(std::int64_t address, std::int64_t count, int unit,
                                                                     double) {
    auto pending = run(modbus::operation("read_coils"), {.address = address, .count = count}, unit);
    co_return std::get<modbus::Bits>(co_await std::move(pending));
}

asio::awaitable<std::vector<bool>> ModbusRtuClientManager::read_discrete_inputs(std::int64_t address,
                                                                               std::int64_t count, int unit, double) {
    auto pending = run(modbus::operation("read_discrete"), {.address = address, .count = count}, unit);
    co_return std::get<modbus::Bits>(co_await std::move(pending));
}

asio::awaitable<bool> ModbusRtuClientManager::write_single_register(std::int64_t address, std::int64_t value, int unit,
                                                                   double) {
    auto pending = run(modbus::operation("write_holding_single"), {.address = address, .value = value}, unit);
    co_await std::move(pending);
    co_return true;
}

// ---- service ----

asio::awaitable<modbus::OperationResult> ModbusRtuService::run(const modbus::Operation& operation, RtuCall call) {
    // Temporaries are kept out of co_await expressions: g++ 12 may destroy them twice.
    auto pending = manager_.run(operation, std::move(call.request), call.unit);
    auto result = co_await std::move(pending);
    if (auto* registers = std::get_if<modbus::Registers>(&result))
        *registers = apply_byte_settings_to_registers(std::span<const std::uint16_t>(*registers),
                                                      call.byte_settings.byte_order, call.byte_settings.word_swap);
    co_return result;
}

template <class Result>
asio::awaitable<Result> ModbusRtuService::run_named(std::string_view name, modbus::OperationRequest request, int unit,
                                                    double timeout, std::string byte_order, bool word_swap) {
    auto pending = run(modbus::operation(name), RtuCall{std::move(request), unit, timeout, {std::move(byte_order), word_swap}});
    auto result = co_await std::move(pending);
    if constexpr (std::is_same_v<Result, bool>) co_return true;
    else co_return std::get<Result>(std::move(result));
}

asio::awaitable<bool> ModbusRtuService::connect(std::string port, int baudrate, std::string parity, int stopbits,
                                                int bytesize, double timeout, std::string, bool) {
    co_return co_await manager_.connect(std::move(port), baudrate, std::move(parity), stopbits, bytesize, timeout);
}

asio::awaitable<void> ModbusRtuService::disconnect() { co_await manager_.disconnect(); }

asio::awaitable<std::vector<std::uint16_t>> ModbusRtuService::read_holding(std::int64_t address, std::int64_t count,
                                                                          int unit, double timeout,
                                                                          std::string byte_order, bool word_swap) {
    return run_named<modbus::Registers>("read_holding", {.address = address, .count = count}, unit, timeout,
                                        std::move(byte_order), word_swap);
}

asio::awaitable<std::vector<std::uint16_t>> ModbusRtuService::read_input(std::int64_t address, std::int64_t count,
                                                                        int unit, double timeout,
                                                                        std::string byte_order, bool word_swap) {
    return run_named<modbus::Registers>("read_input", {.address = address, .count = count}, unit, timeout,
                                        std::move(byte_order), word_swap);
}

asio::awaitable<std::vector<bool>> ModbusRtuService::read_discrete(std::int64_t address, std::int64_t count, int unit,
                                                                  double timeout, std::string byte_order,
                                                                  bool word_swap) {
    return run_named<modbus::Bits>("read_discrete", {.address = address, .count = count}, unit, timeout,
                                   std::move(byte_order), word_swap);
}

asio::awaitable<bool> ModbusRtuService::write_holding_single(std::int64_t address, std::int64_t value, int unit,
                                                            double timeout, std::string byte_order, bool word_swap) {
    return run_named<bool>("write_holding_single", {.address = address, .value = value}, unit, timeout,
                           std::move(byte_order), word_swap);
}

boost::json::object ModbusRtuService::status() const { return manager_.get_connection_info(); }

asio::awaitable<std::vector<std::uint16_t>> ModbusRtuService::read_holding_registers(std::int64_t address,
                                                                                    std::int64_t count, int unit,
                                                                                    double timeout,
                                                                                    std::string byte_order,
                                                                                    bool word_swap) {
    return read_holding(address, count, unit, timeout, std::move(byte_order), word_swap);
}

asio::awaitable<std::vector<std::uint16_t>> ModbusRtuService::read_input_registers(std::int64_t address,
                                                                                  std::int64_t count, int unit,
                                                                                  double timeout,
                                                                                  std::string byte_order,
                                                                                  bool word_swap) {
    return read_input(address, count, unit, timeout, std::move(byte_order), word_swap);
}

asio::awaitable<std::vector<bool>> ModbusRtuService::read_coils(std::int64_t address, std::int64_t count, int unit,
                                                               double timeout, std::string byte_order, bool word_swap) {
    return run_named<modbus::Bits>("read_coils", {.address = address, .count = count}, unit, timeout,
                                   std::move(byte_order), word_swap);
}

asio::awaitable<std::vector<bool>> ModbusRtuService::read_discrete_inputs(std::int64_t address, std::int64_t count,
                                                                         int unit, double timeout,
                                                                         std::string byte_order, bool word_swap) {
    return read_discrete(address, count, unit, timeout, std::move(byte_order), word_swap);
}

asio::awaitable<bool> ModbusRtuService::write_single_register(std::int64_t address, std::int64_t value, int unit,
                                                             double timeout, std::string byte_order, bool word_swap) {
    return write_holding_single(address, value, unit, timeout, std::move(byte_order), word_swap);
}

boost::json::object ModbusRtuService::get_connection_info() const { return status(); }

}  // namespace korvane

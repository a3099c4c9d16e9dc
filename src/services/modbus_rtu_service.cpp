#include "services/modbus_rtu_service.hpp"

#include "errors/error_types.hpp"
#include "services/byte_interpretation.hpp"

namespace korvane {

namespace asio = boost::asio;

ModbusRtuClientManager::ModbusRtuClientManager(std::shared_ptr<rtu::SerialBinding> binding, SerialWorker& worker)
    : binding_(std::move(binding)), worker_(worker) {}

asio::awaitable<bool> ModbusRtuClientManager::connect(std::string port, int baudrate, std::string parity, int stopbits,
                                                      int bytesize, double timeout) {
    auto fresh = std::make_shared<ModbusRtuClient>(binding_);
    // A failure leaves here with the new client dropped and the current one untouched.
    // Jobs are named before they are awaited: g++ 12 destroys a lambda temporary with
    // captures twice when it sits in the co_await expression itself.
    auto open_job = [fresh, port, baudrate, parity, stopbits, bytesize, timeout] {
        return fresh->connect(port, baudrate, parity, stopbits, bytesize, timeout);
    };
    co_await worker_.run(std::move(open_job));

    std::shared_ptr<ModbusRtuClient> old;
    {
        std::lock_guard lock(_lock);
        old = std::exchange(_client, fresh);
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
        std::lock_guard lock(_lock);
        taken = std::exchange(_client, nullptr);
    }
    if (!taken) co_return;
    auto close_job = [taken] { taken->disconnect(); };
    co_await worker_.run(std::move(close_job));
}

std::shared_ptr<ModbusRtuClient> ModbusRtuClientManager::_require_client() const {
    std::lock_guard lock(_lock);
    if (!_client) throw ModbusRtuConnectionError("Нет подключения к Modbus RTU устройству");
    return _client;
}

boost::json::object ModbusRtuClientManager::get_connection_info() const {
    std::shared_ptr<ModbusRtuClient> current;
    {
        std::lock_guard lock(_lock);
        current = _client;
    }
    if (!current) return boost::json::object{{"connected", false}, {"params", boost::json::object{}}};
    return current->get_connection_info();
}

asio::awaitable<std::vector<std::uint16_t>> ModbusRtuClientManager::read_holding_registers(std::int64_t address,
                                                                                          std::int64_t count, int unit,
                                                                                          double timeout) {
    auto client = _require_client();
    auto job = [client, address, count, unit, timeout] { return client->read_holding_registers(address, count, unit, timeout); };
    co_return co_await worker_.run(std::move(job));
}

asio::awaitable<std::vector<std::uint16_t>> ModbusRtuClientManager::read_input_registers(std::int64_t address,
                                                                                        std::int64_t count, int unit,
                                                                                        double timeout) {
    auto client = _require_client();
    auto job = [client, address, count, unit, timeout] { return client->read_input_registers(address, count, unit, timeout); };
    co_return co_await worker_.run(std::move(job));
}

asio::awaitable<std::vector<bool>> ModbusRtuClientManager::read_coils(std::int64_t address, std::int64_t count, int unit,
                                                                     double timeout) {
    auto client = _require_client();
    auto job = [client, address, count, unit, timeout] { return client->read_coils(address, count, unit, timeout); };
    co_return co_await worker_.run(std::move(job));
}

asio::awaitable<std::vector<bool>> ModbusRtuClientManager::read_discrete_inputs(std::int64_t address,
                                                                               std::int64_t count, int unit,
                                                                               double timeout) {
    auto client = _require_client();
    auto job = [client, address, count, unit, timeout] { return client->read_discrete_inputs(address, count, unit, timeout); };
    co_return co_await worker_.run(std::move(job));
}

asio::awaitable<bool> ModbusRtuClientManager::write_single_register(std::int64_t address, std::int64_t value, int unit,
                                                                   double timeout) {
    auto client = _require_client();
    auto job = [client, address, value, unit, timeout] { return client->write_single_register(address, value, unit, timeout); };
    co_return co_await worker_.run(std::move(job));
}

// ---- service ----

asio::awaitable<bool> ModbusRtuService::connect(std::string port, int baudrate, std::string parity, int stopbits,
                                                int bytesize, double timeout, std::string, bool) {
    co_return co_await manager_.connect(std::move(port), baudrate, std::move(parity), stopbits, bytesize, timeout);
}

asio::awaitable<void> ModbusRtuService::disconnect() { co_await manager_.disconnect(); }

asio::awaitable<std::vector<std::uint16_t>> ModbusRtuService::read_holding(std::int64_t address, std::int64_t count,
                                                                          int unit, double timeout,
                                                                          std::string byte_order, bool word_swap) {
    const auto registers = co_await manager_.read_holding_registers(address, count, unit, timeout);
    co_return apply_byte_settings_to_registers(std::span<const std::uint16_t>(registers), byte_order, word_swap);
}

asio::awaitable<std::vector<std::uint16_t>> ModbusRtuService::read_input(std::int64_t address, std::int64_t count,
                                                                        int unit, double timeout,
                                                                        std::string byte_order, bool word_swap) {
    const auto registers = co_await manager_.read_input_registers(address, count, unit, timeout);
    co_return apply_byte_settings_to_registers(std::span<const std::uint16_t>(registers), byte_order, word_swap);
}

asio::awaitable<std::vector<bool>> ModbusRtuService::read_discrete(std::int64_t address, std::int64_t count, int unit,
                                                                  double timeout, std::string, bool) {
    co_return co_await manager_.read_discrete_inputs(address, count, unit, timeout);
}

asio::awaitable<bool> ModbusRtuService::write_holding_single(std::int64_t address, std::int64_t value, int unit,
                                                            double timeout, std::string, bool) {
    co_return co_await manager_.write_single_register(address, value, unit, timeout);
}

boost::json::object ModbusRtuService::status() const { return manager_.get_connection_info(); }

asio::awaitable<std::vector<std::uint16_t>> ModbusRtuService::read_holding_registers(std::int64_t address,
                                                                                    std::int64_t count, int unit,
                                                                                    double timeout,
                                                                                    std::string byte_order,
                                                                                    bool word_swap) {
    co_return co_await read_holding(address, count, unit, timeout, std::move(byte_order), word_swap);
}

asio::awaitable<std::vector<std::uint16_t>> ModbusRtuService::read_input_registers(std::int64_t address,
                                                                                  std::int64_t count, int unit,
                                                                                  double timeout,
                                                                                  std::string byte_order,
                                                                                  bool word_swap) {
    co_return co_await read_input(address, count, unit, timeout, std::move(byte_order), word_swap);
}

asio::awaitable<std::vector<bool>> ModbusRtuService::read_coils(std::int64_t address, std::int64_t count, int unit,
                                                               double timeout, std::string, bool) {
    co_return co_await manager_.read_coils(address, count, unit, timeout);
}

asio::awaitable<std::vector<bool>> ModbusRtuService::read_discrete_inputs(std::int64_t address, std::int64_t count,
                                                                         int unit, double timeout, std::string,
                                                                         bool) {
    co_return co_await read_discrete(address, count, unit, timeout);
}

asio::awaitable<bool> ModbusRtuService::write_single_register(std::int64_t address, std::int64_t value, int unit,
                                                             double timeout, std::string, bool) {
    co_return co_await write_holding_single(address, value, unit, timeout);
}

boost::json::object ModbusRtuService::get_connection_info() const { return status(); }

}  // namespace korvane

#include "services/modbus_tcp_service.hpp"

#include "modbus/tcp/modbus_client.hpp"
#include "services/byte_interpretation.hpp"

namespace korvane {

namespace asio = boost::asio;

asio::awaitable<std::vector<std::uint16_t>> ModbusTcpService::read_holding(
    std::string host, std::int64_t port, std::int64_t unit, std::int64_t address, std::int64_t count,
    double connect_timeout, double response_timeout, std::string byte_order, bool word_swap) const {
    const auto registers = co_await korvane::read_holding(std::move(host), port, unit, address, count,
                                                          connect_timeout, response_timeout);
    co_return apply_byte_settings_to_registers(std::span<const std::uint16_t>(registers), byte_order, word_swap);
}

asio::awaitable<std::vector<std::uint16_t>> ModbusTcpService::read_input(
    std::string host, std::int64_t port, std::int64_t unit, std::int64_t address, std::int64_t count,
    double connect_timeout, double response_timeout, std::string byte_order, bool word_swap) const {
    const auto registers = co_await korvane::read_input_registers(std::move(host), port, unit, address, count,
                                                                  connect_timeout, response_timeout);
    co_return apply_byte_settings_to_registers(std::span<const std::uint16_t>(registers), byte_order, word_swap);
}

asio::awaitable<std::vector<bool>> ModbusTcpService::read_coils(std::string host, std::int64_t port,
                                                                std::int64_t unit, std::int64_t address,
                                                                std::int64_t count, double connect_timeout,
                                                                double response_timeout, std::string /*byte_order*/,
                                                                bool /*word_swap*/) const {
    return korvane::read_coils(std::move(host), port, unit, address, count, connect_timeout, response_timeout);
}

asio::awaitable<std::vector<bool>> ModbusTcpService::read_discrete(std::string host, std::int64_t port,
                                                                   std::int64_t unit, std::int64_t address,
                                                                   std::int64_t count, double connect_timeout,
                                                                   double response_timeout,
                                                                   std::string /*byte_order*/,
                                                                   bool /*word_swap*/) const {
    return korvane::read_discrete_inputs(std::move(host), port, unit, address, count, connect_timeout,
                                         response_timeout);
}

asio::awaitable<std::int64_t> ModbusTcpService::write_holding_single(std::string host, std::int64_t port,
                                                                     std::int64_t unit, std::int64_t address,
                                                                     std::int64_t value, double connect_timeout,
                                                                     double response_timeout,
                                                                     std::string /*byte_order*/,
                                                                     bool /*word_swap*/) const {
    return korvane::write_holding_single(std::move(host), port, unit, address, value, connect_timeout,
                                         response_timeout);
}

}  // namespace korvane

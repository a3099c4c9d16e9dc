#include "services/modbus_tcp_service.hpp"

namespace korvane {

boost::asio::awaitable<modbus::OperationResult> ModbusTcpService::run(const modbus::Operation& operation,
                                                                      TcpCall call) const {
    auto result = co_await modbus_tcp::run_operation(operation, std::move(call.device), std::move(call.request),
                                                     modbus_tcp::TcpLinks{.held = &held_});
    if (auto* registers = std::get_if<modbus::Registers>(&result))
        *registers = apply_byte_settings_to_registers(std::span<const std::uint16_t>(*registers),
                                                      call.byte_settings.byte_order, call.byte_settings.word_swap);
    co_return result;
}

}  // namespace korvane

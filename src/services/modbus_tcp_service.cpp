#include "services/modbus_tcp_service.hpp"

#include "modbus/framing/codecs.hpp"

namespace korvane {

void name_link(modbus_tcp::TcpDevice& device, const std::string& framing, const std::string& transport) {
    const auto* codec = framing::find_codec(framing);
    device.framing = modbus_tcp::TcpFraming{codec ? codec : framing::codecs().front()};
    device.transport = transport == "udp" ? modbus_tcp::LinkKind::udp : modbus_tcp::LinkKind::tcp;
}

boost::asio::awaitable<modbus_tcp::Outcome> ModbusTcpService::run(const modbus::Operation& operation,
                                                                  TcpCall call) const {
    name_link(call.device, call.framing, call.transport);
    // Named before it is awaited: g++ 12 may destroy a temporary of a co_await expression twice
    // when the awaited call fails, and the request now owns heap memory (its category text).
    auto pending = modbus_tcp::run_operation(operation, std::move(call.device), std::move(call.request),
                                             modbus_tcp::TcpLinks{.held = &held_, .traffic = &traffic_});
    auto result = co_await std::move(pending);
    if (!result.ok()) co_return result;
    if (auto* registers = std::get_if<modbus::Registers>(&result.value()))
        *registers = apply_byte_settings_to_registers(std::span<const std::uint16_t>(*registers),
                                                      call.byte_settings.byte_order, call.byte_settings.word_swap);
    co_return result;
}

}  // namespace korvane

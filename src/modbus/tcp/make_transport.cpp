/*
 * Picks the transport class for a link kind and returns it behind the common ModbusTransport
 * interface, with the system resolver filled in.
 */
#include "modbus/tcp/modbus_transport.hpp"
#include "modbus/tcp/tcp_transport.hpp"
#include "modbus/tcp/udp_transport.hpp"

namespace korvane::modbus_tcp {

std::unique_ptr<ModbusTransport> make_transport(LinkKind kind, boost::asio::any_io_executor executor, std::string host,
                                                std::uint16_t port, double timeout_s, modbus::TrafficLog* traffic) {
    if (kind == LinkKind::udp)
        return std::make_unique<ModbusUdpTransport>(std::move(executor), std::move(host), port, timeout_s,
                                                    system_resolver(), traffic);
    // Every kind other than udp ends up here, so a new LinkKind would get TCP until it has a
    // branch of its own.
    return std::make_unique<ModbusTcpTransport>(std::move(executor), std::move(host), port, timeout_s,
                                                system_resolver(), traffic);
}

}  // namespace korvane::modbus_tcp

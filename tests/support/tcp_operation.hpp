#pragma once
// An operation of the table run by its route name the way the TCP routes run it: the result,
// or the TCP error the route answers with.

#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "modbus/tcp/modbus_client.hpp"

namespace korvane::test {

boost::asio::awaitable<modbus::OperationResult> run_tcp_operation(std::string_view name, modbus_tcp::TcpDevice device,
                                                                  modbus::OperationRequest request,
                                                                  modbus_tcp::TcpLinks links = {});

}  // namespace korvane::test

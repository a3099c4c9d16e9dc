#include "support/tcp_operation.hpp"

#include "api/operation_records.hpp"
#include "api/tcp_errors.hpp"

namespace korvane::test {

boost::asio::awaitable<modbus::OperationResult> run_tcp_operation(std::string_view name, modbus_tcp::TcpDevice device,
                                                                  modbus::OperationRequest request,
                                                                  modbus_tcp::TcpLinks links) {
    const api::OperationRecord& record = api::operation_record(name);
    // Named before it is awaited: g++ 12 may destroy a temporary of a co_await expression twice.
    auto pending = modbus_tcp::run_operation(record.operation(), std::move(device), std::move(request), links);
    auto outcome = co_await std::move(pending);
    if (!outcome.ok()) api::raise_tcp_error(outcome.failure(), &record);
    co_return std::move(outcome.value());
}

}  // namespace korvane::test

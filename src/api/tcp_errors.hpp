#pragma once
// The one place a failure of a Modbus TCP operation becomes the TCP error family
// (ModbusError and its kinds) with the operation's texts.

#include "api/operation_records.hpp"
#include "modbus/failure.hpp"

namespace korvane::api {

// argument_refused -> InvalidArgumentError(why); connect_timed_out -> ModbusTimeoutError
// "Таймаут подключения к host:port"; unreachable -> ModbusConnectionError "Устройство недоступно:
// host:port"; no_reply -> ModbusTimeoutError with the operation's no-reply text; exception_reply
// -> ModbusExceptionError with its code; reply_without_data -> ModbusError "<without_data><the
// reply>" (a protocol error for an operation without that test); anything else -> ModbusError
// "Ошибка протокола Modbus TCP: <how>". `record` may be null where no operation is run (a scan).
[[noreturn]] void raise_tcp_error(const modbus::Failure& failure, const OperationRecord* record);

}  // namespace korvane::api

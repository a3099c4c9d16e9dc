#pragma once
// The one place a failure of a Modbus RTU operation becomes one of the three RTU errors, and
// where the records the RTU client logs about its operations are worded.

#include <memory>
#include <string>
#include <vector>

#include "api/operation_records.hpp"
#include "modbus/failure.hpp"
#include "modbus/rtu/operation_words.hpp"

namespace korvane::api {

// The error records of a failure, in the order the RTU client logs them; the last is the
// error's message: serial_io -> io_failure; protocol_broken, reply_without_data and
// serial_protocol -> protocol_failure; exception_reply -> error_reply, then other_failure
// around it; anything else -> other_failure.
std::vector<std::string> rtu_failure_records(const modbus::Failure& failure, const OperationRecord& record,
                                             const modbus::OperationRequest& request, int unit);

// not_connected and line_replaced -> ModbusRtuConnectionError (the not-connected text, or the
// line's "closed or replaced during the scan"); serial_io ->
// ModbusRtuTimeoutError; anything else -> ModbusRtuExceptionError; each with the last of the
// failure's records. Without a record (no operation ran) the failure's own text is the message,
// and a refused request (a scan's range) is an InvalidArgumentError.
[[noreturn]] void raise_rtu_error(const modbus::Failure& failure, const OperationRecord* record,
                                  const modbus::OperationRequest& request = {}, int unit = 0);

// The words every RTU client is handed.
std::shared_ptr<const rtu::OperationWords> rtu_words();

}  // namespace korvane::api

#pragma once
// What the RTU client says about the operations it runs. The words belong to the HTTP face
// above it, which hands them down: the records the client logs on its channel, and the
// error a call by the operation's own name raises for a failure.

#include <string>
#include <vector>

#include "modbus/failure.hpp"
#include "modbus/operations.hpp"

namespace korvane::rtu {

class OperationWords {
public:
    virtual ~OperationWords() = default;

    // Logged before the request and followed by the line's settings; empty: neither is logged.
    virtual std::string opening_record(const modbus::Operation& operation, const modbus::OperationRequest& request,
                                       int unit) const = 0;
    virtual std::string success_record(const modbus::Operation& operation, const modbus::OperationRequest& request,
                                       int unit, const modbus::OperationResult& result) const = 0;
    // The error records of a failure, in the order they are logged; the last is the error's message.
    virtual std::vector<std::string> failure_records(const modbus::Operation& operation, const modbus::Failure& failure,
                                                     const modbus::OperationRequest& request, int unit) const = 0;
    // The RTU error of a failure.
    [[noreturn]] virtual void raise(const modbus::Operation& operation, const modbus::Failure& failure,
                                    const modbus::OperationRequest& request, int unit) const = 0;
};

}  // namespace korvane::rtu

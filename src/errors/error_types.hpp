#pragma once
// The failures that travel up to the HTTP boundary. Every one carries exactly the
// message text it was built with (empty when built without one), nothing added.

#include <optional>
#include <stdexcept>
#include <string>

namespace korvane {

// TCP-side family: ModbusError and its three kinds.
class ModbusError : public std::runtime_error {
public:
    explicit ModbusError(const std::string& message = {}) : std::runtime_error(message) {}
};

class ModbusConnectionError : public ModbusError {
public:
    using ModbusError::ModbusError;
};

class ModbusTimeoutError : public ModbusError {
public:
    using ModbusError::ModbusError;
};

class ModbusExceptionError : public ModbusError {
public:
    explicit ModbusExceptionError(const std::string& message = {}, std::optional<int> exception_code = std::nullopt)
        : ModbusError(message), exception_code(exception_code) {}

    // The code the device's exception reply carried; kept apart from the message.
    std::optional<int> exception_code;
};

// RTU-side family: three separate types, none a kind of ModbusError or of each other.
class ModbusRtuConnectionError : public std::runtime_error {
public:
    explicit ModbusRtuConnectionError(const std::string& message = {}) : std::runtime_error(message) {}
};

class ModbusRtuTimeoutError : public std::runtime_error {
public:
    explicit ModbusRtuTimeoutError(const std::string& message = {}) : std::runtime_error(message) {}
};

class ModbusRtuExceptionError : public std::runtime_error {
public:
    explicit ModbusRtuExceptionError(const std::string& message = {}) : std::runtime_error(message) {}
};

// Raised by a route to answer with a status of its choice.
class HttpError : public std::runtime_error {
public:
    HttpError(unsigned status_code, const std::string& detail)
        : std::runtime_error(detail), status_code(status_code), detail(detail) {}

    unsigned status_code;
    std::string detail;
};

// A caller handed the Modbus client an argument it cannot send (count < 1, value out of range).
// Belongs to neither Modbus family.
class InvalidArgumentError : public std::invalid_argument {
public:
    explicit InvalidArgumentError(const std::string& message) : std::invalid_argument(message) {}
};

}  // namespace korvane

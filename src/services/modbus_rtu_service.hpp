#pragma once
// The one current RTU connection of the process (ModbusRtuClientManager) and the facade the
// RTU routes call (ModbusRtuService). All serial work goes through the serial worker.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include "modbus/rtu/modbus_rtu_client.hpp"
#include "modbus/rtu/serial_worker.hpp"
#include "services/byte_interpretation.hpp"

namespace korvane {

class ModbusRtuClientManager {
public:
    // All serial work goes to `worker`, which must outlive the manager's jobs.
    // With a traffic log, the clients it opens record every exchange there.
    ModbusRtuClientManager(std::shared_ptr<rtu::SerialBinding> binding, SerialWorker& worker,
                           modbus::TrafficLog* traffic = nullptr);

    // Opens a new client; only once it is open does it become current, and the one it
    // replaces is disconnected afterwards. A failed connect leaves the current one as it was.
    // New settings for the port that is open now close the current connection first; if the
    // port then fails to open, the state is "not connected" with the new settings.
    boost::asio::awaitable<bool> connect(std::string port, int baudrate = 9600, std::string parity = "N",
                                         int stopbits = 1, int bytesize = 8, double timeout = 3.0);
    boost::asio::awaitable<void> disconnect();

    // Runs one operation of the table on the current client: unchanged its result or its failure.
    boost::asio::awaitable<modbus::OperationResult> run(const modbus::Operation& operation,
                                                        modbus::OperationRequest request, int unit = 1);

    // The current client, or ModbusRtuConnectionError when there is none.
    std::shared_ptr<ModbusRtuClient> require_client() const;

    // One probe of a unit scan on `line` (see ModbusRtuClient::probe), one job of the serial
    // worker: the requests queued meanwhile go before the next probe. A scan keeps to the line
    // it started on: when `line` is no longer the current client, or is closed, the probe is
    // not sent and fails with ModbusRtuConnectionError.
    boost::asio::awaitable<std::optional<modbus::Pdu>> probe(std::shared_ptr<ModbusRtuClient> line,
                                                             modbus::Pdu request_pdu, int unit, double timeout);

    // The operations by their own names; `timeout` is accepted and has no effect.
    boost::asio::awaitable<std::vector<std::uint16_t>> read_holding_registers(std::int64_t address, std::int64_t count,
                                                                             int unit = 1, double timeout = 2.0);
    boost::asio::awaitable<std::vector<std::uint16_t>> read_input_registers(std::int64_t address, std::int64_t count,
                                                                           int unit = 1, double timeout = 2.0);
    boost::asio::awaitable<std::vector<bool>> read_coils(std::int64_t address, std::int64_t count, int unit = 1,
                                                        double timeout = 2.0);
    boost::asio::awaitable<std::vector<bool>> read_discrete_inputs(std::int64_t address, std::int64_t count,
                                                                  int unit = 1, double timeout = 2.0);
    boost::asio::awaitable<bool> write_single_register(std::int64_t address, std::int64_t value, int unit = 1,
                                                      double timeout = 2.0);

    // Never waits for the line.
    boost::json::object get_connection_info() const;

private:
    std::shared_ptr<rtu::SerialBinding> binding_;
    SerialWorker& worker_;
    modbus::TrafficLog* traffic_;
    std::shared_ptr<ModbusRtuClient> client_;
    // Guards only the exchange of the current client reference; no serial work under it.
    mutable std::mutex lock_;
};

// One call of an operation on the RTU line, as a request names it. `timeout` is accepted
// and has no effect: the line's limit is the one given at connect.
struct RtuCall {
    modbus::OperationRequest request;
    int unit{};
    double timeout{};
    ByteSettings byte_settings;
};

class ModbusRtuService {
public:
    explicit ModbusRtuService(ModbusRtuClientManager& manager) : manager_(manager) {}

    // Runs any operation of the table; the byte settings reorder the registers of register reads.
    boost::asio::awaitable<modbus::OperationResult> run(const modbus::Operation& operation, RtuCall call);

    // Short names.
    boost::asio::awaitable<bool> connect(std::string port, int baudrate, std::string parity, int stopbits,
                                         int bytesize, double timeout, std::string byte_order = "big",
                                         bool word_swap = false);
    boost::asio::awaitable<void> disconnect();
    boost::asio::awaitable<std::vector<std::uint16_t>> read_holding(std::int64_t address, std::int64_t count, int unit,
                                                                   double timeout, std::string byte_order = "big",
                                                                   bool word_swap = false);
    boost::asio::awaitable<std::vector<std::uint16_t>> read_input(std::int64_t address, std::int64_t count, int unit,
                                                                 double timeout, std::string byte_order = "big",
                                                                 bool word_swap = false);
    boost::asio::awaitable<std::vector<bool>> read_discrete(std::int64_t address, std::int64_t count, int unit,
                                                           double timeout, std::string byte_order = "big",
                                                           bool word_swap = false);
    boost::asio::awaitable<bool> write_holding_single(std::int64_t address, std::int64_t value, int unit,
                                                     double timeout, std::string byte_order = "big",
                                                     bool word_swap = false);
    boost::json::object status() const;

    // Long names.
    boost::asio::awaitable<std::vector<std::uint16_t>> read_holding_registers(std::int64_t address, std::int64_t count,
                                                                             int unit, double timeout,
                                                                             std::string byte_order = "big",
                                                                             bool word_swap = false);
    boost::asio::awaitable<std::vector<std::uint16_t>> read_input_registers(std::int64_t address, std::int64_t count,
                                                                           int unit, double timeout,
                                                                           std::string byte_order = "big",
                                                                           bool word_swap = false);
    boost::asio::awaitable<std::vector<bool>> read_coils(std::int64_t address, std::int64_t count, int unit,
                                                        double timeout, std::string byte_order = "big",
                                                        bool word_swap = false);
    boost::asio::awaitable<std::vector<bool>> read_discrete_inputs(std::int64_t address, std::int64_t count, int unit,
                                                                  double timeout, std::string byte_order = "big",
                                                                  bool word_swap = false);
    boost::asio::awaitable<bool> write_single_register(std::int64_t address, std::int64_t value, int unit,
                                                      double timeout, std::string byte_order = "big",
                                                      bool word_swap = false);
    boost::json::object get_connection_info() const;

    ModbusRtuClientManager& manager() { return manager_; }

private:
    // A short or long name: the row of that name with the call's fields.
    template <class Result>
    boost::asio::awaitable<Result> run_named(std::string_view name, modbus::OperationRequest request, int unit,
                                             double timeout, std::string byte_order, bool word_swap);

    ModbusRtuClientManager& manager_;
};

}  // namespace korvane

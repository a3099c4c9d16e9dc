#pragma once
// One Modbus RTU connection over one serial port. Exchanges are coroutines on the event loop,
// one at a time (the caller sees to that); connect and disconnect do not wait. get_connection_info
// may be called from any thread at any time and never waits for the line.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include "modbus/failure.hpp"
#include "modbus/operations.hpp"
#include "modbus/rtu/operation_words.hpp"
#include "modbus/rtu/serial_binding.hpp"
#include "modbus/traffic_log.hpp"

namespace korvane {

// What a line has seen since it was created; every member only grows.
struct LineCounters {
    std::uint64_t requests = 0;     // exchanges started on the line, scan probes included
    std::uint64_t timeouts = 0;     // exchanges that ran out of time
    std::uint64_t crc_errors = 0;   // replies refused for a wrong CRC
    std::uint64_t stale_bytes = 0;  // bytes found waiting on the line before a request, dropped
    std::uint64_t reopened = 0;     // times the line was opened again after a failure closed it
};

class ModbusRtuClient {
public:
    // `words` says what the client logs about its operations and raises for the calls by name.
    // With a traffic log, every exchange records the bytes it put on and took from the line.
    explicit ModbusRtuClient(std::shared_ptr<const rtu::OperationWords> words,
                             std::shared_ptr<rtu::SerialBinding> binding = rtu::native_binding(),
                             modbus::TrafficLog* traffic = nullptr);
    ModbusRtuClient(const ModbusRtuClient&) = delete;
    ModbusRtuClient& operator=(const ModbusRtuClient&) = delete;

    bool connect(const std::string& port, int baudrate = 9600, const std::string& parity = "N", int stopbits = 1,
                 int bytesize = 8, double timeout = 3.0, const std::string& framing = "rtu");
    bool connect(const rtu::LineSettings& settings);
    void disconnect();

    // When a failure of the line closed it (and no disconnect came since), opens it again with
    // the same settings and records that on the line's link; otherwise does nothing. false
    // when there was nothing to reopen; a failed open throws as connect does, and the next
    // call tries again.
    bool reopen_after_failure(int unit);

    LineCounters counters() const;

    // Runs one operation of the table on the line: the request PDU to `unit`, sent once; the
    // reply judged by the row. The result, or the failure that ended it (logged as the words say;
    // a failure of the line closes it).
    boost::asio::awaitable<modbus::Outcome<modbus::OperationResult>> run(const modbus::Operation& operation,
                                                                         modbus::OperationRequest request, int unit);

    const rtu::OperationWords& words() const { return *words_; }

    // One probe of a unit scan: `request_pdu` sent once to `unit` with `timeout` as the line's
    // limit for this exchange alone (the line's own is restored after). The reply PDU, or
    // nothing when no usable reply came. The line stays open whatever came back: a silent
    // unit is what a scan expects, not a failed line. Not connected: Fault::not_connected.
    boost::asio::awaitable<modbus::Outcome<std::optional<modbus::Pdu>>> probe(modbus::Pdu request_pdu, int unit,
                                                                              double timeout);

    // The operations by their own names, their failures raised as the words say; `timeout` is
    // accepted and has no effect (the line's limit is the one given to connect).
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

    // {"connected": ..., "params": {...}}: a copy taken under the state lock.
    boost::json::object get_connection_info() const;

    // State, for the manager and for tests.
    bool is_connected() const;
    bool holds_client() const;  // a serial Modbus client is held
    std::optional<rtu::LineSettings> connection_params() const;

private:
    boost::asio::awaitable<modbus::Outcome<modbus::OperationResult>> run_exchanges(const modbus::Operation& operation,
                                                                                   modbus::OperationRequest request,
                                                                                   int unit);
    template <class Result>
    boost::asio::awaitable<Result> run_named(std::uint8_t function, modbus::OperationRequest request, int unit);
    void close_connection_on_error();
    void set_connected(bool connected);
    void record_line(int unit, const rtu::LineBytes& bytes, std::size_t reply_frame, std::string_view note) const;
    void count_exchange(const rtu::LineBytes& bytes, const rtu::LineFailure* failure);

    std::shared_ptr<const rtu::OperationWords> words_;
    std::shared_ptr<rtu::SerialBinding> binding_;
    // Shared with the exchange under way, which may outlive a close.
    std::shared_ptr<rtu::SerialModbusClient> client;
    modbus::TrafficLog* traffic_;
    std::string link_;  // "rtu <port>", set at connect
    // is_connected and connection_params are read by the status route, which may run on
    // another thread than the loop: both live under this lock.
    mutable std::mutex state_lock_;
    bool is_connected_ = false;
    std::optional<rtu::LineSettings> connection_params_;
    bool closed_by_failure_ = false;
    // Read by the line list while an exchange counts: each on its own, without a lock.
    std::atomic<std::uint64_t> requests_{0}, timeouts_{0}, crc_errors_{0}, stale_bytes_{0}, reopened_{0};
};

// A number as the messages write it: 3.0, 0.5, 9600.0.
std::string format_seconds(double value);

// The connection info record of a set of line settings (params members in record order).
boost::json::object connection_params_json(const rtu::LineSettings& settings);

}  // namespace korvane

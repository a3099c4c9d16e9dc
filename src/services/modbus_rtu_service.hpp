#pragma once
// The open RTU lines of the process (ModbusRtuClientManager) and the facade the RTU routes
// call (ModbusRtuService). Every exchange runs on the event loop, in its line's turn.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "modbus/rtu/modbus_rtu_client.hpp"
#include "services/byte_interpretation.hpp"
#include "services/line_turns.hpp"

namespace korvane {

inline constexpr std::size_t MAX_RTU_LINES = 32;

// A connect refused because MAX_RTU_LINES lines are open already.
class RtuLineLimitError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// What a connect asks beyond the line settings.
struct RtuConnectOptions {
    bool keep_others = false;  // the lines open now stay open (else the new line replaces them all)
    bool reopen = false;       // a failure that closes the line is undone by the next request on it
};

// A connect as a request names it.
struct RtuConnectCall {
    rtu::LineSettings settings;
    RtuConnectOptions options;
};

// The open RTU lines of the process and the current one among them. Each line takes its
// requests in turn on the event loop, so a slow device on one line never holds up another. A request that
// names no port goes to the current line; one that names a port goes to the open line of
// that port.
class ModbusRtuClientManager {
public:
    // The clients it opens are handed `words`; with a traffic log, they record every exchange there.
    ModbusRtuClientManager(std::shared_ptr<const rtu::OperationWords> words,
                           std::shared_ptr<rtu::SerialBinding> binding, modbus::TrafficLog* traffic = nullptr);
    ~ModbusRtuClientManager();
    ModbusRtuClientManager(const ModbusRtuClientManager&) = delete;
    ModbusRtuClientManager& operator=(const ModbusRtuClientManager&) = delete;

    // Opens a new client; only once it is open does it become current, and the ones it
    // replaces are disconnected afterwards. A failed connect leaves the lines as they were.
    // New settings for a port that is open now close that line first; if the port then fails
    // to open, that line is "not connected" with the new settings (and current).
    // Without keep_others every other line is closed; with it they stay open. Beyond
    // MAX_RTU_LINES open lines a connect to another port fails with RtuLineLimitError.
    boost::asio::awaitable<bool> connect(rtu::LineSettings settings, RtuConnectOptions options);
    boost::asio::awaitable<bool> connect(std::string port, int baudrate = 9600, std::string parity = "N",
                                         int stopbits = 1, int bytesize = 8, double timeout = 3.0);
    // Empty `port`: the current line, after which no line is current (the others stay
    // open). A port: that line alone (if it was current, none is now). A port that is not
    // open: nothing to do.
    boost::asio::awaitable<void> disconnect(std::string port = {});

    // Runs one operation of the table on the line of `port` (empty: the current one):
    // unchanged its result or its failure (not_connected when no such line is open).
    boost::asio::awaitable<modbus::Outcome<modbus::OperationResult>> run(const modbus::Operation& operation,
                                                                         modbus::OperationRequest request, int unit = 1,
                                                                         std::string port = {});

    // The client of the line of `port` (empty: the current one); nullptr when there is none.
    std::shared_ptr<ModbusRtuClient> client_of(const std::string& port = {}) const;

    // One probe of a unit scan on `line` (see ModbusRtuClient::probe), one turn of the line:
    // the requests waiting meanwhile go before the next probe. A scan keeps to the line
    // it started on: when `line` has been replaced or disconnected, or is closed, the probe is
    // not sent and fails with Fault::line_replaced.
    boost::asio::awaitable<modbus::Outcome<std::optional<modbus::Pdu>>> probe(std::shared_ptr<ModbusRtuClient> line,
                                                                              modbus::Pdu request_pdu, int unit,
                                                                              double timeout);

    // The operations by their own names, their failures raised as the words say; `timeout` is
    // accepted and has no effect.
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

    // The current line's connection info. Never waits for a line.
    boost::json::object get_connection_info() const;
    // Every open line in connect order, with its settings and counters. Never waits for a line.
    boost::json::array lines() const;

    // Closes every line (an exchange under way ends) and lets go of them. Call it before the
    // loop the lines ran on is destroyed.
    void stop();

    const rtu::OperationWords& words() const { return *words_; }

private:
    template <class Result>
    boost::asio::awaitable<Result> run_named(std::uint8_t function, modbus::OperationRequest request, int unit);
    struct Line;
    std::shared_ptr<Line> find_line(const std::string& port) const;  // under lock_
    bool still_open(const Line& line) const;
    void close_lines(const std::vector<std::shared_ptr<Line>>& lines);

    std::shared_ptr<const rtu::OperationWords> words_;
    std::shared_ptr<rtu::SerialBinding> binding_;
    modbus::TrafficLog* traffic_;
    // Guards the lines and the current one; no serial work under it.
    mutable std::mutex lock_;
    std::vector<std::shared_ptr<Line>> lines_;  // in connect order
    std::shared_ptr<Line> current_;
};

// One call of an operation on the RTU line, as a request names it. `timeout` is accepted
// and has no effect: the line's limit is the one given at connect.
struct RtuCall {
    modbus::OperationRequest request;
    int unit{};
    double timeout{};
    ByteSettings byte_settings;
    std::string port;  // the line to use; empty: the current one
};

class ModbusRtuService {
public:
    explicit ModbusRtuService(ModbusRtuClientManager& manager) : manager_(manager) {}

    // Runs any operation of the table: the result, its registers reordered by the byte
    // settings for register reads, or the failure that ended it (worded by the route).
    boost::asio::awaitable<modbus::Outcome<modbus::OperationResult>> run(const modbus::Operation& operation,
                                                                         RtuCall call);

    // Short names.
    boost::asio::awaitable<bool> connect(std::string port, int baudrate, std::string parity, int stopbits, int bytesize,
                                         double timeout, std::string byte_order = "big", bool word_swap = false);
    boost::asio::awaitable<bool> connect(rtu::LineSettings settings, RtuConnectOptions options);
    boost::asio::awaitable<void> disconnect(std::string port = {});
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
    // A short or long name: the row of that function code with the call's fields.
    template <class Result>
    boost::asio::awaitable<Result> run_named(std::uint8_t function, modbus::OperationRequest request, int unit,
                                             double timeout, std::string byte_order, bool word_swap);

    ModbusRtuClientManager& manager_;
};

}  // namespace korvane

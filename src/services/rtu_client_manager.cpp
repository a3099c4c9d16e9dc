// ModbusRtuClientManager: the open RTU lines, each with its client and its turns. The registry
// (lines, current line) changes on the event loop under one lock; every exchange runs on the
// loop, in its line's turn.

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "services/modbus_rtu_service.hpp"

namespace korvane {

namespace asio = boost::asio;

namespace {

modbus::Failure line_replaced(const std::string& port) {
    return modbus::Failure{.fault = modbus::Fault::line_replaced, .detail = port};
}

}  // namespace

struct ModbusRtuClientManager::Line {
    Line(rtu::LineSettings line_settings, std::shared_ptr<ModbusRtuClient> line_client, bool reopen_on_failure)
        : settings(std::move(line_settings)), client(std::move(line_client)), reopen(reopen_on_failure) {}

    rtu::LineSettings settings;
    std::shared_ptr<ModbusRtuClient> client;
    bool reopen;
    LineTurns turns;  // the line's requests, one exchange at a time
};

ModbusRtuClientManager::ModbusRtuClientManager(std::shared_ptr<const rtu::OperationWords> words,
                                               std::shared_ptr<rtu::SerialBinding> binding, modbus::TrafficLog* traffic)
    : words_(std::move(words)), binding_(std::move(binding)), traffic_(traffic) {}

ModbusRtuClientManager::~ModbusRtuClientManager() { stop(); }

void ModbusRtuClientManager::stop() {
    std::vector<std::shared_ptr<Line>> taken;
    {
        std::lock_guard lock(lock_);
        taken = std::exchange(lines_, {});
        current_ = nullptr;
    }
    close_lines(taken);
}

std::shared_ptr<ModbusRtuClientManager::Line> ModbusRtuClientManager::find_line(const std::string& port) const {
    if (port.empty()) return current_;
    const auto found =
        std::find_if(lines_.begin(), lines_.end(), [&](const auto& l) { return l->settings.port == port; });
    return found == lines_.end() ? nullptr : *found;
}

std::shared_ptr<ModbusRtuClient> ModbusRtuClientManager::client_of(const std::string& port) const {
    std::lock_guard lock(lock_);
    const auto line = find_line(port);
    return line ? line->client : nullptr;
}

bool ModbusRtuClientManager::still_open(const Line& line) const {
    std::lock_guard lock(lock_);
    return std::any_of(lines_.begin(), lines_.end(), [&](const auto& l) { return l.get() == &line; });
}

// Closing a line ends an exchange under way on it at once; its requests still waiting for a
// turn find it closed.
void ModbusRtuClientManager::close_lines(const std::vector<std::shared_ptr<Line>>& lines) {
    for (const auto& line : lines) {
        try {
            line->client->disconnect();
        } catch (const std::exception&) {
            // a line that fails to close is dropped all the same
        }
    }
}

asio::awaitable<bool> ModbusRtuClientManager::connect(std::string port, int baudrate, std::string parity, int stopbits,
                                                      int bytesize, double timeout) {
    // Named before awaiting: g++ 12 destroys a temporary inside a co_await expression twice.
    rtu::LineSettings settings{std::move(port), baudrate, std::move(parity), stopbits, bytesize, timeout};
    auto connecting = connect(std::move(settings), RtuConnectOptions{});
    co_return co_await std::move(connecting);
}

// Opening and closing a port take no time worth a turn of the loop: a connect runs to its
// end without waiting, so no other connect or request comes between its steps.
asio::awaitable<bool> ModbusRtuClientManager::connect(rtu::LineSettings settings, RtuConnectOptions options) {
    auto fresh =
        std::make_shared<Line>(settings, std::make_shared<ModbusRtuClient>(words_, binding_, traffic_), options.reopen);
    std::shared_ptr<Line> same_port;
    {
        std::lock_guard lock(lock_);
        const auto found = std::find_if(lines_.begin(), lines_.end(),
                                        [&](const auto& l) { return l->settings.port == settings.port; });
        if (found != lines_.end()) same_port = *found;
        // A line that replaces another (of its port, or all of them) does not count against the limit.
        if (!same_port && options.keep_others && lines_.size() >= MAX_RTU_LINES)
            throw RtuLineLimitError(fmt::format("Открыто слишком много линий Modbus RTU (не более {})", MAX_RTU_LINES));
    }

    std::vector<std::shared_ptr<Line>> to_close;
    const auto others_of = [&] {  // under lock_: every line but the fresh one, unless kept
        if (options.keep_others) return;
        for (const auto& l : lines_)
            if (l != fresh) to_close.push_back(l);
        std::erase_if(lines_, [&](const auto& l) { return l != fresh; });
    };

    if (same_port && same_port->client->is_connected()) {
        // New settings on a port that is open now: the port is locked for one handle, so the
        // line closes first. The new client takes its place from here on, so a failed open
        // leaves "not connected" with the settings that were asked for.
        {
            std::lock_guard lock(lock_);
            std::replace(lines_.begin(), lines_.end(), same_port, fresh);
            current_ = fresh;
        }
        close_lines({same_port});
        fresh->client->connect(settings);
        {
            std::lock_guard lock(lock_);
            others_of();
        }
        close_lines(to_close);
        co_return true;
    }

    // Another port (or one whose line a failure closed): the new line opens first and only
    // then replaces what it replaces. A failure leaves here with the lines untouched.
    fresh->client->connect(settings);
    {
        std::lock_guard lock(lock_);
        for (const auto& l : lines_)
            if (l->settings.port == settings.port) to_close.push_back(l);
        std::erase_if(lines_, [&](const auto& l) { return l->settings.port == settings.port; });
        lines_.push_back(fresh);
        current_ = fresh;
        others_of();
    }
    close_lines(to_close);
    co_return true;
}

asio::awaitable<void> ModbusRtuClientManager::disconnect(std::string port) {
    std::shared_ptr<Line> taken;
    {
        std::lock_guard lock(lock_);
        taken = find_line(port);
        if (!taken) co_return;
        std::erase(lines_, taken);
        if (current_ == taken) current_ = nullptr;
    }
    taken->client->disconnect();
}

boost::json::object ModbusRtuClientManager::get_connection_info() const {
    std::shared_ptr<Line> current;
    {
        std::lock_guard lock(lock_);
        current = current_;
    }
    if (!current) return boost::json::object{{"connected", false}, {"params", boost::json::object{}}};
    return current->client->get_connection_info();
}

boost::json::array ModbusRtuClientManager::lines() const {
    std::vector<std::shared_ptr<Line>> lines;
    std::shared_ptr<Line> current;
    {
        std::lock_guard lock(lock_);
        lines = lines_;
        current = current_;
    }
    boost::json::array out;
    out.reserve(lines.size());
    for (const auto& line : lines) {
        const auto& s = line->settings;
        const auto counted = line->client->counters();
        out.emplace_back(boost::json::object{{"port", s.port},
                                             {"current", line == current},
                                             {"connected", line->client->is_connected()},
                                             {"baudrate", s.baudrate},
                                             {"parity", s.parity},
                                             {"stopbits", s.stopbits},
                                             {"bytesize", s.bytesize},
                                             {"timeout", s.timeout},
                                             {"framing", s.framing},
                                             {"rs485", s.rs485},
                                             {"reopen", line->reopen},
                                             {"requests", counted.requests},
                                             {"timeouts", counted.timeouts},
                                             {"crc_errors", counted.crc_errors},
                                             {"stale_bytes", counted.stale_bytes},
                                             {"reopened", counted.reopened}});
    }
    return out;
}

asio::awaitable<modbus::Outcome<modbus::OperationResult>> ModbusRtuClientManager::run(
    const modbus::Operation& operation, modbus::OperationRequest request, int unit, std::string port) {
    std::shared_ptr<Line> line;
    {
        std::lock_guard lock(lock_);
        line = find_line(port);
    }
    if (!line) co_return modbus::Failure{.fault = modbus::Fault::not_connected};
    // The operation keeps the line it started with, whatever a connect meanwhile makes current.
    const auto turn = co_await line->turns.take();
    if (line->reopen && still_open(*line)) line->client->reopen_after_failure(unit);
    auto running = line->client->run(operation, std::move(request), unit);  // named: see connect
    co_return co_await std::move(running);
}

asio::awaitable<modbus::Outcome<std::optional<modbus::Pdu>>> ModbusRtuClientManager::probe(
    std::shared_ptr<ModbusRtuClient> client, modbus::Pdu request_pdu, int unit, double timeout) {
    std::shared_ptr<Line> line;
    {
        std::lock_guard lock(lock_);
        const auto found =
            std::find_if(lines_.begin(), lines_.end(), [&](const auto& l) { return l->client == client; });
        if (found != lines_.end()) line = *found;
    }
    if (!line) {
        const auto params = client->connection_params();
        co_return line_replaced(params ? params->port : std::string());
    }
    const auto turn = co_await line->turns.take();
    // Checked again with the turn, right before the probe: a connect or disconnect while the
    // probe waited for the line is seen here.
    const bool open = still_open(*line);
    if (open && line->reopen) line->client->reopen_after_failure(unit);
    if (!open || !line->client->is_connected()) co_return line_replaced(line->settings.port);
    auto probing = line->client->probe(std::move(request_pdu), unit, timeout);  // named: see connect
    co_return co_await std::move(probing);
}

}  // namespace korvane

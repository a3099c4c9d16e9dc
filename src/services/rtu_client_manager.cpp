// ModbusRtuClientManager: the open RTU lines, each with its client and its serial worker.
// The registry (lines, current line, workers) changes on the event loop under one lock; all
// serial work runs on the line's worker.

#include <algorithm>
#include <optional>
#include <utility>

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
    rtu::LineSettings settings;
    std::shared_ptr<ModbusRtuClient> client;
    SerialWorker* worker;  // shared with no other open line
    bool reopen;
};

ModbusRtuClientManager::ModbusRtuClientManager(std::shared_ptr<const rtu::OperationWords> words,
                                               std::shared_ptr<rtu::SerialBinding> binding, SerialWorker& worker,
                                               modbus::TrafficLog* traffic)
    : words_(std::move(words)), binding_(std::move(binding)), traffic_(traffic), idle_workers_{&worker} {}

ModbusRtuClientManager::~ModbusRtuClientManager() { stop(); }

void ModbusRtuClientManager::stop() {
    std::vector<SerialWorker*> workers;
    {
        std::lock_guard lock(lock_);
        for (const auto& worker : own_workers_) workers.push_back(worker.get());
    }
    for (auto* worker : workers) worker->stop();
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

SerialWorker* ModbusRtuClientManager::take_worker() {
    if (idle_workers_.empty()) {
        own_workers_.push_back(std::make_unique<SerialWorker>());
        return own_workers_.back().get();
    }
    auto* worker = idle_workers_.front();
    idle_workers_.erase(idle_workers_.begin());
    return worker;
}

// A worker is free again once no open line and no connect under way holds it. The jobs of a
// closed line still queued on it fail at once (the line is closed) and cost the next line nothing.
void ModbusRtuClientManager::release_worker(SerialWorker* worker, bool reserved) {
    std::lock_guard lock(lock_);
    if (reserved) reserved_workers_.erase(std::find(reserved_workers_.begin(), reserved_workers_.end(), worker));
    const bool held =
        std::any_of(lines_.begin(), lines_.end(), [&](const auto& l) { return l->worker == worker; }) ||
        std::find(reserved_workers_.begin(), reserved_workers_.end(), worker) != reserved_workers_.end() ||
        std::find(idle_workers_.begin(), idle_workers_.end(), worker) != idle_workers_.end();
    if (!held) idle_workers_.push_back(worker);
}

// Held by a connect from its start to its end, whatever it ends with.
class ModbusRtuClientManager::WorkerReservation {
public:
    WorkerReservation(ModbusRtuClientManager& manager, SerialWorker* worker) : manager_(manager), worker_(worker) {
        manager_.reserved_workers_.push_back(worker_);  // under lock_
    }
    WorkerReservation(const WorkerReservation&) = delete;
    WorkerReservation& operator=(const WorkerReservation&) = delete;
    ~WorkerReservation() { manager_.release_worker(worker_, true); }

private:
    ModbusRtuClientManager& manager_;
    SerialWorker* worker_;
};

asio::awaitable<void> ModbusRtuClientManager::close_lines(std::vector<std::shared_ptr<Line>> lines) {
    for (const auto& line : lines) {
        try {
            auto close_job = [client = line->client] { client->disconnect(); };
            co_await line->worker->run(std::move(close_job));
        } catch (const std::exception&) {
            // a line that fails to close is dropped all the same
        }
        release_worker(line->worker, false);
    }
}

asio::awaitable<bool> ModbusRtuClientManager::connect(std::string port, int baudrate, std::string parity, int stopbits,
                                                      int bytesize, double timeout) {
    // Named before awaiting: g++ 12 destroys a temporary inside a co_await expression twice.
    rtu::LineSettings settings{std::move(port), baudrate, std::move(parity), stopbits, bytesize, timeout};
    auto connecting = connect(std::move(settings), RtuConnectOptions{});
    co_return co_await std::move(connecting);
}

asio::awaitable<bool> ModbusRtuClientManager::connect(rtu::LineSettings settings, RtuConnectOptions options) {
    auto fresh = std::make_shared<Line>(
        Line{settings, std::make_shared<ModbusRtuClient>(words_, binding_, traffic_), nullptr, options.reopen});
    // Jobs are named before they are awaited: g++ 12 destroys a lambda temporary with
    // captures twice when it sits in the co_await expression itself.
    auto open_job = [client = fresh->client, settings] { return client->connect(settings); };

    std::shared_ptr<Line> same_port;
    bool new_worker = false;
    std::optional<WorkerReservation> reservation;  // before the lock: released without it
    {
        std::lock_guard lock(lock_);
        const auto found = std::find_if(lines_.begin(), lines_.end(),
                                        [&](const auto& l) { return l->settings.port == settings.port; });
        if (found != lines_.end()) same_port = *found;
        // The line it replaces hands over its worker: the close and the open stay in order.
        if (same_port) {
            fresh->worker = same_port->worker;
        } else if (!options.keep_others && current_) {
            fresh->worker = current_->worker;
        } else {
            const std::size_t staying = options.keep_others ? lines_.size() : 0;
            if (staying + opening_ >= MAX_RTU_LINES)
                throw RtuLineLimitError(
                    fmt::format("Открыто слишком много линий Modbus RTU (не более {})", MAX_RTU_LINES));
            fresh->worker = take_worker();
            new_worker = true;
            ++opening_;
        }
        reservation.emplace(*this, fresh->worker);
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
        try {
            auto close_job = [client = same_port->client] { client->disconnect(); };
            co_await fresh->worker->run(std::move(close_job));
        } catch (const std::exception&) {
            // the old handle is dropped all the same; the open below tells whether the port is free
        }
        co_await fresh->worker->run(std::move(open_job));
        {
            std::lock_guard lock(lock_);
            others_of();
        }
        co_await close_lines(std::move(to_close));
        co_return true;
    }

    // Another port (or one whose line a failure closed): the new line opens first and only
    // then replaces what it replaces. A failure leaves here with the lines untouched.
    try {
        co_await fresh->worker->run(std::move(open_job));
    } catch (...) {
        if (new_worker) {
            std::lock_guard lock(lock_);
            --opening_;
        }
        throw;
    }
    {
        std::lock_guard lock(lock_);
        if (new_worker) --opening_;
        // A line of the same port registered meanwhile (by this or another connect) goes too.
        for (const auto& l : lines_)
            if (l->settings.port == settings.port) to_close.push_back(l);
        std::erase_if(lines_, [&](const auto& l) { return l->settings.port == settings.port; });
        lines_.push_back(fresh);
        current_ = fresh;
        others_of();
    }
    co_await close_lines(std::move(to_close));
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
    try {
        auto close_job = [client = taken->client] { client->disconnect(); };
        co_await taken->worker->run(std::move(close_job));
    } catch (...) {
        release_worker(taken->worker, false);
        throw;
    }
    release_worker(taken->worker, false);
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
    auto job = [this, line, &operation, request = std::move(request), unit] {
        if (line->reopen && still_open(*line)) line->client->reopen_after_failure(unit);
        return line->client->run(operation, request, unit);
    };
    co_return co_await line->worker->run(std::move(job));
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
    // Checked again on the worker, right before the probe: a connect or disconnect changes the
    // lines between the jobs of the worker, so a probe job sees the change or comes before it.
    auto job = [this, line, request_pdu = std::move(request_pdu), unit,
                timeout]() -> modbus::Outcome<std::optional<modbus::Pdu>> {
        const bool open = still_open(*line);
        if (open && line->reopen) line->client->reopen_after_failure(unit);
        if (!open || !line->client->is_connected()) return line_replaced(line->settings.port);
        return line->client->probe(request_pdu, unit, timeout);
    };
    co_return co_await line->worker->run(std::move(job));
}

}  // namespace korvane

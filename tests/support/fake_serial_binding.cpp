#include "support/fake_serial_binding.hpp"

#include <algorithm>
#include <stdexcept>

#include <fmt/format.h>
#include <spdlog/logger.h>

#include "modbus/rtu/rtu_log.hpp"

namespace korvane::test {

namespace {

class FakeSerialClient final : public rtu::SerialModbusClient {
public:
    explicit FakeSerialClient(std::shared_ptr<FakeSerialBinding> binding) : binding_(std::move(binding)) {}

    bool open() override {
        binding_->record("open");
        const FakeOpen outcome = binding_->next_open();
        if (outcome.kind == FakeOpen::Kind::fails) throw std::runtime_error(outcome.text);
        return outcome.kind == FakeOpen::Kind::opens;
    }

    void close() override {
        binding_->record("close");
        if (auto failure = binding_->close_failure()) throw std::runtime_error(*failure);
    }

    rtu::SerialReply read_holding_registers(std::int64_t address, std::int64_t count, int unit) override {
        return request(fmt::format("read_holding {} {} {}", address, count, unit), count, false);
    }
    rtu::SerialReply read_input_registers(std::int64_t address, std::int64_t count, int unit) override {
        return request(fmt::format("read_input {} {} {}", address, count, unit), count, false);
    }
    rtu::SerialReply read_coils(std::int64_t address, std::int64_t count, int unit) override {
        return request(fmt::format("read_coils {} {} {}", address, count, unit), count, true);
    }
    rtu::SerialReply read_discrete_inputs(std::int64_t address, std::int64_t count, int unit) override {
        return request(fmt::format("read_discrete {} {} {}", address, count, unit), count, true);
    }
    rtu::SerialReply write_register(std::int64_t address, std::int64_t value, int unit) override {
        return request(fmt::format("write {} {} {}", address, value, unit), 0, false);
    }

private:
    rtu::SerialReply request(std::string what, std::int64_t count, bool bits) {
        binding_->record(std::move(what));
        FakeRequest outcome = binding_->next_request();
        rtu::SerialReply reply;
        switch (outcome.kind) {
            case FakeRequest::Kind::io_failure: throw rtu::SerialIoFailure(outcome.text);
            case FakeRequest::Kind::protocol_failure: throw rtu::SerialProtocolFailure(outcome.text);
            case FakeRequest::Kind::other_failure: throw std::runtime_error(outcome.text);
            case FakeRequest::Kind::error_reply:
                reply.is_error = true;
                reply.text = outcome.text;
                return reply;
            case FakeRequest::Kind::reply: break;
        }
        reply.registers = outcome.registers;
        reply.bits = outcome.bits;
        if (reply.registers.empty() && !bits) reply.registers.assign(static_cast<std::size_t>(count), 0);
        if (reply.bits.empty() && bits) reply.bits.assign(static_cast<std::size_t>(count), false);
        return reply;
    }

    std::shared_ptr<FakeSerialBinding> binding_;
};

}  // namespace

void FakeSerialBinding::push_create_failure(std::string text) {
    std::lock_guard guard(lock_);
    create_failures_.push_back(std::move(text));
}

void FakeSerialBinding::push_open(FakeOpen outcome) {
    std::lock_guard guard(lock_);
    opens_.push_back(std::move(outcome));
}

void FakeSerialBinding::push_request(FakeRequest outcome) {
    std::lock_guard guard(lock_);
    requests_.push_back(std::move(outcome));
}

void FakeSerialBinding::set_close_failure(std::optional<std::string> text) {
    std::lock_guard guard(lock_);
    close_failure_ = std::move(text);
}

std::vector<FakeCall> FakeSerialBinding::calls() const {
    std::lock_guard guard(lock_);
    return calls_;
}

std::vector<std::string> FakeSerialBinding::call_names() const {
    std::vector<std::string> names;
    for (const auto& c : calls()) names.push_back(c.what);
    return names;
}

std::vector<rtu::LineSettings> FakeSerialBinding::created() const {
    std::lock_guard guard(lock_);
    return created_;
}

std::unique_ptr<rtu::SerialModbusClient> FakeSerialBinding::create(const rtu::LineSettings& settings) {
    record("create " + settings.port);
    std::optional<std::string> failure;
    {
        std::lock_guard guard(lock_);
        if (!create_failures_.empty()) {
            failure = create_failures_.front();
            create_failures_.pop_front();
        } else {
            created_.push_back(settings);
        }
    }
    if (failure) throw std::runtime_error(*failure);
    return std::make_unique<FakeSerialClient>(shared_from_this());
}

void FakeSerialBinding::record(std::string what) {
    std::lock_guard guard(lock_);
    calls_.push_back({std::move(what), std::this_thread::get_id()});
}

FakeOpen FakeSerialBinding::next_open() {
    std::lock_guard guard(lock_);
    if (opens_.empty()) return {};
    FakeOpen next = opens_.front();
    opens_.pop_front();
    return next;
}

FakeRequest FakeSerialBinding::next_request() {
    std::lock_guard guard(lock_);
    if (requests_.empty()) return {};
    FakeRequest next = requests_.front();
    requests_.pop_front();
    return next;
}

std::optional<std::string> FakeSerialBinding::close_failure() const {
    std::lock_guard guard(lock_);
    return close_failure_;
}

// ---- log capture ----

class RtuLogCapture::Sink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    std::vector<LogRecord> records() {
        std::lock_guard guard(mutex_);
        return records_;
    }
    void clear() {
        std::lock_guard guard(mutex_);
        records_.clear();
    }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        records_.push_back({msg.level, std::string(msg.payload.data(), msg.payload.size())});
    }
    void flush_() override {}

private:
    std::vector<LogRecord> records_;
};

RtuLogCapture::RtuLogCapture() : sink_(std::make_shared<Sink>()) {
    auto log = rtu_log();
    previous_level_ = log->level();
    // Only the capture prints: the stderr sink keeps to warnings and up.
    for (auto& s : log->sinks()) s->set_level(std::max(s->level(), spdlog::level::warn));
    log->sinks().push_back(sink_);
    log->set_level(spdlog::level::info);
}

RtuLogCapture::~RtuLogCapture() {
    auto log = rtu_log();
    auto& sinks = log->sinks();
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
    log->set_level(previous_level_);
}

std::vector<LogRecord> RtuLogCapture::records() const { return sink_->records(); }
void RtuLogCapture::clear() { sink_->clear(); }

}  // namespace korvane::test

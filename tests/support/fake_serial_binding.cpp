/*
 * Plays a serial line for the RTU client out of scripted queues, with no port behind it. The
 * binding holds the script and the call log under one mutex, and the clients it creates share it
 * by pointer, so they draw from the same queues. An exchange logs its request, takes the next
 * outcome, sleeps for its delay, then returns a failure, throws, or frames a reply PDU. The log
 * capture hooks its own sink into the RTU logger on construction and takes it out on destruction.
 */
#include "support/fake_serial_binding.hpp"

#include <algorithm>
#include <stdexcept>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <spdlog/logger.h>

#include "modbus/framing/rtu.hpp"
#include "modbus/rtu/rtu_log.hpp"

namespace korvane::test {

namespace {

namespace asio = boost::asio;

class FakeSerialClient final : public rtu::SerialModbusClient {
public:
    explicit FakeSerialClient(std::shared_ptr<FakeSerialBinding> binding) : binding_(std::move(binding)) {}

    // The call is logged before its outcome is taken, so an open that throws or returns false
    // still shows in the log.
    bool open() override {
        binding_->record("open");
        const FakeOpen outcome = binding_->next_open();
        if (outcome.kind == FakeOpen::Kind::fails) throw std::runtime_error(outcome.text);
        return outcome.kind == FakeOpen::Kind::opens;
    }

    // The close failure is a setting, not a queue entry: each close throws until the test clears
    // it.
    void close() override {
        binding_->record("close");
        if (auto failure = binding_->close_failure()) throw std::runtime_error(*failure);
    }

    // Like a real line, an exchange always gives the loop a turn before it comes back.
    asio::awaitable<rtu::LineOutcome> exchange(int unit, std::span<const std::uint8_t> request_pdu) override {
        // A span owns no bytes, and the request is needed again after the suspension below, so the
        // coroutine keeps a copy.
        const std::vector<std::uint8_t> request(request_pdu.begin(), request_pdu.end());
        binding_->record(fmt::format("unit {}: {:02X}", unit, fmt::join(request, " ")));
        // Taken before the wait, so outcomes go to exchanges in the order they start; one
        // cancelled while waiting has used its outcome up.
        FakeRequest outcome = binding_->next_request();
        asio::steady_timer wait(co_await asio::this_coro::executor, outcome.delay);
        co_await wait.async_wait(asio::use_awaitable);
        rtu::LineBytes bytes{outcome.stale, framing::rtu::frame(unit, request), outcome.received};
        switch (outcome.kind) {
        case FakeRequest::Kind::io_failure:
            co_return rtu::LineFailure{rtu::LineFailure::Kind::io, outcome.text, std::move(bytes)};
        case FakeRequest::Kind::protocol_failure:
            co_return rtu::LineFailure{rtu::LineFailure::Kind::protocol, outcome.text, std::move(bytes)};
        case FakeRequest::Kind::other_failure: throw std::runtime_error(outcome.text);
        case FakeRequest::Kind::reply: break;
        }
        rtu::SerialReply reply;
        reply.pdu = reply_pdu(outcome, request);
        // The scripted bytes, which a failure hands over as they are, here become trailing bytes
        // behind the framed reply.
        bytes.received = framing::rtu::frame(unit, reply.pdu);
        bytes.received.insert(bytes.received.end(), outcome.received.begin(), outcome.received.end());
        reply.bytes = std::move(bytes);
        // Trailing bytes are not counted: two registers make a PDU of 6 and a frame of 9, and
        // whatever `received` holds beyond 9 is stray.
        reply.frame = reply.pdu.size() + 3;  // unit, PDU, CRC
        co_return reply;
    }

    void set_response_timeout(double seconds) override { binding_->record(fmt::format("timeout {}", seconds)); }

private:
    // An empty `pdu`, `registers` or `bits` counts as not scripted and falls through to the next
    // choice. The request must hold at least its function code.
    static std::vector<std::uint8_t> reply_pdu(const FakeRequest& outcome, std::span<const std::uint8_t> request) {
        const int function = request[0];
        if (!outcome.pdu.empty()) return outcome.pdu;
        if (outcome.exception) return exception_pdu(function, *outcome.exception);
        if (!outcome.registers.empty()) return registers_pdu(function, outcome.registers);
        if (!outcome.bits.empty()) return bits_pdu(function, outcome.bits);
        // The quantity is big-endian in bytes 3 and 4: 03 00 00 00 03 asks for 3 registers and
        // gets 03 06 and six zero bytes. A shorter request counts as quantity 0.
        const auto count = static_cast<std::size_t>(request.size() >= 5 ? (request[3] << 8) | request[4] : 0);
        if (function == 3 || function == 4) return registers_pdu(function, std::vector<std::uint16_t>(count, 0));
        if (function == 1 || function == 2) return bits_pdu(function, std::vector<bool>(count));
        // writes of many answer with their address and quantity
        if (function == 15 || function == 16)
            return {request.begin(), request.begin() + std::min<std::size_t>(5, request.size())};
        return {request.begin(), request.end()};
    }

    std::shared_ptr<FakeSerialBinding> binding_;
};

}  // namespace

std::vector<std::uint8_t> registers_pdu(int function, const std::vector<std::uint16_t>& values) {
    std::vector<std::uint8_t> pdu{static_cast<std::uint8_t>(function), static_cast<std::uint8_t>(values.size() * 2)};
    for (auto v : values) {
        pdu.push_back(static_cast<std::uint8_t>(v >> 8));
        pdu.push_back(static_cast<std::uint8_t>(v & 0xFF));
    }
    return pdu;
}

std::vector<std::uint8_t> bits_pdu(int function, const std::vector<bool>& bits) {
    // Bit i goes to byte i / 8, lowest bit first: of 10 bits, bit 9 lands in pdu[3] as 0x02, and
    // the six bits above it stay zero from the resize.
    const std::size_t bytes = (bits.size() + 7) / 8;
    std::vector<std::uint8_t> pdu{static_cast<std::uint8_t>(function), static_cast<std::uint8_t>(bytes)};
    pdu.resize(2 + bytes, 0);
    for (std::size_t i = 0; i < bits.size(); ++i)
        if (bits[i]) pdu[2 + i / 8] |= static_cast<std::uint8_t>(1 << (i % 8));
    return pdu;
}

std::vector<std::uint8_t> exception_pdu(int function, int code) {
    return {static_cast<std::uint8_t>(function | 0x80), static_cast<std::uint8_t>(code)};
}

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

void FakeSerialBinding::set_default_request(FakeRequest outcome) {
    std::lock_guard guard(lock_);
    default_request_ = std::move(outcome);
}

void FakeSerialBinding::set_close_failure(std::optional<std::string> text) {
    std::lock_guard guard(lock_);
    close_failure_ = std::move(text);
}

std::vector<FakeCall> FakeSerialBinding::calls() const {
    std::lock_guard guard(lock_);
    return calls_;
}

// calls() takes the lock and hands back a copy; holding the lock here as well would deadlock, as
// the mutex is not recursive.
std::vector<std::string> FakeSerialBinding::call_names() const {
    std::vector<std::string> names;
    for (const auto& c : calls()) names.push_back(c.what);
    return names;
}

std::vector<rtu::LineSettings> FakeSerialBinding::created() const {
    std::lock_guard guard(lock_);
    return created_;
}

// A failed creation is logged but left out of created(). The binding must be owned by a
// shared_ptr, or shared_from_this throws.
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
    // The default is copied out and stays, so it answers any number of exchanges.
    if (requests_.empty()) return default_request_;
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
    // mutex_ is the one base_sink holds around sink_it_, so the copy never catches a record half
    // added.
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
        // The payload is a view that lasts only for this call, hence the copy; it is the bare
        // message without the pattern's time and level.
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
    // Added after the loop above, which would otherwise raise this sink to warnings too and lose
    // the info records.
    log->sinks().push_back(sink_);
    log->set_level(spdlog::level::info);
}

RtuLogCapture::~RtuLogCapture() {
    auto log = rtu_log();
    auto& sinks = log->sinks();
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
    // Puts back the level found at construction, so captures that overlap must end in reverse
    // order.
    log->set_level(previous_level_);
}

std::vector<LogRecord> RtuLogCapture::records() const { return sink_->records(); }
void RtuLogCapture::clear() { sink_->clear(); }

}  // namespace korvane::test

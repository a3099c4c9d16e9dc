// The serial line of Korvane's own: the port opened by serial_port_*.cpp, then driven as an
// Asio serial port on the event loop of its exchanges; frames built and read with the RTU or
// ASCII codec by the exchange loop (exchange/exchange.hpp), the line being its byte link.
// Every wait is a read raced against a timer: a line waiting out its limit holds up nothing else.
//
// Before each request the input is emptied and the line must have been silent for a frame
// gap: bytes of an earlier exchange (a reply sent twice, trailing bytes) can then never be
// read as the answer to this one. After an exchange ran out of time the silence asked for is
// that exchange's whole limit, remembered per port across connections: the late reply is
// still on its way when the user connects again, and must arrive (and be dropped) before the
// next request goes out. A reply must be complete within the line's limit plus the time its
// own characters take at the line's speed; an ASCII reply, which tells its length only by its
// CR LF, within the limit plus the time of the largest ASCII frame; a reply whose length its
// function code does not tell ends when the line stays quiet for RTU_QUIET_GAP.

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <vector>

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/serial_port.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "modbus/exchange/exchange.hpp"
#include "modbus/framing/ascii.hpp"
#include "modbus/framing/rtu.hpp"
#include "modbus/operations.hpp"
#include "modbus/rtu/line_texts.hpp"
#include "modbus/rtu/serial_binding.hpp"
#include "modbus/rtu/serial_line.hpp"
#include "modbus/rtu/serial_port.hpp"

namespace korvane::rtu {

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// What the connections of one port pass on to the next: when an exchange there last ran out
// of time, and its limit then. Shared by the clients of the port.
class PortHistory {
public:
    struct TimeOut {
        Clock::time_point at;
        std::chrono::microseconds limit;
    };
    void timed_out(TimeOut time_out) {
        std::lock_guard guard(lock_);
        time_out_ = time_out;
    }
    // The last time-out, forgotten once taken: the request that takes it waits it out.
    std::optional<TimeOut> take_time_out() {
        std::lock_guard guard(lock_);
        return std::exchange(time_out_, std::nullopt);
    }

private:
    std::mutex lock_;
    std::optional<TimeOut> time_out_;
};

// Ends a step on the line early with its failure; caught at the step's edge and returned.
struct LineBroke {
    boost::system::error_code error;
    std::string text;
};

// A port that does not take a write of a few bytes within this has stopped.
constexpr std::chrono::seconds WRITE_LIMIT{5};

// The line as a byte link of the exchange loop; the loop matches the reply to its request.
class NativeSerialClient final : public SerialModbusClient, private exchange::ByteLink {
public:
    NativeSerialClient(const LineSettings& settings, std::shared_ptr<PortHistory> history)
        : settings_(settings), history_(std::move(history)), codec_(line_codec(settings)) {
        if (settings.parity.size() != 1)
            throw std::invalid_argument(fmt::format("invalid parity: {}", settings.parity));
        if (settings.parity != "N" && settings.parity != "E" && settings.parity != "O")
            throw std::runtime_error("Invalid argument");
        if (settings.baudrate <= 0) throw std::runtime_error("Invalid argument");
        set_response_timeout(settings.timeout);
    }
    ~NativeSerialClient() override { close(); }

    void set_response_timeout(double seconds) override { settings_.timeout = seconds > 0 ? seconds : 0.0; }

    // The port is opened here; it goes onto an event loop with the first exchange, whose loop
    // it then keeps. Whatever an earlier connection left on the line is found by that
    // exchange's wait for silence and shown as stale.
    bool open() override {
        if (opened_) return true;
        opened_ = open_serial_port(settings_);
        last_byte_at_ = Clock::now();
        return true;
    }

    void close() override {
        if (!opened_) return;
        opened_->restore(opened_->handle);
        if (port_) {
            boost::system::error_code ignored;
            port_->close(ignored);  // an exchange under way comes back aborted; releases the lock
        } else {
            close_serial_handle(opened_->handle);
        }
        opened_.reset();
    }

    asio::awaitable<LineOutcome> exchange(int unit, std::span<const std::uint8_t> request_pdu) override {
        if (unit < 0 || unit > 247) throw std::invalid_argument(fmt::format("invalid unit identifier: {}", unit));
        if (request_pdu.empty() || request_pdu.size() > modbus::MAX_PDU_SIZE)
            throw std::invalid_argument(
                fmt::format("a request PDU of {} bytes does not fit a frame", request_pdu.size()));
        if (!opened_) co_return LineFailure{LineFailure::Kind::io, "port is not open", {}};
        LineBytes bytes;
        const auto to = static_cast<std::uint8_t>(unit);
        if (!port_) {
            if (auto failed = take_onto(co_await asio::this_coro::executor)) {
                bytes.request = codec_.encode(to, request_pdu, 0);
                co_return LineFailure{LineFailure::Kind::io, std::move(*failed), std::move(bytes)};
            }
        }
        auto running = korvane::exchange::run_exchange(*this, codec_, to, request_pdu, 0, bytes);
        auto exchanged = co_await std::move(running);  // named: g++ 12 and co_await temporaries
        if (exchanged.link.error)
            co_return LineFailure{LineFailure::Kind::io, std::move(exchanged.link.text), std::move(bytes)};
        co_return take_checked(codec_, exchanged.check, std::move(bytes));
    }

private:
    // The port's failure text, or nothing when the handle is on the loop.
    std::optional<std::string> take_onto(const asio::any_io_executor& executor) {
        port_.emplace(executor);
        timer_.emplace(executor);
        boost::system::error_code error;
        port_->assign(opened_->handle, error);
        if (!error) return std::nullopt;
        port_.reset();
        return error.message();
    }

    [[noreturn]] static void io_failure(boost::system::error_code error, std::string_view text) {
        throw LineBroke{error, std::string(text)};
    }

    // The exchange ran out of time: its reply may still come, on this connection or the next.
    [[noreturn]] void time_out(std::string_view text) {
        history_->timed_out({Clock::now(), line_limit()});
        io_failure(asio::error::timed_out, text);
    }

    // Empties the input, then waits until the line has been silent for a frame gap, or for
    // the whole limit of an exchange that ran out of time on this port; whatever comes
    // meanwhile is dropped too. A line that never falls that silent fails, within the
    // silence asked for plus the line's limit.
    asio::awaitable<exchange::LinkStep> clear(std::vector<std::uint8_t>& stale) override {
        try {
            auto silence = std::chrono::duration_cast<std::chrono::microseconds>(frame_gap(settings_));
            auto since = last_byte_at_;
            if (const auto late = history_->take_time_out()) {
                silence = std::max(silence, late->limit);
                since = std::max(since, late->at);
            }
            const auto give_up = Clock::now() + silence + line_limit();
            for (;;) {
                while (Clock::now() < give_up) {
                    if (!co_await read_some(stale, MAX_STALE, Clock::now())) break;
                }
                const auto quiet_at = std::max(since, last_byte_at_) + silence;
                const auto now = Clock::now();
                if (now >= quiet_at) co_return exchange::LinkStep{};
                if (now >= give_up) time_out("the line did not fall silent before the request");
                co_await read_some(stale, MAX_STALE, std::min(quiet_at, give_up));
            }
        } catch (LineBroke& broke) {
            co_return exchange::LinkStep{broke.error, std::move(broke.text)};
        }
    }

    // Once the request is out, its reply must come within the line's limit plus the time the
    // request takes on the line.
    asio::awaitable<exchange::LinkStep> write(std::span<const std::uint8_t> bytes) override {
        timer_->expires_after(WRITE_LIMIT);
        auto [order, write_error, written, timer_error] =
            co_await asio::experimental::make_parallel_group(
                asio::async_write(*port_, asio::buffer(bytes.data(), bytes.size()), asio::deferred),
                timer_->async_wait(asio::deferred))
                .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
        (void)timer_error;
        if (written == bytes.size()) {
            limit_at_ = Clock::now() + transmission_time(bytes.size(), settings_) + line_limit();
            co_return exchange::LinkStep{};
        }
        if (order[0] == 1 && port_->is_open())
            co_return exchange::LinkStep{asio::error::timed_out, std::string(texts::TIMED_OUT)};
        co_return exchange::LinkStep{write_error, port_text(write_error)};
    }

    // A frame whose length its header tells must be complete within that length's time; one
    // that ends at a delimiter, or at silence, within the time of the largest frame. A frame
    // whose length only silence tells ends at a longer quiet (RTU_QUIET_GAP). A frame that ends
    // at silence is told so once per last byte; the next read waits again.
    asio::awaitable<exchange::LinkStep> read(std::vector<std::uint8_t>& received, exchange::ReadGoal goal) override {
        try {
            const bool till_silence = goal.ends_at_silence && !received.empty() && goal.wanted == 0;
            const auto gap =
                till_silence ? std::max<std::chrono::microseconds>(frame_gap(settings_), framing::rtu::RTU_QUIET_GAP)
                             : frame_gap(settings_);
            const auto silent_at = last_byte_at_ + gap;
            if (goal.ends_at_silence && !received.empty() && Clock::now() >= silent_at &&
                silent_told_ != last_byte_at_) {
                silent_told_ = last_byte_at_;
                co_return exchange::LinkStep{.silent = true};
            }
            const auto deadline =
                limit_at_ + transmission_time(goal.wanted == 0 ? codec_.max_frame : goal.wanted, settings_);
            if (Clock::now() >= deadline) time_out(texts::TIMED_OUT);
            co_await read_some(received, codec_.max_frame * 2, till_silence ? std::min(deadline, silent_at) : deadline);
            co_return exchange::LinkStep{};
        } catch (LineBroke& broke) {
            co_return exchange::LinkStep{broke.error, std::move(broke.text)};
        }
    }

    // Bytes behind a reply are found by the next request's wait for silence and shown as stale.
    void take_ready(std::vector<std::uint8_t>&) override {}

    // One read of what the line brings by `until`, kept in `into` up to `keep` bytes (the rest
    // is read and dropped). False when nothing came. A read and the timer race; bytes the read
    // took count even when the timer came first.
    asio::awaitable<bool> read_some(std::vector<std::uint8_t>& into, std::size_t keep, Clock::time_point until) {
        if (!port_ || !port_->is_open()) io_failure(asio::error::bad_descriptor, texts::BAD_DESCRIPTOR);
        timer_->expires_at(until);
        auto [order, read_error, n, timer_error] =
            co_await asio::experimental::make_parallel_group(
                port_->async_read_some(asio::buffer(chunk_), asio::deferred), timer_->async_wait(asio::deferred))
                .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
        (void)order;
        (void)timer_error;
        if (n > 0) {
            last_byte_at_ = Clock::now();
            const auto room = into.size() < keep ? keep - into.size() : 0;
            into.insert(into.end(), chunk_.begin(), chunk_.begin() + static_cast<std::ptrdiff_t>(std::min(room, n)));
            co_return true;
        }
        if (!port_->is_open())
            io_failure(asio::error::bad_descriptor, texts::BAD_DESCRIPTOR);  // closed under the exchange
        if (read_error && read_error != asio::error::operation_aborted) io_failure(read_error, port_text(read_error));
        co_return false;
    }

    // Reads what is waiting on the line, dropped. Bounded: a device that keeps sending is met
    // by the silence the next request waits for.
    asio::awaitable<void> settle() override {
        std::vector<std::uint8_t> dropped;
        try {
            for (int reads = 0; reads < 64; ++reads) {
                if (!co_await read_some(dropped, 0, Clock::now())) break;
            }
        } catch (const LineBroke&) {
            // the line is failing anyway; the next exchange finds out
        }
    }

    // The text of a failure of the device file, as the system words it.
    static std::string port_text(const boost::system::error_code& error) {
        if (error == asio::error::eof) return std::string(texts::DEVICE_GONE);  // the device went away
        if (error == asio::error::bad_descriptor) return std::string(texts::BAD_DESCRIPTOR);
        return error.message();
    }

    std::chrono::microseconds line_limit() const {
        return std::chrono::microseconds(
            static_cast<std::int64_t>(std::llround(std::max(settings_.timeout, 0.0) * 1e6)));
    }

    static constexpr std::size_t MAX_STALE = 4096;  // stale bytes kept for the record; more are dropped unseen

    LineSettings settings_;
    std::shared_ptr<PortHistory> history_;
    const framing::Codec& codec_;
    std::optional<OpenedPort> opened_;         // while open
    std::optional<asio::serial_port> port_;    // the opened handle on the loop of the first exchange
    std::optional<asio::steady_timer> timer_;  // ends each wait of the line
    std::array<std::uint8_t, framing::ascii::MAX_FRAME> chunk_{};  // the largest frame of any serial framing
    Clock::time_point last_byte_at_{};                             // when the line last brought a byte
    Clock::time_point silent_told_{};                              // the last byte after which the line was told silent
    Clock::time_point limit_at_{};  // the reply's time, before the time of its own characters
};

class NativeBinding final : public SerialBinding {
public:
    std::unique_ptr<SerialModbusClient> create(const LineSettings& settings) override {
        return std::make_unique<NativeSerialClient>(settings, history(settings.port));
    }

private:
    // The ports a user opens are few; one no client holds any more may go when there are many.
    std::shared_ptr<PortHistory> history(const std::string& port) {
        std::lock_guard guard(lock_);
        if (histories_.size() >= MAX_PORTS)
            std::erase_if(histories_, [](const auto& entry) { return entry.second.use_count() == 1; });
        auto& history = histories_[port];
        if (!history) history = std::make_shared<PortHistory>();
        return history;
    }

    static constexpr std::size_t MAX_PORTS = 64;
    std::mutex lock_;
    std::map<std::string, std::shared_ptr<PortHistory>> histories_;
};

}  // namespace

std::shared_ptr<SerialBinding> native_binding() {
    static const auto binding = std::make_shared<NativeBinding>();
    return binding;
}

std::string serial_open_name(const std::string& port, bool windows) {
    if (!windows) return port;
    static const std::regex com_port("^[Cc][Oo][Mm]([0-9]+)$");
    std::smatch match;
    if (!std::regex_match(port, match, com_port)) return port;
    const std::string digits = match[1].str();
    const auto first = digits.find_first_not_of('0');
    const bool above_nine = first != std::string::npos && digits.size() - first > 1;
    return above_nine ? "\\\\.\\" + port : port;
}

}  // namespace korvane::rtu

// The serial line of Korvane's own: the port opened and driven directly (serial_port_*.cpp),
// frames built and read with the RTU or ASCII codec.
//
// Before each request the input is emptied and the line must have been silent for a frame
// gap: bytes of an earlier exchange (a reply sent twice, trailing bytes) can then never be
// read as the answer to this one. After an exchange ran out of time the silence asked for is
// that exchange's whole limit, remembered per port across connections: the late reply is
// still on its way when the user connects again, and must arrive (and be dropped) before the
// next request goes out. A reply must be complete within the line's limit plus the time its
// own characters take at the line's speed; an ASCII reply, which tells its length only by its
// CR LF, within the limit plus the time of the largest ASCII frame.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <vector>

#include <fmt/format.h>

#include "modbus/framing/ascii.hpp"
#include "modbus/framing/rtu.hpp"
#include "modbus/operations.hpp"
#include "modbus/rtu/line_texts.hpp"
#include "modbus/rtu/serial_binding.hpp"
#include "modbus/rtu/serial_line.hpp"
#include "modbus/rtu/serial_port.hpp"

namespace korvane::rtu {

namespace {

using Clock = std::chrono::steady_clock;

// What the connections of one port pass on to the next: when an exchange there last ran out
// of time, and its limit then. Shared by the clients of the port, used on the serial worker.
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

class NativeSerialClient final : public SerialModbusClient {
public:
    NativeSerialClient(const LineSettings& settings, std::shared_ptr<PortHistory> history)
        : settings_(settings), history_(std::move(history)), ascii_(line_framing(settings) == LineFraming::ascii) {
        if (settings.parity.size() != 1)
            throw std::invalid_argument(fmt::format("invalid parity: {}", settings.parity));
        if (settings.parity != "N" && settings.parity != "E" && settings.parity != "O")
            throw std::runtime_error("Invalid argument");
        if (settings.baudrate <= 0) throw std::runtime_error("Invalid argument");
        set_response_timeout(settings.timeout);
    }

    void set_response_timeout(double seconds) override { settings_.timeout = seconds > 0 ? seconds : 0.0; }

    bool open() override {
        if (port_) return true;
        port_ = open_serial_port(settings_);
        // What an earlier connection left on the line goes now, kept for the first exchange's
        // record; bytes still on their way meet the silence that exchange waits for.
        last_byte_at_ = Clock::now();
        drain(opening_stale_, MAX_STALE);
        return true;
    }

    void close() override { port_.reset(); }  // releases the lock with the descriptor

    SerialReply exchange(int unit, std::span<const std::uint8_t> request_pdu) override {
        if (!port_) throw SerialIoFailure("port is not open");
        if (unit < 0 || unit > 247) throw std::invalid_argument(fmt::format("invalid unit identifier: {}", unit));
        if (request_pdu.empty() || request_pdu.size() > modbus::MAX_PDU_SIZE)
            throw std::invalid_argument(
                fmt::format("a request PDU of {} bytes does not fit a frame", request_pdu.size()));
        line_ = LineBytes{};
        line_.stale = std::exchange(opening_stale_, {});
        line_.request = ascii_ ? framing::ascii::frame(unit, request_pdu) : framing::rtu::frame(unit, request_pdu);
        try {
            wait_for_silence();
            send();
            return ascii_ ? receive_ascii(unit) : receive_rtu(unit);
        } catch (const SerialLineFailure&) {
            empty_input();
            throw;
        }
    }

private:
    [[noreturn]] void io_failure(std::string_view text) { throw SerialIoFailure(std::string(text), std::move(line_)); }

    // The exchange ran out of time: its reply may still come, on this connection or the next.
    [[noreturn]] void time_out(std::string_view text) {
        history_->timed_out({Clock::now(), line_limit()});
        io_failure(text);
    }

    // Empties the input, then waits until the line has been silent for a frame gap, or for
    // the whole limit of an exchange that ran out of time on this port; whatever comes
    // meanwhile is dropped too. A line that never falls that silent fails, within the
    // silence asked for plus the line's limit.
    void wait_for_silence() {
        auto silence = std::chrono::duration_cast<std::chrono::microseconds>(frame_gap(settings_));
        auto since = last_byte_at_;
        if (const auto late = history_->take_time_out()) {
            silence = std::max(silence, late->limit);
            since = std::max(since, late->at);
        }
        const auto give_up = Clock::now() + silence + line_limit();
        for (;;) {
            while (Clock::now() < give_up && read_some(line_.stale, MAX_STALE, Clock::now())) {
            }
            const auto quiet_at = std::max(since, last_byte_at_) + silence;
            const auto now = Clock::now();
            if (now >= quiet_at) return;
            if (now >= give_up) time_out("the line did not fall silent before the request");
            read_some(line_.stale, MAX_STALE, std::min(quiet_at, give_up));
        }
    }

    void send() {
        try {
            port_->write(line_.request);
        } catch (const PortError& e) {
            io_failure(e.what());
        }
    }

    // Reads until the reply frame is complete, or is no reply of the unit asked. Bytes that
    // came with it beyond its end stay in line_.received, as trailing bytes.
    SerialReply receive_rtu(int unit) {
        using framing::rtu::MAX_FRAME;
        auto& received = line_.received;
        const auto limit_at = Clock::now() + transmission_time(line_.request.size(), settings_) + line_limit();
        for (;;) {
            const auto silent_at = last_byte_at_ + frame_gap(settings_);
            const auto check = framing::rtu::check_reply_frame(received, unit, Clock::now() >= silent_at);
            if (check.verdict != framing::rtu::ReplyFrameCheck::Verdict::need_more)
                return take_reply_frame(check, std::move(line_));
            // A frame whose length only silence tells ends at the next gap, or at MAX_FRAME.
            const bool till_silence = check.wanted == 0;
            const auto deadline = limit_at + transmission_time(till_silence ? MAX_FRAME : check.wanted, settings_);
            if (Clock::now() >= deadline) time_out(texts::TIMED_OUT);
            read_some(received, MAX_FRAME * 2, till_silence ? std::min(deadline, silent_at) : deadline);
        }
    }

    // Reads until the line brings an LF (or more than the largest frame without one).
    SerialReply receive_ascii(int unit) {
        using framing::ascii::MAX_FRAME;
        auto& received = line_.received;
        const auto deadline =
            Clock::now() + transmission_time(line_.request.size() + MAX_FRAME, settings_) + line_limit();
        for (;;) {
            const framing::Decoded decoded = framing::ascii::decode(received);
            if (decoded.verdict != framing::Verdict::need_more)
                return take_ascii_frame(decoded, unit, std::move(line_));
            if (Clock::now() >= deadline) time_out(texts::TIMED_OUT);
            read_some(received, MAX_FRAME * 2, deadline);
        }
    }

    // One read of what the line brings by `until`, kept in `into` up to `keep` bytes (the rest
    // is read and dropped). False when nothing came.
    bool read_some(std::vector<std::uint8_t>& into, std::size_t keep, Clock::time_point until) {
        std::uint8_t chunk[framing::ascii::MAX_FRAME];
        std::size_t n = 0;
        try {
            n = port_->read(chunk, until);
        } catch (const PortError& e) {
            io_failure(e.what());
        }
        if (n == 0) return false;
        last_byte_at_ = Clock::now();
        const auto room = into.size() < keep ? keep - into.size() : 0;
        into.insert(into.end(), chunk, chunk + std::min(room, n));
        return true;
    }

    // Reads what is waiting on the line into `into` (up to `keep` bytes). Bounded: a device
    // that keeps sending is met by the silence the next request waits for.
    void drain(std::vector<std::uint8_t>& into, std::size_t keep) {
        try {
            for (int reads = 0; reads < 64 && read_some(into, keep, Clock::now()); ++reads) {
            }
        } catch (const SerialIoFailure&) {
            // the line is failing anyway; the next exchange finds out
        }
    }

    // After a failed exchange nothing of it may stay behind for the next one.
    void empty_input() {
        std::vector<std::uint8_t> dropped;
        drain(dropped, 0);
    }

    std::chrono::microseconds line_limit() const {
        return std::chrono::microseconds(
            static_cast<std::int64_t>(std::llround(std::max(settings_.timeout, 0.0) * 1e6)));
    }

    static constexpr std::size_t MAX_STALE = 4096;  // stale bytes kept for the record; more are dropped unseen

    LineSettings settings_;
    std::shared_ptr<PortHistory> history_;
    bool ascii_;
    std::unique_ptr<SerialPort> port_;
    LineBytes line_;                           // the bytes of the exchange under way
    std::vector<std::uint8_t> opening_stale_;  // found on the line at open, shown with the first exchange
    Clock::time_point last_byte_at_{};         // when the line last brought a byte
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

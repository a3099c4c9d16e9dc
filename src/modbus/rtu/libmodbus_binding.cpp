// The serial line on libmodbus. libmodbus opens the port with its line settings; requests go
// out through libmodbus as raw frames, and the reply frame is read straight from the line's
// descriptor so that every byte received is the one that came, and the whole exchange keeps
// one time limit.
//
// Before each request the input is emptied and the line must have been silent for a frame
// gap: bytes of an earlier exchange (a reply sent twice, trailing bytes) can then never be
// read as the answer to this one. After an exchange ran out of time the silence asked for is
// that exchange's whole limit, remembered per port across connections: the late reply is
// still on its way when the user connects again, and must arrive (and be dropped) before the
// next request goes out. A reply must be complete within the line's limit plus the time its
// own characters take at the line's speed.
//
// Failure texts are libmodbus's own where it has one ("Connection timed out", "Invalid CRC",
// "Response not from requested slave"), the system's message for errors of the device file.

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <modbus/modbus.h>

#if defined(_WIN32)
#include <windows.h>
#else
#include <poll.h>
#include <sys/file.h>
#include <unistd.h>
#endif
#if defined(__linux__)
#include <asm/ioctls.h>
#include <asm/termbits.h>  // termios2: any line speed (not together with <termios.h>)
extern "C" int ioctl(int fd, unsigned long request, ...);
#endif

#include "modbus/framing/rtu.hpp"
#include "modbus/rtu/serial_binding.hpp"
#include "modbus/rtu/serial_line.hpp"

namespace korvane::rtu {

namespace {

using framing::rtu::check_reply_frame;
using framing::rtu::frame;
using framing::rtu::MAX_FRAME;
using framing::rtu::ReplyFrameCheck;

// Speeds libmodbus sets itself; for any other it silently falls back to 9600 baud.
bool standard_speed(int baud) {
    for (int s : {110, 300, 600, 1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200}) {
        if (baud == s) return true;
    }
    return false;
}

// Puts the line on the exact speed asked for when it is not one of the standard ones.
void set_exact_speed(int fd, int baud) {
#if defined(__linux__)
    struct termios2 tio {};
    if (ioctl(fd, TCGETS2, &tio) != 0) throw std::runtime_error(std::strerror(errno));
    tio.c_cflag &= ~CBAUD;
    tio.c_cflag |= BOTHER;
    tio.c_ispeed = static_cast<speed_t>(baud);
    tio.c_ospeed = static_cast<speed_t>(baud);
    if (ioctl(fd, TCSETS2, &tio) != 0) throw std::runtime_error(std::strerror(errno));
#else
    (void)fd;
    throw std::runtime_error(fmt::format("baud rate {} is not supported on this system", baud));
#endif
}

// tcsetattr succeeds when any part of the settings took; a device (a pty, some USB
// adapters) may quietly keep its own framing. Read it back instead of talking 8N1 to an
// 8E1 device. Empty when everything took or the settings cannot be read back.
std::string refused_settings(int fd, const LineSettings& s) {
#if defined(__linux__)
    struct termios2 tio {};
    if (ioctl(fd, TCGETS2, &tio) != 0) return {};
    std::vector<std::string> refused;
    const unsigned want_size = s.bytesize == 5 ? CS5 : s.bytesize == 6 ? CS6 : s.bytesize == 7 ? CS7 : CS8;
    if ((tio.c_cflag & CSIZE) != want_size) refused.push_back(fmt::format("{} data bits", s.bytesize));
    const bool parity = s.parity != "N";
    if (((tio.c_cflag & PARENB) != 0) != parity || (parity && ((tio.c_cflag & PARODD) != 0) != (s.parity == "O")))
        refused.push_back("parity " + s.parity);
    if (((tio.c_cflag & CSTOPB) != 0) != (s.stopbits == 2)) refused.push_back(fmt::format("{} stop bits", s.stopbits));
    std::string text;
    for (const auto& r : refused) text += (text.empty() ? "" : ", ") + r;
    return text;
#else
    (void)fd;
    (void)s;
    return {};
#endif
}

// Why modbus_connect failed: libmodbus leaves errno alone when Windows refuses the port, and
// the reason is then the system's last error ("The system cannot find the file specified.").
std::string open_failure_text() {
#if defined(_WIN32)
    if (const DWORD error = GetLastError(); error != 0) return std::system_category().message(static_cast<int>(error));
#endif
    return modbus_strerror(errno);
}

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

class LibmodbusSerialClient final : public SerialModbusClient {
public:
    LibmodbusSerialClient(const LineSettings& settings, std::shared_ptr<PortHistory> history)
        : settings_(settings), history_(std::move(history)) {
        if (settings.parity.size() != 1) throw std::invalid_argument(fmt::format("invalid parity: {}", settings.parity));
#if defined(_WIN32)
        const std::string device = serial_open_name(settings.port, true);
#else
        const std::string device = settings.port;
#endif
        ctx_ = modbus_new_rtu(device.c_str(), settings.baudrate, settings.parity[0], settings.bytesize,
                              settings.stopbits);
        if (ctx_ == nullptr) throw std::runtime_error(modbus_strerror(errno));
        set_response_timeout(settings.timeout);
        modbus_set_error_recovery(ctx_, MODBUS_ERROR_RECOVERY_NONE);
    }

    void set_response_timeout(double seconds) override {
        const double limit = seconds > 0 ? seconds : 0.0;
        settings_.timeout = limit;
        const auto whole = static_cast<std::uint32_t>(std::floor(limit));
        const auto micro = static_cast<std::uint32_t>(std::lround((limit - whole) * 1e6));
        modbus_set_response_timeout(ctx_, whole + micro / 1000000, micro % 1000000);
    }

    ~LibmodbusSerialClient() override {
        if (open_) modbus_close(ctx_);
        modbus_free(ctx_);
    }

    bool open() override {
        if (open_) return true;
#if defined(_WIN32)
        if (!standard_speed(settings_.baudrate))
            throw std::runtime_error(fmt::format("could not open port {}: baud rate {} is not supported on this system",
                                                 settings_.port, settings_.baudrate));
#endif
        if (modbus_connect(ctx_) == -1)
            throw std::runtime_error(fmt::format("could not open port {}: {}", settings_.port, open_failure_text()));
#if !defined(_WIN32)
        if (const auto refused = refused_settings(modbus_get_socket(ctx_), settings_); !refused.empty()) {
            modbus_close(ctx_);
            throw std::runtime_error(
                fmt::format("could not open port {}: the port does not take {}", settings_.port, refused));
        }
        if (!standard_speed(settings_.baudrate)) {
            try {
                set_exact_speed(modbus_get_socket(ctx_), settings_.baudrate);
            } catch (const std::exception& e) {
                modbus_close(ctx_);
                throw std::runtime_error(fmt::format("could not set {} baud on port {}: {}", settings_.baudrate,
                                                     settings_.port, e.what()));
            }
        }
        // Hold the port exclusively: a port already held by another program (or by another
        // client of this process) is busy instead of two masters talking over each other.
        if (::flock(modbus_get_socket(ctx_), LOCK_EX | LOCK_NB) != 0) {
            const int e = errno;
            modbus_close(ctx_);
            throw std::runtime_error(fmt::format("could not lock port {}: {}", settings_.port, std::strerror(e)));
        }
        // What an earlier connection left on the line goes now, kept for the first exchange's
        // record; bytes still on their way meet the silence that exchange waits for.
        last_byte_at_ = Clock::now();
        open_ = true;
        drain(opening_stale_, MAX_STALE);
#endif
        open_ = true;
        return true;
    }

    void close() override {
        if (!open_) return;
        open_ = false;
        modbus_close(ctx_);  // releases the lock with the descriptor
    }

    SerialReply exchange(int unit, std::span<const std::uint8_t> request_pdu) override {
        if (!open_) throw SerialIoFailure("port is not open");
        if (unit < 0 || unit > 247) throw std::invalid_argument(fmt::format("invalid unit identifier: {}", unit));
        if (request_pdu.empty() || request_pdu.size() > MODBUS_MAX_PDU_LENGTH)
            throw std::invalid_argument(fmt::format("a request PDU of {} bytes does not fit a frame", request_pdu.size()));
        line_ = LineBytes{};
        line_.stale = std::exchange(opening_stale_, {});
        line_.request = frame(unit, request_pdu);
        try {
            const ReplyFrameCheck check = transfer(unit);
            return take_reply_frame(check, std::move(line_));
        } catch (const SerialLineFailure&) {
            empty_input();
            throw;
        }
    }

private:
    [[noreturn]] void io_failure(const std::string& text) { throw SerialIoFailure(text, std::move(line_)); }

    // The exchange ran out of time: its reply may still come, on this connection or the next.
    [[noreturn]] void time_out(const std::string& text) {
        history_->timed_out({Clock::now(), line_limit()});
        io_failure(text);
    }

#if !defined(_WIN32)
    // Sends the request and reads until its reply frame is complete, or is no reply.
    ReplyFrameCheck transfer(int unit) {
        wait_for_silence();
        send();
        return receive(unit);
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
            while (Clock::now() < give_up && read_some(line_.stale, MAX_STALE)) {
            }
            const auto quiet_at = std::max(since, last_byte_at_) + silence;
            const auto now = Clock::now();
            if (now >= quiet_at) return;
            if (now >= give_up) time_out("the line did not fall silent before the request");
            wait_readable(std::min(quiet_at, give_up));
        }
    }

    void send() {
        // libmodbus frames the raw request (unit and PDU) with the same CRC as line_.request.
        const auto& frame = line_.request;
        if (modbus_send_raw_request(ctx_, frame.data(), static_cast<int>(frame.size() - 2)) == -1)
            io_failure(modbus_strerror(errno));
    }

    // Reads until the reply frame is complete, or is no reply of the unit asked. Bytes that
    // came with it beyond its end stay in line_.received, as trailing bytes.
    ReplyFrameCheck receive(int unit) {
        auto& received = line_.received;
        const auto limit_at = Clock::now() + transmission_time(line_.request.size(), settings_) + line_limit();
        for (;;) {
            const auto silent_at = last_byte_at_ + frame_gap(settings_);
            const ReplyFrameCheck check = check_reply_frame(received, unit, Clock::now() >= silent_at);
            if (check.verdict != ReplyFrameCheck::Verdict::need_more) return check;
            // A frame whose length only silence tells ends at the next gap, or at MAX_FRAME.
            const bool till_silence = check.wanted == 0;
            const auto deadline = limit_at + transmission_time(till_silence ? MAX_FRAME : check.wanted, settings_);
            if (Clock::now() >= deadline) time_out(modbus_strerror(ETIMEDOUT));
            if (wait_readable(till_silence ? std::min(deadline, silent_at) : deadline)) read_some(received, MAX_FRAME * 2);
        }
    }

    // Waits until the line has input or `until` has passed; true when there is input (or the
    // device file reports an error, which the next read brings out).
    bool wait_readable(Clock::time_point until) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
        pollfd p{modbus_get_socket(ctx_), POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
        if (ready < 0) {
            if (errno == EINTR) return false;
            io_failure(modbus_strerror(errno));
        }
        if (ready > 0 && (p.revents & POLLNVAL)) io_failure(modbus_strerror(EBADF));
        return ready > 0;
    }

    // One read of what the line holds, kept in `into` up to `keep` bytes (the rest is read and
    // dropped). False when nothing was waiting. libmodbus sets the line to return at once
    // with nothing (no minimum count, no wait), so an empty read only means the end of the
    // device after poll has said there is something to read.
    bool read_some(std::vector<std::uint8_t>& into, std::size_t keep) {
        if (!wait_readable(Clock::now())) return false;
        std::uint8_t chunk[MAX_FRAME];
        const ssize_t n = ::read(modbus_get_socket(ctx_), chunk, sizeof chunk);
        if (n > 0) {
            last_byte_at_ = Clock::now();
            const auto room = into.size() < keep ? keep - into.size() : 0;
            into.insert(into.end(), chunk, chunk + std::min<std::size_t>(room, static_cast<std::size_t>(n)));
            return true;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return false;
        // End of file: the device went away under the open descriptor.
        io_failure(modbus_strerror(n == 0 ? ECONNRESET : errno));
    }

    // Reads what is waiting on the line into `into` (up to `keep` bytes). Bounded: a device
    // that keeps sending is met by the silence the next request waits for.
    void drain(std::vector<std::uint8_t>& into, std::size_t keep) {
        try {
            for (int reads = 0; reads < 64 && read_some(into, keep); ++reads) {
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
#else
    // On Windows libmodbus keeps the line's handle to itself and reads the reply frame. Its
    // time limit covers the first byte and each following one, not the whole reply.
    ReplyFrameCheck transfer(int unit) {
        modbus_flush(ctx_);
        const auto& frame = line_.request;
        // libmodbus drops a reply whose unit is not the context's own before reading it whole.
        modbus_set_slave(ctx_, frame[0]);
        if (modbus_send_raw_request(ctx_, frame.data(), static_cast<int>(frame.size() - 2)) == -1)
            io_failure(modbus_strerror(errno));
        std::uint8_t reply[MODBUS_RTU_MAX_ADU_LENGTH];
        const int rc = modbus_receive_confirmation(ctx_, reply);
        if (rc == -1) {
            const int e = errno;
            if (e == ETIMEDOUT) time_out(modbus_strerror(e));
            if (e == EMBBADCRC || e < MODBUS_ENOBASE) io_failure(modbus_strerror(e));
            throw SerialProtocolFailure(modbus_strerror(e), std::move(line_));
        }
        // libmodbus drops a frame of another unit unread
        if (rc == 0) throw SerialProtocolFailure(modbus_strerror(EMBBADSLAVE), std::move(line_));
        line_.received.assign(reply, reply + rc);
        return check_reply_frame(line_.received, unit, true);  // libmodbus read the frame whole
    }

    void empty_input() { modbus_flush(ctx_); }
#endif

    std::chrono::microseconds line_limit() const {
        return std::chrono::microseconds(static_cast<std::int64_t>(std::llround(std::max(settings_.timeout, 0.0) * 1e6)));
    }

    static constexpr std::size_t MAX_STALE = 4096;  // stale bytes kept for the record; more are dropped unseen

    LineSettings settings_;
    std::shared_ptr<PortHistory> history_;
    modbus_t* ctx_ = nullptr;
    bool open_ = false;
    LineBytes line_;  // the bytes of the exchange under way
    std::vector<std::uint8_t> opening_stale_;  // found on the line at open, shown with the first exchange
#if !defined(_WIN32)
    Clock::time_point last_byte_at_{};  // when the line last brought a byte
#endif
};

class LibmodbusBinding final : public SerialBinding {
public:
    std::unique_ptr<SerialModbusClient> create(const LineSettings& settings) override {
        return std::make_unique<LibmodbusSerialClient>(settings, history(settings.port));
    }

private:
    // The ports a user opens are few; one no client holds any more may go when there are many.
    std::shared_ptr<PortHistory> history(const std::string& port) {
        std::lock_guard guard(lock_);
        if (histories_.size() >= MAX_PORTS) std::erase_if(histories_, [](const auto& entry) { return entry.second.use_count() == 1; });
        auto& history = histories_[port];
        if (!history) history = std::make_shared<PortHistory>();
        return history;
    }

    static constexpr std::size_t MAX_PORTS = 64;
    std::mutex lock_;
    std::map<std::string, std::shared_ptr<PortHistory>> histories_;
};

}  // namespace

std::shared_ptr<SerialBinding> libmodbus_binding() {
    static const auto binding = std::make_shared<LibmodbusBinding>();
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

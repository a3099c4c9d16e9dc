// The serial port on POSIX systems: the device file opened non-blocking, put in raw mode
// with the line's character format, held with an exclusive lock; reads wait with poll().
// On Linux the settings go through termios2, which takes any speed, not only the B* ones.
#if !defined(_WIN32)

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include <fmt/format.h>

#if defined(__linux__)
#include <asm/ioctls.h>
#include <asm/termbits.h>  // termios2 (not together with <termios.h>)
extern "C" int ioctl(int fd, unsigned long request, ...);
#else
#include <termios.h>
#endif

#include "modbus/rtu/line_texts.hpp"
#include "modbus/rtu/serial_binding.hpp"
#include "modbus/rtu/serial_port.hpp"

namespace korvane::rtu {

namespace {

#if defined(__linux__)
using Termios = struct termios2;
bool get_settings(int fd, Termios& tio) { return ioctl(fd, TCGETS2, &tio) == 0; }
bool put_settings(int fd, const Termios& tio) { return ioctl(fd, TCSETS2, &tio) == 0; }
bool set_speed(Termios& tio, int baud) {
    tio.c_cflag &= ~CBAUD;
    tio.c_cflag |= BOTHER;
    tio.c_ispeed = static_cast<speed_t>(baud);
    tio.c_ospeed = static_cast<speed_t>(baud);
    return true;
}
#else
using Termios = struct termios;
bool get_settings(int fd, Termios& tio) { return ::tcgetattr(fd, &tio) == 0; }
bool put_settings(int fd, const Termios& tio) { return ::tcsetattr(fd, TCSANOW, &tio) == 0; }
bool set_speed(Termios& tio, int baud) { return ::cfsetspeed(&tio, static_cast<speed_t>(baud)) == 0; }
#endif

tcflag_t size_bits(int bytesize) {
    switch (bytesize) {
    case 5: return CS5;
    case 6: return CS6;
    case 7: return CS7;
    default: return CS8;
    }
}

// Raw mode: no echo, no line editing, no signals, no translation, no flow control; a read
// returns at once with what is waiting.
void make_raw(Termios& tio, const LineSettings& s) {
    tio.c_iflag &=
        ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF | IXANY);
    if (s.parity != "N")
        tio.c_iflag |= INPCK;
    else
        tio.c_iflag &= ~static_cast<tcflag_t>(INPCK);
    tio.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    tio.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS);
    tio.c_cflag |= CREAD | CLOCAL | size_bits(s.bytesize);
    if (s.parity != "N") tio.c_cflag |= PARENB;
    if (s.parity == "O") tio.c_cflag |= PARODD;
    if (s.stopbits == 2) tio.c_cflag |= CSTOPB;
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
}

// Setting the line succeeds when any part of the settings took; a device (a pty, some USB
// adapters) may quietly keep its own framing. Read it back instead of talking 8N1 to an 8E1
// device. Empty when everything took.
std::string refused_settings(int fd, const LineSettings& s) {
    Termios tio{};
    if (!get_settings(fd, tio)) return {};
    std::vector<std::string> refused;
    if ((tio.c_cflag & CSIZE) != size_bits(s.bytesize)) refused.push_back(fmt::format("{} data bits", s.bytesize));
    const bool parity = s.parity != "N";
    if (((tio.c_cflag & PARENB) != 0) != parity || (parity && ((tio.c_cflag & PARODD) != 0) != (s.parity == "O")))
        refused.push_back("parity " + s.parity);
    if (((tio.c_cflag & CSTOPB) != 0) != (s.stopbits == 2)) refused.push_back(fmt::format("{} stop bits", s.stopbits));
    std::string text;
    for (const auto& r : refused) text += (text.empty() ? "" : ", ") + r;
    return text;
}

// poll() on `p` until `until`. Where the system has ppoll the wait is kept to the microsecond:
// a frame gap of 1.75 ms is not rounded up to 2 ms before every request.
int wait_for_input(pollfd& p, SerialPort::Clock::time_point until) {
    const auto left = std::max(until - SerialPort::Clock::now(), SerialPort::Clock::duration::zero());
#if defined(__linux__)
    const auto whole = std::chrono::duration_cast<std::chrono::seconds>(left);
    const timespec wait{static_cast<time_t>(whole.count()),
                        static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(left - whole).count())};
    return ::ppoll(&p, 1, &wait, nullptr);
#else
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(ms, 24 * 3600 * 1000)));
#endif
}

class PosixSerialPort final : public SerialPort {
public:
    PosixSerialPort(int fd, const Termios& before) : fd_(fd), before_(before) {}
    ~PosixSerialPort() override {
        put_settings(fd_, before_);  // leave the port as it was found
        ::close(fd_);                // releases the lock
    }

    std::size_t read(std::span<std::uint8_t> into, Clock::time_point until) override {
        for (;;) {
            pollfd p{fd_, POLLIN, 0};
            const int ready = wait_for_input(p, until);
            if (ready < 0) {
                if (errno == EINTR) continue;
                throw PortError(std::strerror(errno));
            }
            if (ready == 0) return 0;
            if (p.revents & POLLNVAL) throw PortError(std::string(texts::BAD_DESCRIPTOR));
            const ssize_t n = ::read(fd_, into.data(), into.size());
            if (n > 0) return static_cast<std::size_t>(n);
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
                if (Clock::now() >= until) return 0;
                continue;
            }
            // End of file: the device went away under the open descriptor.
            throw PortError(n == 0 ? std::string(texts::DEVICE_GONE) : std::string(std::strerror(errno)));
        }
    }

    void write(std::span<const std::uint8_t> bytes) override {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
            if (n > 0) {
                done += static_cast<std::size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                // The output buffer is full: wait until it takes more (bounded by a few seconds).
                pollfd p{fd_, POLLOUT, 0};
                if (::poll(&p, 1, 5000) > 0) continue;
                throw PortError(std::string(texts::TIMED_OUT));
            }
            throw PortError(std::strerror(n < 0 ? errno : EIO));
        }
    }

private:
    int fd_;
    Termios before_;
};

}  // namespace

std::unique_ptr<SerialPort> open_serial_port(const LineSettings& s) {
    const int fd = ::open(s.port.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error(fmt::format("could not open port {}: {}", s.port, std::strerror(errno)));
    const auto fail = [&](const std::string& text) {
        ::close(fd);
        throw std::runtime_error(text);
    };
    Termios before{};
    if (!get_settings(fd, before)) fail(fmt::format("could not open port {}: {}", s.port, std::strerror(errno)));
    Termios tio = before;
    make_raw(tio, s);
    if (!set_speed(tio, s.baudrate))
        fail(fmt::format("could not set {} baud on port {}: {}", s.baudrate, s.port, std::strerror(errno)));
    if (!put_settings(fd, tio)) {
        const int e = errno;
        if (e == EINVAL)
            fail(fmt::format("could not set {} baud on port {}: {}", s.baudrate, s.port, std::strerror(e)));
        fail(fmt::format("could not open port {}: {}", s.port, std::strerror(e)));
    }
    auto port = std::make_unique<PosixSerialPort>(fd, before);  // from here on closes the descriptor itself
    if (const auto refused = refused_settings(fd, s); !refused.empty())
        throw std::runtime_error(fmt::format("could not open port {}: the port does not take {}", s.port, refused));
    // Hold the port exclusively: a port already held by another program (or by another
    // client of this process) is busy instead of two masters talking over each other.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0)
        throw std::runtime_error(fmt::format("could not lock port {}: {}", s.port, std::strerror(errno)));
    return port;
}

}  // namespace korvane::rtu

#endif

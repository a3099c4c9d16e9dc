// The serial port on POSIX systems: the device file opened non-blocking, put in raw mode
// with the line's character format, held with an exclusive lock.
// On Linux the settings go through termios2, which takes any speed, not only the B* ones.
#if !defined(_WIN32)

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#if defined(__linux__)
#include <asm/ioctls.h>
#include <asm/termbits.h>  // termios2 (not together with <termios.h>)
#include <linux/serial.h>  // serial_rs485
extern "C" int ioctl(int fd, unsigned long request, ...);
#else
#include <termios.h>
#endif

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

// Raw mode: no echo, no line editing, no signals, no translation, no flow control.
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
    // One byte at least: on the non-blocking descriptor an empty line is EAGAIN, never the
    // 0 that reads as end of file.
    tio.c_cc[VMIN] = 1;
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

#if defined(__linux__)
// Asks the driver to switch the RS-485 transceiver itself: RTS raised while sending. The
// setting found before is handed back for the close. A port without RS-485 support (a pty,
// most USB adapters) refuses.
bool set_rs485(int fd, serial_rs485& before) {
    if (ioctl(fd, TIOCGRS485, &before) != 0) return false;
    serial_rs485 conf = before;
    conf.flags |= SER_RS485_ENABLED | SER_RS485_RTS_ON_SEND;
    conf.flags &= ~static_cast<decltype(conf.flags)>(SER_RS485_RTS_AFTER_SEND);
    return ioctl(fd, TIOCSRS485, &conf) == 0;
}
#endif

}  // namespace

OpenedPort open_serial_port(const LineSettings& s) {
    const int fd = ::open(s.port.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error(fmt::format("could not open port {}: {}", s.port, std::strerror(errno)));
    Termios before{};
    bool settings_changed = false;
    const auto fail = [&](const std::string& text) {
        if (settings_changed) put_settings(fd, before);  // leave the port as it was found
        ::close(fd);
        throw std::runtime_error(text);
    };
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
    settings_changed = true;
    if (const auto refused = refused_settings(fd, s); !refused.empty())
        fail(fmt::format("could not open port {}: the port does not take {}", s.port, refused));
    // Hold the port exclusively: a port already held by another program (or by another
    // client of this process) is busy instead of two masters talking over each other.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0)
        fail(fmt::format("could not lock port {}: {}", s.port, std::strerror(errno)));
    OpenedPort opened{fd, [before](int handle) { put_settings(handle, before); }};
    if (s.rs485) {
#if defined(__linux__)
        serial_rs485 rs485_before{};
        if (!set_rs485(fd, rs485_before))
            fail(fmt::format("could not open port {}: the port does not do RS-485 direction control: {}", s.port,
                             std::strerror(errno)));
        opened.restore = [before, rs485_before](int handle) {
            ioctl(handle, TIOCSRS485, &rs485_before);
            put_settings(handle, before);
        };
#else
        fail(fmt::format("could not open port {}: RS-485 direction control is not available on this system", s.port));
#endif
    }
    return opened;
}

void close_serial_handle(NativeSerialHandle handle) { ::close(handle); }

}  // namespace korvane::rtu

#endif

// The serial port on Windows: the COM port opened with CreateFile (ports above COM9 by their
// \\.\COMn name) for overlapped I/O, set up through its DCB. Its time-outs are those Asio sets
// on the ports it opens itself: a read waits for the first byte without limit (the line's own
// timer ends it) and returns as soon as the line pauses after it.
#if defined(_WIN32)

#include "modbus/rtu/serial_port.hpp"

#include <windows.h>

#include <stdexcept>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "modbus/rtu/serial_binding.hpp"

namespace korvane::rtu {

namespace {

std::string last_error_text() {
    const DWORD error = GetLastError();
    return std::system_category().message(static_cast<int>(error));
}

}  // namespace

OpenedPort open_serial_port(const LineSettings& s) {
    const std::string name = serial_open_name(s.port, true);
    // No sharing: a port held by another program (or another client here) does not open.
    HANDLE handle = CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                FILE_FLAG_OVERLAPPED, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        throw std::runtime_error(fmt::format("could not open port {}: {}", s.port, last_error_text()));
    const auto fail = [&](const std::string& text) {
        CloseHandle(handle);
        throw std::runtime_error(text);
    };
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (!GetCommState(handle, &dcb)) fail(fmt::format("could not open port {}: {}", s.port, last_error_text()));
    dcb.BaudRate = static_cast<DWORD>(s.baudrate);
    dcb.ByteSize = static_cast<BYTE>(s.bytesize);
    dcb.Parity = s.parity == "E" ? EVENPARITY : s.parity == "O" ? ODDPARITY : NOPARITY;
    dcb.fParity = s.parity != "N";
    dcb.StopBits = s.stopbits == 2 ? TWOSTOPBITS : ONESTOPBIT;
    dcb.fBinary = TRUE;
    dcb.fOutxCtsFlow = FALSE;
    dcb.fOutxDsrFlow = FALSE;
    dcb.fDtrControl = DTR_CONTROL_ENABLE;
    // RS-485: the driver raises RTS while it sends and drops it after the last byte.
    dcb.fRtsControl = s.rs485 ? RTS_CONTROL_TOGGLE : RTS_CONTROL_ENABLE;
    dcb.fDsrSensitivity = FALSE;
    dcb.fOutX = FALSE;
    dcb.fInX = FALSE;
    dcb.fNull = FALSE;
    dcb.fErrorChar = FALSE;
    dcb.fAbortOnError = FALSE;
    if (!SetCommState(handle, &dcb)) {
        if (s.rs485)
            fail(fmt::format("could not open port {}: the port does not do RS-485 direction control: {}", s.port,
                             last_error_text()));
        fail(fmt::format("could not open port {}: {}", s.port, last_error_text()));
    }
    if (s.rs485) {
        DCB taken{};
        taken.DCBlength = sizeof taken;
        if (!GetCommState(handle, &taken) || taken.fRtsControl != RTS_CONTROL_TOGGLE)
            fail(fmt::format("could not open port {}: the port does not do RS-485 direction control", s.port));
    }
    COMMTIMEOUTS timeouts{};
    timeouts.ReadIntervalTimeout = 1;
    timeouts.ReadTotalTimeoutMultiplier = 0;
    timeouts.ReadTotalTimeoutConstant = 0;
    timeouts.WriteTotalTimeoutMultiplier = 0;
    timeouts.WriteTotalTimeoutConstant = 0;
    if (!SetCommTimeouts(handle, &timeouts)) fail(fmt::format("could not open port {}: {}", s.port, last_error_text()));
    return OpenedPort{handle, [](NativeSerialHandle) {}};
}

void close_serial_handle(NativeSerialHandle handle) { CloseHandle(handle); }

}  // namespace korvane::rtu

#endif

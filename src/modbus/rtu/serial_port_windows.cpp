// The serial port on Windows: the COM port opened with CreateFile (ports above COM9 by their
// \\.\COMn name), set up through its DCB, driven with timed reads: the bytes already waiting
// are taken at once; otherwise one byte is awaited with a total time-out and the rest that
// came with it follows without waiting.
#if defined(_WIN32)

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "modbus/rtu/line_texts.hpp"
#include "modbus/rtu/serial_binding.hpp"
#include "modbus/rtu/serial_port.hpp"

namespace korvane::rtu {

namespace {

std::string last_error_text() {
    const DWORD error = GetLastError();
    return std::system_category().message(static_cast<int>(error));
}

class WindowsSerialPort final : public SerialPort {
public:
    explicit WindowsSerialPort(HANDLE handle) : handle_(handle) {}
    ~WindowsSerialPort() override { CloseHandle(handle_); }

    std::size_t read(std::span<std::uint8_t> into, Clock::time_point until) override {
        if (into.empty()) return 0;
        if (const DWORD waiting = waiting_bytes(); waiting > 0)
            return read_now(into.first(std::min<std::size_t>(into.size(), waiting)));
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
        if (left <= 0) return 0;
        set_read_limit(static_cast<DWORD>(std::min<std::int64_t>(left, 24 * 3600 * 1000)));
        const std::size_t first = read_now(into.first(1));
        if (first == 0) return 0;
        const DWORD more = waiting_bytes();
        return first + (more > 0 ? read_now(into.subspan(1, std::min<std::size_t>(into.size() - 1, more))) : 0);
    }

    void write(std::span<const std::uint8_t> bytes) override {
        DWORD written = 0;
        if (!WriteFile(handle_, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr))
            throw PortError(last_error_text());
        if (written != bytes.size()) throw PortError(std::string(texts::TIMED_OUT));
    }

private:
    DWORD waiting_bytes() {
        DWORD errors = 0;
        COMSTAT status{};
        if (!ClearCommError(handle_, &errors, &status)) throw PortError(last_error_text());
        return status.cbInQue;
    }

    std::size_t read_now(std::span<std::uint8_t> into) {
        if (into.empty()) return 0;
        DWORD got = 0;
        if (!ReadFile(handle_, into.data(), static_cast<DWORD>(into.size()), &got, nullptr))
            throw PortError(last_error_text());
        return got;
    }

    // A read returns when its bytes are in or `ms` have passed (set only when it changes).
    void set_read_limit(DWORD ms) {
        if (ms == read_limit_ms_) return;
        COMMTIMEOUTS t{};
        t.ReadIntervalTimeout = 0;
        t.ReadTotalTimeoutMultiplier = 0;
        t.ReadTotalTimeoutConstant = ms;
        t.WriteTotalTimeoutMultiplier = 0;
        t.WriteTotalTimeoutConstant = 5000;
        if (!SetCommTimeouts(handle_, &t)) throw PortError(last_error_text());
        read_limit_ms_ = ms;
    }

    HANDLE handle_;
    DWORD read_limit_ms_ = MAXDWORD;  // not set yet
};

}  // namespace

std::unique_ptr<SerialPort> open_serial_port(const LineSettings& s) {
    const std::string name = serial_open_name(s.port, true);
    // No sharing: a port held by another program (or another client here) does not open.
    HANDLE handle = CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        throw std::runtime_error(fmt::format("could not open port {}: {}", s.port, last_error_text()));
    auto port = std::make_unique<WindowsSerialPort>(handle);
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (!GetCommState(handle, &dcb))
        throw std::runtime_error(fmt::format("could not open port {}: {}", s.port, last_error_text()));
    dcb.BaudRate = static_cast<DWORD>(s.baudrate);
    dcb.ByteSize = static_cast<BYTE>(s.bytesize);
    dcb.Parity = s.parity == "E" ? EVENPARITY : s.parity == "O" ? ODDPARITY : NOPARITY;
    dcb.fParity = s.parity != "N";
    dcb.StopBits = s.stopbits == 2 ? TWOSTOPBITS : ONESTOPBIT;
    dcb.fBinary = TRUE;
    dcb.fOutxCtsFlow = FALSE;
    dcb.fOutxDsrFlow = FALSE;
    dcb.fDtrControl = DTR_CONTROL_ENABLE;
    dcb.fRtsControl = RTS_CONTROL_ENABLE;
    dcb.fDsrSensitivity = FALSE;
    dcb.fOutX = FALSE;
    dcb.fInX = FALSE;
    dcb.fNull = FALSE;
    dcb.fErrorChar = FALSE;
    dcb.fAbortOnError = FALSE;
    if (!SetCommState(handle, &dcb))
        throw std::runtime_error(fmt::format("could not open port {}: {}", s.port, last_error_text()));
    return port;
}

}  // namespace korvane::rtu

#endif

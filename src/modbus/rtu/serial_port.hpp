#pragma once
// Opening a serial port for a line, Korvane's own way: exclusively held, the exact speed asked
// for (non-standard ones too), raw mode, the line's character format. The handle is then
// driven by Asio on the event loop. One file per system (serial_port_posix.cpp,
// serial_port_windows.cpp).

#include <functional>
#include <string>

namespace korvane::rtu {

struct LineSettings;

// As asio::serial_port takes it (a HANDLE, a descriptor); kept apart from Asio's header, which
// brings <termios.h> where the Linux side needs termios2.
#if defined(_WIN32)
using NativeSerialHandle = void*;
#else
using NativeSerialHandle = int;
#endif

// An open port: its handle (on Windows opened for overlapped I/O) and what puts the port back
// as it was found, to be called right before the handle is closed.
struct OpenedPort {
    NativeSerialHandle handle;
    std::function<void(NativeSerialHandle)> restore;
};

// Opens the port for the line. Throws std::runtime_error with the whole message ("could not
// open port ...: ..."); the handle is the caller's from then on.
OpenedPort open_serial_port(const LineSettings& settings);

// Closes a handle no Asio object has taken over.
void close_serial_handle(NativeSerialHandle handle);

}  // namespace korvane::rtu

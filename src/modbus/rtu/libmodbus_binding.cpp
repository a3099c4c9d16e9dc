// The serial Modbus client on libmodbus.
//
// How libmodbus outcomes map onto the three kinds ModbusRtuClient tells apart:
//   - errno MODBUS_ENOBASE+1 .. MODBUS_ENOBASE+11 (EMBXILFUN, EMBXILADD, ...): the device sent an
//     exception reply -> SerialReply with is_error and the reply's text form;
//   - ETIMEDOUT, EMBBADCRC and every operating-system error of the device file (EIO, EBADF,
//     ENXIO, ECONNRESET, ...): no reply in time or an unreadable reply -> SerialIoFailure;
//   - every other libmodbus error (EMBBADDATA, EMBBADEXC, EMBUNKEXC, EMBMDATA, EMBBADSLAVE):
//     a reply that breaks the protocol -> SerialProtocolFailure.

#include <cerrno>
#include <cmath>
#include <cstring>
#include <regex>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <modbus/modbus.h>

#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/file.h>
#endif
#if defined(__linux__)
#include <asm/ioctls.h>
#include <asm/termbits.h>  // termios2: any line speed (not together with <termios.h>)
extern "C" int ioctl(int fd, unsigned long request, ...);
#endif

#include "modbus/rtu/serial_binding.hpp"

namespace korvane::rtu {

namespace {

const char* function_name(int function) {
    switch (function) {
        case 1: return "Read Coils";
        case 2: return "Read Discrete Inputs";
        case 3: return "Read Holding Registers";
        case 4: return "Read Input Registers";
        case 6: return "Write Single Register";
        default: return "Unknown Function";
    }
}

const char* exception_meaning(int code) {
    switch (code) {
        case 1: return "Illegal function";
        case 2: return "Illegal data address";
        case 3: return "Illegal data value";
        case 4: return "Slave device or server failure";
        case 5: return "Acknowledge";
        case 6: return "Slave device or server is busy";
        case 7: return "Negative acknowledge";
        case 8: return "Memory parity error";
        case 10: return "Gateway path unavailable";
        case 11: return "Gateway target device failed to respond";
        default: return "Unknown exception";
    }
}

bool is_exception_errno(int e) { return e > MODBUS_ENOBASE && e < MODBUS_ENOBASE + MODBUS_EXCEPTION_MAX; }

bool is_io_errno(int e) { return e == EMBBADCRC || e < MODBUS_ENOBASE; }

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

// The 16-bit fields of a request cannot carry more; libmodbus would silently cut the value.
void check_field(const char* what, std::int64_t value, std::int64_t max) {
    if (value < 0 || value > max)
        throw std::out_of_range(fmt::format("{} {} does not fit a Modbus request (0..{})", what, value, max));
}

class LibmodbusSerialClient final : public SerialModbusClient {
public:
    explicit LibmodbusSerialClient(const LineSettings& settings) : settings_(settings) {
        if (settings.parity.size() != 1) throw std::invalid_argument(fmt::format("invalid parity: {}", settings.parity));
#if defined(_WIN32)
        const std::string device = serial_open_name(settings.port, true);
#else
        const std::string device = settings.port;
#endif
        ctx_ = modbus_new_rtu(device.c_str(), settings.baudrate, settings.parity[0], settings.bytesize,
                              settings.stopbits);
        if (ctx_ == nullptr) throw std::runtime_error(modbus_strerror(errno));
        const double limit = settings.timeout > 0 ? settings.timeout : 0.0;
        const auto whole = static_cast<std::uint32_t>(std::floor(limit));
        const auto micro = static_cast<std::uint32_t>(std::lround((limit - whole) * 1e6));
        modbus_set_response_timeout(ctx_, whole + micro / 1000000, micro % 1000000);
        modbus_set_error_recovery(ctx_, MODBUS_ERROR_RECOVERY_NONE);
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
#endif
        open_ = true;
        return true;
    }

    void close() override {
        if (!open_) return;
        open_ = false;
        modbus_close(ctx_);  // releases the lock with the descriptor
    }

    SerialReply read_holding_registers(std::int64_t address, std::int64_t count, int unit) override {
        return read_registers(3, address, count, unit);
    }
    SerialReply read_input_registers(std::int64_t address, std::int64_t count, int unit) override {
        return read_registers(4, address, count, unit);
    }
    SerialReply read_coils(std::int64_t address, std::int64_t count, int unit) override {
        return read_bits(1, address, count, unit);
    }
    SerialReply read_discrete_inputs(std::int64_t address, std::int64_t count, int unit) override {
        return read_bits(2, address, count, unit);
    }

    SerialReply write_register(std::int64_t address, std::int64_t value, int unit) override {
        check_field("address", address, 0xFFFF);
        check_field("value", value, 0xFFFF);
        prepare(unit);
        SerialReply reply;
        if (modbus_write_register(ctx_, static_cast<int>(address), static_cast<std::uint16_t>(value)) == -1)
            failed(6, errno, reply);
        return reply;
    }

private:
    void prepare(int unit) {
        if (!open_) throw SerialIoFailure("port is not open");
        if (modbus_set_slave(ctx_, unit) == -1)
            throw std::invalid_argument(fmt::format("invalid unit identifier: {}", unit));
    }

    SerialReply read_registers(int function, std::int64_t address, std::int64_t count, int unit) {
        check_field("address", address, 0xFFFF);
        check_field("count", count, MODBUS_MAX_READ_REGISTERS);
        prepare(unit);
        SerialReply reply;
        reply.registers.resize(static_cast<std::size_t>(count));
        const int rc = function == 3
                           ? modbus_read_registers(ctx_, static_cast<int>(address), static_cast<int>(count),
                                                   reply.registers.data())
                           : modbus_read_input_registers(ctx_, static_cast<int>(address), static_cast<int>(count),
                                                         reply.registers.data());
        if (rc == -1) {
            failed(function, errno, reply);
            reply.registers.clear();
        } else {
            reply.registers.resize(static_cast<std::size_t>(rc));
        }
        return reply;
    }

    SerialReply read_bits(int function, std::int64_t address, std::int64_t count, int unit) {
        check_field("address", address, 0xFFFF);
        check_field("count", count, MODBUS_MAX_READ_BITS);
        prepare(unit);
        SerialReply reply;
        std::vector<std::uint8_t> raw(static_cast<std::size_t>(count));
        const int rc = function == 1
                           ? modbus_read_bits(ctx_, static_cast<int>(address), static_cast<int>(count), raw.data())
                           : modbus_read_input_bits(ctx_, static_cast<int>(address), static_cast<int>(count), raw.data());
        if (rc == -1) {
            failed(function, errno, reply);
        } else {
            for (int i = 0; i < rc; ++i) reply.bits.push_back(raw[static_cast<std::size_t>(i)] != 0);
        }
        return reply;
    }

    // Sorts a failed request into its kind; an exception reply comes back as an error reply.
    static void failed(int function, int e, SerialReply& reply) {
        if (is_exception_errno(e)) {
            const int code = e - MODBUS_ENOBASE;
            reply.is_error = true;
            reply.text = fmt::format("exception reply to function {} ({}): code {}, {}", function,
                                     function_name(function), code, exception_meaning(code));
            return;
        }
        if (is_io_errno(e)) throw SerialIoFailure(modbus_strerror(e));
        throw SerialProtocolFailure(modbus_strerror(e));
    }

    LineSettings settings_;
    modbus_t* ctx_ = nullptr;
    bool open_ = false;
};

class LibmodbusBinding final : public SerialBinding {
public:
    std::unique_ptr<SerialModbusClient> create(const LineSettings& settings) override {
        return std::make_unique<LibmodbusSerialClient>(settings);
    }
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

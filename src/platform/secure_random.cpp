/*
 * Draws bytes from the system's random source and spells them as hex. secure_random_hex sizes the
 * buffer, and fill_random fills all of it or throws, so a partly filled buffer is not turned into
 * text. On Linux getrandom is asked first and the device supplies whatever is still owed, both
 * advancing the same count.
 */
#include "platform/secure_random.hpp"

#include <stdexcept>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#include <bcrypt.h>
#elif defined(__APPLE__) || defined(__FreeBSD__) || defined(__OpenBSD__) || defined(__NetBSD__)
#include <stdlib.h>
#else
#include <cerrno>
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>
#endif

namespace korvane::platform {

namespace {

void fill_random(unsigned char* data, std::size_t size) {
#if defined(_WIN32)
    const auto status = BCryptGenRandom(nullptr, data, static_cast<ULONG>(size), BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (status < 0)  // an NTSTATUS: negative values are failures
        throw std::runtime_error("BCryptGenRandom failed");
#elif defined(__APPLE__) || defined(__FreeBSD__) || defined(__OpenBSD__) || defined(__NetBSD__)
    arc4random_buf(data, size);
#else
    std::size_t filled = 0;
    while (filled < size) {
        // May give fewer bytes than asked, so each round requests only the rest. A result of 0
        // falls to the throw below, which keeps the loop from spinning.
        const ssize_t n = ::getrandom(data + filled, size - filled, 0);
        if (n > 0) {
            filled += static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && errno == ENOSYS) {
            break;  // a kernel older than getrandom: its device gives the same bytes
        } else {
            throw std::runtime_error("getrandom failed");
        }
    }
    // Past this line bytes are still owed, which happens only after the ENOSYS break.
    if (filled == size) return;
    const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("cannot open /dev/urandom");
    while (filled < size) {
        const ssize_t n = ::read(fd, data + filled, size - filled);
        if (n > 0)
            filled += static_cast<std::size_t>(n);
        else if (!(n < 0 && errno == EINTR))
            break;
    }
    ::close(fd);
    // Checked after the close, so the descriptor does not leak when the read came up short.
    if (filled < size) throw std::runtime_error("cannot read /dev/urandom");
#endif
}

}  // namespace

std::string secure_random_hex(std::size_t count) {
    std::vector<unsigned char> bytes(count);
    fill_random(bytes.data(), bytes.size());
    constexpr char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(2 * count);
    for (const unsigned char b : bytes) {
        // High half first: 0x3f becomes "3f".
        text += digits[b >> 4];
        text += digits[b & 0x0f];
    }
    return text;
}

}  // namespace korvane::platform

#pragma once
// Random bytes from the operating system's cryptographic source, for secrets such as the
// access token: getrandom(2) (or /dev/urandom) on Linux, arc4random on macOS and the BSDs,
// BCryptGenRandom on Windows. std::random_device promises none of this everywhere.

#include <cstddef>
#include <string>

namespace korvane::platform {

// `count` random bytes as lower-case hex (2 * count characters). Throws std::runtime_error
// when the system gives none.
std::string secure_random_hex(std::size_t count);

}  // namespace korvane::platform

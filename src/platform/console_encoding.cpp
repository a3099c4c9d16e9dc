#include "platform/console_encoding.hpp"

#if defined(_WIN32)
#include <windows.h>
#endif

namespace korvane::platform {

void use_utf8_console() {
#if defined(_WIN32)
    SetConsoleOutputCP(CP_UTF8);  // fails harmlessly when the output is a file or a pipe
#endif
}

}  // namespace korvane::platform

#pragma once
// Read first by every Windows translation unit (the build passes -include). <windows.h>
// brings <excpt.h>, whose lower-case macros for structured exception handling
// (exception_code, exception_info, abnormal_termination) would rename ordinary members
// of those names in some translation units and not in others.
#if defined(_WIN32)
#include <winsock2.h>
#include <windows.h>
#undef exception_code
#undef exception_info
#undef abnormal_termination
#endif

#include "util/free_memory.hpp"

#include <cstdlib>  // brings in the C library's own macros: __GLIBC__ with glibc

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace korvane::util {

void return_free_memory() noexcept {
#if defined(__GLIBC__)
    ::malloc_trim(0);
#endif
}

}  // namespace korvane::util

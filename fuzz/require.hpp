#pragma once
// A property a fuzz target checks: when it breaks, one line says which, and the abort lets
// libFuzzer keep the input that broke it.

#include <cstdio>
#include <cstdlib>
#include <string>

namespace korvane::fuzz {

inline void require(bool condition, const std::string& what) {
    if (condition) return;
    std::fprintf(stderr, "broken: %s\n", what.c_str());
    std::abort();
}

}  // namespace korvane::fuzz

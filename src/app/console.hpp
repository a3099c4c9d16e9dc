#pragma once
#include <string_view>

namespace korvane {

// One line to standard output, flushed at once (the launcher's and the assembly's lines).
void print_line(std::string_view line);

}  // namespace korvane

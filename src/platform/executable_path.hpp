#pragma once
#include <filesystem>

namespace korvane::platform {

// Full path of the running executable.
std::filesystem::path executable_path();

}  // namespace korvane::platform

#pragma once
#include <string>

namespace korvane::platform {

// Asks the desktop to open `url` in the default browser: xdg-open, open or the Windows
// shell, started directly (never through a shell). Returns false when no opener could be
// started; true once one ran, whatever it reported.
bool open_in_browser(const std::string& url);

}  // namespace korvane::platform

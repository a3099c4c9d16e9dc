#pragma once

namespace korvane::platform {

// Lets the console show the program's UTF-8 text (Russian messages included): on Windows it
// switches the console's output code page to UTF-8; elsewhere the terminal already takes it.
void use_utf8_console();

}  // namespace korvane::platform

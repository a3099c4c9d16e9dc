#pragma once

namespace korvane {

// The program's entry: flags, banner, backend directory, client directory, browser
// opener, then the HTTP server in the foreground. Returns the exit status.
int run_launcher(int argc, char** argv);

}  // namespace korvane

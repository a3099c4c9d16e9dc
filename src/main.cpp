/*
 * Hands the command line to run_launcher and exits with its status.
 */
#include "launch/launcher.hpp"

int main(int argc, char** argv) { return korvane::run_launcher(argc, argv); }

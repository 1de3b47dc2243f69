/*
 * Lets a shared helper deal with --help and --version first; otherwise run() takes over and its
 * return value becomes the exit status.
 */
#include "rida/rida.h"

#include "common/program_info.h"

constexpr const char* kHelp =
    "usage: BIN/vexaRIDA   (from the installation directory)\n"
    "\n"
    "The address-echo server: tells a caller the IPv4 address its connection comes from, and the\n"
    "clock, over plain 256-byte frames on PORT_RIDA of vexaRIDA.config. Runs in the foreground\n"
    "until it is stopped (./halter, or kill).\n"
    "  --help      this text\n"
    "  --version   the installation's version (BIN/version)\n"
    "Exit status: 0 a port outside 1 to 65535, 1 the port cannot be used, 2 the server loop cannot\n"
    "be set up.\n";

int main(int argc, char** argv) {
  // The test is whether a status is present, so a present status of 0 also ends the program before
  // run().
  if (auto status = kord::answer_help_or_version(argc, argv, "vexaRIDA", kHelp)) return *status;
  return kord::rida::run();
}

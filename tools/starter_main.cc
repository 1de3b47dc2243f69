/*
 * Lets --help and --version end the program with their own status, and otherwise exits with
 * whatever the start itself returns.
 */
#include "tools/starter.h"

#include "common/program_info.h"

constexpr const char* kHelp =
    "usage: ./starter   (as root, from the installation directory)\n"
    "\n"
    "Starts BIN/vexaKORD detached, its output in vexaKORD.out, waits until it answers the probe\n"
    "and prints its pid; tells the pid of the server already running from this directory.\n"
    "  --help      this text\n"
    "  --version   the installation's version (BIN/version)\n"
    "Exit status: 0 the server answers, 1 it did not start.\n";

int main(int argc, char** argv) {
  // Tests that a status is present, not its value, so 0 also ends here.
  if (auto status = kord::answer_help_or_version(argc, argv, "starter", kHelp)) return *status;
  return kord::starter::run();
}

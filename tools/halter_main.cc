/*
 * Entry point that lets the shared help and version handling go first and runs the halter only
 * when that returns no status.
 */
#include "tools/halter.h"

#include "common/program_info.h"

constexpr const char* kHelp =
    "usage: ./halter   (as root, from the installation directory)\n"
    "\n"
    "Stops the address-echo server: signals every process named vexaRIDA (sudo pkill vexaRIDA),\n"
    "waits up to ten seconds for it to be gone and prints \" ... vexaRIDA is stopped ...\".\n"
    "  --help      this text\n"
    "  --version   the installation's version (BIN/version)\n"
    "Exit status: 0.\n";

int main(int argc, char** argv) {
  // A status holding 0 still ends the program here.
  if (auto status = kord::answer_help_or_version(argc, argv, "halter", kHelp)) return *status;
  return kord::halt::run();
}

// setup_pesel: prepares its storage area from the installation directory.

#include "central/storage_setup.h"
#include "common/program_info.h"

constexpr const char* kHelp =
    "usage: BIN/setup_pesel   (from the installation directory)\n"
    "\n"
    "Prepares the PESEL storage area (by default DISK/PESEL; DIR= of PESELBASE in\n"
    "vexaKORD.config moves it), keeping what is there. Run by kord_setup; safe to run again.\n"
    "  --help      this text\n"
    "  --version   the installation's version (BIN/version)\n"
    "Exit status: 0 the area is ready, 1 it cannot be made.\n";

int main(int argc, char** argv) {
  // A help or version request ends here with its own status, before the storage area is touched.
  // Otherwise the result of kord::setup_pesel becomes the exit status, which the help text
  // promises as 0 or 1.
  if (auto status = kord::answer_help_or_version(argc, argv, "setup_pesel", kHelp)) return *status;
  return kord::setup_pesel();
}

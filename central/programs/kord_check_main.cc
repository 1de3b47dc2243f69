// kord_check: is what the journals say what the working files hold? Changes nothing.

#include "central/programs/kord_check.h"
#include "common/program_info.h"

// The exit statuses in this text repeat kCheckConsistent, kCheckInconsistent and kCheckUsage from
// kord_check.h, so a change there must be made here too.
constexpr const char* kHelp =
    "usage: BIN/kord_check   (from the installation directory; changes nothing)\n"
    "\n"
    "Compares the journals of the LIST area with the working files as a restore would rebuild\n"
    "them, and prints what a restore would refuse or change.\n"
    "  --help      this text\n"
    "  --version   the installation's version (BIN/version)\n"
    "Exit status: 0 consistent, 1 not consistent, 2 a usage error.\n";

int main(int argc, char** argv) {
  // An option answered here ends the program before check_registry can read any area.
  if (auto status = kord::answer_help_or_version(argc, argv, "kord_check", kHelp)) return *status;
  return kord::kord_check_main(argc, argv);
}

/*
 * Deals with --help and --version first, then passes the same arguments to the dialogue, whose
 * count still includes the program name: 2 means a user was given on the command line.
 */
#include "tools/warden_setup.h"

#include "common/program_info.h"

constexpr const char* kHelp =
    "usage: ./warden_setup [USER]   (as root)\n"
    "\n"
    "Writes ipwarden.service, the systemd unit of the watchdog\n"
    "/home/USER/KORD-EXEC/RIDA_SERVER/ipwarden (USER: the argument, or $USER), and asks whether\n"
    "to install, start and enable it.\n"
    "  --help      this text\n"
    "  --version   the installation's version (BIN/version)\n"
    "Exit status: 0.\n";

int main(int argc, char** argv) {
  if (auto status = kord::answer_help_or_version(argc, argv, "warden_setup", kHelp)) return *status;
  return kord::warden::run(argc, argv);
}

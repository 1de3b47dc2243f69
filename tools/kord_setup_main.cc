/*
 * Entry point for the host preparation: the arguments are looked at first, and the setup starts
 * only if that yields no status.
 */
#include "tools/kord_setup.h"

#include "common/program_info.h"

constexpr const char* kHelp =
    "usage: ./kord_setup   (as root, from the installation directory)\n"
    "\n"
    "Prepares the host for vexaKORD: makes DISK/ private to root, the programs executable, opens\n"
    "PORT_CENTRAL of vexaKORD.config in firewalld (or names the port to open by hand when there is\n"
    "no firewall-cmd) and prepares the four storage areas. Safe to run again.\n"
    "  --help      this text\n"
    "  --version   the installation's version (BIN/version)\n"
    "Exit status: 0.\n";

int main(int argc, char** argv) {
  // The root check is in run(), so help is answered for other users too.
  if (auto status = kord::answer_help_or_version(argc, argv, "kord_setup", kHelp)) return *status;
  return kord::setup::run();
}

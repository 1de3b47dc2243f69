// vexaKORD: the central registry server.

#include "central/service/startup.h"

#include "common/program_info.h"

// Status 0 also covers a start refused for lack of root or for a bad port, so a script cannot take
// 0 as proof that the server ran.
constexpr const char* kHelp =
    "usage: BIN/vexaKORD   (as root, from the installation directory)\n"
    "\n"
    "The central registry server. Reads vexaKORD.config and keyschedule.config from the working\n"
    "directory, mounts the storage disk when one is configured, prints its settings and serves\n"
    "scrambled 1024-byte frames on PORT_CENTRAL until it is stopped (kill, or systemctl stop).\n"
    "Usually started by ./starter or by the unit vexaKORD.service.\n"
    "  --help      this text\n"
    "  --version   the installation's version (BIN/version)\n"
    "Exit status: 0 not root or a port outside 1 to 65535, 1 the port or the key schedule cannot be\n"
    "used, 2 the server loop cannot be set up.\n";

int main(int argc, char** argv) {
  // Comes before vexaKORD_main, so --help and --version are answered without starting the server
  // or meeting its root check.
  if (auto status = kord::answer_help_or_version(argc, argv, "vexaKORD", kHelp)) return *status;
  return kord::vexaKORD_main();
}

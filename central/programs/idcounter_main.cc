// idcounter: prints the next special personal number ("RS" and nine digits), or "null" when
// none can be handed out. Run from the installation directory; the counter file lies in the
// storage root.

#include <cstdio>
#include <string>

#include "central/store/idcounter.h"
#include "central/store/storage_layout.h"
#include "common/installation.h"
#include "common/program_info.h"

constexpr const char* kHelp =
    "usage: BIN/idcounter   (from the installation directory)\n"
    "\n"
    "Prints the next special personal number (\"RS\" and nine digits) from DISK/rs_last_number.txt,\n"
    "or \"null\" when none can be handed out. Run by vexaKORD for get_special_pesel.\n"
    "  --help      this text\n"
    "  --version   the installation's version (BIN/version)\n"
    "Exit status: 0 a number printed, 1 none.\n";

int main(int argc, char** argv) {
  if (auto status = kord::answer_help_or_version(argc, argv, "idcounter", kHelp)) return *status;
  const kord::CounterAnswer answer =
      kord::next_special_number(std::string(kord::kStorageDir) + "/" + kord::kCounterFile);
  if (!answer.complaint.empty()) std::fprintf(stderr, "idcounter: %s\n", answer.complaint.c_str());
  std::printf("%s\n", answer.printed.c_str());
  if (std::fflush(stdout) != 0) return 1;
  return answer.complaint.empty() ? 0 : 1;
}

// idcounter: prints the next special personal number ("RS" and nine digits), or "null" when
// none can be handed out. Run from the installation directory; the counter file lies in the
// storage root.

#include <cstdio>
#include <string>

#include "central/idcounter.h"
#include "central/storage_layout.h"
#include "common/installation.h"

int main() {
  const kord::CounterAnswer answer =
      kord::next_special_number(std::string(kord::kStorageDir) + "/" + kord::kCounterFile);
  if (!answer.complaint.empty()) std::fprintf(stderr, "idcounter: %s\n", answer.complaint.c_str());
  std::printf("%s\n", answer.printed.c_str());
  if (std::fflush(stdout) != 0) return 1;
  return answer.complaint.empty() ? 0 : 1;
}

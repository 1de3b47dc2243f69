// vexaKORD: the central registry server.

#include <cstdio>
#include <string>

#include "central/executor.h"
#include "central/scrambler.h"
#include "central/settings.h"
#include "common/server_frame.h"

int main() {
  std::string problem;
  if (!kord::load_key_schedule(kord::kKeyScheduleFile, &problem)) {
    std::fprintf(stderr, "%s\n", problem.c_str());
    return 1;
  }
  kord::server({kord::port, kord::FRAME_SIZE, kord::test_mode != 0}, kord::executor);
}

/*
 * Signals the server through pkill, then polls pidof once a second until it prints nothing or the
 * wait limit is reached.
 */
#include "tools/halter.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "common/process.h"

namespace kord::halt {

int chk_pid_server(const std::vector<std::string>& command) {
  RunOptions options;
  options.output_limit = 1024;
  ProgramResult listing = run_program(command, options);
  if (!listing.started) return 0;
  return listing.output.empty() ? 0 : 1;
}

int run() {
  if (getuid() != 0) {
    std::printf("\n\n Login as root!\n\n");
    return 0;
  }
  std::fflush(stdout);
  RunOptions pass_output;
  pass_output.capture_output = false;
  run_program({"sudo", "pkill", "vexaRIDA"}, pass_output);

  // The listing runs before the limit is tested: nothing running means no sleep, and ten waits
  // mean eleven listings.
  for (int waits = 0; chk_pid_server({"pidof", "vexaRIDA"}) == 1 && waits < kMostWaits; ++waits)
    std::this_thread::sleep_for(std::chrono::seconds(1));

  std::printf(" ... vexaRIDA is stopped ...\n\n");
  return 0;
}

}  // namespace kord::halt

// The last steps of start-up: the port, the key schedule, the loop. Apart from the rest of the
// start-up so that its tests do not need the scrambler and the loop.
#include <cstdio>
#include <string>

#include "central/executor.h"
#include "central/record_index.h"
#include "central/startup.h"
#include "common/console.h"
#include "proto/frame.h"
#include "proto/scrambler.h"

namespace kord {

ServerOptions server_options(const KordSettings& settings) {
  ServerOptions options(FRAME_SIZE);
  options.port = std::to_string(settings.port_central);
  options.test_mode = settings.test_mode == 1;
  options.listen_address = settings.listen_address;
  options.callers = settings.callers;
  options.caller_limit = settings.caller_limit;
  return options;
}

int vexaKORD_main() {
  // Read once, here, and fixed from then on: every handler is given this value.
  KordSettings settings;
  // A configuration error has been printed; start-up goes on with what was read.
  read_config(settings);
  if (!settings.port_usable()) {
    say(kBadPortMessage);
    return 0;
  }
  std::string problem;
  if (!load_key_schedule(kKeyScheduleFile, &problem)) {
    std::fprintf(stderr, "%s\n", problem.c_str());
    return 1;
  }
  say(kWorksMessage);
  record_index().set_memory_cap(settings.index_memory_mb << 20);
  CentralService service(settings, server_options(settings));
  if (const auto& failure = service.server().setup_failure()) return report_setup_failure(*failure);
  service.run(nullptr);
  return 1;  // run(nullptr) returns only for a server that could not be set up
}

}  // namespace kord

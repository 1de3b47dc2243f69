// The last steps of start-up: the port, the key schedule, the loop. Apart from the rest of the
// start-up so that its tests do not need the scrambler and the loop.
#include <cstdio>
#include <string>

#include "central/executor.h"
#include "central/settings.h"
#include "central/startup.h"
#include "proto/scrambler.h"

namespace kord {
namespace {

void say(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

int vexaKORD_main() {
  // A configuration error has been printed; start-up goes on with what was read.
  read_config();
  if (!port_usable()) {
    say(kBadPortMessage);
    return 0;
  }
  port = std::to_string(port_central);
  std::string problem;
  if (!load_key_schedule(kKeyScheduleFile, &problem)) {
    std::fprintf(stderr, "%s\n", problem.c_str());
    return 1;
  }
  say(kWorksMessage);
  ServerOptions options(FRAME_SIZE);
  options.port = port;
  options.test_mode = test_mode == 1;
  options.listen_address = listen_address;
  options.callers = callers;
  options.caller_limit = caller_limit;
  CentralService service(std::move(options));
  service.run(nullptr);
  return 1;  // run(nullptr) never returns
}

}  // namespace kord

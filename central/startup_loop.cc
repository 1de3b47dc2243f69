// The last steps of start-up: the port, the key schedule, the loop. Apart from the rest of the
// start-up so that its tests do not need the scrambler and the loop.
#include <signal.h>
#include <sys/signalfd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "central/executor.h"
#include "central/record_index.h"
#include "central/startup.h"
#include "common/console.h"
#include "common/sys_io.h"
#include "proto/frame.h"
#include "proto/scrambler.h"

namespace kord {
namespace {

// SIGHUP, taken from the loop through a descriptor: the TLS files are read again for the
// handshakes to come. An unusable set is logged and the one in use stays.
UniqueFd reload_tls_on_hangup(Server& server) {
  sigset_t hangup;
  sigemptyset(&hangup);
  sigaddset(&hangup, SIGHUP);
  UniqueFd fd(::signalfd(-1, &hangup, SFD_NONBLOCK | SFD_CLOEXEC));
  if (!fd || ::sigprocmask(SIG_BLOCK, &hangup, nullptr) != 0) {
    std::fprintf(stderr, "SIGHUP will not reload the TLS files: %s\n", std::strerror(errno));
    return UniqueFd();
  }
  const int sfd = fd.get();
  if (!server.loop().watch(sfd, EPOLLIN | EPOLLET, [&server, sfd](std::uint32_t) {
        signalfd_siginfo info;
        bool asked = false;
        while (read_full(sfd, &info, sizeof info) == static_cast<ssize_t>(sizeof info))
          asked = true;
        if (!asked) return;
        std::string problem;
        if (server.reload_tls(&problem))
          std::fprintf(stderr, "TLS files reloaded\n");
        else
          std::fprintf(stderr, "TLS files not reloaded, the ones in use stay: %s\n",
                       problem.c_str());
        std::fflush(stderr);
      })) {
    std::fprintf(stderr, "SIGHUP will not reload the TLS files: %s\n", std::strerror(errno));
    return UniqueFd();
  }
  return fd;
}

}  // namespace

ServerOptions server_options(const KordSettings& settings) {
  ServerOptions options(FRAME_SIZE);
  options.port = std::to_string(settings.port_central);
  options.test_mode = settings.test_mode == 1;
  options.listen_address = settings.listen_address;
  options.callers = settings.callers;
  options.caller_limit = settings.caller_limit;
  if (settings.tls_port != 0) {
    options.tls_port = std::to_string(settings.tls_port);
    options.tls_listen_address = settings.tls_listen_address;
    options.tls_files = {settings.tls_cert, settings.tls_key, settings.tls_ca};
  }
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
  UniqueFd reload_signal;
  if (settings.tls_port != 0) reload_signal = reload_tls_on_hangup(service.server());
  service.run(nullptr);
  return 1;  // run(nullptr) returns only for a server that could not be set up
}

}  // namespace kord

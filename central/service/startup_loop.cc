// The last steps of start-up: the port, the key schedule, the loop. Apart from the rest of the
// start-up so that its tests do not need the scrambler and the loop.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>

#include "central/service/central_service.h"
#include "central/store/record_index.h"
#include "central/service/startup.h"
#include "common/console.h"
#include "common/hangup_signal.h"
#include "common/metrics.h"
#include "common/metrics_file.h"
#include "common/program_info.h"
#include "common/sys_io.h"
#include "proto/frame.h"
#include "proto/scrambler.h"

namespace kord {
namespace {

// The TLS files read again: an unusable set is logged and the one in use stays.
void reload_tls(Server& server) {
  std::string problem;
  if (server.reload_tls(&problem))
    std::fprintf(stderr, "TLS files reloaded\n");
  else
    std::fprintf(stderr, "TLS files not reloaded, the ones in use stay: %s\n", problem.c_str());
  std::fflush(stderr);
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

namespace {

// True when descriptor fd writes to the file at path.
bool writes_to(int fd, const char* path) {
  struct stat a {}, b {};
  return ::fstat(fd, &a) == 0 && ::stat(path, &b) == 0 && a.st_dev == b.st_dev &&
         a.st_ino == b.st_ino;
}

// vexaKORD.out, where starter puts the server's output, opened anew in place of standard output
// and error.
void reopen_server_output(bool out, bool err) {
  UniqueFd fd = open_file(kServerOutputFile, O_WRONLY | O_APPEND | O_CREAT, 0600);
  if (!fd) {
    std::fprintf(stderr, "cannot reopen %s\n", errno_text(kServerOutputFile, errno).c_str());
    return;
  }
  std::fflush(stdout);
  std::fflush(stderr);
  if (out) ::dup2(fd.get(), STDOUT_FILENO);
  if (err) ::dup2(fd.get(), STDERR_FILENO);
}

std::atomic<bool> stop_requested{false};

void request_stop(int) { stop_requested.store(true); }

// With a metrics file, a stop signal ends the loop so that the file gets its last counts; the
// server then ends with 0. Without one it dies of the signal, as it always has.
void stop_on_signals() {
  struct sigaction action {};
  action.sa_handler = request_stop;
  action.sa_flags = SA_RESTART;  // a file write under way when it comes is not cut short
  sigemptyset(&action.sa_mask);
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
}

void set_start_metrics() {
  metrics::set_constant(metrics::kStartTime, static_cast<double>(std::time(nullptr)));
  metrics::set_constant(metrics::kBuildInfo, 1, "version", installed_version());
}

// Serves until stopped. With METRICS, until a stop signal, the file written at the end too.
int serve_until_stopped(CentralService& service, const KordSettings& settings) {
  if (settings.metrics_path.empty()) {
    service.run(nullptr);
    return 1;  // run(nullptr) returns only for a server that could not be set up
  }
  set_start_metrics();
  stop_on_signals();
  MetricsFile metrics_file(service.server().loop(), settings.metrics_path);
  service.run(&stop_requested);
  return metrics_file.write() ? 0 : 1;
}

}  // namespace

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
  bool key_made = false;
  std::optional<AuditTrail> audit = AuditTrail::open(settings, 0, problem, key_made);
  if (!audit && !settings.audit_file.empty()) {
    std::fprintf(stderr, "%s\n", problem.c_str());
    return 1;
  }
  if (key_made) say(std::string(" made the audit key ") + kAuditKeyFile + "\n");
  say(kWorksMessage);
  record_index().set_memory_cap(settings.index_memory_mb << 20);
  CentralService service(settings, server_options(settings), audit ? &*audit : nullptr);
  if (const auto& failure = service.server().setup_failure()) return report_setup_failure(*failure);
  // SIGHUP: logrotate has moved the audit file and the server's output; the TLS files are read
  // again for the handshakes to come.
  const bool output_rotates = writes_to(STDOUT_FILENO, kServerOutputFile);
  const bool errors_rotate = writes_to(STDERR_FILENO, kServerOutputFile);
  HangupSignal hangup(service.server().loop(), [&] {
    if (output_rotates || errors_rotate) reopen_server_output(output_rotates, errors_rotate);
    if (audit && !audit->reopen(problem)) std::fprintf(stderr, "%s\n", problem.c_str());
    if (settings.tls_port != 0) reload_tls(service.server());
  });
  if (!hangup.ready())
    std::fprintf(stderr, "SIGHUP will not reopen the audit file nor reload the TLS files: %s\n",
                 std::strerror(errno));
  return serve_until_stopped(service, settings);
}

}  // namespace kord

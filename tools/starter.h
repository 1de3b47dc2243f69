#pragma once
// starter: starts vexaKORD from the installation directory (the working directory), detached
// from the terminal, and reports whether it came up: its pid once it answers the probe, or what
// went wrong together with the server's own start-up output.

#include <sys/types.h>

#include <string>

#include "common/installation.h"
#include "common/kord_settings.h"

namespace kord::starter {

inline constexpr const char* kServerName = "vexaKORD";
// The server's standard output and error, replaced at every start.
inline constexpr const char* kOutputFile = kServerOutputFile;
inline constexpr int kStartLimitMs = 5000;

// Where the server will listen, from vexaKORD.config read by the server's own reader: its port
// (PORT_CENTRAL), its LISTEN address and its CALLERS.
KordSettings read_server_settings();

// Where starter reaches the server: the LISTEN address, or 127.0.0.1 when it listens on all.
// The probe is sent from that address too.
std::string probe_address(const KordSettings& server);

// The pid of a running vexaKORD whose working directory is dir (a real path), or 0. A process
// counts when its program file is named vexaKORD and it works in dir, whoever started it.
pid_t find_running_server(const std::string& dir);

// True when something accepts connections on the server's TLS_PORT (at TLS_LISTEN, or
// 127.0.0.1); false when it has none.
bool tls_port_taken(const KordSettings& server);

// True when a vexaKORD answers the scrambled probe on address:port within timeout_ms.
bool probe(const std::string& address, int port, int timeout_ms);

// The whole program; its exit status: 0 started or already running, 1 otherwise.
int run();

}  // namespace kord::starter

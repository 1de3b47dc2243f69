#pragma once
// kord_setup: prepares a host for vexaKORD, run once as root from the installation directory:
// the storage root DISK (private to root), executable programs, the server's port in the
// firewall (for the CALLERS networks only, when that setting is there), and the storage areas
// made ready by the preparation programs.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/installation.h"
#include "common/ipv4_network.h"

namespace kord::setup {

// The firewall zones the server's port is opened in.
inline constexpr const char* kZones[] = {"public", "home"};

// What the firewall is told, from vexaKORD.config.
struct FirewallSettings {
  // The central server's port as the firewall gets it: decimal digits of a number from 1 to
  // 65535, without leading zeros.
  std::string port = std::to_string(kDefaultCentralPort);
  // The networks allowed to call the server; empty: any caller.
  std::vector<Ipv4Network> callers;
  // TLS_PORT when the server has one; opened the same way as the plain port.
  std::optional<std::string> tls_port;

  // The ports the firewall opens: the plain one, then the TLS one.
  std::vector<std::string> ports() const;
};

// Reads PORT_CENTRAL, TLS_PORT and CALLERS of vexaKORD.config as the server reads them (the line that
// decides is the server's). 0, or -1 when the file cannot be opened (both keep their values). A
// PORT_CENTRAL that is not digits alone of a number from 1 to 65535 is refused: a message is
// printed and the default port is used. A CALLERS that the server refuses is refused as the
// server refuses it: a message, and the setting keeps what it held (so the port is opened for
// every caller, as the server lets every caller in).
int read_config(FirewallSettings& settings);

// The value as the firewall gets it, or nullopt when it is not a port number.
std::optional<std::string> port_for_firewall(std::string_view value);

// The firewall rule that lets one network reach the port.
std::string rich_rule(const Ipv4Network& network, std::string_view port);

// The one line printed instead of the firewall commands on a host without firewall-cmd: the TCP
// ports to open by hand (the server's first), and for whom when CALLERS names networks.
std::string open_by_hand_line(const std::vector<std::string>& ports,
                              const std::vector<Ipv4Network>& callers);

// Creates DISK (0700) or puts an existing one right: only root may read the registry. What
// lies inside keeps its modes. False after printing why when it cannot be done.
bool prepare_storage_root();

// Makes the audit key DISK/audit.key when it is missing, saying so; says what is wrong with one
// that is there but unusable.
void prepare_audit_key();

// The whole program; its exit status (always 0).
int run();

}  // namespace kord::setup

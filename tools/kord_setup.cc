#include "tools/kord_setup.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <vector>

#include "common/audit_key.h"
#include "common/kord_settings.h"
#include "common/process.h"
#include "common/sys_io.h"

namespace kord::setup {
namespace {

// Made executable after the preparation programs, in this order.
constexpr const char* kOtherPrograms[] = {kServerProgram, kCounterProgram, kStarterProgram,
                                          kHalterProgram};

constexpr unsigned kPortMax = 65535;

void firewall(std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), {"sudo", "firewall-cmd"});
  run_passing_output(arguments);
}

// Every caller: the port itself, in both zones.
void open_port_for_all(const std::string& port) {
  for (const char* zone : kZones)
    firewall({std::string("--zone=") + zone, "--permanent", "--add-port=" + port + "/tcp"});
}

// The CALLERS networks only. The port opened for all by an earlier run would let everyone past
// the firewall still, so it is closed first.
void open_port_for_callers(const std::string& port, const std::vector<Ipv4Network>& callers) {
  for (const char* zone : kZones)
    firewall({std::string("--zone=") + zone, "--permanent", "--remove-port=" + port + "/tcp"});
  for (const char* zone : kZones)
    for (const Ipv4Network& network : callers)
      firewall({std::string("--zone=") + zone, "--permanent",
                "--add-rich-rule=" + rich_rule(network, port)});
}

void run_firewall_commands(const FirewallSettings& settings) {
  // Each value is one argument of its own: whatever it holds, it cannot add another.
  for (const std::string& port : settings.ports()) {
    if (settings.callers.empty())
      open_port_for_all(port);
    else
      open_port_for_callers(port, settings.callers);
  }
  firewall({"--zone=public", "--add-port=123/udp", "--permanent"});
  firewall({"--reload"});
  firewall({"--list-ports"});
  if (!settings.callers.empty())
    for (const char* zone : kZones) firewall({std::string("--zone=") + zone, "--list-rich-rules"});
}

}  // namespace

std::string open_by_hand_line(const std::vector<std::string>& ports,
                              const std::vector<Ipv4Network>& callers) {
  std::string line = " firewall-cmd not found: open TCP port";
  if (ports.size() > 1) line += 's';
  for (std::size_t i = 0; i < ports.size(); ++i)
    line += (i == 0 ? " " : i + 1 == ports.size() ? " and " : ", ") + ports[i];
  if (!callers.empty()) line += " to " + networks_text(callers);
  return line + " in this host's firewall by hand\n";
}

std::vector<std::string> FirewallSettings::ports() const {
  std::vector<std::string> all = {port};
  if (tls_port) all.push_back(*tls_port);
  return all;
}

std::optional<std::string> port_for_firewall(std::string_view value) {
  if (value.empty()) return std::nullopt;
  unsigned number = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    number = number * 10 + static_cast<unsigned>(c - '0');
    if (number > kPortMax) return std::nullopt;
  }
  if (number == 0) return std::nullopt;
  return std::to_string(number);
}

std::string rich_rule(const Ipv4Network& network, std::string_view port_text) {
  return "rule family=\"ipv4\" source address=\"" + network_text(network) +
         "\" port port=\"" + std::string(port_text) + "\" protocol=\"tcp\" accept";
}

int read_config(FirewallSettings& settings) {
  KordSettings server;
  server.callers = settings.callers;
  const int result = read_kord_settings(kKordConfigFile, server, [](std::string_view key) {
    if (key == "CALLERS")
      std::printf(
          "\n Error: CALLERS in %s is not a list of networks, not used (vexaKORD "
          "does not use it either)\n\n",
          kKordConfigFile);
  });
  settings.callers = std::move(server.callers);
  // The server's reader takes only 1 to 65535 or 0, which is no port.
  if (server.tls_port != 0) settings.tls_port = std::to_string(server.tls_port);
  if (!server.port_central_text) return result;
  if (auto usable = port_for_firewall(*server.port_central_text)) {
    settings.port = *usable;
  } else {
    std::printf(
        "\n Error: PORT_CENTRAL in %s is not a port number from 1 to 65535, port %d "
        "used\n\n",
        kKordConfigFile, kDefaultCentralPort);
    settings.port = std::to_string(kDefaultCentralPort);
  }
  return result;
}

bool prepare_storage_root() {
  // chmod after mkdir: the mode of a new directory passes through the umask, and an existing one
  // from an older installation may be open to all.
  if (!make_directory(kStorageDir, 0700) || ::chmod(kStorageDir, 0700) != 0) {
    std::printf("\n Error: cannot make %s private to root: %s\n\n", kStorageDir,
                std::strerror(errno));
    return false;
  }
  return true;
}

void prepare_audit_key() {
  const AuditKeyResult key = load_or_make_audit_key(kAuditKeyFile, 0);
  if (key.made)
    std::printf(" made the audit key %s\n", kAuditKeyFile);
  else if (!key.key)
    std::printf("\n Error: %s\n\n", key.problem.c_str());
}

int run() {
  if (getuid() != 0) {
    std::printf("\n Login as root!\n\n");
    return 0;
  }
  std::printf("\nInstalacja Serwera Centralnego\n\n");

  // The registry holds personal numbers and the identifier pairs that check_user accepts:
  // only root may read it, let alone change it.
  if (prepare_storage_root()) prepare_audit_key();

  for (const char* program : kPreparationPrograms) run_passing_output({"chmod", "a+x", program});
  for (const char* program : kOtherPrograms) run_passing_output({"chmod", "a+x", program});

  std::printf(" --- PORT ---\n");
  FirewallSettings settings;
  read_config(settings);

  // Without firewalld every command would fail with sudo's complaint, and the operator would
  // not learn what is left to do.
  if (find_on_path("firewall-cmd").empty())
    std::fputs(open_by_hand_line(settings.ports(), settings.callers).c_str(), stdout);
  else
    run_firewall_commands(settings);

  for (const char* program : kPreparationPrograms) run_passing_output({program});

  std::printf("\n         --- Koniec Instalacji Systemu ---\n\n");
  std::printf("Opis konfiguracji CENTRAL SERVER jest w pliku README\n\n");
  return 0;
}

}  // namespace kord::setup

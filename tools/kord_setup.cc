#include "tools/kord_setup.h"

#include <unistd.h>

#include <cstdio>
#include <vector>

#include "common/field_string.h"
#include "common/process.h"
#include "common/sys_io.h"

namespace kord::setup {

std::string port(kDefaultPort);

namespace {

// In the order they are made executable.
constexpr const char* kMadeExecutable[] = {
    "BIN/setup_uid32base", "BIN/setup_pesel", "BIN/setup_list", "BIN/setup_start_code",
    "BIN/vexaKORD",        "BIN/idcounter",   "starter",        "halter",
};

constexpr const char* kPreparationPrograms[] = {
    "BIN/setup_uid32base", "BIN/setup_pesel", "BIN/setup_list", "BIN/setup_start_code",
};

}  // namespace

int read_config() {
  std::string value;
  bool given = false;
  int result = read_config_lines(kConfigFile, [&](std::string_view line) {
    apply_config_key(line, "PORT_CENTRAL", [&](std::string_view v) {
      value.assign(v);
      given = true;
    });
  });
  if (!given) return result;
  if (value.size() > kPortTextMax) {
    std::printf("\n Error: PORT_CENTRAL in %s is too long, port %.*s used\n\n", kConfigFile,
                static_cast<int>(kDefaultPort.size()), kDefaultPort.data());
    port.assign(kDefaultPort);
  } else {
    port = value;
  }
  return result;
}

int run() {
  if (getuid() != 0) {
    std::printf("\n Login as root!\n\n");
    return 0;
  }
  std::printf("\nInstalacja Serwera Centralnego\n\n");

  // Only root may change the registry of a root service.
  make_directory("DISK", 0755);

  for (const char* program : kMadeExecutable) run_passing_output({"chmod", "a+x", program});

  std::printf(" --- PORT ---\n");
  read_config();

  // The port text is one argument of its own: whatever it holds, it cannot add another.
  run_passing_output({"sudo", "firewall-cmd", "--zone=public", "--permanent",
               "--add-port=" + port + "/tcp"});
  run_passing_output({"sudo", "firewall-cmd", "--zone=home", "--permanent",
               "--add-port=" + port + "/tcp"});
  run_passing_output({"sudo", "firewall-cmd", "--zone=public", "--add-port=123/udp", "--permanent"});
  run_passing_output({"sudo", "firewall-cmd", "--reload"});
  run_passing_output({"sudo", "firewall-cmd", "--list-ports"});

  for (const char* program : kPreparationPrograms) run_passing_output({program});

  std::printf("\n         --- Koniec Instalacji Systemu ---\n\n");
  std::printf("Opis konfiguracji CENTRAL SERVER jest w pliku README\n\n");
  return 0;
}

}  // namespace kord::setup

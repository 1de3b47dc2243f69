// The programs that read PORT_CENTRAL from vexaKORD.config: the server at start-up, its
// get_kord_config, starter and kord_setup. They share one reader, so on every file they agree on
// which line decides and what it says; each then keeps its own rule for the value.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "central/service/central_service.h"
#include "central/service/startup.h"
#include "common/field_string.h"
#include "common/installation.h"
#include "common/kord_settings.h"
#include "tests/support/scratch.h"
#include "tools/kord_setup.h"
#include "tools/starter.h"

namespace kord::testing {
namespace {

struct Readings {
  int server_port = 0;        // what vexaKORD listens on
  std::string next_start;     // what get_kord_config reports
  int starter_port = 0;       // where starter probes
  std::string firewall_port;  // what kord_setup opens
};

Readings read_all(const std::string& config) {
  write_file(kKordConfigFile, config);
  Readings r;
  KordSettings server;
  ::testing::internal::CaptureStdout();
  read_config_file(server);
  setup::FirewallSettings firewall;
  setup::read_config(firewall);
  std::fflush(stdout);
  ::testing::internal::GetCapturedStdout();
  r.server_port = server.port_central;
  r.firewall_port = firewall.port;
  r.starter_port = starter::read_server_settings().port_central;
  const KordSettings defaults;
  CentralService service(defaults, in_process_options());
  const std::string reply = serve_text(service, "OP=get_kord_config&").reply;
  r.next_start = std::string(find_value(reply, "PORTKORD").value_or("<none>"));
  return r;
}

TEST(PortCentralReaders, AgreeOnTheLineThatDecides) {
  const struct {
    const char* name;
    std::string config;
    int port;              // the server's and starter's
    const char* reported;  // get_kord_config's
    const char* firewall;  // kord_setup's
  } cases[] = {
      {"one line", "PORT_CENTRAL=9010&\n", 9010, "9010", "9010"},
      {"last line wins", "PORT_CENTRAL=9010&\nPORT_CENTRAL=9011&\n", 9011, "9011", "9011"},
      {"a comment after it", "PORT_CENTRAL=9010&\n#PORT_CENTRAL=1&\n", 9010, "9010", "9010"},
      {"blank before #", " #x&PORT_CENTRAL=9012&\n", 9012, "9012", "9012"},
      {"no closing &", "PORT_CENTRAL=9013\n", kDefaultCentralPort, "null", "8809"},
      {"no line at all", "TEST=0&\n", kDefaultCentralPort, "null", "8809"},
      // The same line read by each; only kord_setup refuses what is not digits alone.
      {"digits then letters", "PORT_CENTRAL=90a&\n", 90, "90a", "8809"},
      {"leading zeros", "PORT_CENTRAL=009014&\n", 9014, "009014", "9014"},
      {"key cut by a long line", std::string(995, 'x') + "PORT_CENTRAL=7&\n", kDefaultCentralPort,
       "null", "8809"},
      {"key after the cut", std::string(999, 'x') + "PORT_CENTRAL=7&\n", 7, "7", "7"},
  };
  ScratchDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Readings r = read_all(c.config);
    EXPECT_EQ(r.server_port, c.port);
    EXPECT_EQ(r.starter_port, c.port);
    EXPECT_EQ(r.next_start, c.reported);
    EXPECT_EQ(r.firewall_port, c.firewall);
  }
}

}  // namespace
}  // namespace kord::testing

// The configuration readers on arbitrary file contents: vexaKORD.config, vexaRIDA.config and
// keyschedule.config. None may crash or leave a setting longer than its capacity.

#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "central/service/startup.h"
#include "common/field_string.h"
#include "common/installation.h"
#include "common/kord_settings.h"
#include "proto/scrambler.h"
#include "rida/rida.h"

namespace {

// Opening with "wb" empties the file first, so no bytes of the previous input remain. An input of
// size zero leaves an empty file.
void write_input(const char* name, const std::uint8_t* data, std::size_t size) {
  FILE* f = std::fopen(name, "wb");
  if (!f) abort();
  if (size) std::fwrite(data, 1, size, f);
  std::fclose(f);
}

// Aborting makes the fuzzer keep the input that broke the rule; the message goes to stderr because
// stdout is sent to /dev/null.
void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "setting out of bounds: %s\n", what);
    abort();
  }
}

}  // namespace

// Runs once before the first input, so relative file names then resolve inside the fresh
// directory.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char tmpl[] = "/tmp/kord-config-fuzz-XXXXXX";
  if (!mkdtemp(tmpl) || chdir(tmpl) != 0) abort();
  // The start-up reader prints its error line on every refusal; keep the run readable.
  if (!freopen("/dev/null", "w", stdout)) abort();
  return 0;
}

// Feeds the same bytes to the three readers in turn, each with its own file.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  write_input(kord::kKordConfigFile, data, size);
  kord::KordSettings s;
  kord::read_config_file(s);
  check(s.mount_point_UID.size() <= kord::kDeviceMax, "mount_point_UID");
  check(s.mount_point_START.size() <= kord::kDeviceMax, "mount_point_START");
  check(s.areas.uid32base.size() <= kord::kWideAreaMax, "uid32base");
  check(s.areas.pesel_base.size() <= kord::kWideAreaMax, "pesel_base");
  check(s.areas.list_base.size() <= kord::kNarrowAreaMax, "list_base");
  check(s.areas.start_base.size() <= kord::kNarrowAreaMax, "start_base");
  check(s.test_mode == 0 || s.test_mode == 1, "test_mode");
  check(s.listen_address.size() <= 15, "listen_address");
  check(s.callers.size() <= kord::kMaxNetworks, "callers");
  // An address must lie inside its own network, whatever the prefix, and the prefix must stay
  // within 0 to 32.
  for (const kord::Ipv4Network& n : s.callers)
    check(n.prefix >= 0 && n.prefix <= 32 && n.contains(n.address), "callers network");
  // Where the port was given as text, that text must convert to the very number stored beside it.
  if (s.port_central_text) check(kord::atoi_like(*s.port_central_text) == s.port_central, "port");

  write_input(kord::kRidaConfigFile, data, size);
  kord::rida::RidaSettings rida;
  kord::rida::read_config(rida);
  check(rida.test_mode == 0 || rida.test_mode == 1, "rida test_mode");

  write_input(kord::kKeyScheduleFile, data, size);
  std::string problem;
  // Refusing the file is a valid outcome; only an accepted schedule is checked, as key_schedule()
  // then returns it.
  if (kord::load_key_schedule(kord::kKeyScheduleFile, &problem)) {
    std::string why;
    check(kord::key_schedule_usable(kord::key_schedule(), &why), "key schedule accepted");
  }
  return 0;
}

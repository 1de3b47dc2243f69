/*
 * Checks the server's way from its configuration file to serving callers: reading settings,
 * choosing a disk to mount, refusing a wrong user, port, key or certificate, listening, and
 * reopening files on SIGHUP. The earlier tests call the startup functions inside the test process,
 * in a scratch directory, with FakePrograms standing in for fdisk, df, mount and umount. The later
 * ones run the built server through ServerProcess and talk to it over loopback with probe_reply or
 * kord_client; they skip without root. Such a test writes its files first, starts the server,
 * waits for the start message and then retries its first request, because that message comes
 * before the bind.
 */
#include "central/service/startup.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <regex>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "common/installation.h"
#include "common/process.h"
#include "common/kord_settings.h"
#include "common/sys_io.h"
#include "common/unique_fd.h"
#include "proto/scrambler.h"
#include "tests/support/loopback_client.h"
#include "tests/support/scratch.h"
#include "tests/support/test_certificates.h"

namespace kord {
namespace {

using testing::FakePrograms;
using testing::ScratchDir;
using testing::write_file;

// A comparable, printable copy of the settings under test. The initialisers are the expected
// defaults, so Settings{} says that the configuration changed nothing. current() fills the members
// by position, so their order is part of the contract.
struct Settings {
  int port = 8809;
  // "null" means that no device is named and the area stays on the system disk.
  std::string uid_dev = "null", pesel_dev = "null", list_dev = "null", start_dev = "null";
  std::string uid = "DISK/UID32BASE", pesel = "DISK/PESEL", list = "DISK/LIST",
              start = "DISK/START";
  int test = 0;
  std::string listen;   // empty: all addresses
  std::string callers;  // as networks_text writes them; empty: any
  int sync = 0;
  int caller_limit = kDefaultCallerLimit;
  int tls_port = 0;
  std::string tls_listen, tls_cert, tls_key, tls_ca;
  int held_limit = kDefaultHeldLimit;
  std::size_t index_memory_mb = kDefaultIndexMemoryMb;
  // Compares all members, so a line that disturbs an unrelated setting fails its case as well.
  bool operator==(const Settings&) const = default;
};

Settings current(const KordSettings& k) {
  // Positional: the list must follow the declaration order of Settings. Many neighbours are
  // strings, so a swapped pair would still compile and only show up as puzzling failures.
  return {k.port_central,      k.mount_point_UID, k.mount_point_PESEL, k.mount_point_LIST,
          k.mount_point_START, k.areas.uid32base, k.areas.pesel_base,  k.areas.list_base,
          k.areas.start_base,  k.test_mode,       k.listen_address,    networks_text(k.callers),
          k.sync_mode,         k.caller_limit,    k.tls_port,          k.tls_listen_address,
          k.tls_cert,          k.tls_key,         k.tls_ca,            k.held_limit,
          k.index_memory_mb};
}

// GoogleTest uses this to print both sides of a failed comparison with their field names.
std::ostream& operator<<(std::ostream& os, const Settings& s) {
  return os << "port=" << s.port << " dev=" << s.uid_dev << "," << s.pesel_dev << ","
            << s.list_dev << "," << s.start_dev << " dirs=" << s.uid << "," << s.pesel << ","
            << s.list << "," << s.start << " test=" << s.test << " listen=" << s.listen
            << " callers=" << s.callers << " sync=" << s.sync
            << " caller_limit=" << s.caller_limit << " tls=" << s.tls_port << "," << s.tls_listen
            << "," << s.tls_cert << "," << s.tls_key << "," << s.tls_ca
            << " held_limit=" << s.held_limit << " index_memory=" << s.index_memory_mb;
}

class Startup : public ::testing::Test {
 protected:
  // New for each test. Relative names such as the configuration file and DISK resolve inside it,
  // and the server tests start the built program in the same directory.
  ScratchDir dir_;
};

struct ConfigCase {
  const char* name;
  std::string config;
  Settings want;
  // True where a value is refused; the refusal shows in the printed output, not in the result of
  // read_config_file.
  bool error_line = false;  // the configuration error line is printed
};

// Starts from the defaults and applies one change, so a case names only what differs. The auto
// parameter lets it take lambdas with captures too.
Settings with(auto change) {
  Settings s;
  change(s);
  return s;
}

TEST_F(Startup, ConfigurationLinesGiveTheirSettings) {
  const std::string device19 = "/dev/disk/by-id/abc";  // 19 characters
  // The longest folder names accepted: with "DISK/" in front they make 511 and 255 characters. The
  // cases add one character to each to reach the refusal.
  const std::string dir506(506, 'u'), dir250(250, 'l');
  const ConfigCase cases[] = {
      {"shipped file",
       "# comment\nPORT_CENTRAL=8809&\nUIDBASE=null&DIR=UID32BASE&\nPESELBASE=null&DIR=PESEL&\n"
       "LISTBASE=null&DIR=LIST&\nSTARTBASE=null&DIR=START&\nTEST=0&\nSYNC=0&\n",
       Settings{}},
      {"port", "PORT_CENTRAL=9000&\n", with([](Settings& s) { s.port = 9000; })},
      {"last line wins", "PORT_CENTRAL=9000&\nPORT_CENTRAL=9100&\n",
       with([](Settings& s) { s.port = 9100; })},
      {"comment", "#c&PORT_CENTRAL=9000&\n", Settings{}},
      // Not a comment; its fields are read as on any line (" #c" is a field of its own).
      {"blank before #", " #c&PORT_CENTRAL=9000&\n", with([](Settings& s) { s.port = 9000; })},
      {"no closing &", "PORT_CENTRAL=9000\n", Settings{}},
      {"atoi digits", "PORT_CENTRAL= 12ab&\n", with([](Settings& s) { s.port = 12; })},
      {"not a number", "PORT_CENTRAL=abc&\n", with([](Settings& s) { s.port = 0; })},
      {"device and folder", "UIDBASE=/dev/sdb1&DIR=U2&\n", with([](Settings& s) {
         // DIR belongs to the area named on its own line, and the stored folder gets "DISK/" in
         // front.
         s.uid_dev = "/dev/sdb1";
         s.uid = "DISK/U2";
       })},
      {"folder only", "PESELBASE=null&DIR=P&\n",
       with([](Settings& s) { s.pesel = "DISK/P"; })},
      {"device only", "LISTBASE=/dev/sdb1&\n",
       with([](Settings& s) { s.list_dev = "/dev/sdb1"; })},
      {"unreadable device, folder read", "STARTBASE&DIR=S&\n",
       with([](Settings& s) { s.start = "DISK/S"; })},
      {"DIR without an area", "DIR=X&\n", Settings{}},
      {"empty DIR", "UIDBASE=null&DIR=&\n", with([](Settings& s) { s.uid = "DISK/"; })},
      {"area named inside a value", "UIDBASE=null&DIR=PESELBASEX&\n", with([](Settings& s) {
         // The value PESELBASEX contains the name PESELBASE, so the line counts for both areas and
         // its DIR goes to both.
         s.uid = "DISK/PESELBASEX";
         s.pesel = "DISK/PESELBASEX";
       })},
      {"several settings on a line", "PORT_CENTRAL=1&TEST=1&\n", with([](Settings& s) {
         // Fields of one line are read independently, so a single line may set several things.
         s.port = 1;
         s.test = 1;
       })},
      {"TEST 1", "TEST=1&\n", with([](Settings& s) { s.test = 1; })},
      {"TEST 1 then 0", "TEST=1&\nTEST=0&\n", Settings{}},
      {"TEST other than 1", "TEST=yes&\n", Settings{}},
      {"TEST only in a value", "TEST=1&\nNAME=TESTER&\n", Settings{}},
      {"TEST commented", "TEST=1&\n#TEST=0&\n", with([](Settings& s) { s.test = 1; })},
      {"device of 19", "UIDBASE=" + device19 + "&\n",
       with([&](Settings& s) { s.uid_dev = device19; })},
      {"device of 20 refused", "UIDBASE=" + device19 + "x&DIR=U&\n",
       with([](Settings& s) { s.uid = "DISK/U"; }), true},
      {"device as an option refused", "UIDBASE=-a&\n", Settings{}, true},
      {"empty device refused", "UIDBASE=&\n", Settings{}, true},
      {"wide DIR of 506", "UIDBASE=null&DIR=" + dir506 + "&\n",
       with([&](Settings& s) { s.uid = "DISK/" + dir506; })},
      {"wide DIR of 507 refused", "PESELBASE=null&DIR=" + dir506 + "u&\n", Settings{}, true},
      {"narrow DIR of 250", "LISTBASE=null&DIR=" + dir250 + "&\n",
       with([&](Settings& s) { s.list = "DISK/" + dir250; })},
      {"narrow DIR of 251 refused", "STARTBASE=null&DIR=" + dir250 + "l&\n", Settings{}, true},
      {"refused value keeps the earlier one", "UIDBASE=/dev/sdb1&\nUIDBASE=-b&\n",
       with([](Settings& s) { s.uid_dev = "/dev/sdb1"; }), true},
      {"listen address", "LISTEN=127.0.0.2&\n", with([](Settings& s) { s.listen = "127.0.0.2"; })},
      {"listen null is all addresses", "LISTEN=10.1.2.3&\nLISTEN=null&\n", Settings{}},
      {"listen short form refused", "LISTEN=10.1.2&\n", Settings{}, true},
      {"listen host name refused", "LISTEN=localhost&\n", Settings{}, true},
      {"listen empty refused", "LISTEN=&\n", Settings{}, true},
      {"refused listen keeps the earlier one", "LISTEN=10.1.2.3&\nLISTEN=10.1.2.300&\n",
       with([](Settings& s) { s.listen = "10.1.2.3"; }), true},
      {"callers", "CALLERS=10.0.0.0/8,192.168.0.0/16&\n",
       with([](Settings& s) { s.callers = "10.0.0.0/8,192.168.0.0/16"; })},
      {"caller without a prefix is one address", "CALLERS=127.0.0.1&\n",
       with([](Settings& s) { s.callers = "127.0.0.1/32"; })},
      {"callers null is any", "CALLERS=10.0.0.0/8&\nCALLERS=null&\n", Settings{}},
      {"callers with host bits refused", "CALLERS=10.1.2.3/8&\n", Settings{}, true},
      {"callers with a blank refused", "CALLERS=10.0.0.0/8, 127.0.0.1&\n", Settings{}, true},
      {"callers empty refused", "CALLERS=&\n", Settings{}, true},
      {"refused callers keep the earlier ones", "CALLERS=127.0.0.0/8&\nCALLERS=127.0.0.0/33&\n",
       with([](Settings& s) { s.callers = "127.0.0.0/8"; }), true},
      {"both on one line", "LISTEN=127.0.0.1&CALLERS=127.0.0.0/8&\n", with([](Settings& s) {
         s.listen = "127.0.0.1";
         s.callers = "127.0.0.0/8";
       })},
      {"commented", "#LISTEN=127.0.0.1&\n#CALLERS=127.0.0.0/8&\n", Settings{}},
      {"sync", "SYNC=1&\n", with([](Settings& s) { s.sync = 1; })},
      {"sync 1 then 0", "SYNC=1&\nSYNC=0&\n", Settings{}},
      {"sync other than 0 or 1 refused", "SYNC=1&\nSYNC=yes&\n",
       with([](Settings& s) { s.sync = 1; }), true},
      {"caller limit", "CALLER_LIMIT=200&\n", with([](Settings& s) { s.caller_limit = 200; })},
      {"caller limit 0 is no cap", "CALLER_LIMIT=0&\n",
       with([](Settings& s) { s.caller_limit = 0; })},
      {"caller limit of five digits", "CALLER_LIMIT=99999&\n",
       with([](Settings& s) { s.caller_limit = 99999; })},
      {"caller limit null is the default", "CALLER_LIMIT=5&\nCALLER_LIMIT=null&\n", Settings{}},
      {"caller limit of six digits refused", "CALLER_LIMIT=100000&\n", Settings{}, true},
      {"caller limit not a number refused", "CALLER_LIMIT=12x&\n", Settings{}, true},
      {"caller limit negative refused", "CALLER_LIMIT=-1&\n", Settings{}, true},
      {"held limit", "HELD_LIMIT=20&\n", with([](Settings& s) { s.held_limit = 20; })},
      {"held limit null is the default", "HELD_LIMIT=5&\nHELD_LIMIT=null&\n", Settings{}},
      {"held limit 0 refused", "HELD_LIMIT=0&\n", Settings{}, true},
      {"held limit of six digits refused", "HELD_LIMIT=100000&\n", Settings{}, true},
      {"refused caller limit keeps the earlier one", "CALLER_LIMIT=7&\nCALLER_LIMIT=&\n",
       with([](Settings& s) { s.caller_limit = 7; }), true},
      {"index memory", "INDEX_MEMORY=8&\n", with([](Settings& s) { s.index_memory_mb = 8; })},
      {"index memory 0 is no index", "INDEX_MEMORY=0&\n",
       with([](Settings& s) { s.index_memory_mb = 0; })},
      {"index memory null is the default", "INDEX_MEMORY=5&\nINDEX_MEMORY=null&\n", Settings{}},
      {"index memory of six digits refused", "INDEX_MEMORY=100000&\n", Settings{}, true},
      {"index memory with a unit refused", "INDEX_MEMORY=64MB&\n", Settings{}, true},
      {"callers and their limit on one line", "CALLERS=127.0.0.0/8&CALLER_LIMIT=3&\n",
       with([](Settings& s) {
         s.callers = "127.0.0.0/8";
         s.caller_limit = 3;
       })},
      {"tls port and its files",
       "TLS_PORT=8810&\nTLS_LISTEN=10.1.2.3&\nTLS_CERT=tls/s.crt&\nTLS_KEY=tls/s.key&\n"
       "TLS_CA=tls/ca.crt&\n",
       with([](Settings& s) {
         // The TLS paths are kept as written, without the "DISK/" that the area folders get.
         s.tls_port = 8810;
         s.tls_listen = "10.1.2.3";
         s.tls_cert = "tls/s.crt";
         s.tls_key = "tls/s.key";
         s.tls_ca = "tls/ca.crt";
       })},
      // TLS_LISTEN holds the text LISTEN, but not the field: LISTEN stays as it was.
      {"tls listen is not listen", "TLS_LISTEN=10.1.2.3&\n",
       with([](Settings& s) { s.tls_listen = "10.1.2.3"; })},
      {"tls files of null are none", "TLS_CA=a.crt&\nTLS_CA=null&\n", Settings{}},
      {"tls port 0 is off", "TLS_PORT=8810&\nTLS_PORT=0&\n", Settings{}},
      {"tls port above 65535 refused", "TLS_PORT=65536&\n", Settings{}, true},
      {"tls port not a number refused", "TLS_PORT=88a&\n", Settings{}, true},
      {"tls listen not an address refused", "TLS_LISTEN=host&\n", Settings{}, true},
      // A line over 998 characters arrives in pieces; the key split across them is not seen.
      {"long line in pieces", std::string(995, 'x') + "PORT_CENTRAL=7&\n", Settings{}},
      {"key after the split", std::string(999, 'x') + "PORT_CENTRAL=7&\n",
       with([](Settings& s) { s.port = 7; })},
  };
  for (const auto& c : cases) {
    // Fresh settings for each case, so the outcome depends on that case's text alone.
    KordSettings settings;
    write_file(kKordConfigFile, c.config);
    ::testing::internal::CaptureStdout();
    // The result is 0 even when a value was refused: it tells only whether the file could be read.
    EXPECT_EQ(read_config_file(settings), 0) << c.name;
    const std::string printed = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(current(settings), c.want) << c.name;
    // Compared whole, so a refusing case prints the error line exactly once and the others print
    // nothing.
    EXPECT_EQ(printed, c.error_line ? config_error_line() : "") << c.name;
  }
}

TEST_F(Startup, MissingFileKeepsEveryDefault) {
  KordSettings settings;
  // -1 marks the unreadable file; the settings stay usable with their defaults.
  EXPECT_EQ(read_config_file(settings), -1);
  EXPECT_EQ(current(settings), Settings{});
}

// device is null where the function reports disagreement, as the test then makes no claim about
// the returned name.
struct MountPointsCase {
  const char* uid;
  const char* pesel;
  const char* list;
  const char* start;
  int result;
  const char* device;
};

TEST_F(Startup, ADiskIsMountedOnlyWhenAllFourAreasNameTheSameOne) {
  // Result 1 means that the areas do not contradict each other, 0 that two of them name different
  // devices. One "null" among the four is no contradiction but leaves nothing to mount, so the
  // name comes back as "null" even if the other three agree. The last four rows move the odd
  // device through PESEL, LIST, START and UID, so each area is shown to be compared.
  const MountPointsCase cases[] = {
      {"null", "null", "null", "null", 1, "null"},
      {"/dev/sdb1", "null", "null", "null", 1, "null"},
      {"/dev/sdb1", "/dev/sdb1", "/dev/sdb1", "null", 1, "null"},
      {"/dev/sdb1", "/dev/sdb1", "/dev/sdb1", "/dev/sdb1", 1, "/dev/sdb1"},
      {"/dev/sdb1", "/dev/sdb2", "/dev/sdb1", "/dev/sdb1", 0, nullptr},
      {"/dev/sdb1", "/dev/sdb1", "/dev/sdb2", "/dev/sdb1", 0, nullptr},
      {"/dev/sdb1", "/dev/sdb1", "/dev/sdb1", "/dev/sdb2", 0, nullptr},
      {"/dev/sdb2", "/dev/sdb1", "/dev/sdb1", "/dev/sdb1", 0, nullptr},
  };
  for (const auto& c : cases) {
    KordSettings settings;
    settings.mount_point_UID = c.uid;
    settings.mount_point_PESEL = c.pesel;
    settings.mount_point_LIST = c.list;
    settings.mount_point_START = c.start;
    // A marker that differs from each expected name, so a call that leaves the output alone is
    // noticed.
    std::string out = "untouched";
    EXPECT_EQ(check_mount_points(settings, out), c.result) << c.uid << c.pesel << c.list << c.start;
    if (c.device) {
      EXPECT_EQ(out, c.device);
    }
  }
}

// Lists sda, sda1, sdb and sdb1 but nothing of sdc, which the "not in the partition listing" case
// relies on.
constexpr const char* kFdiskListing =
    "Disk /dev/sda: 100 GiB, 107374182400 bytes, 209715200 sectors\n"
    "/dev/sda1  2048 209715166 209713119 100G Linux filesystem\n"
    "Disk /dev/sdb: 20 GiB, 21474836480 bytes, 41943040 sectors\n"
    "/dev/sdb1  2048  41943006  41940959  20G Linux filesystem\n";
constexpr const char* kDfMounted =
    "Filesystem      Size  Used Avail Use% Mounted on\n"
    "/dev/sda1        98G   17G   77G  18% /\n"
    "/dev/sdb1        20G  1.0G   18G   6% /srv/registry/DISK\n";
// Equal to kDfMounted without the /dev/sdb1 line, the one difference that decides whether umount
// runs first.
constexpr const char* kDfNotMounted =
    "Filesystem      Size  Used Avail Use% Mounted on\n"
    "/dev/sda1        98G   17G   77G  18% /\n";

// Names one device for all four areas, the only arrangement that leads to a mount.
std::string all_four(const std::string& device) {
  return "UIDBASE=" + device + "&DIR=UID32BASE&\nPESELBASE=" + device +
         "&DIR=PESEL&\nLISTBASE=" + device + "&DIR=LIST&\nSTARTBASE=" + device + "&DIR=START&\n";
}

// calls holds the expected command lines in order, arguments included; empty means that no program
// may run.
struct MountCase {
  const char* name;
  std::string config;
  const char* df;
  int result;
  std::vector<std::string> calls;
  std::string printed;
};

TEST_F(Startup, MountDecisionsRunTheRightPrograms) {
  // The first three cases stop at the comparison of the areas and start nothing. After that fdisk
  // -l must contain the device, or the result is -1, and df -h decides whether umount comes before
  // mount. A device that is already mounted is therefore unmounted and mounted again on DISK. The
  // match is on text, so /dev/sdb is found inside "Disk /dev/sdb:".
  const MountCase cases[] = {
      {"no devices", "PORT_CENTRAL=8809&\n", kDfMounted, 0, {}, ""},
      {"some areas only", "UIDBASE=/dev/sdb1&\nPESELBASE=/dev/sdb1&\n", kDfMounted, 0, {}, ""},
      {"devices disagree",
       "UIDBASE=/dev/sdb1&\nPESELBASE=/dev/sdb1&\nLISTBASE=/dev/sdb1&\nSTARTBASE=/dev/sdc1&\n",
       kDfMounted, -1, {}, ""},
      {"not in the partition listing", all_four("/dev/sdc1"), kDfMounted, -1,
       {"fdisk -l"}, "\n /dev/sdc1 in config is not connected!\n"},
      {"listed and mounted", all_four("/dev/sdb1"), kDfMounted, 0,
       {"fdisk -l", "df -h", "umount /dev/sdb1", "mount /dev/sdb1 DISK"}, "mounted here\n"},
      {"listed, not mounted", all_four("/dev/sdb1"), kDfNotMounted, 0,
       {"fdisk -l", "df -h", "mount /dev/sdb1 DISK"}, "mounted here\n"},
      {"substring of a listed name", all_four("/dev/sdb"), kDfNotMounted, 0,
       {"fdisk -l", "df -h", "mount /dev/sdb DISK"}, "mounted here\n"},
      {"device with a blank stays one argument", all_four("Disk /dev/sdb:"), kDfNotMounted, 0,
       {"fdisk -l", "df -h", "mount Disk /dev/sdb: DISK"}, "mounted here\n"},
  };
  for (const auto& c : cases) {
    KordSettings settings;
    // Made anew in each round, so the recorded calls belong to one case.
    FakePrograms fakes;
    fakes.add("fdisk", kFdiskListing);
    fakes.add("df", c.df);
    // mount reports its argument count, so that a device holding a blank shows as one.
    fakes.add_script("mount", "echo \"mounted here\"\n[ $# -eq 2 ] || echo \"argc $#\"\n");
    fakes.add("umount");
    write_file(kKordConfigFile, c.config);
    ::testing::internal::CaptureStdout();
    // mount_folders reads the configuration file itself, so the file is written first and the
    // settings go in untouched.
    EXPECT_EQ(mount_folders(settings), c.result) << c.name;
    // Includes what mount printed. Had the device been split at its blank, the fake would have
    // added an argc line.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.printed) << c.name;
    EXPECT_EQ(fakes.call_lines(), c.calls) << c.name;
  }
}

TEST_F(Startup, AListingThatCannotBeStartedCountsAsListed) {
  FakePrograms fakes;
  fakes.add("df");
  fakes.add("mount");
  setenv("PATH", fakes.dir().c_str(), 1);  // no fdisk anywhere; restored by the fixture
  // -1 says that the listing could not be started, as opposed to 0 for a device not found;
  // mount_folders goes on after -1.
  EXPECT_EQ(check_partition_disk("/dev/sdb1"), -1);
  write_file(kKordConfigFile, all_four("/dev/sdb1"));
  KordSettings settings;
  EXPECT_EQ(mount_folders(settings), 0);
  // fdisk is missing from the record because it never ran. df names no device, so no umount comes
  // before the mount.
  EXPECT_EQ(fakes.call_lines(), (std::vector<std::string>{"df -h", "mount /dev/sdb1 DISK"}));
}

TEST_F(Startup, ListingIsSearchedInPiecesOf255) {
  FakePrograms fakes;
  // The device text straddles the end of the first 255-character piece of a long line.
  fakes.add("fdisk", std::string(250, 'x') + "/dev/sdb1\n");
  // The nine characters begin at offset 10, well inside the first piece, so this one is found. In
  // the fdisk line they begin at 250: five fall into the first piece and "sdb1" into the next, and
  // no piece holds the whole name.
  fakes.add("df", std::string(10, 'y') + "/dev/sdb1 " + std::string(300, 'z') + "\n");
  EXPECT_EQ(check_partition_disk("/dev/sdb1"), 0);
  EXPECT_EQ(check_mounted_disk("/dev/sdb1"), 1);
  // Absent from the listing altogether, which gives the same 0 as the name cut in two.
  EXPECT_EQ(check_partition_disk("/dev/sdc"), 0);
}

TEST_F(Startup, SettingsBlockShowsWhatWasRead) {
  // PESELBASE and STARTBASE are left out on purpose: their defaults must print just like LISTBASE,
  // which is set to null.
  write_file(kKordConfigFile,
             "PORT_CENTRAL=9001&\nUIDBASE=/dev/sdb1&DIR=U&\nLISTBASE=null&DIR=L&\nTEST=1&\n"
             "SYNC=1&\n");
  KordSettings settings;
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(read_config(settings), 0);
  // Compared as a whole, including the blank lines around the block, so a setting printed in
  // another order or with other spacing fails.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "\n"
            " MOUNT POINT UID:   /dev/sdb1\n"
            " MOUNT POINT PESEL: on system disk\n"
            " MOUNT POINT LIST:  on system disk\n"
            " MOUNT POINT START: on system disk\n"
            " CENTRAL PORT:      9001\n"
            " LISTEN:            all addresses\n"
            " CALLERS:           any\n"
            " CALLER LIMIT:      64\n"
            " HELD LIMIT:        1000\n"
            " INDEX MEMORY:      64 MB\n"
            " FOLDER UID:        DISK/U\n"
            " FOLDER PESEL:      DISK/PESEL\n"
            " FOLDER LIST:       DISK/L\n"
            " FOLDER START:      DISK/START\n"
            " SYNC:              1\n"
            " TEST:              1\n\n");
}

TEST_F(Startup, SettingsBlockShowsTheListenAddressAndTheCallers) {
  write_file(kKordConfigFile,
             "LISTEN=10.20.30.40&\nCALLERS=10.0.0.0/8,192.168.1.7&\nCALLER_LIMIT=500&\n");
  KordSettings settings;
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(read_config(settings), 0);
  const std::string block = ::testing::internal::GetCapturedStdout();
  // Searching for several lines as one text checks their neighbourhood and order too. The address
  // given without a prefix is shown with /32.
  EXPECT_NE(block.find(" CENTRAL PORT:      8809\n"
                       " LISTEN:            10.20.30.40\n"
                       " CALLERS:           10.0.0.0/8,192.168.1.7/32\n"
                       " CALLER LIMIT:      500\n"
                       " HELD LIMIT:        1000\n"
                       " INDEX MEMORY:      64 MB\n"
                       " FOLDER UID:        DISK/UID32BASE\n"),
            std::string::npos)
      << block;
  // A second settings object, so the listen address and the limit of 500 read above cannot carry
  // over.
  KordSettings uncapped_settings;
  write_file(kKordConfigFile, "CALLER_LIMIT=0&\nINDEX_MEMORY=0&\n");
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(read_config(uncapped_settings), 0);
  const std::string uncapped = ::testing::internal::GetCapturedStdout();
  // A zero is shown as "none" for both the caller limit and the index memory, rather than as a
  // number.
  EXPECT_NE(uncapped.find(" CALLERS:           any\n"
                          " CALLER LIMIT:      none\n"
                          " HELD LIMIT:        1000\n"
                          " INDEX MEMORY:      none\n"
                          " FOLDER UID:        DISK/UID32BASE\n"),
            std::string::npos)
      << uncapped;
}

TEST_F(Startup, MissingFilePrintsTheErrorLineAndNoBlock) {
  KordSettings settings;
  ::testing::internal::CaptureStdout();
  // The error line is the entire output: when the file cannot be read, read_config returns before
  // it prints the block.
  EXPECT_EQ(read_config(settings), -1);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "\n ERROR: incorrct vexaKORD.config\n");
  EXPECT_EQ(current(settings), Settings{});
}

TEST_F(Startup, PortsOutsideTheTcpRangeAreUnusable) {
  KordSettings settings;
  // 0 and 65536 lie directly outside the range; the loop below takes its ends, 1 and 65535.
  for (int p : {0, -1, 65536, 100000, -8809}) {
    settings.port_central = p;
    EXPECT_FALSE(settings.port_usable()) << p;
  }
  for (int p : {1, 8809, 65535}) {
    settings.port_central = p;
    EXPECT_TRUE(settings.port_usable()) << p;
  }
}

// Runs fn in a child under user id 65534 with its standard output in a pipe.
struct ChildRun {
  // Stays -1 if the pipe cannot be made. WIFEXITED is false for it, so the caller's assertion
  // fails instead of taking it for a normal end.
  int status = -1;
  std::string output;
};

template <typename Fn>
ChildRun run_as_nobody(Fn fn) {
  ChildRun run;
  int fds[2];
  if (::pipe(fds) != 0) return run;
  // Text still buffered at the fork would exist in both processes and could be written twice, the
  // second time into the pipe.
  std::fflush(stdout);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], 1);
    ::close(fds[0]);
    // Group first: once the user id is given up, the process may no longer change its group.
    // Status 98 marks a failure here.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(98);
    // fn is expected to end the process itself. If it returns, the child leaves with 99, which no
    // test takes for success.
    fn();
    ::_exit(99);
  }
  ::close(fds[1]);
  // Read to the end before the child is waited for; a child that fills the pipe would otherwise
  // block while the parent waits for it.
  char buf[512];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) run.output.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  ::waitpid(pid, &run.status, 0);
  return run;
}

TEST_F(Startup, NotRootEndsBeforeAnythingElse) {
  // Only root can take on another user id.
  if (::getuid() != 0) GTEST_SKIP() << "needs root to change to another user";
  FakePrograms fakes;
  // A working fdisk and a device in all four areas give a wrongly continuing run something to
  // call, which the empty record at the end rules out.
  fakes.add("fdisk", kFdiskListing);
  write_file(kKordConfigFile, all_four("/dev/sdb1"));
  ::chmod(dir_.path().c_str(), 0755);
  ChildRun run = run_as_nobody([] {
    KordSettings settings;
    read_config(settings);
  });
  ASSERT_TRUE(WIFEXITED(run.status)) << run.status;
  // 0 and not 99: read_config ended the process itself and never returned to the lambda.
  EXPECT_EQ(WEXITSTATUS(run.status), 0);
  EXPECT_EQ(run.output, kNotRootMessage);
  EXPECT_EQ(fakes.calls(), "");
}

// The built server, started in dir with its standard output and error in files there.
class ServerProcess {
 public:
  // Returns as soon as the child is forked. The server may not have read its configuration yet, so
  // the tests wait for its output or its end.
  ServerProcess(const std::string& dir, uid_t uid) : dir_(dir) {
    std::fflush(stdout);
    pid_ = ::fork();
    // The child never goes back into the test code. Each failure leaves through _exit, which skips
    // the parent's exit handlers, with a status of its own: 97 for the directory, 98 for the
    // change of user, 96 when the program may not be executed and 95 for another exec failure.
    if (pid_ == 0) {
      if (::chdir(dir.c_str()) != 0) ::_exit(97);
      ::mkdir("DISK", 0700);  // the audit trail's place, as kord_setup leaves it
      // Opened before the user changes, so the files belong to the starting user and the server
      // inherits them already open.
      int out = ::open("out.txt", O_WRONLY | O_CREAT | O_TRUNC, 0666);
      int err = ::open("err.txt", O_WRONLY | O_CREAT | O_TRUNC, 0666);
      ::dup2(out, 1);
      ::dup2(err, 2);
      // The group goes before the user, as in run_as_nobody.
      if (uid != 0 && (::setgid(uid) != 0 || ::setuid(uid) != 0)) ::_exit(98);
      const std::string program = testing::built_program("central", "vexaKORD");
      ::execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
      ::_exit(errno == EACCES ? 96 : 95);
    }
  }
  ~ServerProcess() {
    // A process already waited for must not be signalled, since its id may have been given to
    // another one. Otherwise SIGTERM is sent and the child is reaped here, so no server outlives
    // its test and keeps the port.
    if (pid_ > 0 && !ended_) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, &status_, 0);
    }
  }
  // Waits for the process to end by itself (at most 10 s); its wait status, or -1.
  int wait_end() {
    for (int i = 0; i < 1000; ++i) {
      // With WNOHANG the call returns 0 while the server runs. Once it returns the id, the process
      // is reaped, and ended_ keeps the destructor from touching it.
      if (::waitpid(pid_, &status_, WNOHANG) == pid_) {
        ended_ = true;
        return status_;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Not a normal exit to WIFEXITED, so the caller's assertion fails and the test does not hang.
    return -1;
  }
  // Waits until its standard output holds text (at most 10 s).
  bool wait_output(std::string_view text) {
    for (int i = 0; i < 1000; ++i) {
      // Reads the whole file anew each round, so text counts no matter how many writes it arrived
      // in.
      if (output().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  std::string output() const { return testing::read_file_or_empty(dir_ + "/out.txt"); }
  pid_t pid() const { return pid_; }
  bool running() {
    // Asking may reap the child, so the result is recorded in ended_ and waitpid is not called
    // again for it.
    if (!ended_ && ::waitpid(pid_, &status_, WNOHANG) == pid_) ended_ = true;
    return !ended_;
  }
  std::string errors() const { return testing::read_file_or_empty(dir_ + "/err.txt"); }

 private:
  std::string dir_;
  pid_t pid_ = -1;
  int status_ = 0;
  // True once the child has been reaped, after which pid_ must not be used for signals or waits.
  bool ended_ = false;
};

TEST_F(Startup, BuiltServerRefusesToRunAsAnotherUser) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to change to another user";
  ::chmod(dir_.path().c_str(), 0777);
  ServerProcess server(dir_.path(), 65534);
  const int status = server.wait_end();
  ASSERT_TRUE(WIFEXITED(status)) << status;
  // 96 comes from the child itself when exec was denied: user 65534 cannot reach the build tree,
  // and the server never ran.
  if (WEXITSTATUS(status) == 96) GTEST_SKIP() << "the build tree is closed to user 65534";
  // Refusing the user is an orderly end with status 0, and the message is its only output.
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(server.output(), kNotRootMessage);
}

TEST_F(Startup, BuiltServerEndsOnAnUnusablePort) {
  if (::getuid() != 0) GTEST_SKIP() << "the server runs only as root";
  // The block is cut in two around the port, the one value that changes between the rounds.
  const std::string block_0 = "\n"
      " MOUNT POINT UID:   on system disk\n"
      " MOUNT POINT PESEL: on system disk\n"
      " MOUNT POINT LIST:  on system disk\n"
      " MOUNT POINT START: on system disk\n"
      " CENTRAL PORT:      ";
  const std::string block_1 = "\n"
      " LISTEN:            all addresses\n"
      " CALLERS:           any\n"
      " CALLER LIMIT:      64\n"
      " HELD LIMIT:        1000\n"
      " INDEX MEMORY:      64 MB\n"
      " FOLDER UID:        DISK/UID32BASE\n"
      " FOLDER PESEL:      DISK/PESEL\n"
      " FOLDER LIST:       DISK/LIST\n"
      " FOLDER START:      DISK/START\n"
      " SYNC:              0\n"
      " TEST:              0\n\n";
  for (const char* value : {"0", "abc", "70000", "-5"}) {
    write_file(kKordConfigFile, std::string("PORT_CENTRAL=") + value + "&\n");
    ServerProcess server(dir_.path(), 0);
    const int status = server.wait_end();
    ASSERT_TRUE(WIFEXITED(status)) << value;
    EXPECT_EQ(WEXITSTATUS(status), 0) << value;
    // The block shows the number that was read, not the text: atoi makes "abc" into 0, while 70000
    // and -5 appear as they are.
    const std::string shown = std::to_string(atoi(value));
    EXPECT_EQ(server.output(), block_0 + shown + block_1 + std::string(kBadPortMessage)) << value;
  }
}

// KORD_SOURCE_DIR comes from the build. The tests write this text into their scratch directory,
// where the server is started.
std::string shipped_key_schedule() {
  return testing::read_file_or_empty(std::string(KORD_SOURCE_DIR) + "/config/keyschedule.config");
}

// The decoded reply to the scrambled probe sent to destination:port from source (any when
// null): "" when the server closed without a reply, "no connection" when none was made.
std::string probe_reply(const char* destination, int port, const char* source = nullptr) {
  // codeV1 is given only a pointer, so the buffer has to hold a complete frame beforehand.
  std::vector<std::uint8_t> frame(FRAME_SIZE);
  codeV1("TEST=H00&", frame.data());
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return "no connection";
  // After two seconds of silence a read fails and the result is "", so a mute server cannot hang
  // the test.
  timeval tv{2, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  if (source) {
    ::inet_pton(AF_INET, source, &a.sin_addr);
    // Binding with port 0 fixes the source address and leaves the port to the kernel.
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return "no connection";
  }
  // The same structure now becomes the destination; its port is filled in only after the bind
  // above has used it with 0.
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, destination, &a.sin_addr);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return "no connection";
  // A refused caller may be closed before its frame is in.
  ::send(fd.get(), frame.data(), frame.size(), MSG_NOSIGNAL);
  std::vector<std::uint8_t> in(FRAME_SIZE);
  std::size_t got = 0;
  ssize_t n;
  // TCP may deliver the frame in pieces, so reading goes on until it is complete, the peer closes
  // or the timeout strikes.
  while (got < in.size() && (n = ::read(fd.get(), in.data() + got, in.size() - got)) > 0)
    got += static_cast<std::size_t>(n);
  // An incomplete frame counts as no reply and is not decoded.
  if (got != FRAME_SIZE) return "";
  // One more than PLAIN_SIZE, to leave room for the terminating NUL.
  char plain[PLAIN_SIZE + 1];
  decodeV1(in.data(), plain);
  return plain;
}

// The probe reply once the server answers at all (it prints its start message before it binds).
std::string first_probe_reply(const char* destination, int port, const char* source = nullptr) {
  std::string reply;
  for (int attempt = 0; attempt < 50; ++attempt) {
    reply = probe_reply(destination, port, source);
    // Only a failed connection is tried again, up to 50 times with 100 ms between. An empty reply
    // ends the loop too, because then the server was reached and chose not to answer.
    if (reply != "no connection") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return reply;
}

TEST_F(Startup, BuiltServerAnswersTheProbeOnItsPort) {
  if (::getuid() != 0) GTEST_SKIP() << "the server runs only as root";
  // A port of its own for each run, so a server already on this machine does not interfere.
  const int port = testing::free_port();
  write_file(kKordConfigFile, "PORT_CENTRAL=" + std::to_string(port) + "&\nTEST=0&\n");
  ServerProcess server(dir_.path(), 0);
  ASSERT_TRUE(server.wait_output(kWorksMessage)) << server.output() << server.errors();
  EXPECT_NE(server.output().find(" CENTRAL PORT:      " + std::to_string(port) + "\n"),
            std::string::npos);
  EXPECT_EQ(first_probe_reply("127.0.0.1", port), "REPLY=vexaKORD&");
}

TEST_F(Startup, BuiltServerServesOnlyOnItsListenAddressAndOnlyItsCallers) {
  if (::getuid() != 0) GTEST_SKIP() << "the server runs only as root";
  write_file("keyschedule.config", shipped_key_schedule(), 0600);
  const int port = testing::free_port();
  write_file(kKordConfigFile, "PORT_CENTRAL=" + std::to_string(port) +
                                  "&\nLISTEN=127.0.0.2&\nCALLERS=127.0.0.3,10.0.0.0/8&\n");
  ServerProcess server(dir_.path(), 0);
  ASSERT_TRUE(server.wait_output(kWorksMessage)) << server.output() << server.errors();
  EXPECT_NE(server.output().find(" LISTEN:            127.0.0.2\n"
                                 " CALLERS:           127.0.0.3/32,10.0.0.0/8\n"),
            std::string::npos)
      << server.output();

  // The first request goes through the retrying helper; after it the server is known to be up, and
  // plain probes suffice.
  EXPECT_EQ(first_probe_reply("127.0.0.2", port, "127.0.0.3"), "REPLY=vexaKORD&");
  EXPECT_EQ(probe_reply("127.0.0.2", port, "127.0.0.4"), "")
      << "outside CALLERS: closed unanswered";
  // The second refusal of the same address must not add a line to the log, which is compared whole
  // below.
  EXPECT_EQ(probe_reply("127.0.0.2", port, "127.0.0.4"), "");
  EXPECT_EQ(probe_reply("127.0.0.1", port, "127.0.0.3"), "no connection")
      << "nothing listens on 127.0.0.1";
  // Served after the refusals, so their log is written.
  EXPECT_EQ(probe_reply("127.0.0.2", port, "127.0.0.3"), "REPLY=vexaKORD&");
  EXPECT_EQ(server.errors(), "refused connection from 127.0.0.4: not in CALLERS\n");
}

TEST_F(Startup, BuiltServerHoldsEachCallerToItsLimit) {
  if (::getuid() != 0) GTEST_SKIP() << "the server runs only as root";
  write_file("keyschedule.config", shipped_key_schedule(), 0600);
  const int port = testing::free_port();
  write_file(kKordConfigFile, "PORT_CENTRAL=" + std::to_string(port) + "&\nCALLER_LIMIT=2&\n");
  ServerProcess server(dir_.path(), 0);
  ASSERT_TRUE(server.wait_output(kWorksMessage)) << server.output() << server.errors();
  // Answered before any connection is held, so the limit counts only the two opened next.
  ASSERT_EQ(first_probe_reply("127.0.0.1", port, "127.0.0.5"), "REPLY=vexaKORD&");
  // Two connections of 127.0.0.5 held open, unsent: a third is closed unanswered.
  std::vector<UniqueFd> held;
  for (int i = 0; i < 2; ++i) {
    held.emplace_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, "127.0.0.5", &a.sin_addr);
    ASSERT_EQ(::bind(held.back().get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    ASSERT_EQ(::connect(held.back().get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  }
  // Served after the two were accepted, which came first.
  EXPECT_EQ(probe_reply("127.0.0.1", port, "127.0.0.6"), "REPLY=vexaKORD&");
  EXPECT_EQ(probe_reply("127.0.0.1", port, "127.0.0.5"), "") << "over the limit: closed unanswered";
  held.pop_back();
  EXPECT_EQ(probe_reply("127.0.0.1", port, "127.0.0.6"), "REPLY=vexaKORD&");
  EXPECT_EQ(probe_reply("127.0.0.1", port, "127.0.0.5"), "REPLY=vexaKORD&");
  // One refused connection, one line; the served probes of the same address left nothing in the
  // log.
  EXPECT_EQ(server.errors(), "refused connection from 127.0.0.5: 2 connections open from it\n");
}

TEST_F(Startup, BuiltServerEndsWithOneLineAndStatusOneOnAPortAlreadyHeld) {
  if (::getuid() != 0) GTEST_SKIP() << "the server runs only as root";
  write_file("keyschedule.config", shipped_key_schedule(), 0600);
  // Something that is not vexaKORD listens on the port, on every address.
  UniqueFd holder(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(holder);
  // Turns IPV6_V6ONLY off, so this one socket holds the port for IPv4 addresses as well.
  int zero = 0;
  ::setsockopt(holder.get(), IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_any;
  ASSERT_EQ(::bind(holder.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(holder.get(), 4), 0);
  // The bind used port 0; getsockname tells which port the kernel chose. len goes in as the size
  // of the buffer and comes out as the size used.
  socklen_t len = sizeof a;
  ASSERT_EQ(::getsockname(holder.get(), reinterpret_cast<sockaddr*>(&a), &len), 0);
  const std::string port = std::to_string(ntohs(a.sin6_port));

  struct Case {
    const char* name;
    std::string config;
    std::string line;
  } cases[] = {
      {"all addresses", "PORT_CENTRAL=" + port + "&\n",
       "cannot listen on port " + port + ": Address already in use\n"},
      {"the loopback address", "PORT_CENTRAL=" + port + "&\nLISTEN=127.0.0.1&\n",
       "cannot listen on port " + port + " at 127.0.0.1: Address already in use\n"},
      {"an address of another host", "PORT_CENTRAL=" + port + "&\nLISTEN=192.0.2.1&\n",
       "cannot listen on port " + port + " at 192.0.2.1: Cannot assign requested address\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(kKordConfigFile, c.config);
    ServerProcess server(dir_.path(), 0);
    const int status = server.wait_end();
    ASSERT_TRUE(WIFEXITED(status)) << "ended by a signal: " << status;
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_EQ(server.errors(), c.line);
    // The start message is printed before the bind and so appears even though the server then
    // fails; it does not prove that the port is open.
    EXPECT_NE(server.output().find(kWorksMessage), std::string::npos) << server.output();
  }
}

// ---- the TLS port of the built server ----

class BuiltServerTls : public Startup {
 protected:
  void SetUp() override {
    // A skip or a failed assertion in SetUp keeps the test body from running, so the tests of this
    // class need no root check of their own.
    if (::getuid() != 0) GTEST_SKIP() << "the server runs only as root";
    write_file("keyschedule.config", shipped_key_schedule(), 0600);
    testing::make_dirs("tls");
    ASSERT_TRUE(testing::make_test_certificates("tls"));
  }
  // The configuration with both ports, the TLS files of tls/ and any further lines.
  void configure(const std::string& key = "tls/server.key", const std::string& more = "") {
    // Only the key path varies between tests, so an unusable key can be tried with everything else
    // in order. Lines in more come last and would win over the same setting above.
    write_file(kKordConfigFile, "PORT_CENTRAL=" + std::to_string(port_) +
                                    "&\nTLS_PORT=" + std::to_string(tls_port_) +
                                    "&\nTLS_CERT=tls/server.crt&\nTLS_KEY=" + key +
                                    "&\nTLS_CA=tls/ca.crt&\n" + more);
  }
  // The built kord_client over TLS as caller (its certificate in tls/; "" shows none), trusting
  // ca: its output, or "exit N: error" when it failed.
  std::string ask(const std::string& caller, const std::vector<std::string>& fields,
                  const std::string& ca = "tls/ca.crt") {
    // Program, port and CA are fixed parts; the certificate options and then the request fields
    // are appended.
    std::vector<std::string> argv = {testing::built_program("client", "kord_client"), "--tls",
                                     "--port", std::to_string(tls_port_), "--ca", ca};
    // With an empty caller the client offers no certificate at all, which the server has to turn
    // away.
    if (!caller.empty())
      argv.insert(argv.end(), {"--cert", "tls/" + caller + ".crt", "--key", "tls/" + caller + ".key"});
    argv.insert(argv.end(), fields.begin(), fields.end());
    ProgramResult r = run_program(argv);
    // A failure is reported as its status alone, such as "exit 2", and no real reply begins like
    // that.
    return r.exit_status == 0 ? r.output : "exit " + std::to_string(r.exit_status);
  }
  // The first answer once the server is up.
  std::string first_answer(const std::string& caller, const std::vector<std::string>& fields) {
    std::string reply;
    for (int attempt = 0; attempt < 50; ++attempt) {
      reply = ask(caller, fields);
      // Each failure is retried while the server may still be coming up; if it never answers, the
      // last "exit N" is returned and shows in the failed comparison.
      if (reply.rfind("exit", 0) != 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return reply;
  }

  // Chosen once per test, so configure() may be called again and still name the same ports.
  int port_ = testing::free_port();
  int tls_port_ = testing::free_port();
};

TEST_F(BuiltServerTls, ServesCallersWithTheCasCertificatesAndLogsFailuresOncePerAddress) {
  configure();
  ServerProcess server(dir_.path(), 0);
  ASSERT_TRUE(server.wait_output(kWorksMessage)) << server.output() << server.errors();
  const std::string block = server.output();
  EXPECT_NE(block.find(" TLS PORT:          " + std::to_string(tls_port_) + "\n"
                       " TLS LISTEN:        all addresses\n"
                       " TLS CERT:          tls/server.crt\n"
                       " TLS CA:            tls/ca.crt\n"),
            std::string::npos)
      << block;
  EXPECT_EQ(block.find("server.key"), std::string::npos) << "the key is never shown";

  // kord_client ends its output with a line feed, which probe_reply on the plain port does not
  // add.
  EXPECT_EQ(first_answer("client", {"TEST=H00"}), "REPLY=vexaKORD&\n");
  EXPECT_EQ(first_probe_reply("127.0.0.1", port_), "REPLY=vexaKORD&") << "the plain port too";
  EXPECT_EQ(ask("client", {"OP=nothing"}), "exit 1") << "the plain \"I love you.\" answer";
  for (const char* refused : {"", "stranger", "expired"})
    EXPECT_EQ(ask(refused, {"TEST=H00"}), "exit 2") << refused;
  EXPECT_EQ(ask("client", {"TEST=H00"}, "tls/other-ca.crt"), "exit 2")
      << "a server whose certificate the caller's CA did not sign";
  // The failed handshakes have not disturbed the service for a caller with a proper certificate.
  EXPECT_EQ(ask("client", {"TEST=H00"}), "REPLY=vexaKORD&\n");
  // Three refused callers from one address within the minute: one line.
  const std::string errors = server.errors();
  const std::string line = "TLS handshake with 127.0.0.1 failed: ";
  const auto first = errors.find(line);
  EXPECT_NE(first, std::string::npos) << errors;
  // This search starts one place after the first hit, so finding nothing means that there is
  // exactly one such line.
  EXPECT_EQ(errors.find(line, first + 1), std::string::npos) << errors;
}

TEST_F(BuiltServerTls, AClientTheProjectDidNotWriteSpeaksToTheTlsPort) {
  if (::access("/usr/bin/openssl", X_OK) != 0) GTEST_SKIP() << "needs the openssl program";
  configure();
  ServerProcess server(dir_.path(), 0);
  ASSERT_TRUE(server.wait_output(kWorksMessage)) << server.output() << server.errors();
  ASSERT_EQ(first_answer("client", {"TEST=H00"}), "REPLY=vexaKORD&\n");
  std::vector<std::uint8_t> frame(FRAME_SIZE);
  codeV1("TEST=H00&", frame.data());
  // Built from iterators because the frame is binary: a zero byte would end a text built from a
  // plain pointer.
  write_file("probe.bin", std::string(frame.begin(), frame.end()));
  // s_client reads the frame from its standard input and prints what the server sends.
  std::fflush(stdout);
  const pid_t pid = ::fork();
  // The child needs no chdir: it inherits the scratch directory, where the frame and the tls files
  // lie.
  if (pid == 0) {
    int in = ::open("probe.bin", O_RDONLY);
    int out = ::open("reply.bin", O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = ::open("s_client.txt", O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    const std::string to = "127.0.0.1:" + std::to_string(tls_port_);
    ::execl("/usr/bin/openssl", "openssl", "s_client", "-quiet", "-connect", to.c_str(),
            "-CAfile", "tls/ca.crt", "-verify_return_error", "-cert", "tls/client.crt", "-key",
            "tls/client.key", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = -1;
  // Waits at most 10 s. While the program runs, waitpid returns 0 and leaves status alone.
  for (int i = 0; i < 1000 && ::waitpid(pid, &status, WNOHANG) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // A status still at -1 is neither an exit nor a signal, so the program is still running; it is
  // killed and reaped, and the reply file is judged as it is.
  if (!WIFEXITED(status) && !WIFSIGNALED(status)) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  std::string reply = testing::read_file_or_empty("reply.bin");
  // A complete frame is required before decoding; otherwise the error output of openssl is shown
  // as the reason.
  ASSERT_EQ(reply.size(), FRAME_SIZE) << testing::read_file_or_empty("s_client.txt");
  char plain[PLAIN_SIZE + 1];
  decodeV1(reinterpret_cast<std::uint8_t*>(reply.data()), plain);
  EXPECT_STREQ(plain, "REPLY=vexaKORD&");
}

TEST_F(BuiltServerTls, UnusableKeysStopItWithOneLine) {
  // A sound certificate and key from the same CA, so the only trouble with tls/other.key is that
  // it does not belong to tls/server.crt.
  ASSERT_TRUE(testing::make_certificate(".", {"tls/other", testing::CertificateUse::server, "tls/ca"}));
  // The right key with the wrong mode: only the permissions can cause the refusal.
  write_file("tls/open.key", testing::read_file_or_empty("tls/server.key"), 0644);
  const struct {
    std::string key;
    std::string line;
  } cases[] = {
      {"tls/open.key", "TLS_KEY tls/open.key is open to group or others (mode 0644): chmod 0600 it\n"},
      {"tls/other.key", "TLS_KEY tls/other.key does not match TLS_CERT tls/server.crt\n"},
  };
  for (const auto& c : cases) {
    configure(c.key);
    ServerProcess server(dir_.path(), 0);
    const int status = server.wait_end();
    ASSERT_TRUE(WIFEXITED(status)) << c.key << " " << status;
    EXPECT_EQ(WEXITSTATUS(status), kExitTlsSetup);
    EXPECT_EQ(server.errors(), c.line);
    // Trouble with the TLS files stops the whole server, so the plain port does not open either.
    EXPECT_EQ(probe_reply("127.0.0.1", port_), "no connection") << "nothing listens";
  }
}

TEST_F(BuiltServerTls, SighupTakesNewFilesForNewHandshakesAndKeepsTheOldOnesWhenTheyAreBad) {
  configure();
  ServerProcess server(dir_.path(), 0);
  ASSERT_TRUE(server.wait_output(kWorksMessage)) << server.output() << server.errors();
  ASSERT_EQ(first_answer("client", {"TEST=H00"}), "REPLY=vexaKORD&\n");
  // Opened before the first reload and never written to; the last check shows that it survived
  // both signals.
  UniqueFd unsent = testing::connect_to(tls_port_);  // open across the reloads

  // A new server certificate from another CA, which callers then must trust.
  ASSERT_TRUE(testing::make_certificate("tls", {"server", testing::CertificateUse::server, "other-ca"}));
  // The files are replaced before the signal, since the server takes them up only when told to.
  ASSERT_EQ(::kill(server.pid(), SIGHUP), 0);
  std::string reply;
  // The signal returns before the reload is done. Until then a client that accepts only other-ca
  // fails with "exit 2", so the loop ends at the first different answer or after 50 tries.
  for (int i = 0; i < 50 && (reply = ask("client", {"TEST=H00"}, "tls/other-ca.crt")) == "exit 2"; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(reply, "REPLY=vexaKORD&\n");
  EXPECT_EQ(ask("client", {"TEST=H00"}), "exit 2") << "the old certificate is gone";
  EXPECT_NE(server.errors().find("TLS files reloaded\n"), std::string::npos) << server.errors();

  // Not a certificate at all, so loading fails and the server has to go on with what it holds in
  // memory.
  write_file("tls/server.crt", "not a certificate\n");
  ASSERT_EQ(::kill(server.pid(), SIGHUP), 0);
  for (int i = 0; i < 50 && server.errors().find("not reloaded") == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_NE(server.errors().find("TLS files not reloaded, the ones in use stay: cannot load "
                                 "TLS_CERT tls/server.crt: no start line\n"),
            std::string::npos)
      << server.errors();
  // Served with the certificate from the first reload, although the file on disk is now useless.
  EXPECT_EQ(ask("client", {"TEST=H00"}, "tls/other-ca.crt"), "REPLY=vexaKORD&\n");
  EXPECT_TRUE(server.running()) << "SIGHUP does not end it";
  EXPECT_FALSE(testing::closed_by_server(unsent.get(), 0)) << "nor a connection open meanwhile";
}

}  // namespace
TEST_F(Startup, BuiltServerMakesAMissingAuditKeyAndRefusesAnUnusableOneWithOneLine) {
  if (::getuid() != 0) GTEST_SKIP() << "the server runs only as root";
  write_file("keyschedule.config", shipped_key_schedule(), 0600);
  // A case with a refusal expects the server to end; an empty refusal expects it to serve. A
  // key_mode of 0 means that no key file is laid down, and the server has to make one.
  struct Case {
    const char* name;
    std::string audit;  // the AUDIT line
    mode_t key_mode;    // 0: no key
    std::size_t key_size;
    std::string refusal;  // "": it serves
  } cases[] = {
      {"missing", "", 0, 0, ""},
      {"group-readable", "", 0640, 32, "audit key DISK/audit.key: open to group or others (chmod 600 it)\n"},
      {"short", "", 0600, 16, "audit key DISK/audit.key: not 32 bytes long\n"},
      {"audit off", "AUDIT=null&\n", 0644, 3, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(kAuditKeyFile);
    ::unlink("DISK/audit.log");
    // Key and log of the round before were just removed, so "missing" really starts without a key,
    // and a log found later comes from this round.
    if (c.key_mode != 0) write_file(kAuditKeyFile, std::string(c.key_size, 'k'), c.key_mode);
    const int port = testing::free_port();
    write_file(kKordConfigFile, "PORT_CENTRAL=" + std::to_string(port) + "&\n" + c.audit);
    ServerProcess server(dir_.path(), 0);
    if (!c.refusal.empty()) {
      const int status = server.wait_end();
      ASSERT_TRUE(WIFEXITED(status)) << status;
      EXPECT_EQ(WEXITSTATUS(status), 1);
      EXPECT_EQ(server.errors(), c.refusal);
      // The key is checked before the start message, unlike the port, whose failure comes after
      // it.
      EXPECT_EQ(server.output().find(kWorksMessage), std::string::npos);
      continue;
    }
    ASSERT_TRUE(server.wait_output(kWorksMessage)) << server.output() << server.errors();
    EXPECT_EQ(first_probe_reply("127.0.0.1", port), "REPLY=vexaKORD&");
    // Only a missing key is made and announced. With AUDIT=null even a three-byte key open to
    // others is no obstacle, and nothing is said about it.
    const bool made = c.key_mode == 0;
    EXPECT_EQ(server.output().find(" made the audit key DISK/audit.key\n") != std::string::npos, made);
    struct stat st {};
    if (made) {
      ASSERT_EQ(::stat(kAuditKeyFile, &st), 0);
      // The mask drops the file type and keeps the permission bits. Owner-only access and 32 bytes
      // are just what the two refused cases lack.
      EXPECT_EQ(st.st_mode & 07777, 0600u);
      EXPECT_EQ(st.st_size, 32);
    }
    // The log exists exactly when auditing is on, that is, when the case has no AUDIT line.
    EXPECT_EQ(file_exists("DISK/audit.log"), c.audit.empty());
  }
}

// logrotate's way: the files moved aside, then SIGHUP, over and over while callers are served.
// Every answered request is one whole record in one of the files, and the server's output goes
// on in a new vexaKORD.out.
TEST_F(Startup, BuiltServerReopensItsFilesOnSighupAndLosesNoRecordUnderLoad) {
  if (::getuid() != 0) GTEST_SKIP() << "the server runs only as root";
  write_file("keyschedule.config", shipped_key_schedule(), 0600);
  const int port = testing::free_port();
  write_file(kKordConfigFile,
             "PORT_CENTRAL=" + std::to_string(port) + "&\nCALLERS=127.0.0.1/32&\n");
  // starter's output file, as the server sees it: the file its errors go to.
  write_file("err.txt", "");
  // A hard link gives one file two names. ServerProcess opens err.txt with truncation, which keeps
  // the same file, so the server's errors also appear under kServerOutputFile.
  ASSERT_EQ(::link("err.txt", kServerOutputFile), 0);
  ServerProcess server(dir_.path(), 0);
  ASSERT_TRUE(server.wait_output(kWorksMessage)) << server.output() << server.errors();
  ASSERT_EQ(first_probe_reply("127.0.0.1", port), "REPLY=vexaKORD&");

  // Begins at 1 because the probe above was answered and is in the log already.
  std::atomic<int> answered{1};
  std::atomic<bool> done{false};
  std::vector<std::thread> callers;
  // Four threads call without pause, so requests are under way whenever the log changes.
  for (int t = 0; t < 4; ++t)
    callers.emplace_back([&] {
      while (!done) {
        // Only complete answers count, as these are the requests that must have a record.
        if (probe_reply("127.0.0.1", port) == "REPLY=vexaKORD&") ++answered;
      }
    });
  std::vector<std::string> files;
  for (int round = 1; round <= 6; ++round) {
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    const std::string moved = "DISK/audit.log." + std::to_string(round);
    // EXPECT only: the callers' threads are joined below whatever happens.
    EXPECT_EQ(::rename("DISK/audit.log", moved.c_str()), 0);
    files.push_back(moved);
    // The output file is moved once only; the later signals must leave the new one in place.
    if (round == 1) {
      EXPECT_EQ(::rename(kServerOutputFile, "vexaKORD.out.1"), 0);
    }
    EXPECT_EQ(::kill(server.pid(), SIGHUP), 0);
  }
  // Gives the newest log time to receive records after the last signal, as each file is later
  // required to be non-empty.
  std::this_thread::sleep_for(std::chrono::milliseconds(40));
  // A thread finishes the request it has begun and counts it before it ends, so after the joins
  // the counter is final.
  done = true;
  for (auto& t : callers) t.join();
  // The log now in use is the seventh file, after the six moved ones.
  files.push_back("DISK/audit.log");
  // Guards against a run in which the servers and callers hardly met, where the equal counts below
  // would prove little.
  EXPECT_GT(answered.load(), 100);

  // Has to match a whole line, so a record cut short, or two written into each other, fails.
  const std::regex record(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z 127\.0\.0\.1:\d+ plain:\d+ - TEST=H00 done \d+)");
  int records = 0;
  for (const std::string& f : files) {
    const std::string content = testing::read_file_or_empty(f);
    // A last line without its line feed would be a record torn at the change of files.
    ASSERT_TRUE(content.empty() || content.back() == '\n') << f;
    std::size_t at = 0;
    // Takes one line after another by its line feed; the check above makes sure that no tail is
    // left uncounted.
    for (std::size_t nl; (nl = content.find('\n', at)) != std::string::npos; at = nl + 1) {
      EXPECT_TRUE(std::regex_match(content.substr(at, nl - at), record)) << f << ": "
                                                                         << content.substr(at, nl - at);
      ++records;
    }
  }
  // Equality works both ways: a lost record makes the sum too small, a doubled one too large.
  EXPECT_EQ(records, answered.load());
  for (const std::string& f : files)
    EXPECT_GT(testing::read_file_or_empty(f).size(), 0u) << f << ": records between the signals";

  // Still serving; a refusal now is logged in the new vexaKORD.out.
  EXPECT_EQ(probe_reply("127.0.0.1", port, "127.0.0.9"), "");
  // An answer after the refusal shows that the server has dealt with it, so its line is written
  // before the file is read.
  EXPECT_EQ(first_probe_reply("127.0.0.1", port), "REPLY=vexaKORD&");
  // The refusal is the only content: what was logged earlier went away with vexaKORD.out.1.
  EXPECT_EQ(testing::read_file_or_empty(kServerOutputFile),
            "refused connection from 127.0.0.9: not in CALLERS\n");
}

}  // namespace kord

// kord_setup: the port read from vexaKORD.config, then whole runs of the built program with
// stand-ins for chmod, sudo and firewall-cmd first on PATH and recording preparation programs
// in BIN, so that no real firewall is touched.

#include "tools/kord_setup.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>

#include "common/process.h"
#include "tests/support/scratch.h"

namespace kord::testing {
namespace {

// True only for an exact match of all twelve permission bits, so a set-group-ID or sticky bit
// beside 0700 also fails it. A missing path or a plain file gives false.
bool is_directory_with_mode(const char* path, mode_t mode) {
  struct stat st;
  return stat(path, &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & 07777) == mode;
}

// Gives 0 when the path cannot be read by stat, so comparing with a non-zero mode also fails if
// the file is gone.
mode_t mode_of(const char* path) {
  struct stat st;
  return stat(path, &st) == 0 ? (st.st_mode & 07777) : 0;
}

// One configuration text and what read_config makes of it. result and refused are separate: a
// refused value still gives result 0, and -1 appears only where there is no file.
struct PortCase {
  const char* name;
  std::optional<std::string> config;  // nullopt: no file
  int result;
  std::string port;
  bool refused;
};

// Compared with the whole captured output, so it must be printed exactly once and with nothing
// around it.
const std::string kNotAPort =
    "\n Error: PORT_CENTRAL in vexaKORD.config is not a port number from 1 to 65535, port 8809 "
    "used\n\n";

// Each refused value must leave the port at 8809 and print the message. A line that is commented
// out or lacks its closing & does not count as a setting, so it gives 8809 in silence.
TEST(KordSetupConfig, OnlyAPortTheServerWouldUseIsTaken) {
  // Twenty sevens are more than an unsigned 64-bit number can hold (about 1.8e19), so a parser
  // that wraps round or stops at its limit is tested too.
  const std::string twenty(20, '7');
  // A # makes a comment only in the first column: with a blank before it the line is still read
  // and gives 9010. Later lines replace earlier ones, and a bad later value does not leave the
  // good one standing: 9000 followed by 90a ends at 8809, not 9000.
  const PortCase cases[] = {
      {"no file", std::nullopt, -1, "8809", false},
      {"plain", "PORT_CENTRAL=9010&\n", 0, "9010", false},
      {"lowest", "PORT_CENTRAL=1&\n", 0, "1", false},
      {"highest", "PORT_CENTRAL=65535&\n", 0, "65535", false},
      {"leading zeros dropped", "PORT_CENTRAL=009010&\n", 0, "9010", false},
      {"a range", "PORT_CENTRAL=1-65535&\n", 0, "8809", true},
      {"letters after digits", "PORT_CENTRAL=80a&\n", 0, "8809", true},
      {"zero", "PORT_CENTRAL=0&\n", 0, "8809", true},
      {"above 65535", "PORT_CENTRAL=70000&\n", 0, "8809", true},
      {"65536", "PORT_CENTRAL=65536&\n", 0, "8809", true},
      {"negative", "PORT_CENTRAL=-5&\n", 0, "8809", true},
      {"blank before", "PORT_CENTRAL= 8810&\n", 0, "8809", true},
      {"empty", "PORT_CENTRAL=&\n", 0, "8809", true},
      {"twenty digits", "PORT_CENTRAL=" + twenty + "&\n", 0, "8809", true},
      {"two ports", "PORT_CENTRAL=80,443&\n", 0, "8809", true},
      {"comment", "#PORT_CENTRAL=9010&\n", 0, "8809", false},
      {"blank before #", " #NOTE=x&PORT_CENTRAL=9010&\n", 0, "9010", false},
      {"no closing &", "PORT_CENTRAL=9010\n", 0, "8809", false},
      {"last line wins", "PORT_CENTRAL=1&\nPORT_CENTRAL=2&\n", 0, "2", false},
      {"other keys on the line", "TEST=1&PORT_CENTRAL=7000&UIDBASE=null&\n", 0, "7000", false},
      {"bad value after a good one", "PORT_CENTRAL=9000&\nPORT_CENTRAL=90a&\n", 0, "8809", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new working directory for each case: the file name below is relative, and "no file" must
    // not find the configuration of another case.
    ScratchDir dir;
    if (c.config) write_file("vexaKORD.config", *c.config);
    // New settings for each case, so that a port read in one cannot pass for the result of the
    // next.
    setup::FirewallSettings settings;
    ::testing::internal::CaptureStdout();
    int result = setup::read_config(settings);
    // The capture works on the file descriptor, so text still in the stdio buffer has to be
    // written out before the capture ends.
    std::fflush(stdout);
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(settings.port, c.port);
    EXPECT_EQ(out, c.refused ? kNotAPort : "");
  }
}

// Also compared whole. Unlike the port message it names no replacement, because a refused list is
// simply not used.
const std::string kNotNetworks =
    "\n Error: CALLERS in vexaKORD.config is not a list of networks, not used (vexaKORD does not "
    "use it either)\n\n";

TEST(KordSetupConfig, CallersAreReadAsTheServerReadsThem) {
  struct Case {
    const char* name;
    std::string config;
    std::string callers;  // as networks_text writes them; empty: any
    bool refused;
  } cases[] = {
      {"none", "PORT_CENTRAL=8809&\n", "", false},
      {"null", "CALLERS=null&\n", "", false},
      {"two networks", "CALLERS=10.0.0.0/8,192.168.0.0/16&\n", "10.0.0.0/8,192.168.0.0/16", false},
      {"one address", "CALLERS=10.1.2.3&\n", "10.1.2.3/32", false},
      {"host bits set", "CALLERS=10.1.2.3/8&\n", "", true},
      {"a blank", "CALLERS=10.0.0.0/8, 10.1.0.0/16&\n", "", true},
      {"refused after a good one", "CALLERS=10.0.0.0/8&\nCALLERS=10.0.0.0/40&\n", "10.0.0.0/8",
       true},
      {"commented", "#CALLERS=10.0.0.0/8&\n", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    write_file("vexaKORD.config", c.config);
    setup::FirewallSettings settings;
    ::testing::internal::CaptureStdout();
    // 0 in the refused cases too: the result tells that the file was read, not that its values
    // were good.
    EXPECT_EQ(setup::read_config(settings), 0);
    std::fflush(stdout);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.refused ? kNotNetworks : "");
    EXPECT_EQ(networks_text(settings.callers), c.callers);
  }
}

// The address is a number with the first octet in its highest byte: 0x0a000000 is 10.0.0.0. The
// quotation marks are part of the rule's own syntax and must reach firewall-cmd.
TEST(KordSetupConfig, RichRuleNamesTheNetworkAndThePort) {
  EXPECT_EQ(setup::rich_rule({0x0a000000, 8}, "8809"),
            "rule family=\"ipv4\" source address=\"10.0.0.0/8\" port port=\"8809\" "
            "protocol=\"tcp\" accept");
}

// One port takes "port", several take "ports" with "and" before the last: 1, 2 and 3. The "to ..."
// part appears only when there are callers; 0xc0a80000 is 192.168.0.0.
TEST(KordSetupConfig, OpenByHandLineNamesEveryPortAndTheCallers) {
  const struct {
    std::vector<std::string> ports;
    std::vector<Ipv4Network> callers;
    const char* line;
  } cases[] = {
      {{"8809"}, {}, " firewall-cmd not found: open TCP port 8809 in this host's firewall by hand\n"},
      {{"8809", "8810"}, {},
       " firewall-cmd not found: open TCP ports 8809 and 8810 in this host's firewall by hand\n"},
      {{"1", "2", "3"}, {{0x0a000000, 8}, {0xc0a80000, 16}},
       " firewall-cmd not found: open TCP ports 1, 2 and 3 to 10.0.0.0/8,192.168.0.0/16 in this "
       "host's firewall by hand\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(setup::open_by_hand_line(c.ports, c.callers), c.line);
}

// Compared as a whole list, so the order counts as well as the names. The paths are relative,
// which ties the program to the directory it is run from.
const std::vector<std::string> kChmodCalls = {
    "chmod a+x BIN/setup_uid32base", "chmod a+x BIN/setup_pesel",
    "chmod a+x BIN/setup_list",      "chmod a+x BIN/setup_start_code",
    "chmod a+x BIN/vexaKORD",        "chmod a+x BIN/idcounter",
    "chmod a+x starter",             "chmod a+x halter",
};

// The five calls made when any caller may connect. The port appears in the first two only; 123/udp
// is opened whatever the configuration says. Tests that check just a number of calls rely on this
// being five.
std::vector<std::string> firewall_calls(const std::string& port) {
  return {
      "sudo firewall-cmd --zone=public --permanent --add-port=" + port + "/tcp",
      "sudo firewall-cmd --zone=home --permanent --add-port=" + port + "/tcp",
      "sudo firewall-cmd --zone=public --add-port=123/udp --permanent",
      "sudo firewall-cmd --reload",
      "sudo firewall-cmd --list-ports",
  };
}

// What the firewall is told when CALLERS names networks: the port closed to all in both zones,
// then one rule per network and zone.
std::vector<std::string> firewall_calls_for(const std::string& port,
                                            const std::vector<std::string>& networks) {
  // For n networks this gives 2 + 2n + 5 calls, so 11 for two networks. The order is fixed: both
  // removals, all networks for public, all networks for home, then the reload, since permanent
  // changes take effect only with it.
  std::vector<std::string> calls = {
      "sudo firewall-cmd --zone=public --permanent --remove-port=" + port + "/tcp",
      "sudo firewall-cmd --zone=home --permanent --remove-port=" + port + "/tcp",
  };
  for (const char* zone : {"public", "home"})
    for (const std::string& n : networks)
      calls.push_back(std::string("sudo firewall-cmd --zone=") + zone +
                      " --permanent --add-rich-rule=rule family=\"ipv4\" source address=\"" + n +
                      "\" port port=\"" + port + "\" protocol=\"tcp\" accept");
  calls.push_back("sudo firewall-cmd --zone=public --add-port=123/udp --permanent");
  calls.push_back("sudo firewall-cmd --reload");
  calls.push_back("sudo firewall-cmd --list-ports");
  calls.push_back("sudo firewall-cmd --zone=public --list-rich-rules");
  calls.push_back("sudo firewall-cmd --zone=home --list-rich-rules");
  return calls;
}

// Serves twice: SetUp writes a recording program at each path, and the tests expect the same paths
// back. The programs record $0, so they must be started by exactly these relative names.
const std::vector<std::string> kPreparationCalls = {
    "BIN/setup_uid32base", "BIN/setup_pesel", "BIN/setup_list", "BIN/setup_start_code"};

class KordSetupRun : public ::testing::Test {
 protected:
  // A skip here returns before the umask is changed and the test body is not run, but TearDown
  // still is.
  void SetUp() override {
    if (getuid() != 0) GTEST_SKIP() << "needs root";
    // The mode DISK gets follows the caller's umask; the usual one, whatever ours was.
    saved_umask_ = umask(022);
    fakes_.add("chmod");
    // sudo hands its arguments on unchanged, so one firewall command leaves both a "sudo
    // firewall-cmd ..." line and the lines of firewall-cmd itself. The tests pick one kind by its
    // prefix.
    fakes_.add_script("sudo", "exec \"$@\"\n");
    // Records how many arguments it got, so that one argument cannot pass for several.
    fakes_.add_script("firewall-cmd",
                      "echo \"firewall-cmd argc=$#\" >> '" + fakes_.calls_file() + "'\n"
                      "[ \"$1\" = --list-ports ] && echo '8809/tcp 123/udp'\nexit 0\n");
    for (const std::string& p : kPreparationCalls)
      write_file(p, "#!/bin/sh\necho \"$0\" >> '" + fakes_.calls_file() + "'\necho \"$0 ready\"\n",
                 0755);
  }

  // The umask belongs to the whole process and would otherwise carry over into later tests. It is
  // empty when SetUp skipped before changing it.
  void TearDown() override {
    if (saved_umask_) umask(*saved_umask_);
  }

  ProgramResult run_setup() { return run_program({built_program("tools", "kord_setup")}); }

  // The recorded calls of one kind, in order.
  std::vector<std::string> calls_starting(const std::string& prefix) const {
    // Matches at the start of the line only, so "firewall-cmd argc=" does not pick up the lines
    // that begin with sudo.
    std::vector<std::string> out;
    for (const auto& line : fakes_.call_lines())
      if (line.rfind(prefix, 0) == 0) out.push_back(line);
    return out;
  }
  std::vector<std::string> preparation_calls() const { return calls_starting("BIN/"); }

  ScratchDir dir_;
  FakePrograms fakes_;
  std::optional<mode_t> saved_umask_;
};

// listing: what firewall-cmd --list-ports prints, none without firewalld.
std::string expected_output(const std::string& between_port_and_listing = "",
                            bool key_made = true,
                            const std::string& listing = "8809/tcp 123/udp\n") {
  // The complete output, compared exactly. key_made must be false for a second run in the same
  // directory, because the key file is then already there. A refusal message or the open-by-hand
  // line belongs after the port heading and before the listing.
  return std::string("\nInstalacja Serwera Centralnego\n\n") +
         (key_made ? " made the audit key DISK/audit.key\n" : "") + " --- PORT ---\n" +
         between_port_and_listing + listing +
         "BIN/setup_uid32base ready\nBIN/setup_pesel ready\nBIN/setup_list ready\n"
         "BIN/setup_start_code ready\n"
         "\n         --- Koniec Instalacji Systemu ---\n\n"
         "Opis konfiguracji CENTRAL SERVER jest w pliku README\n\n";
}

TEST_F(KordSetupRun, WithoutConfigurationOpensTheDefaultPortInOrder) {
  ProgramResult r = run_setup();
  ASSERT_TRUE(r.started);
  EXPECT_EQ(r.exit_status, 0);
  // The firewall listing comes between the port heading and the closing lines.
  EXPECT_EQ(r.output, expected_output());
  EXPECT_EQ(calls_starting("chmod "), kChmodCalls);
  EXPECT_EQ(calls_starting("sudo "), firewall_calls("8809"));
  EXPECT_EQ(preparation_calls(), kPreparationCalls);
  // chmod first, then the firewall, then the preparation programs.
  auto all = fakes_.call_lines();
  // front() and back() on an empty list are undefined, so the test has to stop here if nothing was
  // recorded.
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all.front(), kChmodCalls.front());
  EXPECT_EQ(all.back(), kPreparationCalls.back());
  EXPECT_TRUE(is_directory_with_mode("DISK", 0700));
}

TEST_F(KordSetupRun, WithoutFirewalldSaysWhichPortToOpenAndGoesOn) {
  ASSERT_EQ(::unlink((fakes_.dir() + "/firewall-cmd").c_str()), 0);
  if (!find_on_path("firewall-cmd").empty()) GTEST_SKIP() << "this host has firewall-cmd";
  const struct {
    const char* config;
    const char* line;
  } cases[] = {
      {"PORT_CENTRAL=9123&\nCALLERS=10.0.0.0/8&\n",
       " firewall-cmd not found: open TCP port 9123 to 10.0.0.0/8 in this host's firewall by "
       "hand\n"},
      {"PORT_CENTRAL=9123&\nTLS_PORT=9443&\n",
       " firewall-cmd not found: open TCP ports 9123 and 9443 in this host's firewall by hand\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config);
    ::unlink(fakes_.calls_file().c_str());  // each run's calls alone
    write_file("vexaKORD.config", c.config);
    ProgramResult r = run_setup();
    EXPECT_EQ(r.exit_status, 0);
    // Both cases share one directory, so only the first run makes the audit key; comparing
    // addresses tells whether this is that run.
    EXPECT_EQ(r.output, expected_output(c.line, &c == &cases[0], ""));
    EXPECT_TRUE(calls_starting("sudo ").empty());
    EXPECT_EQ(calls_starting("chmod "), kChmodCalls);
    EXPECT_EQ(preparation_calls(), kPreparationCalls);
    EXPECT_TRUE(is_directory_with_mode("DISK", 0700));
  }
}

TEST_F(KordSetupRun, ConfiguredPortGoesIntoBothZones) {
  write_file("vexaKORD.config", "# settings\nPORT_CENTRAL=9123&\nTEST=0&\n");
  ProgramResult r = run_setup();
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(calls_starting("sudo "), firewall_calls("9123"));
}

// The value with ";touch owned" would create a file in the working directory if it ever went
// through a shell; the check after the loop looks for that file. Twenty eights again exceed 64
// bits.
TEST_F(KordSetupRun, FirewallGetsOnlyAPortTheServerWouldUse) {
  struct Case {
    const char* value;
    std::string port;  // what the firewall is given
    bool refused;
  } cases[] = {
      {"1-65535", "8809", true}, {"80a", "8809", true},  {"0", "8809", true},
      {"70000", "8809", true},   {"8809", "8809", false}, {"9123", "9123", false},
      {"1 -x;touch owned", "8809", true}, {"88888888888888888888", "8809", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    ::unlink(fakes_.calls_file().c_str());
    ::unlink(kAuditKeyFile);
    write_file("vexaKORD.config", std::string("PORT_CENTRAL=") + c.value + "&\n");
    ProgramResult r = run_setup();
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.output, expected_output(c.refused ? kNotAPort : ""));
    EXPECT_EQ(calls_starting("sudo "), firewall_calls(c.port));
    // Each of the two port commands got its three arguments, no more.
    auto counts = calls_starting("firewall-cmd argc=");
    // One count for each command in firewall_calls. It also has to hold before the first two are
    // indexed.
    ASSERT_EQ(counts.size(), 5u);
    EXPECT_EQ(counts[0], "firewall-cmd argc=3");
    EXPECT_EQ(counts[1], "firewall-cmd argc=3");
  }
  EXPECT_FALSE(exists("owned"));
}

TEST_F(KordSetupRun, CallersGetTheFirewallOpenedForThemOnly) {
  write_file("vexaKORD.config", "PORT_CENTRAL=9123&\nCALLERS=10.0.0.0/8,192.168.0.0/16&\n");
  ProgramResult r = run_setup();
  EXPECT_EQ(r.exit_status, 0);
  // Two networks in two zones make four rules, and the port is first closed to everyone else.
  EXPECT_EQ(calls_starting("sudo "),
            firewall_calls_for("9123", {"10.0.0.0/8", "192.168.0.0/16"}));
  // Every rule is one argument: --zone, --permanent and the rule itself.
  auto counts = calls_starting("firewall-cmd argc=");
  // 2 removals, 4 rules and 5 closing calls. A rule has eight words, so if it were split at its
  // blanks its call would count 10 arguments instead of 3. The recorded text alone could not show
  // this, since it looks the same either way.
  ASSERT_EQ(counts.size(), 11u);
  for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(counts[i], "firewall-cmd argc=3") << i;
  EXPECT_EQ(calls_starting("BIN/"), kPreparationCalls);
}

// With no usable list the port is opened to all, through --add-port and without rich rules. null
// asks for this and stays silent, while a malformed list gets the message. No port is configured,
// hence 8809.
TEST_F(KordSetupRun, CallersTheServerRefusesOpenThePortAsTheServerIsOpen) {
  for (const char* value : {"10.1.2.3/8", "null"}) {
    SCOPED_TRACE(value);
    ::unlink(fakes_.calls_file().c_str());
    ::unlink(kAuditKeyFile);
    write_file("vexaKORD.config", std::string("CALLERS=") + value + "&\n");
    ProgramResult r = run_setup();
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.output, expected_output(std::string(value) == "null" ? "" : kNotNetworks));
    EXPECT_EQ(calls_starting("sudo "), firewall_calls("8809"));
  }
}

TEST_F(KordSetupRun, TheTlsPortIsOpenedTheWayThePlainOneIs) {
  write_file("vexaKORD.config", "PORT_CENTRAL=9123&\nTLS_PORT=9443&\n");
  EXPECT_EQ(run_setup().exit_status, 0);
  const std::vector<std::string> open = calls_starting("sudo ");
  // Guards begin() + 4 below, which would be undefined on a shorter list.
  ASSERT_GE(open.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(open.begin(), open.begin() + 4),
            (std::vector<std::string>{
                "sudo firewall-cmd --zone=public --permanent --add-port=9123/tcp",
                "sudo firewall-cmd --zone=home --permanent --add-port=9123/tcp",
                "sudo firewall-cmd --zone=public --permanent --add-port=9443/tcp",
                "sudo firewall-cmd --zone=home --permanent --add-port=9443/tcp",
            }));

  ::unlink(fakes_.calls_file().c_str());
  // With callers each port is handled completely before the next: two removals and two rules for
  // 9123, then the same for 9443, which makes the eight calls compared.
  write_file("vexaKORD.config", "PORT_CENTRAL=9123&\nTLS_PORT=9443&\nCALLERS=10.0.0.0/8&\n");
  EXPECT_EQ(run_setup().exit_status, 0);
  const std::vector<std::string> calls = calls_starting("sudo ");
  ASSERT_GE(calls.size(), 8u);
  EXPECT_EQ(std::vector<std::string>(calls.begin(), calls.begin() + 8),
            (std::vector<std::string>{
                "sudo firewall-cmd --zone=public --permanent --remove-port=9123/tcp",
                "sudo firewall-cmd --zone=home --permanent --remove-port=9123/tcp",
                "sudo firewall-cmd --zone=public --permanent --add-rich-rule=rule family=\"ipv4\" "
                "source address=\"10.0.0.0/8\" port port=\"9123\" protocol=\"tcp\" accept",
                "sudo firewall-cmd --zone=home --permanent --add-rich-rule=rule family=\"ipv4\" "
                "source address=\"10.0.0.0/8\" port port=\"9123\" protocol=\"tcp\" accept",
                "sudo firewall-cmd --zone=public --permanent --remove-port=9443/tcp",
                "sudo firewall-cmd --zone=home --permanent --remove-port=9443/tcp",
                "sudo firewall-cmd --zone=public --permanent --add-rich-rule=rule family=\"ipv4\" "
                "source address=\"10.0.0.0/8\" port port=\"9443\" protocol=\"tcp\" accept",
                "sudo firewall-cmd --zone=home --permanent --add-rich-rule=rule family=\"ipv4\" "
                "source address=\"10.0.0.0/8\" port port=\"9443\" protocol=\"tcp\" accept",
            }));
}

TEST_F(KordSetupRun, StorageRootIsPrivateToRootWhateverTheUmask) {
  // Replaces the 022 from SetUp. The program inherits it, so nothing is masked out and 0700 can
  // come only from the mode the program itself sets. It is put back straight after the run, before
  // any check.
  mode_t saved = umask(0);
  ProgramResult r = run_setup();
  umask(saved);
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_TRUE(is_directory_with_mode("DISK", 0700));
}

TEST_F(KordSetupRun, ExistingStorageRootIsPutRightAndWhatLiesInsideKeepsItsModes) {
  // Covers modes that are too open and one already right, which must stay as it is.
  for (mode_t before : {0755, 0777, 0711, 0700}) {
    // The mode is traced as a plain number, so 0755 shows as 493 in a failure message.
    SCOPED_TRACE(before);
    remove_tree("DISK");
    ASSERT_EQ(mkdir("DISK", 0700), 0);
    ASSERT_EQ(chmod("DISK", before), 0);
    make_dirs("DISK/UID32BASE/A");
    ASSERT_EQ(chmod("DISK/UID32BASE", 0755), 0);
    write_file("DISK/log.q", "kept\n", 0644);
    write_file("DISK/UID32BASE/A/name", "x\n", 0640);
    ProgramResult r = run_setup();
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_TRUE(is_directory_with_mode("DISK", 0700));
    // Only DISK itself may change. A recursive change of modes would show in one of these three.
    EXPECT_EQ(mode_of("DISK/UID32BASE"), 0755u);
    EXPECT_EQ(mode_of("DISK/log.q"), 0644u);
    EXPECT_EQ(mode_of("DISK/UID32BASE/A/name"), 0640u);
    EXPECT_EQ(read_file_or_empty("DISK/log.q"), "kept\n");
  }
}

TEST_F(KordSetupRun, StorageRootThatCannotBeMadeIsReportedAndTheRunGoesOn) {
  write_file("DISK", "a file in its place\n");
  ProgramResult r = run_setup();
  EXPECT_EQ(r.exit_status, 0);
  // Compares the start of the output only. "Not a directory" is the system's text for ENOTDIR,
  // which comes from the plain file standing where DISK should be.
  EXPECT_EQ(r.output.rfind("\nInstalacja Serwera Centralnego\n\n"
                           "\n Error: cannot make DISK private to root: Not a directory\n\n", 0),
            0u)
      << r.output;
  EXPECT_EQ(calls_starting("sudo ").size(), 5u);
}

TEST_F(KordSetupRun, SecondRunCreatesNothingTwiceAndRunsEverythingAgain) {
  ASSERT_EQ(run_setup().exit_status, 0);
  write_file("DISK/marker", "kept");
  // Read between the two runs, so that a key made anew by the second would differ from it.
  const std::string key = read_file_or_empty(kAuditKeyFile);
  ProgramResult second = run_setup();
  EXPECT_EQ(second.exit_status, 0);
  EXPECT_EQ(second.output, expected_output("", false));
  EXPECT_EQ(key.size(), 32u);
  EXPECT_EQ(read_file_or_empty(kAuditKeyFile), key) << "the key is kept";
  EXPECT_EQ(read_file_or_empty("DISK/marker"), "kept");
  // Both runs are in the calls file, which is not deleted in between: 2 x 5 firewall calls here
  // and 2 x 4 preparation programs below.
  EXPECT_EQ(calls_starting("sudo ").size(), 10u);
  EXPECT_EQ(preparation_calls().size(), 8u);
}

// The closing line and all five firewall calls must still come when none of the four programs can
// be started.
TEST_F(KordSetupRun, MissingProgramsDoNotStopTheRun) {
  for (const std::string& p : kPreparationCalls) ::unlink(p.c_str());
  ProgramResult r = run_setup();
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_NE(r.output.find("--- Koniec Instalacji Systemu ---"), std::string::npos) << r.output;
  EXPECT_EQ(calls_starting("sudo ").size(), 5u);
}

TEST_F(KordSetupRun, NotRootDoesNothing) {
  if (access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "needs setpriv";
  // Anyone may create files here, so a missing DISK shows that the program did not try, not that
  // it lacked permission.
  chmod(dir_.path().c_str(), 0777);
  // The other user needs to enter this directory and append to the calls file; otherwise an empty
  // record would prove nothing.
  chmod(fakes_.dir().c_str(), 0755);
  write_file(fakes_.calls_file(), "", 0666);
  ProgramResult r = run_program({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                 built_program("tools", "kord_setup")});
  // Refusing to run without root still ends with status 0, so only the message tells it from a
  // complete setup.
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.output, "\n Login as root!\n\n");
  EXPECT_FALSE(exists("DISK"));
  EXPECT_EQ(fakes_.calls(), "");
}

}  // namespace
}  // namespace kord::testing

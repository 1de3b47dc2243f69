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

bool is_directory_with_mode(const char* path, mode_t mode) {
  struct stat st;
  return stat(path, &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & 07777) == mode;
}

struct PortCase {
  const char* name;
  std::optional<std::string> config;  // nullopt: no file
  int result;
  std::string port;
  bool refused;
};

TEST(KordSetupConfig, PortCentralIsTakenAsWritten) {
  const std::string nineteen(19, '7'), twenty(20, '7');
  const PortCase cases[] = {
      {"no file", std::nullopt, -1, "8809", false},
      {"plain", "PORT_CENTRAL=9010&\n", 0, "9010", false},
      {"kept as text, not a number", "PORT_CENTRAL=09010x&\n", 0, "09010x", false},
      {"comment", "#PORT_CENTRAL=9010&\n", 0, "8809", false},
      {"blank before #", " #NOTE=x&PORT_CENTRAL=9010&\n", 0, "9010", false},
      {"no closing &", "PORT_CENTRAL=9010\n", 0, "8809", false},
      {"last line wins", "PORT_CENTRAL=1&\nPORT_CENTRAL=2&\n", 0, "2", false},
      {"other keys on the line", "TEST=1&PORT_CENTRAL=7000&UIDBASE=null&\n", 0, "7000", false},
      {"nineteen characters", "PORT_CENTRAL=" + nineteen + "&\n", 0, nineteen, false},
      {"twenty characters refused", "PORT_CENTRAL=" + twenty + "&\n", 0, "8809", true},
      {"long value after a good one", "PORT_CENTRAL=9000&\nPORT_CENTRAL=" + twenty + "&\n", 0,
       "8809", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    if (c.config) write_file("vexaKORD.config", *c.config);
    setup::port = "8809";
    ::testing::internal::CaptureStdout();
    int result = setup::read_config();
    std::fflush(stdout);
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(setup::port, c.port);
    if (c.refused)
      EXPECT_EQ(out, "\n Error: PORT_CENTRAL in vexaKORD.config is too long, port 8809 used\n\n");
    else
      EXPECT_EQ(out, "");
  }
}

const std::vector<std::string> kChmodCalls = {
    "chmod a+x BIN/setup_uid32base", "chmod a+x BIN/setup_pesel",
    "chmod a+x BIN/setup_list",      "chmod a+x BIN/setup_start_code",
    "chmod a+x BIN/vexaKORD",        "chmod a+x BIN/idcounter",
    "chmod a+x starter",             "chmod a+x halter",
};

std::vector<std::string> firewall_calls(const std::string& port) {
  return {
      "sudo firewall-cmd --zone=public --permanent --add-port=" + port + "/tcp",
      "sudo firewall-cmd --zone=home --permanent --add-port=" + port + "/tcp",
      "sudo firewall-cmd --zone=public --add-port=123/udp --permanent",
      "sudo firewall-cmd --reload",
      "sudo firewall-cmd --list-ports",
  };
}

const std::vector<std::string> kPreparationCalls = {
    "BIN/setup_uid32base", "BIN/setup_pesel", "BIN/setup_list", "BIN/setup_start_code"};

class KordSetupRun : public ::testing::Test {
 protected:
  void SetUp() override {
    if (getuid() != 0) GTEST_SKIP() << "needs root";
    // The mode DISK gets follows the caller's umask; the usual one, whatever ours was.
    saved_umask_ = umask(022);
    fakes_.add("chmod");
    fakes_.add_script("sudo", "exec \"$@\"\n");
    // Records how many arguments it got, so that one argument cannot pass for several.
    fakes_.add_script("firewall-cmd",
                      "echo \"firewall-cmd argc=$#\" >> '" + fakes_.calls_file() + "'\n"
                      "[ \"$1\" = --list-ports ] && echo '8809/tcp 123/udp'\nexit 0\n");
    for (const std::string& p : kPreparationCalls)
      write_file(p, "#!/bin/sh\necho \"$0\" >> '" + fakes_.calls_file() + "'\necho \"$0 ready\"\n",
                 0755);
  }

  void TearDown() override {
    if (saved_umask_) umask(*saved_umask_);
  }

  ProgramResult run_setup() { return run_program({built_program("tools", "kord_setup")}); }

  // The recorded calls of one kind, in order.
  std::vector<std::string> calls_starting(const std::string& prefix) const {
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

std::string expected_output(const std::string& between_port_and_listing = "") {
  return "\nInstalacja Serwera Centralnego\n\n --- PORT ---\n" + between_port_and_listing +
         "8809/tcp 123/udp\n"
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
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all.front(), kChmodCalls.front());
  EXPECT_EQ(all.back(), kPreparationCalls.back());
  EXPECT_TRUE(is_directory_with_mode("DISK", 0755));
}

TEST_F(KordSetupRun, ConfiguredPortGoesIntoBothZones) {
  write_file("vexaKORD.config", "# settings\nPORT_CENTRAL=9123&\nTEST=0&\n");
  ProgramResult r = run_setup();
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(calls_starting("sudo "), firewall_calls("9123"));
}

TEST_F(KordSetupRun, PortTextStaysOneArgument) {
  write_file("vexaKORD.config", "PORT_CENTRAL=1 -x;touch owned&\n");
  ProgramResult r = run_setup();
  EXPECT_EQ(r.exit_status, 0);
  auto sudo = calls_starting("sudo ");
  ASSERT_EQ(sudo.size(), 5u);
  EXPECT_EQ(sudo[0], "sudo firewall-cmd --zone=public --permanent --add-port=1 -x;touch owned/tcp");
  // Each of the two port commands got its three arguments, no more.
  auto counts = calls_starting("firewall-cmd argc=");
  ASSERT_EQ(counts.size(), 5u);
  EXPECT_EQ(counts[0], "firewall-cmd argc=3");
  EXPECT_EQ(counts[1], "firewall-cmd argc=3");
  EXPECT_FALSE(exists("owned"));
}

TEST_F(KordSetupRun, OverlongPortIsRefusedAndTheDefaultUsed) {
  write_file("vexaKORD.config", "PORT_CENTRAL=" + std::string(20, '8') + "&\n");
  ProgramResult r = run_setup();
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.output,
            expected_output("\n Error: PORT_CENTRAL in vexaKORD.config is too long, port 8809 used\n\n"));
  EXPECT_EQ(calls_starting("sudo "), firewall_calls("8809"));
}

TEST_F(KordSetupRun, StorageRootIsNotWritableByOthersWhateverTheUmask) {
  mode_t saved = umask(0);
  ProgramResult r = run_setup();
  umask(saved);
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_TRUE(is_directory_with_mode("DISK", 0755));
}

TEST_F(KordSetupRun, SecondRunCreatesNothingTwiceAndRunsEverythingAgain) {
  ASSERT_EQ(run_setup().exit_status, 0);
  write_file("DISK/marker", "kept");
  ProgramResult second = run_setup();
  EXPECT_EQ(second.exit_status, 0);
  EXPECT_EQ(second.output, expected_output());
  EXPECT_EQ(read_file_or_empty("DISK/marker"), "kept");
  EXPECT_EQ(calls_starting("sudo ").size(), 10u);
  EXPECT_EQ(preparation_calls().size(), 8u);
}

TEST_F(KordSetupRun, MissingProgramsDoNotStopTheRun) {
  for (const std::string& p : kPreparationCalls) ::unlink(p.c_str());
  ProgramResult r = run_setup();
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_NE(r.output.find("--- Koniec Instalacji Systemu ---"), std::string::npos) << r.output;
  EXPECT_EQ(calls_starting("sudo ").size(), 5u);
}

TEST_F(KordSetupRun, NotRootDoesNothing) {
  if (access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "needs setpriv";
  chmod(dir_.path().c_str(), 0777);
  chmod(fakes_.dir().c_str(), 0755);
  write_file(fakes_.calls_file(), "", 0666);
  ProgramResult r = run_program({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                 built_program("tools", "kord_setup")});
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.output, "\n Login as root!\n\n");
  EXPECT_FALSE(exists("DISK"));
  EXPECT_EQ(fakes_.calls(), "");
}

}  // namespace
}  // namespace kord::testing

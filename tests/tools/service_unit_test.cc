// vexaKORD.service as `cmake --install` writes it into an installation directory: the settings
// that make it the server of that directory, its hardening, and `systemd-analyze verify` on it.

#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/process.h"
#include "tests/support/scratch.h"
#include "tests/tools/install_build.h"
#include "tests/tools/programs.h"

#ifndef KORD_CMAKE_COMMAND
#define KORD_CMAKE_COMMAND "cmake"
#endif

namespace kord::testing {
namespace {

std::string real_path(const std::string& path) {
  char buf[PATH_MAX];
  return realpath(path.c_str(), buf) ? std::string(buf) : path;
}

// The unit's lines that set something, in order: comments and blank lines left out.
std::vector<std::string> setting_lines(const std::string& unit) {
  std::vector<std::string> out;
  for (const auto& line : lines_of(unit))
    if (!line.empty() && line[0] != '#') out.push_back(line);
  return out;
}

// The absolute path of a program found on PATH, or "".
std::string on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  for (std::size_t at = 0; at <= dirs.size();) {
    std::size_t colon = dirs.find(':', at);
    if (colon == std::string::npos) colon = dirs.size();
    const std::string candidate = dirs.substr(at, colon - at) + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    at = colon + 1;
  }
  return "";
}

class ServiceUnit : public ::testing::Test {
 protected:
  // Installs the build into a directory named `name` in a scratch directory; its real path.
  std::string install(const std::string& name) {
    const std::string prefix = real_path(scratch_.path()) + "/" + name;
    ProgramResult r = install_build(prefix);
    EXPECT_TRUE(r.succeeded()) << r.output;
    return prefix;
  }

  ScratchDir scratch_{false};
};

// The whole unit past its comments, for the directory p as the unit writes it ("%" doubled).
std::vector<std::string> expected_settings(const std::string& p) {
  return {
      "[Unit]",
      "Description=vexaKORD central registry server",
      "After=network-online.target",
      "Wants=network-online.target",
      "StartLimitIntervalSec=60",
      "StartLimitBurst=5",
      "RequiresMountsFor=\"" + p + "/DISK\"",
      "[Service]",
      "Type=exec",
      "WorkingDirectory=" + p,
      "ExecStart=\"" + p + "/BIN/vexaKORD\"",
      "ExecReload=/bin/kill -HUP $MAINPID",
      "Restart=on-failure",
      "RestartSec=5s",
      "NoNewPrivileges=yes",
      "ProtectSystem=strict",
      "ReadWritePaths=\"" + p + "/DISK\" \"" + p + "\"",
      "ReadOnlyPaths=\"" + p + "/BIN\" \"-" + p + "/keyschedule.config\"",
      "ReadOnlyPaths=\"-" + p + "/vexaRIDA.config\" \"-" + p + "/starter\"",
      "ReadOnlyPaths=\"-" + p + "/halter\" \"-" + p + "/kord_setup\"",
      "ReadOnlyPaths=\"-" + p + "/warden_setup\"",
      "PrivateTmp=yes",
      "ProtectHome=yes",
      "ProtectKernelTunables=yes",
      "ProtectKernelModules=yes",
      "ProtectKernelLogs=yes",
      "ProtectControlGroups=yes",
      "ProtectHostname=yes",
      "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6 AF_NETLINK",
      "RestrictNamespaces=yes",
      "RestrictRealtime=yes",
      "RestrictSUIDSGID=yes",
      "LockPersonality=yes",
      "MemoryDenyWriteExecute=yes",
      "SystemCallArchitectures=native",
      "[Install]",
      "WantedBy=multi-user.target",
  };
}

TEST_F(ServiceUnit, NamesTheInstallationDirectoryAndItsHardening) {
  const std::string prefix = install("vexa");
  const std::string unit = read_file_or_empty(prefix + "/vexaKORD.service");
  ASSERT_FALSE(unit.empty()) << "no vexaKORD.service in " << prefix;
  EXPECT_EQ(setting_lines(unit), expected_settings(prefix));
  EXPECT_NE(unit.find("#   " + prefix + "\n"), std::string::npos) << unit;
  // Its logrotate file beside it, for the audit trail and the server's output of this directory.
  const std::string logrotate = read_file_or_empty(prefix + "/vexaKORD.logrotate");
  EXPECT_NE(logrotate.find("\"" + prefix + "/DISK/audit.log\" \"" + prefix + "/vexaKORD.out\" {\n"),
            std::string::npos)
      << logrotate;
  for (const char* line : {"    compress\n", "    rotate 366\n", "    create 0600 root root\n",
                           "--signal=HUP vexaKORD.service"})
    EXPECT_NE(logrotate.find(line), std::string::npos) << line;
}

TEST_F(ServiceUnit, PercentInThePathIsWrittenAsASpecifierEscape) {
  const std::string prefix = install("vexa 100%");
  const std::string unit = read_file_or_empty(prefix + "/vexaKORD.service");
  const std::string escaped = prefix.substr(0, prefix.size() - 1) + "%%";
  EXPECT_EQ(setting_lines(unit), expected_settings(escaped));
}

TEST_F(ServiceUnit, PathThatCannotBeWrittenSafelyGetsNoUnit) {
  // A quote would end the quoted paths early; the rest of the install is done all the same.
  const std::string prefix = install("vexa\"x");
  EXPECT_TRUE(exists(prefix + "/BIN/vexaKORD"));
  EXPECT_FALSE(exists(prefix + "/vexaKORD.service"));
}

TEST_F(ServiceUnit, IsReplacedAtEveryInstall) {
  const std::string prefix = install("vexa");
  const std::string first = read_file_or_empty(prefix + "/vexaKORD.service");
  write_file(prefix + "/vexaKORD.service", "[Service]\nExecStart=/bin/false\n");
  install("vexa");
  EXPECT_EQ(read_file_or_empty(prefix + "/vexaKORD.service"), first);
}

TEST_F(ServiceUnit, PassesSystemdAnalyzeVerify) {
  const std::string analyze = on_path("systemd-analyze");
  if (analyze.empty()) GTEST_SKIP() << "systemd-analyze is not installed (package systemd)";
  for (const char* name : {"vexa", "vexa 100%"}) {
    SCOPED_TRACE(name);
    const std::string prefix = install(name);
    // Its own words count too: verify warns of unknown keys and bad values yet ends with 0.
    const std::string out = scratch_ / "verify.txt";
    pid_t pid = start_program({analyze, "verify", prefix + "/vexaKORD.service"}, prefix, out);
    ASSERT_GT(pid, 0);
    auto status = wait_exit(pid, std::chrono::seconds(60));
    if (!status) stop_program(pid);
    const std::string said = read_file_or_empty(out);
    if (status && *status != 0 &&
        (said.find("Failed to initialize manager") != std::string::npos ||
         said.find("Failed to setup working directory") != std::string::npos))
      GTEST_SKIP() << "systemd-analyze cannot run here: " << said;
    EXPECT_EQ(status, std::optional<int>(0)) << said;
    EXPECT_EQ(said, "");
  }
}

TEST_F(ServiceUnit, VerifyCatchesAUnitThatCannotStart) {
  // The check above is worth something only if verify looks at the unit: one whose program is
  // missing must fail it.
  const std::string analyze = on_path("systemd-analyze");
  if (analyze.empty()) GTEST_SKIP() << "systemd-analyze is not installed (package systemd)";
  const std::string prefix = install("vexa");
  ASSERT_EQ(::unlink((prefix + "/BIN/vexaKORD").c_str()), 0);
  const std::string out = scratch_ / "verify.txt";
  pid_t pid = start_program({analyze, "verify", prefix + "/vexaKORD.service"}, prefix, out);
  ASSERT_GT(pid, 0);
  auto status = wait_exit(pid, std::chrono::seconds(60));
  if (!status) stop_program(pid);
  EXPECT_NE(status, std::optional<int>(0)) << read_file_or_empty(out);
  EXPECT_NE(read_file_or_empty(out).find("BIN/vexaKORD"), std::string::npos)
      << read_file_or_empty(out);
}

}  // namespace
}  // namespace kord::testing

// --help and --version of every installed program: answered at once with exit status 0, the
// version taken from the installation's BIN/version, and nothing started or written.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "common/process.h"
#include "tests/support/scratch.h"
#include "tests/tools/install_build.h"

#ifndef KORD_CMAKE_COMMAND
#define KORD_CMAKE_COMMAND "cmake"
#endif

namespace kord::testing {
namespace {

struct Program {
  const char* dir;  // its folder in the build tree, and in the installation
  const char* name;
  const char* installed_in;
};

const Program kPrograms[] = {
    {"central", "vexaKORD", "BIN"},         {"rida", "vexaRIDA", "BIN"},
    {"client", "kord_client", "BIN"},       {"central", "kord_check", "BIN"},
    {"node", "talo_node", "BIN"},           {"central", "idcounter", "BIN"},
    {"central", "setup_uid32base", "BIN"},  {"central", "setup_pesel", "BIN"},
    {"central", "setup_list", "BIN"},       {"central", "setup_start_code", "BIN"},
    {"tools", "kord_setup", "."},           {"tools", "starter", "."},
    {"tools", "halter", "."},               {"tools", "warden_setup", "."},
};

bool directory_is_empty(const std::string& dir) {
  return std::filesystem::is_empty(std::filesystem::path(dir));
}

TEST(HelpAndVersion, EveryProgramAnswersWithoutStartingAnything) {
  ScratchDir dir;  // the working directory: whatever a program starts or writes shows here
  for (const Program& p : kPrograms) {
    SCOPED_TRACE(p.name);
    ProgramResult help = run_program({built_program(p.dir, p.name), "--help"});
    ASSERT_TRUE(help.started);
    EXPECT_EQ(help.exit_status, 0);
    EXPECT_EQ(help.output.rfind("usage: ", 0), 0u) << help.output;
    EXPECT_NE(help.output.find("--version"), std::string::npos) << help.output;
    EXPECT_EQ(help.output.back(), '\n');

    ProgramResult version = run_program({built_program(p.dir, p.name), "--version"});
    EXPECT_EQ(version.exit_status, 0);
    // From the build tree there is no BIN/version: the version the build was made with.
    EXPECT_EQ(version.output, std::string(p.name) + " " + KORD_PROJECT_VERSION + "\n");
    EXPECT_TRUE(directory_is_empty(dir.path()));
  }
}

TEST(HelpAndVersion, VersionIsTheInstallationsWhereverItRunsFrom) {
  ScratchDir dir;
  const std::string prefix = dir / "vexa";
  ProgramResult install = install_build(prefix);
  ASSERT_EQ(install.exit_status, 0) << install.output;
  write_file(prefix + "/BIN/version", "7.4.2-site\nLinux registry service\n");
  ScratchDir elsewhere;  // not the installation directory
  for (const Program& p : kPrograms) {
    SCOPED_TRACE(p.name);
    ProgramResult version =
        run_program({prefix + "/" + p.installed_in + "/" + p.name, "--version"});
    EXPECT_EQ(version.exit_status, 0);
    EXPECT_EQ(version.output, std::string(p.name) + " 7.4.2-site\n");
  }
  EXPECT_TRUE(directory_is_empty(elsewhere.path()));
}

}  // namespace
}  // namespace kord::testing

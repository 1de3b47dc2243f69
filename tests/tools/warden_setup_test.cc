// warden_setup: the unit text byte for byte, the user-name rules, and the dialogue answered
// through a pseudo-terminal with stand-ins for cp, chmod and systemctl first on PATH, so that
// nothing under /etc or in systemd is touched.

#include "tools/warden_setup.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "tests/support/scratch.h"
#include "tests/tools/programs.h"

namespace kord::testing {
namespace {

const std::string kUnitForSvc =
    "#autostart ipwarden\n"
    "#cp to /etc/systemd/system/ipwarden.service\n"
    "#systemctl start ipwarden\n"
    "#systemctl enable ipwarden\n"
    "#to remove service\n"
    "#systemctl stop ipwarden\n"
    "#systemctl disable ipwarden\n"
    "\n"
    "\n"
    "[Unit]\n"
    "Description=ipwarden daemon\n"
    "After=network.target\n"
    "\n"
    "[Service]\n"
    "Type=forking\n"
    "ExecStart=/home/svc/KORD-EXEC/RIDA_SERVER/ipwarden svc\n"
    "ExecReload=/bin/kill -HUP $MAINPID\n"
    "KillMode=process\n"
    "Restart=on-failure\n"
    "RestartSec=30s\n"
    "\n"
    "[Install]\n"
    "WantedBy=multi-user.target\n";

const std::string kUserQuestion = " Is corretct user name [Y]/N ? ";
const std::string kInstallQuestion = " Do you want install service: ipwarden.service [Y]/N ? ";
const std::string kEnableQuestion = " Do you want enable service: ipwarden.service [Y]/N ? ";

std::string user_line(const std::string& name) {
  return "\033[31m User name: " + name + "\n\033[0m";
}

TEST(ServiceFile, TextIsTheUnitByteForByte) {
  EXPECT_EQ(warden::service_file_text("svc"), kUnitForSvc);
}

TEST(ServiceFile, WrittenFileHoldsTheUnitText) {
  ScratchDir dir;
  ASSERT_EQ(warden::create_KORD_service_file("ipwarden.service", "svc"), 0);
  EXPECT_EQ(read_file_or_empty("ipwarden.service"), kUnitForSvc);
  // A second write replaces the first, it does not add to it.
  write_file("ipwarden.service", std::string(5000, 'x'));
  ASSERT_EQ(warden::create_KORD_service_file("ipwarden.service", "svc"), 0);
  EXPECT_EQ(read_file_or_empty("ipwarden.service"), kUnitForSvc);
}

TEST(ServiceFile, UncreatableFilePrintsErrorLine) {
  ScratchDir dir;
  ::testing::internal::CaptureStdout();
  int result = warden::create_KORD_service_file("no/such/dir/ipwarden.service", "svc");
  std::fflush(stdout);
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(result, -1);
  EXPECT_EQ(out, "\033[31mError: can't open file no/such/dir/ipwarden.service for write\n\033[0m");
}

TEST(UserName, OnlyPlainNamesAreSafe) {
  struct Case {
    std::string name;
    bool safe;
  } cases[] = {
      {"svc", true},
      {"john.doe_2-x", true},
      {"A9", true},
      {"x-", true},
      {"", false},
      {"-svc", false},
      {"a b", false},
      {"a\tb", false},
      {"svc\nExecStartPre=/bin/sh -c id", false},
      {"a/b", false},
      {"../etc", false},
      {"..", false},      // /home/.. would leave the home directories
      {".", false},
      {"..x", true},
      {".x", true},
      {"$USER", false},
      {"a;b", false},
      {"\xc5\xbc" "ona", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(warden::user_name_is_safe(c.name), c.safe);
  }
}

// The built program on a terminal, as root, in a scratch directory, with the stand-ins first on
// PATH. The stand-in cp keeps a copy of what it was asked to install.
class WardenDialogue : public ::testing::Test {
 protected:
  void SetUp() override {
    if (getuid() != 0) GTEST_SKIP() << "needs root";
    const char* user = std::getenv("USER");
    if (user) saved_user_ = user;
    fakes_.add_script("cp", "cat \"$1\" > '" + installed_copy() + "'\n");
    fakes_.add("chmod");
    fakes_.add("systemctl");
  }
  void TearDown() override {
    if (saved_user_) setenv("USER", saved_user_->c_str(), 1);
    else unsetenv("USER");
  }
  std::string installed_copy() const { return fakes_.dir() + "/installed.service"; }

  std::unique_ptr<TerminalSession> start(std::vector<std::string> args) {
    args.insert(args.begin(), built_program("tools", "warden_setup"));
    auto session = std::make_unique<TerminalSession>(args);
    EXPECT_TRUE(session->started());
    return session;
  }
  // Answers the questions in order with keys; returns the whole output, carriage returns out.
  std::string answer(TerminalSession& s, const std::vector<std::pair<std::string, std::string>>& qa) {
    for (const auto& [question, key] : qa) {
      EXPECT_TRUE(s.wait_for(question)) << s.plain_output();
      EXPECT_TRUE(s.type_key(key)) << "no key-at-a-time read for " << question;
    }
    auto status = s.finish();
    EXPECT_EQ(status, std::optional<int>(0));
    return s.plain_output();
  }

  ScratchDir dir_;
  FakePrograms fakes_;
  std::optional<std::string> saved_user_;
};

TEST_F(WardenDialogue, EnterThreeTimesInstallsStartsAndEnables) {
  auto s = start({"svc"});
  std::string out = answer(*s, {{kUserQuestion, "\r"}, {kInstallQuestion, "\r"},
                                {kEnableQuestion, "\r"}});
  // Keys are read without echo: nothing but the program's own text is on the screen.
  EXPECT_EQ(out, user_line("svc") + kUserQuestion + "\n\n" + kInstallQuestion + "\n\n" +
                     kEnableQuestion + "\n\n");
  EXPECT_EQ(read_file_or_empty(installed_copy()), kUnitForSvc);
  EXPECT_EQ(fakes_.call_lines(),
            (std::vector<std::string>{"cp ipwarden.service /etc/systemd/system/",
                                      "chmod 644 /etc/systemd/system/ipwarden.service",
                                      "systemctl daemon-reload",
                                      "systemctl start ipwarden.service",
                                      "systemctl enable ipwarden.service"}));
  EXPECT_FALSE(exists("ipwarden.service")) << "the local copy is removed";
}

TEST_F(WardenDialogue, AnswersDecideHowFarItGoes) {
  const std::vector<std::string> install_calls = {
      "cp ipwarden.service /etc/systemd/system/", "chmod 644 /etc/systemd/system/ipwarden.service",
      "systemctl daemon-reload", "systemctl start ipwarden.service"};
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> answers;
    std::vector<std::string> calls;
  } cases[] = {
      {"N to the name", {{kUserQuestion, "N"}}, {}},
      {"n to the name", {{kUserQuestion, "n"}}, {}},
      {"n to installing", {{kUserQuestion, "\r"}, {kInstallQuestion, "n"}}, {}},
      {"N to enabling", {{kUserQuestion, "y"}, {kInstallQuestion, "Y"}, {kEnableQuestion, "N"}},
       install_calls},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(fakes_.calls_file().c_str());
    ::unlink(installed_copy().c_str());
    auto s = start({"svc"});
    std::string out = answer(*s, c.answers);
    EXPECT_EQ(fakes_.call_lines(), c.calls);
    EXPECT_FALSE(exists("ipwarden.service")) << "no unit file left behind";
    EXPECT_EQ(out.find(kEnableQuestion) != std::string::npos, c.answers.size() == 3) << out;
  }
}

TEST_F(WardenDialogue, NameComesFromOneArgumentOrElseFromUser) {
  const std::string forty(40, 'a'), forty_one(41, 'b');
  const std::string too_long = "\033[31mError: user name is too long (<40)!\n\033[0m";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* user;  // nullptr: USER unset
    std::string shown;  // the name asked about, or empty
    std::string error;  // the refusal, when there is one
  } cases[] = {
      {"forty characters accepted", {forty}, "envuser", forty, ""},
      {"forty-one from the argument", {forty_one}, "envuser", "", too_long},
      {"forty-one from USER", {}, forty_one.c_str(), "", too_long},
      {"no argument", {}, "envuser", "envuser", ""},
      {"two arguments: USER", {"first", "second"}, "envuser", "envuser", ""},
      {"two arguments, USER too long", {"first", "second"}, forty_one.c_str(), "", too_long},
      {"no name at all", {}, nullptr, "", "\033[31mError: can't get user name\n\033[0m"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.user) setenv("USER", c.user, 1);
    else unsetenv("USER");
    auto s = start(c.args);
    if (c.shown.empty()) {
      EXPECT_EQ(s->finish(), std::optional<int>(0));
      EXPECT_EQ(s->plain_output(), c.error);
    } else {
      std::string out = answer(*s, {{kUserQuestion, "N"}});
      EXPECT_EQ(out, user_line(c.shown) + kUserQuestion + "\n");
    }
    EXPECT_EQ(fakes_.calls(), "");
  }
}

TEST_F(WardenDialogue, NameThatCouldChangeTheUnitIsRefused) {
  for (std::string name : {"svc\nExecStartPre=/bin/touch /tmp/owned", "svc extra-argument",
                           "-svc", "../../root", "..", ""}) {
    SCOPED_TRACE(name);
    auto s = start({name});
    EXPECT_EQ(s->finish(), std::optional<int>(0));
    EXPECT_EQ(s->plain_output(), "\033[31mError: incorrect user name\n\033[0m");
    EXPECT_FALSE(exists("ipwarden.service"));
    EXPECT_EQ(fakes_.calls(), "");
  }
}

TEST_F(WardenDialogue, UncreatableUnitFileStillAsksAboutInstalling) {
  ASSERT_EQ(mkdir("ipwarden.service", 0755), 0);  // a directory where the file should be
  auto s = start({"svc"});
  std::string out = answer(*s, {{kUserQuestion, "\r"}, {kInstallQuestion, "n"}});
  EXPECT_NE(out.find("\033[31mError: can't open file ipwarden.service for write\n\033[0m"),
            std::string::npos)
      << out;
  EXPECT_EQ(fakes_.calls(), "");
}

TEST_F(WardenDialogue, NotRootWritesNothing) {
  if (access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "needs setpriv";
  chmod(dir_.path().c_str(), 0777);
  chmod(fakes_.dir().c_str(), 0755);
  write_file(fakes_.calls_file(), "", 0666);
  TerminalSession s({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                     built_program("tools", "warden_setup"), "svc"});
  ASSERT_TRUE(s.started());
  EXPECT_EQ(s.finish(), std::optional<int>(0));
  EXPECT_EQ(s.plain_output(), "\033[31mMust be root!\n\033[0m");
  EXPECT_FALSE(exists("ipwarden.service"));
  EXPECT_EQ(fakes_.calls(), "");
}

}  // namespace
}  // namespace kord::testing

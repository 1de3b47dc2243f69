// warden_setup: the unit text byte for byte, the user-name rules, and the dialogue answered
// through a pseudo-terminal with stand-ins for cp, chmod and systemctl first on PATH, so that
// nothing under /etc or in systemd is touched.

#include "tools/warden_setup.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <grp.h>
#include <pwd.h>

#include <cstdlib>
#include <functional>
#include <tuple>

#include "tests/support/scratch.h"
#include "tests/tools/programs.h"

namespace kord::testing {
namespace {

// Written out in full instead of being built from a name, so a change to the unit text has to be
// made here too. The user name svc appears twice in ExecStart: in the path and as the argument.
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

// The questions are compared letter by letter, trailing space included. They serve both as the
// text to wait for on the terminal and as part of the expected screen.
const std::string kUserQuestion = " Is corretct user name [Y]/N ? ";
const std::string kInstallQuestion = " Do you want install service: ipwarden.service [Y]/N ? ";
const std::string kEnableQuestion = " Do you want enable service: ipwarden.service [Y]/N ? ";

// The newline comes before the code that resets the colour, and the whole-screen comparisons
// depend on that order.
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
  // The 5000 filler bytes are longer than the unit, so a write that did not empty the file first
  // would leave a tail of x behind it.
  ASSERT_EQ(warden::create_KORD_service_file("ipwarden.service", "svc"), 0);
  EXPECT_EQ(read_file_or_empty("ipwarden.service"), kUnitForSvc);
}

// The parent directories do not exist, so creating the file fails even for root, whom permission
// bits would not stop.
TEST(ServiceFile, UncreatableFilePrintsErrorLine) {
  ScratchDir dir;
  ::testing::internal::CaptureStdout();
  int result = warden::create_KORD_service_file("no/such/dir/ipwarden.service", "svc");
  // Text still in the stdio buffer would be missing from the capture, so it is pushed out first.
  std::fflush(stdout);
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(result, -1);
  EXPECT_EQ(out, "\033[31mError: can't open file no/such/dir/ipwarden.service for write\n\033[0m");
}

// Accepted are ASCII letters, digits, dot, underscore and hyphen, but not an empty name, a leading
// hyphen, or "." and "..". The name goes into the ExecStart line as a path part and as an
// argument: a space would add an argument, a slash would change the path, and a newline would
// start a directive of its own.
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

// A uid and gid that no account and no group has, for files of "another account".
std::pair<uid_t, gid_t> unused_ids() {
  // Tries 54321, 54322 and so on until a number is free both as uid and as gid. The findings print
  // a name where there is one, as in "group root (gid 0)", so an id in use would change the
  // expected texts.
  uid_t uid = 54321;
  while (getpwuid(uid) != nullptr || getgrgid(uid) != nullptr) ++uid;
  return {uid, static_cast<gid_t>(uid)};
}

// A tree standing in for "/" with ipwarden of user svc: every part root's, 0755, unless a case
// changes it.
class IpwardenTree {
 public:
  // Builds the starting state in which nothing is found. The modes are set explicitly so that they
  // do not depend on how the directories were created, and the owner is root because the fixture
  // skips the test for other users.
  IpwardenTree() {
    std::tie(other_uid_, other_gid_) = unused_ids();
    make_dirs(at("/home/svc/KORD-EXEC/RIDA_SERVER"));
    write_file(at(kProgram), "#!/bin/sh\n", 0755);
    for (const char* p : {"/", "/home", "/home/svc", "/home/svc/KORD-EXEC",
                          "/home/svc/KORD-EXEC/RIDA_SERVER"})
      chmod(at(p).c_str(), 0755);
  }
  // Turns a path inside the tree into the real path on disk. "/" is handled apart so that the
  // result has no trailing slash.
  std::string at(const std::string& path) const {
    return path == "/" ? root_.path() : root_.path() + path;
  }
  // lchown changes a link itself and not what it points to; set_mode below follows links, as chmod
  // does.
  void give_away(const std::string& path) const {
    EXPECT_EQ(lchown(at(path).c_str(), other_uid_, other_gid_), 0) << path;
  }
  void set_mode(const std::string& path, mode_t mode) const {
    EXPECT_EQ(chmod(at(path).c_str(), mode), 0) << path;
  }
  // The tree's root is passed separately, so the findings name paths as seen from inside it:
  // "/home/svc", without the scratch directory in front.
  std::vector<warden::PathFinding> findings() const {
    return warden::ipwarden_path_findings(root_.path(), "svc");
  }
  std::vector<std::string> finding_texts() const {
    std::vector<std::string> texts;
    for (const auto& f : findings()) texts.push_back(f.text);
    return texts;
  }
  // An id without an account appears in the findings as its bare number, and other_group() does
  // the same for groups.
  std::string other() const { return "uid " + std::to_string(other_uid_); }
  std::string other_group() const { return "gid " + std::to_string(other_gid_); }

  // A path inside the tree. It has to go through at() before it is used on disk.
  static constexpr const char* kProgram = "/home/svc/KORD-EXEC/RIDA_SERVER/ipwarden";

 private:
  ScratchDir root_{false};
  uid_t other_uid_ = 0;
  gid_t other_gid_ = 0;
};

class IpwardenPath : public ::testing::Test {
 protected:
  void SetUp() override {
    if (getuid() != 0) GTEST_SKIP() << "needs root to give files to other accounts";
  }
  static constexpr const char* kProgram = IpwardenTree::kProgram;
};

TEST_F(IpwardenPath, RootsOwnAndClosedToOthersIsFine) {
  IpwardenTree tree;
  EXPECT_EQ(warden::ipwarden_path("svc"), kProgram);
  EXPECT_EQ(tree.finding_texts(), std::vector<std::string>{});
  // No findings give an empty text, not a heading with nothing under it.
  EXPECT_EQ(warden::ownership_warning("svc", {}), "");
  // Group and others may read and run; only writing counts.
  tree.set_mode(kProgram, 0555);
  // 0711 leaves group and others without read permission, yet with no write bit there is nothing
  // to report.
  tree.set_mode("/home/svc", 0711);
  EXPECT_EQ(tree.finding_texts(), std::vector<std::string>{});
}

TEST_F(IpwardenPath, EveryPartThatAnotherAccountCanChangeIsFound) {
  using Texts = std::vector<std::string>;
  // A std::string, because the cases append to it with +, which two plain character pointers do
  // not allow. The lambdas hold it by reference, so it must outlive the table.
  const std::string program = kProgram;
  struct Case {
    const char* name;
    std::function<void(const IpwardenTree&)> change;
    // A function and not a fixed list, because the expected text can hold the ids that the case's
    // own tree picked.
    std::function<Texts(const IpwardenTree&)> found;
  } cases[] = {
      {"ipwarden owned by a user", [&](const IpwardenTree& t) { t.give_away(program); },
       [&](const IpwardenTree& t) { return Texts{program + " is owned by " + t.other()}; }},
      {"a group-writable directory",
       [](const IpwardenTree& t) { t.set_mode("/home/svc/KORD-EXEC", 0775); },
       [](const IpwardenTree&) {
         return Texts{"/home/svc/KORD-EXEC is writable by group root (gid 0)"};
       }},
      {"a home of the user's own, open to all",
       [](const IpwardenTree& t) {
         t.give_away("/home/svc");
         t.set_mode("/home/svc", 0777);
       },
       [](const IpwardenTree& t) {
         // One part gives one finding, however many ways it is open: the owner first, then the
         // group, then everyone else.
         return Texts{"/home/svc is owned by " + t.other() + " and writable by group " +
                      t.other_group() + " and writable by every account"};
       }},
      {"ipwarden writable by others", [&](const IpwardenTree& t) { t.set_mode(program, 0757); },
       [&](const IpwardenTree&) { return Texts{program + " is writable by every account"}; }},
      {"the top directory, sticky or not", [](const IpwardenTree& t) { t.set_mode("/", 01777); },
       [](const IpwardenTree&) {
         // The sticky bit in 01777 does not excuse the write bits, so both the group and the
         // others are reported.
         return Texts{"/ is writable by group root (gid 0) and writable by every account"};
       }},
      {"two at once, top down",
       [](const IpwardenTree& t) {
         // The lower directory is changed first, yet the expected list starts with /home: findings
         // follow the path from the top, not the order of the changes.
         t.give_away("/home/svc/KORD-EXEC/RIDA_SERVER");
         t.set_mode("/home", 0775);
       },
       [](const IpwardenTree& t) {
         return Texts{"/home is writable by group root (gid 0)",
                      "/home/svc/KORD-EXEC/RIDA_SERVER is owned by " + t.other()};
       }},
      {"a link into a directory that others can change",
       [](const IpwardenTree& t) {
         // Builds a second route to ipwarden under /srv in which only /srv/open can be changed by
         // others, then puts a link in place of KORD-EXEC. The path as written looks closed
         // throughout, so the finding appears only if the link is followed and the directories on
         // the way to its target are judged too.
         make_dirs(t.at("/srv/open/KE/RIDA_SERVER"));
         for (const char* d : {"/srv", "/srv/open/KE", "/srv/open/KE/RIDA_SERVER"})
           t.set_mode(d, 0755);
         // 0757 gives write permission to others but not to the group, so the finding names only
         // "every account".
         t.set_mode("/srv/open", 0757);
         write_file(t.at("/srv/open/KE/RIDA_SERVER/ipwarden"), "#!/bin/sh\n", 0755);
         // The real directory has to go first, since symlink fails when the name already exists.
         remove_tree(t.at("/home/svc/KORD-EXEC"));
         EXPECT_EQ(symlink(t.at("/srv/open/KE").c_str(), t.at("/home/svc/KORD-EXEC").c_str()), 0);
       },
       [](const IpwardenTree&) { return Texts{"/srv/open is writable by every account"}; }},
      {"missing ipwarden in a closed directory",
       [&](const IpwardenTree& t) { ::unlink(t.at(program).c_str()); },
       [](const IpwardenTree&) { return Texts{}; }},
      {"missing directory below one of the user's",
       [](const IpwardenTree& t) {
         // The parts below KORD-EXEC do not exist, so there is nothing of them to judge. Whoever
         // owns the last existing directory can create them, and that is why it is still reported.
         remove_tree(t.at("/home/svc/KORD-EXEC/RIDA_SERVER"));
         t.give_away("/home/svc/KORD-EXEC");
       },
       [](const IpwardenTree& t) {
         return Texts{"/home/svc/KORD-EXEC is owned by " + t.other()};
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh tree, so no change carries over into the next.
    IpwardenTree tree;
    c.change(tree);
    EXPECT_EQ(tree.finding_texts(), c.found(tree));
  }
}

TEST_F(IpwardenPath, WarningSaysWhatItAllowsAndHowToPutItRight) {
  IpwardenTree tree;
  // The program is changed before its directory, but the warning lists the directory first. In the
  // commands the chown line comes before the chmod line, and go-w takes 0775 back to 0755.
  tree.give_away(kProgram);
  tree.set_mode("/home/svc/KORD-EXEC", 0775);
  const std::string expected =
      "\033[31m Warning: the unit runs /home/svc/KORD-EXEC/RIDA_SERVER/ipwarden as root, but\n"
      "   /home/svc/KORD-EXEC is writable by group root (gid 0)\n"
      "   /home/svc/KORD-EXEC/RIDA_SERVER/ipwarden is owned by " + tree.other() + "\n"
      " Each account named here can put a program of its own in ipwarden's place, directly or\n"
      " by replacing a directory on its path, and systemd will run that program as root: the\n"
      " account can become root. Put it right before the unit is installed:\n"
      "   chown root /home/svc/KORD-EXEC/RIDA_SERVER/ipwarden\n"
      "   chmod go-w /home/svc/KORD-EXEC\n"
      "\033[0m";
  EXPECT_EQ(warden::ownership_warning("svc", tree.findings()), expected);
}

// The built program on a terminal, as root, in a scratch directory, with the stand-ins first on
// PATH. The stand-in cp keeps a copy of what it was asked to install.
class WardenDialogue : public ::testing::Test {
 protected:
  void SetUp() override {
    if (getuid() != 0) GTEST_SKIP() << "needs root";
    const char* user = std::getenv("USER");
    // A copy is kept because a later setenv may overwrite the text that getenv points to. The
    // optional tells an unset USER from an empty one, so TearDown can restore either.
    if (user) saved_user_ = user;
    fakes_.add_script("cp", "cat \"$1\" > '" + installed_copy() + "'\n");
    fakes_.add("chmod");
    fakes_.add("systemctl");
    // ipwarden's path is judged in a tree of the test's own, root's and closed (mkdtemp).
    setenv(warden::kTestRootVariable, root_.path().c_str(), 1);
  }
  void TearDown() override {
    // The environment belongs to the whole test process, so what a test did to USER would
    // otherwise reach the tests after it.
    if (saved_user_) setenv("USER", saved_user_->c_str(), 1);
    else unsetenv("USER");
    unsetenv(warden::kTestRootVariable);
  }
  std::string installed_copy() const { return fakes_.dir() + "/installed.service"; }

  // Puts the program's path in front, so callers pass only its arguments. The session inherits the
  // environment as it is now, so USER must be set before this call.
  std::unique_ptr<TerminalSession> start(std::vector<std::string> args) {
    args.insert(args.begin(), built_program("tools", "warden_setup"));
    auto session = std::make_unique<TerminalSession>(args);
    EXPECT_TRUE(session->started());
    return session;
  }
  // Answers the questions in order with keys; returns the whole output, carriage returns out.
  std::string answer(TerminalSession& s, const std::vector<std::pair<std::string, std::string>>& qa) {
    // Waits for each question before its key is typed, so no key arrives ahead of the read it is
    // meant for. A question that never comes fails the test here.
    for (const auto& [question, key] : qa) {
      EXPECT_TRUE(s.wait_for(question)) << s.plain_output();
      EXPECT_TRUE(s.type_key(key)) << "no key-at-a-time read for " << question;
    }
    auto status = s.finish();
    // The dialogue ends with status 0 after a no as well, so tests tell the outcomes apart by the
    // screen and the recorded calls.
    EXPECT_EQ(status, std::optional<int>(0));
    return s.plain_output();
  }

  // The tests look for ipwarden.service by its bare name, relative to the working directory. root_
  // is a separate tree used only for judging ipwarden's path.
  ScratchDir dir_;
  ScratchDir root_{false};
  FakePrograms fakes_;
  std::optional<std::string> saved_user_;
};

TEST_F(WardenDialogue, EnterThreeTimesInstallsStartsAndEnables) {
  auto s = start({"svc"});
  // Enter arrives as a carriage return and takes the default, which is yes. A yes is followed by
  // two newlines on the screen, a no by one.
  std::string out = answer(*s, {{kUserQuestion, "\r"}, {kInstallQuestion, "\r"},
                                {kEnableQuestion, "\r"}});
  // Keys are read without echo: nothing but the program's own text is on the screen.
  EXPECT_EQ(out, user_line("svc") + kUserQuestion + "\n\n" + kInstallQuestion + "\n\n" +
                     kEnableQuestion + "\n\n");
  EXPECT_EQ(read_file_or_empty(installed_copy()), kUnitForSvc);
  // The order matters: the unit is in place with its final mode before daemon-reload, and systemd
  // must have read it before it can start or enable it.
  EXPECT_EQ(fakes_.call_lines(),
            (std::vector<std::string>{"cp ipwarden.service /etc/systemd/system/",
                                      "chmod 644 /etc/systemd/system/ipwarden.service",
                                      "systemctl daemon-reload",
                                      "systemctl start ipwarden.service",
                                      "systemctl enable ipwarden.service"}));
  EXPECT_FALSE(exists("ipwarden.service")) << "the local copy is removed";
}

TEST_F(WardenDialogue, AnswersDecideHowFarItGoes) {
  // The calls a yes to installing leads to. Answering N to enabling takes none of them back; only
  // the enable call is missing.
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
    // The records of the case before were deleted just above, so the calls compared below belong
    // to this session alone.
    auto s = start({"svc"});
    std::string out = answer(*s, c.answers);
    EXPECT_EQ(fakes_.call_lines(), c.calls);
    EXPECT_FALSE(exists("ipwarden.service")) << "no unit file left behind";
    // Only the case with three answers gets as far as the enable question; in the others it must
    // not appear on the screen at all.
    EXPECT_EQ(out.find(kEnableQuestion) != std::string::npos, c.answers.size() == 3) << out;
  }
}

TEST_F(WardenDialogue, NameComesFromOneArgumentOrElseFromUser) {
  // Both sides of the length limit: 40 characters are accepted and 41 refused, although the
  // message says "<40".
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
      // A refused name also ends with status 0, so the error text is what shows the refusal.
      EXPECT_EQ(s->finish(), std::optional<int>(0));
      EXPECT_EQ(s->plain_output(), c.error);
    } else {
      // Answering N ends the dialogue right after the name has been shown, before anything is
      // installed.
      std::string out = answer(*s, {{kUserQuestion, "N"}});
      EXPECT_EQ(out, user_line(c.shown) + kUserQuestion + "\n");
    }
    EXPECT_EQ(fakes_.calls(), "");
  }
}

TEST_F(WardenDialogue, NameThatCouldChangeTheUnitIsRefused) {
  // Each name is passed as the single argument. The empty one is refused like the others and not
  // replaced by USER, so giving an empty name differs from giving none.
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
  // Opening a directory for writing fails for root too, which makes the write fail without
  // touching permissions.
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
  // Started directly because start() would put warden_setup first, and here setpriv has to run
  // before it to drop root's ids.
  TerminalSession s({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                     built_program("tools", "warden_setup"), "svc"});
  ASSERT_TRUE(s.started());
  EXPECT_EQ(s.finish(), std::optional<int>(0));
  EXPECT_EQ(s.plain_output(), "\033[31mMust be root!\n\033[0m");
  EXPECT_FALSE(exists("ipwarden.service"));
  EXPECT_EQ(fakes_.calls(), "");
}

TEST_F(WardenDialogue, PathThatAnotherAccountCanChangeIsWarnedOfBeforeInstalling) {
  const auto [other_uid, other_gid] = unused_ids();
  const std::string program = "/home/svc/KORD-EXEC/RIDA_SERVER/ipwarden";
  // The part of the warning that does not depend on the case. Each case puts the finding in front
  // of it and the matching command behind it.
  const std::string tail =
      " Each account named here can put a program of its own in ipwarden's place, directly or\n"
      " by replacing a directory on its path, and systemd will run that program as root: the\n"
      " account can become root. Put it right before the unit is installed:\n";
  struct Case {
    const char* name;
    const char* changed;  // the part given away or opened, nullptr: none
    // True gives the part to another account, false makes it group-writable; without a changed
    // part it has no effect.
    bool give_away;
    std::string warning;
  } cases[] = {
      {"ipwarden of the user's own", "/home/svc/KORD-EXEC/RIDA_SERVER/ipwarden", true,
       "\033[31m Warning: the unit runs " + program + " as root, but\n   " + program +
           " is owned by uid " + std::to_string(other_uid) + "\n" + tail + "   chown root " +
           program + "\n\033[0m"},
      {"a group-writable directory", "/home/svc/KORD-EXEC/RIDA_SERVER", false,
       "\033[31m Warning: the unit runs " + program +
           " as root, but\n   /home/svc/KORD-EXEC/RIDA_SERVER is writable by group root (gid 0)\n" +
           tail + "   chmod go-w /home/svc/KORD-EXEC/RIDA_SERVER\n\033[0m"},
      {"root's and 0755 all the way", nullptr, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // root_ lasts for the whole test, so the tree is rebuilt for each case; otherwise the owner or
    // mode set by the case before would add a finding.
    remove_tree(root_ / "home");
    make_dirs(root_ / "home/svc/KORD-EXEC/RIDA_SERVER");
    write_file(root_.path() + program, "#!/bin/sh\n", 0755);
    for (const char* d :
         {"home", "home/svc", "home/svc/KORD-EXEC", "home/svc/KORD-EXEC/RIDA_SERVER"})
      ASSERT_EQ(chmod((root_ / d).c_str(), 0755), 0);
    if (c.changed && c.give_away) {
      ASSERT_EQ(chown((root_.path() + c.changed).c_str(), other_uid, other_gid), 0);
    } else if (c.changed) {
      // 0775 adds only the group's write bit to 0755, which gives the single finding about group
      // root.
      ASSERT_EQ(chmod((root_.path() + c.changed).c_str(), 0775), 0);
    }
    ::unlink(fakes_.calls_file().c_str());

    auto s = start({"svc"});
    std::string out = answer(*s, {{kUserQuestion, "\r"}, {kInstallQuestion, "n"}});
    // After the unit file is written, before the question whose yes would install it.
    EXPECT_EQ(out, user_line("svc") + kUserQuestion + "\n\n" + c.warning + kInstallQuestion + "\n");
    EXPECT_EQ(fakes_.calls(), "");
  }
}

}  // namespace
}  // namespace kord::testing

// starter with the real vexaKORD in scratch installation directories: it starts the server
// detached and waits for its probe answer, refuses a second start from the same directory, and
// reports a server that cannot start with the server's own output.

#include "tools/starter.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>

#include "proto/scrambler.h"
#include "tests/support/frame_client.h"
#include "tests/support/loopback_listener.h"
#include "tests/support/scratch.h"
#include "tests/tools/programs.h"

namespace kord::testing {
namespace {

// Resolves links, and falls back to the path as given when it cannot be resolved. The tests also
// use it on links such as /proc/812/cwd, where the result is the directory the process runs in;
// Installation resolves its own path the same way so that the two can be compared as text.
std::string real_path(const std::string& path) {
  char buf[PATH_MAX];
  return realpath(path.c_str(), buf) ? std::string(buf) : path;
}

// Counts a process as gone when it has no stat file any more, or when its state letter is Z:
// ended, but not yet collected by its parent. The program name in parentheses may itself hold a
// ')', so the last one is searched. In "812 (sh) Z 1" it is at index 7 and the state letter at
// index 9.
bool process_gone(pid_t pid) {
  std::string stat = read_file_or_empty("/proc/" + std::to_string(pid) + "/stat");
  auto paren = stat.rfind(')');
  return stat.empty() || (paren != std::string::npos && paren + 2 < stat.size() &&
                          stat[paren + 2] == 'Z');
}

// Stops a server that starter started (it is not our child): by its pid only.
void stop_detached(pid_t pid) {
  // find_running_server gives 0 when it finds none. Passed on to kill, 0 would signal the test's
  // own process group and -1 every process it may signal.
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  // waitpid works only for children, so the end is polled for instead: 100 rounds of 20 ms, about
  // 2 s in all.
  for (int i = 0; i < 100 && !process_gone(pid); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  if (!process_gone(pid)) kill(pid, SIGKILL);
}

struct StarterRun {
  // Empty when wait_exit gave no exit status within its time; a comparison with optional<int>(0)
  // or (1) then fails.
  std::optional<int> status;
  std::string output;
  double seconds = 0;
};

// An installation directory with the built vexaKORD, the key schedule and a configuration on a
// free port.
class Installation {
 public:
  // The members are initialised in the order they are declared, so dir_ must stay ahead of path_.
  // path_ is the resolved form because the tests compare it with the directory starter prints.
  Installation() : dir_(false), path_(real_path(dir_.path())), port_(free_port()) {
    // A copy, not a link: tests replace or delete BIN/vexaKORD, and the built program must not
    // change with it.
    write_file(dir_ / "BIN/vexaKORD",
               read_file_or_empty(built_program("central", "vexaKORD")), 0755);
    write_file(dir_ / "keyschedule.config",
               read_file_or_empty(std::string(KORD_SOURCE_DIR) + "/config/keyschedule.config"),
               0600);
    ::mkdir((dir_ / "DISK").c_str(), 0700);  // the audit trail's place, as kord_setup leaves it
    set_port(port_);
  }
  // Looks the server up by its directory instead of by a remembered pid, so it is stopped even
  // when an ASSERT left the test before the pid was read. This body runs before dir_ is destroyed.
  ~Installation() {
    stop_detached(starter::find_running_server(path_));
  }
  // Rewrites the whole configuration, so settings a test wrote earlier are lost. It must come
  // before start(), and port() gives the new number from then on.
  void set_port(int port) {
    port_ = port;
    write_file(dir_ / "vexaKORD.config", "PORT_CENTRAL=" + std::to_string(port) + "&\nTEST=0&\n");
  }
  // Runs starter to its end and collects what it printed. The 15 s allowed here must stay above
  // the 5 s starter itself waits for an answer, or the timeout test would be cut short. A server
  // that was started goes on running after the return, until the destructor stops it.
  StarterRun start() {
    StarterRun run;
    auto begun = std::chrono::steady_clock::now();
    pid_t pid = start_program({built_program("tools", "starter")}, path_, dir_ / "starter.txt");
    run.status = wait_exit(pid, std::chrono::seconds(15));
    // A starter that hangs is stopped here, so that it does not outlive the test and its scratch
    // directory.
    if (!run.status) stop_program(pid);
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
    run.output = read_file_or_empty(dir_ / "starter.txt");
    return run;
  }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }
  int port() const { return port_; }

 private:
  ScratchDir dir_;
  std::string path_;
  int port_;
};

// The pattern must match the whole output, so one extra line before or after gives -1, just as a
// refusal does. " vexaKORD started from /tmp/x, pid 812\n" gives 812.
pid_t started_pid(const std::string& output) {
  std::smatch m;
  static const std::regex started(R"(^ vexaKORD started from .*, pid (\d+)\n$)");
  return std::regex_match(output, m, started) ? static_cast<pid_t>(std::stoi(m[1])) : -1;
}

class StarterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (getuid() != 0) GTEST_SKIP() << "needs root";
    std::string problem;
    // The same file that Installation copies into each directory, so this process and the servers
    // hold the same key schedule. A failure here ends the test before its body runs.
    ASSERT_TRUE(load_key_schedule(std::string(KORD_SOURCE_DIR) + "/config/keyschedule.config",
                                  &problem))
        << problem;
  }
  // The probe as any caller sends it, not through starter's probe().
  static bool answers(int port) {
    return ask_loopback(port, "TEST=H00&") == "REPLY=vexaKORD&";
  }
};

TEST_F(StarterTest, StartsTheServerDetachedAndReportsItsPid) {
  Installation inst;
  StarterRun run = inst.start();
  ASSERT_EQ(run.status, std::optional<int>(0)) << run.output;
  pid_t pid = started_pid(run.output);
  ASSERT_GT(pid, 0) << run.output;
  EXPECT_EQ(run.output, " vexaKORD started from " + inst.path() + ", pid " +
                            std::to_string(pid) + "\n");
  EXPECT_TRUE(answers(inst.port()));

  const std::string proc = "/proc/" + std::to_string(pid);
  // A process whose session id equals its own pid leads that session, so it no longer belongs to
  // the session starter was called from.
  EXPECT_EQ(getsid(pid), pid) << "its own session";
  EXPECT_EQ(real_path(proc + "/cwd"), inst.path());
  EXPECT_EQ(real_path(proc + "/fd/0"), "/dev/null");
  EXPECT_EQ(real_path(proc + "/fd/1"), inst / "vexaKORD.out");
  EXPECT_EQ(real_path(proc + "/fd/2"), inst / "vexaKORD.out");
  EXPECT_NE(read_file_or_empty(inst / "vexaKORD.out").find(" ... vexa_KORD works ..."),
            std::string::npos);
  // The pid printed and the pid found by directory must agree, since the destructor relies on the
  // second to stop the server.
  EXPECT_EQ(starter::find_running_server(inst.path()), pid);
}

TEST_F(StarterTest, OutputFileIsRootsAndPrivateWhateverItWasBefore) {
  struct Case {
    const char* name;
    mode_t mode;
    uid_t owner;
  } cases[] = {
      {"0644 from an older start", 0644, 0},
      {"0666 of another account", 0666, 54321},
      {"0600 already", 0600, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Installation inst;
    const std::string out = inst / "vexaKORD.out";
    // The marker text stands behind 4096 filler bytes. If the file were opened without being
    // emptied, a short new output would overwrite only the filler and the marker would still be
    // found.
    write_file(out, std::string(4096, 'o') + " old trace with 12345678903\n",
               static_cast<int>(c.mode));
    ASSERT_EQ(chown(out.c_str(), c.owner, c.owner), 0);
    StarterRun run = inst.start();
    ASSERT_EQ(run.status, std::optional<int>(0)) << run.output;
    struct stat st;
    ASSERT_EQ(stat(out.c_str(), &st), 0);
    // The mask keeps the permission bits together with setuid, setgid and sticky, and drops the
    // file type that st_mode also holds.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_gid, 0u);
    const std::string content = read_file_or_empty(out);
    EXPECT_EQ(content.find("old trace"), std::string::npos) << "replaced at the start";
    EXPECT_NE(content.find(" ... vexa_KORD works ..."), std::string::npos) << content;
  }
}

TEST_F(StarterTest, OutputFileThatCannotBeOpenedIsReported) {
  Installation inst;
  // Opening a directory for writing fails for root as well, whereas permission bits would not stop
  // root.
  ASSERT_EQ(mkdir((inst / "vexaKORD.out").c_str(), 0700), 0);  // a directory in its place
  StarterRun run = inst.start();
  EXPECT_EQ(run.status, std::optional<int>(1));
  EXPECT_EQ(run.output, " Cannot open vexaKORD.out: Is a directory\n");
  EXPECT_EQ(starter::find_running_server(inst.path()), 0);
}

TEST_F(StarterTest, ServerIsAskedWhereItListensAndFromThere) {
  struct Case {
    const char* name;
    std::string settings;
    const char* left_out;  // the probe's address when CALLERS leaves it out; nullptr: it starts
  } cases[] = {
      {"on one loopback address", "LISTEN=127.0.0.2&\n", nullptr},
      {"callers holding the probe's address", "CALLERS=10.0.0.0/8,127.0.0.1&\n", nullptr},
      {"callers holding the listen address", "LISTEN=127.0.0.3&\nCALLERS=127.0.0.3&\n", nullptr},
      {"a listen address the server refuses", "LISTEN=127.0.0&\n", nullptr},
      {"callers leaving out the probe", "CALLERS=10.0.0.0/8&\n", "127.0.0.1"},
      {"callers leaving out the listen address", "LISTEN=127.0.0.3&\nCALLERS=127.0.0.1&\n",
       "127.0.0.3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Installation inst;
    // Replaces the configuration from the constructor but keeps its port, so the case's settings
    // are the only other lines.
    write_file(inst / "vexaKORD.config",
               "PORT_CENTRAL=" + std::to_string(inst.port()) + "&\n" + c.settings);
    StarterRun run = inst.start();
    if (!c.left_out) {
      EXPECT_EQ(run.status, std::optional<int>(0)) << run.output;
      EXPECT_GT(started_pid(run.output), 0) << run.output;
      continue;
    }
    const std::string probe = c.left_out;
    EXPECT_EQ(run.status, std::optional<int>(1));
    EXPECT_EQ(run.output, " CALLERS in vexaKORD.config leaves out " + probe +
                              ", from where starter asks the server whether it runs: add " +
                              probe + " to CALLERS\n");
    EXPECT_EQ(starter::find_running_server(inst.path()), 0);
    // The output file is missing, so the refusal came before starter opened it.
    EXPECT_FALSE(exists(inst / "vexaKORD.out")) << "nothing started";
  }
}

TEST_F(StarterTest, ServerKeepsNoneOfTheCallersDescriptors) {
  Installation inst;
  // A pipe the caller left open across exec, as a shell's command substitution does: if the
  // server kept its write end, the reader would wait for an end that never comes.
  int fds[2];
  // Plain pipe() sets no close-on-exec flag, so both ends can pass through exec into starter and
  // from there into the server.
  ASSERT_EQ(pipe(fds), 0);
  StarterRun run = inst.start();
  // starter has ended by now. With the test's own write end closed too, only the server could
  // still hold one.
  close(fds[1]);
  ASSERT_EQ(run.status, std::optional<int>(0)) << run.output;
  pid_t pid = started_pid(run.output);
  ASSERT_GT(pid, 0) << run.output;
  pollfd p{fds[0], POLLIN, 0};
  // A timeout of 0 is enough, because the hang-up is already there once the last writer has
  // closed. POLLHUP is reported without being asked for.
  EXPECT_EQ(poll(&p, 1, 0), 1);
  EXPECT_TRUE(p.revents & POLLHUP) << "a writer is left: the server holds the pipe";
  close(fds[0]);

  // Nothing but its own descriptors from 3 on: no pipe, no file of ours.
  const std::string fd_dir = "/proc/" + std::to_string(pid) + "/fd";
  // Descriptors 0 to 2 are covered by the first test. Numbers that are not open make readlink fail
  // and are passed over.
  for (int fd = 3; fd < 1024; ++fd) {
    char target[PATH_MAX];
    // readlink writes no terminating zero, so the name is built from the returned length.
    ssize_t n = readlink((fd_dir + "/" + std::to_string(fd)).c_str(), target, sizeof target - 1);
    if (n < 0) continue;
    std::string name(target, static_cast<std::size_t>(n));
    SCOPED_TRACE(std::to_string(fd) + " -> " + name);
    EXPECT_TRUE(name.rfind("socket:", 0) == 0 || name.rfind("anon_inode:", 0) == 0 ||
                name == "/dev/null" || name == inst.path() + "/DISK/audit.log")
        << "not one of the server's own";
  }
}

TEST_F(StarterTest, SecondStartFromTheSameDirectoryIsRefused) {
  Installation inst;
  StarterRun first = inst.start();
  ASSERT_EQ(first.status, std::optional<int>(0)) << first.output;
  pid_t pid = started_pid(first.output);
  ASSERT_GT(pid, 0);

  StarterRun second = inst.start();
  // Finding the server already running counts as success: the status is 0, and the output names
  // the first server's pid.
  EXPECT_EQ(second.status, std::optional<int>(0));
  EXPECT_EQ(second.output, " vexaKORD is already running from " + inst.path() + " (pid " +
                               std::to_string(pid) + ")\n");
  EXPECT_FALSE(process_gone(pid));
  EXPECT_TRUE(answers(inst.port()));
}

TEST_F(StarterTest, ServerOfAnotherDirectoryIsNotThisOne) {
  Installation a, b;
  StarterRun first = a.start();
  ASSERT_EQ(first.status, std::optional<int>(0)) << first.output;
  StarterRun second = b.start();
  ASSERT_EQ(second.status, std::optional<int>(0)) << second.output;
  // Both servers run at once, so different pids show that the second start did not take the first
  // server for its own.
  EXPECT_NE(started_pid(first.output), started_pid(second.output));
  EXPECT_TRUE(answers(a.port()));
  EXPECT_TRUE(answers(b.port()));
}

TEST_F(StarterTest, TlsPortHeldByAnotherProgramIsRefusedBeforeTheStart) {
  Installation inst;
  int held = 0;  // something that is not vexaKORD listens on the TLS port
  // The holder keeps the socket listening until the test ends, and held receives its port number.
  UniqueFd holder = listen_on_loopback(4, &held);
  write_file(inst / "vexaKORD.config", "PORT_CENTRAL=" + std::to_string(inst.port()) +
                                           "&\nTLS_PORT=" + std::to_string(held) + "&\n");
  StarterRun run = inst.start();
  EXPECT_EQ(run.status, std::optional<int>(1));
  EXPECT_EQ(run.output, " TLS_PORT " + std::to_string(held) + " is already in use\n");
  EXPECT_EQ(starter::find_running_server(inst.path()), 0);
}

TEST_F(StarterTest, PortAnsweredByAnotherDirectorysServerIsRefused) {
  Installation a, b;
  ASSERT_EQ(a.start().status, std::optional<int>(0));
  // b now names the port on which a's server already answers, so an answer alone must not be taken
  // as a sign that b's server runs.
  b.set_port(a.port());
  StarterRun run = b.start();
  EXPECT_EQ(run.status, std::optional<int>(1));
  EXPECT_EQ(run.output, " Port " + std::to_string(a.port()) +
                            " is already served by a vexaKORD of another directory\n");
  EXPECT_EQ(starter::find_running_server(b.path()), 0);
}

TEST_F(StarterTest, ServerThatCannotStartIsReportedWithItsOutput) {
  struct Case {
    const char* name;
    std::string config;  // empty: the installation's own
    std::string program;  // empty: the real vexaKORD
    std::vector<std::string> expected;  // texts the report holds
  } cases[] = {
      {"port number 0", "PORT_CENTRAL=0&\n", "",
       {" vexaKORD did not start: it ended with exit status 0\n",
        " --- output of vexaKORD (vexaKORD.out) ---\n",
        "   Error: Incorrect port number in config file\n", " --- end ---\n"}},
      {"program that fails", "", "#!/bin/sh\necho 'no storage here'\nexit 3\n",
       {" vexaKORD did not start: it ended with exit status 3\n", "no storage here\n"}},
      {"program killed by a signal", "", "#!/bin/sh\necho 'going down' >&2\nkill -ABRT $$\n",
       {" vexaKORD did not start: it was ended by signal 6", "going down\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Installation inst;
    // An empty text keeps what the constructor wrote, so each case changes just one of the two
    // files.
    if (!c.config.empty()) write_file(inst / "vexaKORD.config", c.config);
    if (!c.program.empty()) write_file(inst / "BIN/vexaKORD", c.program, 0755);
    StarterRun run = inst.start();
    EXPECT_EQ(run.status, std::optional<int>(1));
    for (const auto& text : c.expected) EXPECT_NE(run.output.find(text), std::string::npos) << run.output;
    // The bound lies below starter's 5 s wait for an answer, so a starter that sat out the wait
    // would fail here.
    EXPECT_LT(run.seconds, 4.0) << "an early end is reported at once";
  }
}

TEST_F(StarterTest, PortInUseEndsTheServerAndIsReported) {
  Installation inst;
  // Something that is not vexaKORD holds the port on every address.
  int holder = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(holder, 0);
  int zero = 0;
  // With IPV6_V6ONLY off, one IPv6 socket bound to the any address takes the port for IPv4 too, so
  // the server cannot bind either.
  setsockopt(holder, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_any;
  a.sin6_port = htons(static_cast<std::uint16_t>(inst.port()));
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(holder, 4), 0);
  StarterRun run = inst.start();
  close(holder);
  EXPECT_EQ(run.status, std::optional<int>(1));
  // An exit of its own, not an abort.
  EXPECT_EQ(run.output.rfind(" vexaKORD did not start: it ended with exit status 1\n", 0), 0u)
      << run.output;
  // The newline in front and the end line behind pin this down as the last complete line of the
  // server's output.
  EXPECT_NE(run.output.find("\ncannot listen on port " + std::to_string(inst.port()) +
                            ": Address already in use\n --- end ---\n"),
            std::string::npos)
      << run.output;
  EXPECT_LT(run.seconds, 4.0) << "an early end is reported at once";
}

TEST_F(StarterTest, ServerThatNeverAnswersIsStoppedAfterFiveSeconds) {
  Installation inst;
  // exec puts sleep in the shell's place under the same pid, so pid.txt names the process that is
  // left running. Without exec, stopping the shell could leave sleep behind unnoticed.
  write_file(inst / "BIN/vexaKORD", "#!/bin/sh\necho $$ > pid.txt\necho 'waiting for a disk'\nexec sleep 60\n",
             0755);
  StarterRun run = inst.start();
  EXPECT_EQ(run.status, std::optional<int>(1));
  EXPECT_NE(run.output.find(" vexaKORD did not start: it did not answer on port " +
                            std::to_string(inst.port()) + " within 5 s, and was stopped\n"),
            std::string::npos)
      << run.output;
  EXPECT_NE(run.output.find("waiting for a disk\n"), std::string::npos) << run.output;
  // At least 5 s shows that starter waited its full time; the upper bound stays well under the 15
  // s at which start() gives up.
  EXPECT_GE(run.seconds, 5.0);
  EXPECT_LT(run.seconds, 10.0);
  std::string pid = read_file_or_empty(inst / "pid.txt");
  // std::stoi throws on an empty text, so the test must stop here if the script never wrote its
  // pid.
  ASSERT_FALSE(pid.empty());
  EXPECT_TRUE(process_gone(std::stoi(pid)));
}

TEST_F(StarterTest, MissingServerProgramIsReported) {
  Installation inst;
  ::unlink((inst / "BIN/vexaKORD").c_str());
  StarterRun run = inst.start();
  EXPECT_EQ(run.status, std::optional<int>(1));
  EXPECT_EQ(run.output, " Cannot start BIN/vexaKORD: No such file or directory\n");
}

TEST_F(StarterTest, NotRootStartsNothing) {
  if (access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "needs setpriv";
  Installation inst;
  // Lets the unprivileged account enter the directory, so that the refusal comes from starter and
  // not from a directory it cannot reach.
  chmod(inst.path().c_str(), 0755);
  // Built by hand because start() runs starter with the test's own ids. setpriv drops them and
  // then executes starter in its place, so the exit status is starter's.
  pid_t pid = start_program({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                             "--clear-groups", built_program("tools", "starter")},
                            inst.path(), inst / "starter.txt");
  EXPECT_EQ(wait_exit(pid, std::chrono::seconds(5)), std::optional<int>(1));
  EXPECT_EQ(read_file_or_empty(inst / "starter.txt"), "\n Login as root!\n\n");
  EXPECT_EQ(starter::find_running_server(inst.path()), 0);
  EXPECT_FALSE(exists(inst / "vexaKORD.out"));
}

}  // namespace
}  // namespace kord::testing

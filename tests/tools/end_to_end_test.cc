// The whole system the way an operator meets it, through installed programs only: a fresh
// installation directory from `cmake --install`, kord_setup (with recording stand-ins for sudo
// and firewall-cmd first on PATH, so no firewall is touched), starter, a local node talo_node on
// a free loopback port, then every command of the central server through BIN/kord_client, a
// local restore of damaged working files compared byte for byte with the files before the
// damage, a department block that must survive a second restore, and a clean stop of both
// servers by their process ids.

#include <gtest/gtest.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "common/process.h"
#include "tests/support/scratch.h"
#include "tests/support/test_certificates.h"
#include "tests/tools/install_build.h"
#include "tests/tools/programs.h"

#ifndef KORD_CMAKE_COMMAND
#define KORD_CMAKE_COMMAND "cmake"
#endif

namespace kord::testing {
namespace {

namespace fs = std::filesystem;

// Identifiers the scenario files. Department codes of a small letter and a digit cannot occur
// inside an issued UID32 (capitals and digits), an EUID (small letters) or a stamp, so a lookup
// by substring finds only the department meant.
constexpr const char* kNip = "N1111111111";
// The prefixes N and RN bring a NIP and a REGON to eleven characters, the length of a PESEL: N
// plus ten digits, RN plus nine. That is why pesel_dir can build a path for any of the three.
constexpr const char* kRegon = "RN123456785";
// The last digit is a check digit. The weighted sum of the first ten digits (weights 1, 3, 7, 9
// repeating) is 217, and 10 - 7 gives 3. The scenario also sends 12345678904, the same number with
// a wrong last digit, where it expects a refusal.
constexpr const char* kAdminPesel = "12345678903";
// The weighted sum here is 101, which gives the check digit 9. The variant ending in 8 serves as a
// person for whom no file exists.
constexpr const char* kUserPesel = "44051401359";
// The time of a record cannot be predicted, so patterns check only its form. The closing & is part
// of the constant, so it ends a pattern without another separator.
constexpr const char* kStamp = R"(DATE=\d{8}-\d{2}:\d{2}:\d{2}&)";
// The three leading capitals matter beyond the form: uid_dir takes one directory level from each
// of them.
constexpr const char* kUid32 = "[A-Z]{3}[0-9]{29}";
constexpr const char* kEuid = "[a-z]{32}";
constexpr const char* kStartCode = "[A-Z]{4}-[A-Z]{4}-[A-Z]{4}-[A-Z]{4}-[A-Z]{4}";

// Resolves symbolic links and falls back to the path as given when realpath fails. SetUp needs the
// resolved form because the test later compares install_ exactly with the path starter prints.
std::string real_path(const std::string& path) {
  char buf[PATH_MAX];
  return realpath(path.c_str(), buf) ? std::string(buf) : path;
}

// The part of text that matches pattern's first group; fails the test when text does not match.
std::vector<std::string> match(const std::string& text, const std::string& pattern) {
  // regex_match must cover the whole text, so a surplus field or a stray character at either end
  // of a reply is a failure too.
  std::smatch m;
  if (!std::regex_match(text, m, std::regex(pattern))) {
    ADD_FAILURE() << "reply\n  " << text << "\ndoes not match\n  " << pattern;
    // A mismatch is recorded without ending the test, so the result still needs elements that can
    // be indexed. Eight empty strings keep [0] and [1] valid. Callers that build paths from a
    // group first assert that it is not empty, since substr(1, 1) on an empty string throws.
    return std::vector<std::string>(8);
  }
  std::vector<std::string> groups;
  // Group 0 is the whole match, so the copy starts at 1 and the first bracketed part lands at
  // index 0.
  for (std::size_t i = 1; i < m.size(); ++i) groups.push_back(m[i]);
  // Pads to the same eight elements as the failure case. The patterns used here have at most two
  // groups, so nothing is cut off.
  groups.resize(8);
  return groups;
}

// Gives an empty string when there are no lines, so a missing file shows up as a failed match in
// the caller and not as an access to back() of an empty vector.
std::string last_line(const std::string& content) {
  auto lines = lines_of(content);
  return lines.empty() ? std::string() : lines.back();
}

// Splits an identifier into pairs, one directory level each, with the rest as the last level:
// 12345678903 becomes DISK/PESEL/12/34/56/78/90/3. An identifier shorter than ten characters makes
// substr throw.
std::string pesel_dir(const std::string& id) {
  return "DISK/PESEL/" + id.substr(0, 2) + "/" + id.substr(2, 2) + "/" + id.substr(4, 2) + "/" +
         id.substr(6, 2) + "/" + id.substr(8, 2) + "/" + id.substr(10);
}

// One level for each of the first three characters, then the full identifier: one that begins with
// ABC lies in DISK/UID32BASE/A/B/C/ under its whole name. Used for companies and for persons
// alike, and never to be called with an empty string.
std::string uid_dir(const std::string& uid32) {
  return "DISK/UID32BASE/" + uid32.substr(0, 1) + "/" + uid32.substr(1, 1) + "/" +
         uid32.substr(2, 1) + "/" + uid32;
}

// Only the first three letters choose the directory, so ABCD-... leads to DISK/START/A/B/C, and
// codes that agree in those letters share one leaf. The code itself is not part of the path.
std::string start_leaf(const std::string& code) {
  return "DISK/START/" + code.substr(0, 1) + "/" + code.substr(1, 1) + "/" + code.substr(2, 1);
}

// Everything below the three working areas: each file by its path with its bytes, each
// directory by its path alone, so that a stray directory left behind counts too.
using Tree = std::map<std::string, std::string>;

// The paths are relative, so this works only after install() has changed into the installation
// directory. An area that does not exist makes the iterator throw.
Tree working_areas() {
  Tree tree;
  for (const char* area : {"DISK/PESEL", "DISK/UID32BASE", "DISK/START"}) {
    for (const auto& entry : fs::recursive_directory_iterator(area)) {
      std::string path = entry.path().string();
      // Links are tested first because is_directory() follows them: a link to a directory would
      // otherwise be recorded as a real directory and the two could not be told apart.
      if (entry.is_symlink())
        tree[path] = "<link>";
      else if (entry.is_directory())
        tree[path] = "<directory>";
      else
        tree[path] = read_file_or_empty(path);
    }
  }
  return tree;
}

// The differences of two trees, for a failure message.
std::string tree_difference(const Tree& before, const Tree& after) {
  // Two passes are needed. The first walks the old tree and finds what vanished or changed; it
  // cannot see paths that exist only in the new tree. Equal trees give an empty string.
  std::string out;
  for (const auto& [path, content] : before) {
    auto it = after.find(path);
    if (it == after.end())
      out += "  missing after: " + path + "\n";
    else if (it->second != content)
      out += "  changed: " + path + "\n    before: " + content + "    after:  " + it->second + "\n";
  }
  // Catches stray files and directories that the first pass has no key for.
  for (const auto& [path, content] : after)
    if (!before.count(path)) out += "  new after: " + path + "\n";
  return out;
}

// The last line of content that holds text: the current record of a department in a company
// file or a node file.
std::string current_record(const std::string& content, const std::string& text) {
  // Later hits overwrite earlier ones, and no hit leaves the string empty. Callers search with the
  // closing separator, as in DEP=dep7&, so that a longer code with the same beginning would not
  // match.
  std::string found;
  for (const auto& line : lines_of(content))
    if (line.find(text) != std::string::npos) found = line;
  return found;
}

// Reads the state letter from /proc: in "812 (name) Z 1" it stands two characters after the
// closing parenthesis. The last parenthesis is sought because the program name may itself contain
// some. A zombie counts as gone, as does a pid without a stat file.
bool process_gone(pid_t pid) {
  std::string stat = read_file_or_empty("/proc/" + std::to_string(pid) + "/stat");
  auto paren = stat.rfind(')');
  return stat.empty() ||
         (paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'Z');
}

// The test is the subreaper of what it starts: the server that starter detaches becomes its
// child when starter ends, so the test can wait for it and see how it ended.
class EndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp keeps the test body from running, but TearDown still runs. That is why the
    // pids and previous_cwd_ start with values that TearDown recognises as nothing to do.
    if (getuid() != 0) GTEST_SKIP() << "kord_setup, starter and vexaKORD need root";
    // Has to be set before starter runs, because the new parent of the detached server is chosen
    // at the moment starter ends. Without it waitpid in stop_server would find no such child.
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    install_ = real_path(scratch_.path()) + "/vexa";
  }

  void TearDown() override {
    // A failed run must not leave servers behind; each is stopped by its own pid.
    if (server_pid_ > 0 && !process_gone(server_pid_)) {
      // The test for a positive pid above is essential: kill with -1 would signal every process
      // that root may reach. SIGKILL cannot be caught or ignored, so the blocking wait that
      // follows comes to an end.
      kill(server_pid_, SIGKILL);
      waitpid(server_pid_, nullptr, 0);
    }
    // The scenario sets node_pid_ back to -1 once it has stopped the node itself, so the node is
    // not stopped twice.
    if (node_pid_ > 0) stop_program(node_pid_);
    // The working directory belongs to the whole process, so the next test would otherwise start
    // inside this test's installation. It is empty when install() never got as far as saving it.
    if (!previous_cwd_.empty()) (void)chdir(previous_cwd_.c_str());
    // The subreaper flag also belongs to the process and outlives the fixture, so it is taken back
    // here.
    prctl(PR_SET_CHILD_SUBREAPER, 0);
  }

  // Runs an installed program (a path relative to the installation directory) and returns its
  // standard output; its standard error goes to the test's log.
  ProgramResult run(const std::vector<std::string>& argv) { return run_program(argv); }

  // One request through the installed client; the reply text without its line break. Every
  // command of the scenario must be understood: the client's exit status 0.
  std::string ask(const std::vector<std::string>& fields) {
    // The program path is relative and relies on the chdir in install(). tls_port_ alone decides
    // the route: 0 means the plain port.
    std::vector<std::string> argv = {"BIN/kord_client", "--port", std::to_string(port_)};
    // Through the TLS port once the test has one, with the client certificate of tls/.
    if (tls_port_ != 0)
      argv = {"BIN/kord_client", "--tls", "--port", std::to_string(tls_port_), "--ca",
              "tls/ca.crt", "--cert", "tls/client.crt", "--key", "tls/client.key"};
    argv.insert(argv.end(), fields.begin(), fields.end());
    ProgramResult r = run(argv);
    std::string text = r.output;
    // Removes a single line break, so any further one stays in the text and fails the comparison.
    if (!text.empty() && text.back() == '\n') text.pop_back();
    std::string request;
    for (const auto& f : fields) request += f + " ";
    EXPECT_TRUE(r.started);
    // A refusal such as STATUS=refused is still an understood command with exit status 0. Only a
    // request the server does not know ends with 1, so that case is tested through run() and not
    // through here. The checks are not fatal because the function must return a string.
    EXPECT_EQ(r.exit_status, 0) << "request " << request << "\nreply " << text;
    return text;
  }

  // A failed ASSERT leaves only this function, not the test. Callers therefore wrap it, like the
  // other void helpers, in ASSERT_NO_FATAL_FAILURE.
  void install() {
    ProgramResult r = install_build(install_);
    ASSERT_TRUE(r.succeeded()) << r.output;
    char cwd[PATH_MAX];
    // Saved before the chdir below, as TearDown needs the directory the test came from.
    if (getcwd(cwd, sizeof cwd)) previous_cwd_ = cwd;
    // From here on BIN/..., DISK/... and the configuration files are named relative to the
    // installation, by the test as well as by its helpers.
    ASSERT_EQ(chdir(install_.c_str()), 0);
  }

  // Serves on the test's port instead of 8809; every other line stays as installed.
  void configure_port() {
    std::string config = read_file_or_empty("vexaKORD.config");
    std::string rewritten;
    // Counts the replaced lines so that a configuration with no PORT_CENTRAL line, or with two,
    // stops the test before the server is started on a port nobody expects.
    int replaced = 0;
    for (const auto& line : lines_of(config)) {
      // rfind with position 0 is a test for the beginning of the line, so the name occurring later
      // in a line is left alone.
      if (line.rfind("PORT_CENTRAL=", 0) == 0) {
        rewritten += "PORT_CENTRAL=" + std::to_string(port_) + "&\n";
        ++replaced;
      } else {
        rewritten += line + "\n";
      }
    }
    ASSERT_EQ(replaced, 1) << config;
    write_file("vexaKORD.config", rewritten);
  }

  // The local node of the company, for the block notices.
  void start_node() {
    node_port_ = free_port();
    // The journal path is handed over at the start because the scenario reads that file later to
    // see which notices arrived.
    node_pid_ = start_program({"BIN/talo_node", "--port", std::to_string(node_port_), "--journal",
                               node_journal()},
                              install_, scratch_ / "talo_node.out");
    ASSERT_GT(node_pid_, 0);
    bool listening = false;
    // Up to 250 rounds of about 20 ms give the node some five seconds to open its port. Each round
    // first looks whether the process has ended, so an early exit is reported with its output and
    // not as a timeout.
    for (int i = 0; i < 250 && !listening; ++i) {
      if (auto status = wait_exit(node_pid_, std::chrono::milliseconds(20))) {
        // The process is finished, so TearDown must not try to stop this pid.
        node_pid_ = -1;
        FAIL() << "talo_node ended with status " << *status << ":\n"
               << read_file_or_empty(scratch_ / "talo_node.out");
      }
      int fd = connect_loopback(node_port_);
      // A descriptor of 0 or more means the port accepts. The connection was only a probe and is
      // closed at once.
      if (fd >= 0) {
        close(fd);
        listening = true;
      }
    }
    ASSERT_TRUE(listening) << read_file_or_empty(scratch_ / "talo_node.out");
  }

  // The notices the node accepted, one request text a line.
  std::string node_journal() const { return scratch_ / "talo_notices.q"; }

  // Stops the server by the pid starter printed and sees it end by that signal.
  void stop_server() {
    // Callers must already have stored the pid taken from starter's output.
    ASSERT_EQ(kill(server_pid_, SIGTERM), 0);
    int status = 0;
    pid_t waited = -1;
    for (int i = 0; i < 250; ++i) {
      // With WNOHANG the result is 0 while the server runs, its pid once it has ended and -1 on an
      // error. Anything but 0 leaves the loop, and 250 pauses of 20 ms bound the wait at about
      // five seconds.
      waited = waitpid(server_pid_, &status, WNOHANG);
      if (waited != 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // On failure server_pid_ keeps its value, so TearDown can still kill the server.
    ASSERT_EQ(waited, server_pid_) << "vexaKORD did not end on SIGTERM";
    // The server must end by the signal itself. An ordinary exit after SIGTERM, even with status
    // 0, fails this check.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
    // The child has been reaped and its number may be given to another process, so it must not be
    // signalled again.
    server_pid_ = -1;
    EXPECT_LT(connect_loopback(port_), 0) << "the port still accepts after the stop";
  }

  ScratchDir scratch_{false};
  std::string install_;
  std::string previous_cwd_;
  // Chosen when the fixture is built. Each test has its own fixture object and so asks for its own
  // port.
  int port_ = free_port();
  // Stays 0 until a server with TLS is running; setting it switches ask() over to the TLS port,
  // and setting it back to 0 returns to the plain one.
  int tls_port_ = 0;
  int node_port_ = 0;
  // -1 marks that there is no process to stop, here and for the node.
  pid_t server_pid_ = -1;
  pid_t node_pid_ = -1;
};

// The sections form one chain and cannot be reordered freely: the numbers, codes, users and
// journals of the early ones are the data that the restore and block sections check later.
TEST_F(EndToEndTest, InstallStartEveryCommandRestoreAndStop) {
  // --- Installation: the layout, then kord_setup as an operator runs it. -------------------
  ASSERT_NO_FATAL_FAILURE(install());
  for (const char* f : {"vexaKORD.config", "vexaRIDA.config", "keyschedule.config", "starter",
                        "halter", "kord_setup", "warden_setup", "BIN/vexaKORD", "BIN/vexaRIDA",
                        "BIN/idcounter", "BIN/setup_uid32base", "BIN/setup_pesel",
                        "BIN/setup_list", "BIN/setup_start_code", "BIN/version",
                        "BIN/kord_client", "BIN/talo_node"})
    EXPECT_TRUE(exists(f)) << f << " is not installed";
  struct stat keys;
  ASSERT_EQ(stat("keyschedule.config", &keys), 0);
  // The mask drops the file type and keeps the permission bits together with setuid, setgid and
  // sticky, so none of those may be set either.
  EXPECT_EQ(keys.st_mode & 07777, 0600u) << "the key schedule is a secret";
  ASSERT_NO_FATAL_FAILURE(configure_port());

  {
    // The braces limit the lifetime of the fakes to the setup run.
    FakePrograms fakes;
    fakes.add("sudo");
    fakes.add("firewall-cmd");
    ProgramResult setup = run({"./kord_setup"});
    ASSERT_TRUE(setup.succeeded()) << setup.output;
    EXPECT_NE(setup.output.find("--- Koniec Instalacji Systemu ---"), std::string::npos)
        << setup.output;
    const std::string p = std::to_string(port_);
    // The whole list is compared, so order and number count: a call too many, one missing, or a
    // listing before the reload fails the test.
    EXPECT_EQ(fakes.call_lines(),
              (std::vector<std::string>{
                  "sudo firewall-cmd --zone=public --permanent --add-port=" + p + "/tcp",
                  "sudo firewall-cmd --zone=home --permanent --add-port=" + p + "/tcp",
                  "sudo firewall-cmd --zone=public --add-port=123/udp --permanent",
                  "sudo firewall-cmd --reload",
                  "sudo firewall-cmd --list-ports",
              }));
  }
  struct stat disk;
  ASSERT_EQ(stat("DISK", &disk), 0);
  EXPECT_EQ(disk.st_mode & 07777, 0700u) << "the registry is root's alone";
  EXPECT_EQ(read_file_or_empty("DISK/UID32BASE/name"), "UID32BASE\n");
  EXPECT_EQ(read_file_or_empty("DISK/START/name"), "START\n");
  // The last leaf of one letter tree and the first leaf of the other: the directories that uid_dir
  // and start_leaf point into exist before any record does.
  EXPECT_TRUE(fs::is_directory("DISK/UID32BASE/Z/Z/Z"));
  EXPECT_TRUE(fs::is_directory("DISK/START/A/A/A"));
  EXPECT_TRUE(fs::is_directory("DISK/PESEL"));
  EXPECT_TRUE(exists("DISK/LIST/list_uid32base.q"));

  // --- Start: starter prints the pid; a second start finds the server running. ------------
  ProgramResult started = run({"./starter"});
  ASSERT_TRUE(started.succeeded()) << started.output;
  std::smatch m;
  // The match keeps iterators into started.output, so that string must stay alive and unchanged
  // while m is read.
  ASSERT_TRUE(std::regex_match(started.output, m,
                               std::regex(R"(^ vexaKORD started from (.*), pid (\d+)\n$)")))
      << started.output;
  EXPECT_EQ(m[1].str(), install_);
  // From here on TearDown can clean up the server if a later step fails.
  server_pid_ = static_cast<pid_t>(std::stoi(m[2].str()));
  ProgramResult again = run({"./starter"});
  EXPECT_TRUE(again.succeeded()) << again.output;
  // The pid in the answer must be the first one, which shows that the second call recognised the
  // running server.
  EXPECT_EQ(again.output, " vexaKORD is already running from " + install_ + " (pid " +
                              std::to_string(server_pid_) + ")\n");
  ASSERT_NO_FATAL_FAILURE(start_node());
  const std::string node_port = std::to_string(node_port_);

  EXPECT_EQ(ask({"TEST=H00"}), "REPLY=vexaKORD&");
  {
    // Goes round ask(), which would count the exit status 1 expected here as a failure.
    ProgramResult unknown = run({"BIN/kord_client", "--port", std::to_string(port_), "OP=nothing"});
    EXPECT_EQ(unknown.exit_status, 1);
    EXPECT_EQ(unknown.output, "I love you.\n");
  }

  // --- Version and configuration. -----------------------------------------------------------
  {
    auto version = lines_of(read_file_or_empty("BIN/version"));
    ASSERT_EQ(version.size(), 2u);
    EXPECT_EQ(ask({"OP=versionKORD"}),
              "RE=versionKORD&VER=" + version[0] + "&SYS=" + version[1] + "&");
    // Kept to show at the end of the block that changing the port and changing it back leaves the
    // file as it was, all other lines included.
    const std::string config = read_file_or_empty("vexaKORD.config");
    EXPECT_EQ(ask({"OP=get_kord_config"}),
              "RE=get_kord_config&PORTKORD=" + std::to_string(port_) + "&");
    EXPECT_EQ(ask({"OP=chg_kord_config", "PORTKORD=5010"}), "RE=chg_kord_config&STATUS=done&");
    EXPECT_EQ(ask({"OP=get_kord_config"}), "RE=get_kord_config&PORTKORD=5010&");
    // The running server keeps its port until the next start.
    EXPECT_EQ(ask({"TEST=H00"}), "REPLY=vexaKORD&");
    EXPECT_EQ(ask({"OP=chg_kord_config", "PORTKORD=0"}),
              "RE=chg_kord_config&STATUS=refused&CP=incorrect_qvector&");
    EXPECT_EQ(ask({"OP=chg_kord_config", "PORTKORD=" + std::to_string(port_)}),
              "RE=chg_kord_config&STATUS=done&");
    EXPECT_EQ(read_file_or_empty("vexaKORD.config"), config);
  }

  // --- Identifiers, special numbers and start codes. ----------------------------------------
  {
    // This reply opens with OP= and not with RE=, and the pattern relies on that.
    auto first = match(ask({"OP=get_UID64"}),
                       std::string("OP=get_UID64&UID32=(") + kUid32 + ")&EUID=(" + kEuid + ")&");
    auto second = match(ask({"OP=get_UID64"}),
                        std::string("OP=get_UID64&UID32=(") + kUid32 + ")&EUID=(" + kEuid + ")&");
    EXPECT_NE(first[0], second[0]);
    EXPECT_NE(first[1], second[1]);
  }
  EXPECT_EQ(ask({"OP=get_special_pesel"}), "RE=get_special_pesel&STATUS=done&PESEL=RS000000001&");
  EXPECT_EQ(ask({"OP=get_special_pesel"}), "RE=get_special_pesel&STATUS=done&PESEL=RS000000002&");
  // The last number is kept in two places. The restore section later damages only the first of
  // them and expects the value 2 back.
  EXPECT_EQ(read_file_or_empty("DISK/rs_last_number.txt"), "000000002\n");
  EXPECT_EQ(read_file_or_empty("DISK/LIST/rs_last_number.txt"), "000000002\n");

  const std::string lasting_code =
      match(ask({"OP=get_start_code", "VDATE=20991231"}),
            std::string("RE=get_start_code&CODE=(") + kStartCode + ")&VDATE=20991231&")[0];
  const std::string open_code = match(ask({"OP=get_start_code"}),
                                      std::string("RE=get_start_code&CODE=(") + kStartCode + ")&")[0];
  EXPECT_NE(lasting_code, open_code);
  EXPECT_EQ(ask({"OP=chk_scode", "CODE=" + lasting_code}), "RE=chk_scode&STAT=done&");
  EXPECT_EQ(ask({"OP=chk_scode", "CODE=" + open_code}), "RE=chk_scode&STAT=done&");
  // A code has 24 characters, five groups of four and four hyphens. The first 14 are exactly three
  // whole groups, so this checks that a well-formed beginning of a valid code is not accepted.
  EXPECT_EQ(ask({"OP=chk_scode", "CODE=" + lasting_code.substr(0, 14)}), "RE=chk_scode&STAT=null&");
  EXPECT_EQ(ask({"OP=chk_scode"}), "RE=chk_scode&STAT=null&");
  // Both codes are passed to start_leaf later, which needs at least the first letters.
  ASSERT_FALSE(lasting_code.empty() || open_code.empty());

  // --- A company with two departments, its node and its address. ----------------------------
  auto add_department = [&](const std::string& name, const std::string& dep) {
    // Both identifiers are sent as null and come back issued in the reply. PUID carries the port
    // of the running node, which the block notices must reach later.
    return ask({"OP=add_department", "UID32=null", "EUID=null", "NAME=" + name, "DEP=" + dep,
                "NIP=" + std::string(kNip), "REGON=" + std::string(kRegon), "PUID=" + node_port,
                "PORTP=9001", "PORTQ=9002", "NODES=2"});
  };
  // %N and %D are places for the name and the department code, which department_pattern fills in.
  // The rest, bracketed groups included, is the same for both departments.
  const std::string department_reply = std::string("RE=add_department&STATUS=done&UID32=(") +
                                        kUid32 + ")&EUID=(" + kEuid + ")&NAME=%N&DEP=%D&NIP=" +
                                        kNip + "&REGON=" + kRegon + "&PUID=" + node_port +
                                        "&PORTP=9001&PORTQ=9002&NODES=2&" + kStamp;
  auto department_pattern = [&](const std::string& name, const std::string& dep) {
    std::string p = department_reply;
    p.replace(p.find("%N"), 2, name);
    p.replace(p.find("%D"), 2, dep);
    return p;
  };
  // The department that is blocked later is registered last: check_user compares the node
  // file's last line.
  auto dep8 = match(add_department("Stores", "dep8"), department_pattern("Stores", "dep8"));
  auto dep7 = match(add_department("Office", "dep7"), department_pattern("Office", "dep7"));
  // The identifiers of the company are taken once from the first reply and used for the rest of
  // the scenario.
  const std::string uid32 = dep8[0], euid = dep8[1];
  ASSERT_FALSE(uid32.empty());
  EXPECT_EQ(dep7[0], uid32) << "a company's departments share one UID32";
  EXPECT_EQ(dep7[1], euid);
  EXPECT_EQ(ask({"OP=add_department", "NAME=Office", "DEP=dep7"}),
            "RE=add_department&STATUS=refused&CP=incorrect_qvector&");

  // This query and the next must come before add_ip_node: they show what is answered while the
  // company has no address, and the two commands give different reasons.
  EXPECT_EQ(ask({"OP=get_node", "UID32=" + uid32, "DEP=dep7"}),
            "RE=get_node&STATUS=refused&CP=no_ip_node&");
  EXPECT_EQ(ask({"OP=get_dep_data", "DEP=dep7", "UID32=" + uid32}),
            "RE=get_dep_data&STATUS=refused&CP=no_file&");
  EXPECT_EQ(ask({"OP=add_ip_node", "UID32=" + uid32, "IPNODE=127.0.0.1"}),
            "RE=add_ip_node&STATUS=done&");
  EXPECT_EQ(ask({"OP=add_ip_node", "UID32=" + uid32, "IPNODE=127.0.0"}),
            "RE=add_ip_node&STATUS=refused&CP=incorrect_qvector&");
  // Still a single line with the good address: the refused 127.0.0 has left no trace.
  EXPECT_EQ(read_file_or_empty(uid_dir(uid32) + "/ip.q"), "IPADDR=127.0.0.1&\n");
  // The exact size allows for one registration only, so a journal entry for the refused address
  // would show here.
  EXPECT_EQ(read_file_or_empty("DISK/LIST/list_ip.nq").size(), 65u);

  const std::string node_file = read_file_or_empty(uid_dir(uid32) + "/node.q");
  // Guards the index below: one line for each department in the order of registration, so dep7 is
  // the second.
  ASSERT_EQ(lines_of(node_file).size(), 2u) << node_file;
  const std::string dep7_record = lines_of(node_file)[1];
  // The stamp is cut out of the stored record so that the get_dep_data reply below can be compared
  // exactly and not merely by its form.
  const std::string stamp = match(dep7_record, "UID32=" + uid32 + "&EUID=" + euid +
                                                   "&NAME=Office&DEP=dep7&PUID=" + node_port +
                                                   "&PORTP=9001&PORTQ=9002&NODES=2&DATE=([^&]*)&")[0];
  EXPECT_EQ(ask({"OP=get_node", "UID32=" + uid32, "DEP=dep7"}),
            "RE=get_node&STATUS=done&LIP=127.0.0.1&" + dep7_record);
  EXPECT_EQ(ask({"OP=get_node", "UID32=" + uid32, "DEP=dep9"}),
            "RE=get_node&STATUS=refused&CP=no_data_node&");
  EXPECT_EQ(ask({"OP=get_dep_data", "DEP=dep7", "UID32=" + uid32}),
            "RE=get_dep_data&STATUS=done&UID32=" + uid32 + "&EUID=" + euid +
                "&DEP=dep7&LIP=127.0.0.1&PUID=" + node_port +
                "&PORTP=9001&PORTQ=9002&NODES=2&DATE=" + stamp + "&");
  // The company's record is kept under its NIP and under its REGON, and the two copies must agree.
  EXPECT_EQ(read_file_or_empty(pesel_dir(kNip) + "/pesel.nod"),
            read_file_or_empty(pesel_dir(kRegon) + "/pesel.nod"));

  // --- Users: an administrator and a plain user of dep7. ------------------------------------
  auto add_user = [&](const std::string& pesel, const std::string& name,
                      const std::vector<std::string>& status) {
    // UIDP and EUIDP are sent as null and issued by the server. The fields from STAT on are left
    // to the caller, as the calls differ in which of them they send.
    std::vector<std::string> fields = {"OP=add_usr",      "UID32=" + uid32, "EUID=" + euid,
                                       "UIDP=null",       "EUIDP=null",     "PESEL=" + pesel,
                                       "DEP=dep7",        "NAME=" + name};
    fields.insert(fields.end(), status.begin(), status.end());
    return ask(fields);
  };
  const std::string user_prefix = "RE=add_usr&STATUS=done&UID32=" + uid32 + "&EUID=" + euid +
                                  "&UIDP=(" + kUid32 + ")&EUIDP=(" + kEuid + ")&PESEL=";
  // What is stored is not what was sent: for STAT=admin the RANGE of 5 becomes 11111111, and ACT,
  // which was not given, becomes A. The plain user below keeps the RANGE and ACT of the request.
  auto admin = match(add_user(kAdminPesel, "Anna", {"STAT=admin", "RANGE=5"}),
                     user_prefix + kAdminPesel +
                         "&DEP=dep7&NAME=Anna&STAT=admin&RANGE=11111111&ACT=A&" + kStamp);
  auto user = match(add_user(kUserPesel, "Bartek", {"STAT=user", "RANGE=3", "ACT=R"}),
                    user_prefix + kUserPesel + "&DEP=dep7&NAME=Bartek&STAT=user&RANGE=3&ACT=R&" +
                        kStamp);
  const std::string admin_uidp = admin[0], admin_euidp = admin[1];
  const std::string user_uidp = user[0], user_euidp = user[1];
  ASSERT_FALSE(admin_uidp.empty() || user_uidp.empty());
  EXPECT_EQ(add_user("12345678904", "Anna", {"STAT=user"}),
            "RE=add_usr&STATUS=refused&CP=incorrect_qvector&");
  // A person's record is found by PESEL and by UIDP, through two files with the same content.
  EXPECT_EQ(read_file_or_empty(pesel_dir(kAdminPesel) + "/pesel.usr"),
            read_file_or_empty(uid_dir(admin_uidp) + "/usr.q"));

  auto check_user = [&](const std::string& e, const std::string& uidp, const std::string& euidp) {
    return ask({"OP=check_user", "UID32=" + uid32, "EUID=" + e, "UIDP=" + uidp,
                "EUIDP=" + euidp});
  };
  EXPECT_EQ(check_user(euid, admin_uidp, admin_euidp), "RE=check_user&STATUS=done&");
  EXPECT_EQ(check_user(euid, user_uidp, user_euidp), "RE=check_user&STATUS=done&");
  // Both values are genuine but belong to different people. The pair has to match, and a wrong
  // EUIDP is reported as blocked_user.
  EXPECT_EQ(check_user(euid, admin_uidp, user_euidp),
            "RE=check_user&STATUS=refused&CP=blocked_user&");
  EXPECT_EQ(ask({"OP=check_user", "UID32=" + uid32}),
            "RE=check_user&STATUS=refused&CP=incorrect_qvector&");

  // The centre draws the plain user's new EUIDP and tells the node.
  EXPECT_EQ(ask({"OP=block_user_by_central_admin", "PESEL=" + std::string(kUserPesel)}),
            "RE=block_user_by_central_admin&STATUS=done&");
  // The reply does not carry the new EUIDP, so it is read from the newest line of the person's
  // file. That line has no RANGE and no ACT any more, unlike the one add_usr wrote.
  const std::string user_euidp2 =
      match(last_line(read_file_or_empty(pesel_dir(kUserPesel) + "/pesel.usr")),
            "UID32=" + uid32 + "&EUID=" + euid + "&UIDP=" + user_uidp + "&EUIDP=(" + kEuid +
                ")&PESEL=" + kUserPesel + "&DEP=dep7&NAME=Bartek&STAT=user&" + kStamp)[0];
  EXPECT_NE(user_euidp2, user_euidp);
  // The block works by replacing the EUIDP: the old one is refused, while the new one passes in
  // the next check.
  EXPECT_EQ(check_user(euid, user_uidp, user_euidp),
            "RE=check_user&STATUS=refused&CP=blocked_user&");
  EXPECT_EQ(check_user(euid, user_uidp, user_euidp2), "RE=check_user&STATUS=done&");
  // The journal is read right after the replies, without waiting, so the notice must have been
  // accepted by the node before the server answered.
  EXPECT_EQ(read_file_or_empty(node_journal()), "OP=block_user_by_KORD&PESEL=" +
                                                    std::string(kUserPesel) + "&EUIDP=" +
                                                    user_euidp2 + "&\n");
  EXPECT_EQ(ask({"OP=block_user_by_central_admin", "PESEL=44051401358"}),
            "RE=block_user_by_central_admin&STATUS=refused&CP=no_file&");

  // A caller hands over the administrator's new state itself.
  const std::string admin_euidp2(32, 'q');
  // Unlike the central block, this command takes the new EUIDP from the request. Thirty-two
  // letters q have the form of an EUID and are easy to tell from a drawn one.
  EXPECT_EQ(ask({"OP=block_user", "UID32=" + uid32, "EUID=" + euid, "UIDP=" + admin_uidp,
                 "EUIDP=" + admin_euidp2, "PESEL=" + std::string(kAdminPesel), "DEP=dep7",
                 "NAME=Anna", "STAT=admin"}),
            "RE=block_user&STATUS=done&");
  EXPECT_EQ(check_user(euid, admin_uidp, admin_euidp),
            "RE=check_user&STATUS=refused&CP=blocked_user&");
  EXPECT_EQ(check_user(euid, admin_uidp, admin_euidp2), "RE=check_user&STATUS=done&");
  EXPECT_EQ(ask({"OP=block_user", "UID32=" + uid32}),
            "RE=block_user&STATUS=refused&CP=incorrect_qvector&");

  // --- Objects of a person. -----------------------------------------------------------------
  auto add_object = [&](const std::string& dep) {
    return ask({"OP=add_pesel_obj", "PESEL=" + std::string(kAdminPesel), "UID32=" + uid32,
                "DEP=" + dep});
  };
  EXPECT_EQ(add_object("dep7"), "RE=add_pesel_obj&STATUS=done&");
  // The repetition is answered with done but adds nothing: the count below is 2 for three accepted
  // calls.
  EXPECT_EQ(add_object("dep7"), "RE=add_pesel_obj&STATUS=done&");
  EXPECT_EQ(add_object("dep8"), "RE=add_pesel_obj&STATUS=done&");
  EXPECT_EQ(ask({"OP=add_pesel_obj", "PESEL=12345678904", "UID32=" + uid32, "DEP=dep7"}),
            "RE=add_pesel_obj&STATUS=refused&CP=incorrect_pesel&");
  EXPECT_EQ(ask({"OP=get_nlines_pesel", "PESEL=" + std::string(kAdminPesel)}),
            "RE=get_nlines_pesel&NLINES=2&");
  // A known person without objects gives a count of 0, not a refusal.
  EXPECT_EQ(ask({"OP=get_nlines_pesel", "PESEL=" + std::string(kUserPesel)}),
            "RE=get_nlines_pesel&NLINES=0&");
  EXPECT_EQ(ask({"OP=get_line_pesel_obj", "PESEL=" + std::string(kAdminPesel), "NLINE=2"}),
            "PESEL=" + std::string(kAdminPesel) + "&UID32=" + uid32 + "&DEP=dep8&");
  EXPECT_EQ(ask({"OP=get_line_pesel_obj", "PESEL=" + std::string(kAdminPesel), "NLINE=3"}),
            "RE=get_line_pesel_obj&STATUS=refused&CP=wrong_nline[2]&");
  EXPECT_EQ(ask({"OP=get_line_pesel_obj", "PESEL=" + std::string(kAdminPesel), "NLINE=0"}),
            "RE=get_line_pesel_obj&STATUS=refused&CP=wrong_nline[1]&");

  // --- The administrative log. --------------------------------------------------------------
  EXPECT_EQ(ask({"OP=get_last_log", "PESEL=" + std::string(kAdminPesel)}),
            "RE=get_last_log&STATUS=refused&CP=no_file&");
  EXPECT_EQ(ask({"OP=log_adm", "PESEL=" + std::string(kAdminPesel), "NICK=anna"}),
            "RE=log_adm&STATUS=done&");
  EXPECT_EQ(ask({"OP=log_adm", "PESEL=" + std::string(kAdminPesel), "NICK=" + std::string(21, 'n')}),
            "RE=log_adm&STATUS=refused&CP=incorrect_qvector[2]&");
  const std::string entry = std::string("PESEL=") + kAdminPesel + "&NICK=anna&" + kStamp;
  match(ask({"OP=get_last_log", "PESEL=" + std::string(kAdminPesel)}),
        "RE=get_last_log&STATUS=done&" + entry);
  // With PESEL=null the entry is looked up by NICK and must be the same one.
  match(ask({"OP=get_last_log", "PESEL=null", "NICK=anna"}), "RE=get_last_log&STATUS=done&" + entry);
  // Once the log exists, a person without an entry gets done with nothing after it. The no_file
  // above came from the time before the first entry.
  EXPECT_EQ(ask({"OP=get_last_log", "PESEL=" + std::string(kUserPesel)}),
            "RE=get_last_log&STATUS=done&");
  // Room for one entry only, so the refused NICK of 21 letters was not logged.
  EXPECT_EQ(read_file_or_empty("DISK/log.q").size(), 60u);

  // --- Local restore: damage the working files, rebuild them from the journals alone. -------
  const Tree before = working_areas();
  // Without this check a file missing both before and after the restore would pass the comparison
  // of the trees unnoticed.
  for (const std::string& f :
       {pesel_dir(kAdminPesel) + "/pesel.usr", pesel_dir(kAdminPesel) + "/pesel.obj",
        pesel_dir(kUserPesel) + "/pesel.usr", pesel_dir(kNip) + "/pesel.nod",
        pesel_dir(kRegon) + "/pesel.nod", uid_dir(uid32) + "/node.q", uid_dir(uid32) + "/ip.q",
        uid_dir(admin_uidp) + "/usr.q", uid_dir(user_uidp) + "/usr.q",
        start_leaf(lasting_code) + "/scode.q", start_leaf(open_code) + "/scode.q",
        std::string("DISK/UID32BASE/name"), std::string("DISK/START/name")})
    ASSERT_TRUE(before.count(f)) << f << " should be a working file before the restore";
  // The journals are the source of the restore, so it must not change them; their joined content
  // is compared again afterwards.
  const std::string journals_before = read_file_or_empty("DISK/LIST/list_uid32base.q") +
                                      read_file_or_empty("DISK/LIST/list_pesel_nod.q") +
                                      read_file_or_empty("DISK/LIST/list_ip.nq");
  const std::string log_before = read_file_or_empty("DISK/log.q");

  // The damage covers different cases: a lost file, a lost directory, files with wrong content,
  // and strays at places no record leads to. The strays must vanish together with directories
  // created for them, since the tree counts directories too.
  fs::remove(pesel_dir(kAdminPesel) + "/pesel.usr");
  fs::remove_all(uid_dir(user_uidp));
  write_file(uid_dir(uid32) + "/node.q", "UID32=damaged&\n");
  write_file(uid_dir(uid32) + "/ip.q", "IPADDR=10.9.9.9&\n");
  fs::remove(start_leaf(open_code) + "/scode.q");
  write_file("DISK/PESEL/99/stray.q", "stray\n");
  write_file("DISK/UID32BASE/Q/R/S/QRS1/usr.q", "stray\n");
  write_file("DISK/START/Q/R/S/scode.q", "CODE=QRSX&\n");
  // Set back by one. If the restore kept this value, RS000000002 would be issued a second time.
  write_file("DISK/rs_last_number.txt", "000000001\n");
  // Makes sure the damage really shows in the snapshot; otherwise the comparison after the restore
  // would prove nothing.
  ASSERT_NE(working_areas(), before);

  EXPECT_EQ(ask({"OP=restore_files_local"}), "RE=restore_files_local&STATUS=done&");
  const Tree restored = working_areas();
  // Compared inside EXPECT_TRUE so that a failure prints only the differences and not both trees
  // in full.
  EXPECT_TRUE(restored == before) << tree_difference(before, restored);
  // This file lies outside the three working areas, so the tree comparison does not cover it.
  EXPECT_EQ(read_file_or_empty("DISK/rs_last_number.txt"), "000000002\n");
  EXPECT_EQ(read_file_or_empty("DISK/LIST/list_uid32base.q") +
                read_file_or_empty("DISK/LIST/list_pesel_nod.q") +
                read_file_or_empty("DISK/LIST/list_ip.nq"),
            journals_before);
  EXPECT_EQ(read_file_or_empty("DISK/log.q"), log_before);
  // The server answers from the rebuilt files.
  EXPECT_EQ(check_user(euid, user_uidp, user_euidp2), "RE=check_user&STATUS=done&");
  EXPECT_EQ(ask({"OP=chk_scode", "CODE=" + open_code}), "RE=chk_scode&STAT=done&");
  // The count goes on at 3, which shows that the restored number is the one the server uses.
  EXPECT_EQ(ask({"OP=get_special_pesel"}), "RE=get_special_pesel&STATUS=done&PESEL=RS000000003&");

  // --- A department block, told to the node, and kept by the next restore. -------------------
  EXPECT_EQ(ask({"OP=block_department", "DEP=dep7", "NIP=" + std::string(kNip),
                 "REGON=" + std::string(kRegon)}),
            "RE=block_department&STATUS=done&");
  // With both company numbers null there is no company to look in, and the same department code is
  // refused.
  EXPECT_EQ(ask({"OP=block_department", "DEP=dep7", "NIP=null", "REGON=null"}),
            "RE=block_department&STATUS=refused&CP=no_gen_UID&");
  const std::string company = read_file_or_empty(pesel_dir(kNip) + "/pesel.nod");
  EXPECT_EQ(read_file_or_empty(pesel_dir(kRegon) + "/pesel.nod"), company);
  // The new EUID appears only in the company file, so it is taken from the department's latest
  // record there. The record must otherwise keep its name and numbers.
  const std::string new_euid =
      match(current_record(company, "DEP=dep7&"),
            "UID32=" + uid32 + "&EUID=(" + kEuid + ")&NAME=Office&DEP=dep7&NIP=" + kNip +
                "&REGON=" + kRegon + "&" + kStamp)[0];
  EXPECT_NE(new_euid, euid);
  // One notice for the one department blocked, after the user notice; block_user told nobody.
  EXPECT_EQ(lines_of(read_file_or_empty(node_journal())),
            (std::vector<std::string>{"OP=block_user_by_KORD&PESEL=" + std::string(kUserPesel) +
                                          "&EUIDP=" + user_euidp2 + "&",
                                      "OP=block_department&DEP=dep7&EUID=" + new_euid + "&"}));
  // The block reaches one department only: dep8 keeps the old EUID, so from now on the two no
  // longer share one.
  match(current_record(company, "DEP=dep8&"), "UID32=" + uid32 + "&EUID=" + euid +
                                                  "&NAME=Stores&DEP=dep8&NIP=" + kNip +
                                                  "&REGON=" + kRegon + "&" + kStamp);
  const std::string dep7_blocked = "RE=get_dep_data&STATUS=done&UID32=" + uid32 + "&EUID=" +
                                   new_euid + "&DEP=dep7&LIP=127.0.0.1&PUID=" + node_port +
                                   "&PORTP=9001&PORTQ=9002&NODES=2&" + kStamp;
  match(ask({"OP=get_dep_data", "DEP=dep7", "UID32=" + uid32}), dep7_blocked);
  // Users of the blocked department are refused with the old EUID and, in the next check, with the
  // new one as well. The reason is now blocked_node, although the administrator's own EUIDP is
  // valid.
  EXPECT_EQ(check_user(euid, admin_uidp, admin_euidp2),
            "RE=check_user&STATUS=refused&CP=blocked_node&");
  EXPECT_EQ(check_user(new_euid, admin_uidp, admin_euidp2),
            "RE=check_user&STATUS=refused&CP=blocked_node&");

  // The blocked department's rewritten lines come back in the places the block left them: every
  // working file, the rewritten company and node files included, byte for byte.
  const Tree blocked = working_areas();
  // The journals now hold the registration as well as the block, and the rebuild must not bring
  // the old EUID back.
  EXPECT_EQ(ask({"OP=restore_files_local"}), "RE=restore_files_local&STATUS=done&");
  const Tree rebuilt = working_areas();
  EXPECT_TRUE(rebuilt == blocked) << tree_difference(blocked, rebuilt);
  match(ask({"OP=get_dep_data", "DEP=dep7", "UID32=" + uid32}), dep7_blocked);
  EXPECT_EQ(check_user(euid, admin_uidp, admin_euidp2),
            "RE=check_user&STATUS=refused&CP=blocked_node&");

  // --- Clean stop of both servers, by their pids. --------------------------------------------
  ASSERT_NO_FATAL_FAILURE(stop_server());
  // The node runs until the server has ended, then it is stopped and its pid cleared for TearDown.
  stop_program(node_pid_);
  node_pid_ = -1;
  // Read only after the server has ended, so that what it wrote while stopping is included.
  const std::string server_output = read_file_or_empty("vexaKORD.out");
  EXPECT_NE(server_output.find("... vexa_KORD works ..."), std::string::npos) << server_output;
  // In a build with sanitizers a report may appear in the output while every reply is still
  // correct. These two phrases are how such reports show themselves.
  EXPECT_EQ(server_output.find("Sanitizer"), std::string::npos) << server_output;
  EXPECT_EQ(server_output.find("runtime error"), std::string::npos) << server_output;
}

// Callers from the network on the TLS port with their certificates, the plain port on
// 127.0.0.1 for the host's own programs: a registration and check_user over TLS.
TEST_F(EndToEndTest, TlsCallersRegisterAndCheckTheirUsers) {
  ASSERT_NO_FATAL_FAILURE(install());
  ASSERT_NO_FATAL_FAILURE(configure_port());
  make_dirs("tls");
  // The client files in tls/ are the ones ask() passes on, and the server files are named in the
  // configuration below.
  ASSERT_TRUE(make_test_certificates("tls"));
  // Kept in a local variable at first, because setting the member would already send ask() to the
  // TLS port.
  const int tls_port = free_port();
  // Must be complete before kord_setup runs, which reads the port to open from it. configure_port
  // ended the last line with a line break, so the added lines start on their own.
  write_file("vexaKORD.config", read_file_or_empty("vexaKORD.config") + "LISTEN=127.0.0.1&\n" +
                                    "TLS_PORT=" + std::to_string(tls_port) +
                                    "&\nTLS_CERT=tls/server.crt&\nTLS_KEY=tls/server.key&\n"
                                    "TLS_CA=tls/ca.crt&\n");
  {
    FakePrograms fakes;
    fakes.add("sudo");
    fakes.add("firewall-cmd");
    ASSERT_TRUE(run({"./kord_setup"}).succeeded());
    const std::string opened =
        "sudo firewall-cmd --zone=public --permanent --add-port=" + std::to_string(tls_port) + "/tcp";
    const auto calls = fakes.call_lines();
    // Looks for the one call that opens the TLS port, wherever it stands among the others; the
    // first test checks the full list.
    EXPECT_NE(std::find(calls.begin(), calls.end(), opened), calls.end());
  }
  ProgramResult started = run({"./starter"});
  ASSERT_TRUE(started.succeeded()) << started.output;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(started.output, m, std::regex(R"(pid (\d+))"))) << started.output;
  server_pid_ = static_cast<pid_t>(std::stoi(m[1].str()));

  // The server is running now, so the requests that follow go over TLS with the client
  // certificate.
  tls_port_ = tls_port;
  EXPECT_EQ(ask({"TEST=H00"}), "REPLY=vexaKORD&");
  // No node runs in this test. PUID=9000 is only recorded, since nothing is blocked and so no
  // notice has to be delivered.
  auto department = match(
      ask({"OP=add_department", "UID32=null", "EUID=null", "NAME=Office", "DEP=dep7",
           "NIP=" + std::string(kNip), "REGON=" + std::string(kRegon), "PUID=9000", "PORTP=9001",
           "PORTQ=9002", "NODES=2"}),
      std::string("RE=add_department&STATUS=done&UID32=(") + kUid32 + ")&EUID=(" + kEuid +
          ")&NAME=Office&DEP=dep7&NIP=" + kNip + "&REGON=" + kRegon +
          "&PUID=9000&PORTP=9001&PORTQ=9002&NODES=2&" + kStamp);
  const std::string uid32 = department[0], euid = department[1];
  ASSERT_FALSE(uid32.empty());
  // No ACT is sent for this plain user and the reply shows ACT=null, where an administrator
  // without ACT received A.
  auto user = match(ask({"OP=add_usr", "UID32=" + uid32, "EUID=" + euid, "UIDP=null",
                         "EUIDP=null", "PESEL=" + std::string(kUserPesel), "DEP=dep7",
                         "NAME=Bartek", "STAT=user", "RANGE=3"}),
                    "RE=add_usr&STATUS=done&UID32=" + uid32 + "&EUID=" + euid + "&UIDP=(" +
                        kUid32 + ")&EUIDP=(" + kEuid + ")&PESEL=" + kUserPesel +
                        "&DEP=dep7&NAME=Bartek&STAT=user&RANGE=3&ACT=null&" + kStamp);
  EXPECT_EQ(ask({"OP=check_user", "UID32=" + uid32, "EUID=" + euid, "UIDP=" + user[0],
                 "EUIDP=" + user[1]}),
            "RE=check_user&STATUS=done&");
  // The company's EUID stands in the place of the EUIDP: right in form, wrong in value, and
  // refused like a replaced one.
  EXPECT_EQ(ask({"OP=check_user", "UID32=" + uid32, "EUID=" + euid, "UIDP=" + user[0],
                 "EUIDP=" + euid}),
            "RE=check_user&STATUS=refused&CP=blocked_user&");
  // The same records through the plain port on 127.0.0.1.
  tls_port_ = 0;
  EXPECT_EQ(ask({"OP=check_user", "UID32=" + uid32, "EUID=" + euid, "UIDP=" + user[0],
                 "EUIDP=" + user[1]}),
            "RE=check_user&STATUS=done&");
  // stop_server probes port_, so this also shows that the plain port is closed after the stop.
  ASSERT_NO_FATAL_FAILURE(stop_server());
}

}  // namespace
}  // namespace kord::testing

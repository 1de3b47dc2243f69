// halter inside a private PID namespace, so that its signal can reach only the processes named
// vexaRIDA that the test started there. sudo, pkill and pidof are recording stand-ins that hand
// on to the real pkill and pidof.

#include "tools/halter.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <sstream>

#include "common/process.h"
#include "tests/support/scratch.h"
#include "tests/tools/programs.h"

namespace kord::testing {
namespace {

std::string find_in_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    std::string candidate = dir + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

std::size_t count_lines(const std::vector<std::string>& lines, const std::string& line) {
  return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
}

// Runs in the namespace as its first process, which reaps whatever ends there.
// $1 halter, $2 the vexaRIDA to start, $3 its argument, $4 "ignore" to start it deaf to SIGTERM,
// $5 the real pidof.
constexpr const char* kNamespaceScript = R"(
halter=$1; server=$2; server_arg=$3; deaf=$4; real_pidof=$5
[ "$deaf" = ignore ] && trap '' TERM
if [ -n "$server_arg" ]; then "$server" "$server_arg" >server.out 2>&1 & else "$server" >server.out 2>&1 & fi
trap - TERM
tries=0
until "$real_pidof" vexaRIDA >/dev/null; do
  tries=$((tries + 1)); [ $tries -gt 250 ] && { echo "server did not start"; exit 3; }
  sleep 0.02
done
read started _ </proc/uptime
"$halter" >halter.out 2>&1
status=$?
read ended _ </proc/uptime
echo "$started $ended" >halter.time
echo "halter exit $status"
if "$real_pidof" vexaRIDA >/dev/null; then echo "still running"; else echo "gone"; fi
)";

class HalterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (getuid() != 0) GTEST_SKIP() << "needs root";
    real_pkill_ = find_in_path("pkill");
    real_pidof_ = find_in_path("pidof");
    if (real_pkill_.empty() || real_pidof_.empty() || find_in_path("unshare").empty())
      GTEST_SKIP() << "needs pkill, pidof and unshare";
    if (!run_program({"unshare", "--pid", "--fork", "--mount-proc", "true"}).succeeded())
      GTEST_SKIP() << "cannot make a PID namespace here";
    fakes_ = std::make_unique<FakePrograms>();
    fakes_->add_script("sudo", "exec \"$@\"\n");
    fakes_->add_script("pkill", "exec '" + real_pkill_ + "' \"$@\"\n");
    fakes_->add_script("pidof", "exec '" + real_pidof_ + "' \"$@\"\n");
  }

  // Starts server (with argument arg) in a fresh PID namespace, runs halter against it there.
  // Returns the script's report; halter's own output lands in halter_output().
  std::string run_in_namespace(const std::string& server, const std::string& arg, bool deaf) {
    ProgramResult r = run_program({"unshare", "--pid", "--fork", "--mount-proc", "sh", "-c",
                                   kNamespaceScript, "sh", built_program("tools", "halter"),
                                   server, arg, deaf ? "ignore" : "", real_pidof_});
    return r.output;
  }
  std::string halter_output() const { return read_file_or_empty(dir_ / "halter.out"); }
  // How long halter itself ran, from the system's uptime before and after it; setting up the
  // namespace and starting the server do not count. NaN when it was not measured.
  double seconds() const {
    std::istringstream times(read_file_or_empty(dir_ / "halter.time"));
    double started = 0, ended = 0;
    if (!(times >> started >> ended)) return std::numeric_limits<double>::quiet_NaN();
    return ended - started;
  }
  std::size_t listings() const { return count_lines(fakes_->call_lines(), "pidof vexaRIDA"); }

  // A copy of sleep called vexaRIDA: a server that ends only when its time is up.
  std::string stubborn_server() {
    std::string copy = dir_ / "stand-in/vexaRIDA";
    make_dirs(dir_ / "stand-in");
    EXPECT_TRUE(copy_file(find_in_path("sleep"), copy, 0755));
    return copy;
  }

  ScratchDir dir_;
  std::unique_ptr<FakePrograms> fakes_;
  std::string real_pkill_, real_pidof_;

 private:
  static bool copy_file(const std::string& from, const std::string& to, int mode) {
    write_file(to, read_file_or_empty(from), mode);
    return exists(to);
  }
};

TEST_F(HalterTest, ServerThatEndsAtOnceIsFoundGoneAtTheFirstListing) {
  write_file(dir_ / "vexaRIDA.config", "PORT_RIDA=" + std::to_string(free_port()) + "&\n");
  // A process needs a moment to end after its signal, longer on a loaded machine: this pkill
  // returns once the server is gone, so "at once" does not depend on the scheduler.
  fakes_->add_script("pkill", "'" + real_pkill_ + "' \"$@\"\nn=0\nwhile '" + real_pidof_ +
                                  "' vexaRIDA >/dev/null && [ $n -lt 250 ]; do n=$((n+1)); "
                                  "sleep 0.02; done\n");
  std::string report = run_in_namespace(built_program("rida", "vexaRIDA"), "", false);
  EXPECT_EQ(report, "halter exit 0\ngone\n");
  EXPECT_EQ(halter_output(), " ... vexaRIDA is stopped ...\n\n");
  auto calls = fakes_->call_lines();
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[0], "sudo pkill vexaRIDA");
  EXPECT_EQ(count_lines(calls, "pkill vexaRIDA"), 1u);
  EXPECT_EQ(listings(), 1u) << "no wait when the first listing is empty";
  EXPECT_LT(seconds(), 5.0);
}

TEST_F(HalterTest, ServerThatEndsWhileWaitingIsFoundGoneAtTheNextListing) {
  // Deaf to the signal. The third listing still shows it and then ends it, waiting until it is
  // gone: it ends between two listings whatever the machine's load, and the fourth must find
  // it gone.
  const std::string pidof = "'" + real_pidof_ + "'";
  fakes_->add_script("pidof",
                     "pids=$(" + pidof + " \"$@\")\n"
                     "[ -n \"$pids\" ] || exit 1\n"
                     "echo \"$pids\"\n"
                     "[ \"$(grep -c '^pidof vexaRIDA$' '" + fakes_->calls_file() + "')\" -eq 3 ] || exit 0\n"
                     "kill -KILL $pids\n"
                     "n=0\n"
                     "while " + pidof + " vexaRIDA >/dev/null && [ $n -lt 250 ]; do n=$((n+1)); "
                     "sleep 0.02; done\n");
  std::string report = run_in_namespace(stubborn_server(), "60", true);
  EXPECT_EQ(report, "halter exit 0\ngone\n");
  EXPECT_EQ(halter_output(), " ... vexaRIDA is stopped ...\n\n");
  EXPECT_EQ(listings(), 4u) << "gone at the first listing after its end";
  EXPECT_GE(seconds(), 3.0) << "one wait after each of the three listings that found it";
  EXPECT_LT(seconds(), 8.0);
}

TEST_F(HalterTest, ServerThatNeverEndsIsLeftAfterTenWaits) {
  std::string report = run_in_namespace(stubborn_server(), "60", true);
  EXPECT_EQ(report, "halter exit 0\nstill running\n");
  EXPECT_EQ(halter_output(), " ... vexaRIDA is stopped ...\n\n");
  EXPECT_EQ(listings(), 11u) << "ten waits between eleven listings";
  EXPECT_GE(seconds(), 10.0);
}

TEST_F(HalterTest, NotRootSignalsNothing) {
  if (find_in_path("setpriv").empty()) GTEST_SKIP() << "needs setpriv";
  // The unprivileged run must be able to reach the stand-ins, so that a call would be recorded.
  chmod(fakes_->dir().c_str(), 0755);
  write_file(fakes_->calls_file(), "", 0666);
  ProgramResult r = run_program({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                 built_program("tools", "halter")});
  ASSERT_TRUE(r.started);
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.output, "\n\n Login as root!\n\n");
  EXPECT_EQ(fakes_->calls(), "");
}

TEST(ChkPidServer, AnyOutputCountsAsRunning) {
  struct Case {
    std::vector<std::string> command;
    int want;
  } cases[] = {
      {{"sh", "-c", "echo 1234"}, 1},
      {{"sh", "-c", "echo"}, 1},          // an empty first line is still a line
      {{"sh", "-c", "printf 'x'"}, 1},    // a line without its line feed
      {{"sh", "-c", "exit 1"}, 0},
      {{"true"}, 0},
      {{"/nonexistent/pidof", "vexaRIDA"}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command.back());
    EXPECT_EQ(halt::chk_pid_server(c.command), c.want);
  }
}

}  // namespace
}  // namespace kord::testing

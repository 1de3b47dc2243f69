// Programs started by the servers: what they inherit from the caller.

#include "common/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "common/server_frame.h"
#include "common/sys_io.h"
#include "tests/support/scratch.h"

namespace kord {
namespace {

// The mask of a "SigIgn:" or similar line of /proc/PID/status, 0 when the line is missing.
std::uint64_t status_mask(const std::string& status, const std::string& name) {
  const std::size_t at = status.find(name + ":\t");
  if (at == std::string::npos) return 0;
  return std::stoull(status.substr(at + name.size() + 2, 16), nullptr, 16);
}

TEST(RunProgram, ChildDoesNotInheritTheServersIgnoredSigpipe) {
  // The servers ignore SIGPIPE so that a client hanging up cannot end them; the programs they
  // run must still end on a broken pipe as every program expects.
  auto previous = ::signal(SIGPIPE, SIG_IGN);
  ProgramResult r = run_program({"cat", "/proc/self/status"});
  ::signal(SIGPIPE, previous);
  ASSERT_TRUE(r.succeeded());
  ASSERT_NE(r.output.find("SigIgn:\t"), std::string::npos) << r.output;
  EXPECT_EQ(status_mask(r.output, "SigIgn") & (std::uint64_t{1} << (SIGPIPE - 1)), 0u)
      << r.output;
}

TEST(RunProgram, ChildHoldsNoneOfTheCallersDescriptors) {
  testing::ScratchDir dir;
  UniqueFd file = open_file("held-open.txt", O_WRONLY | O_CREAT, 0600);
  ASSERT_TRUE(file);
  UniqueFd listening(create_and_bind("0", false));
  ASSERT_TRUE(listening);
  struct stat st;
  ASSERT_EQ(fstat(listening.get(), &st), 0);
  const std::string socket_link = "socket:[" + std::to_string(st.st_ino) + "]";

  ProgramResult r = run_program({"ls", "-l", "/proc/self/fd/"});
  ASSERT_TRUE(r.succeeded());
  EXPECT_EQ(r.output.find("held-open.txt"), std::string::npos) << r.output;
  EXPECT_EQ(r.output.find(socket_link), std::string::npos) << r.output;
}

TEST(RunProgram, OutputIsReadToItsEndWhateverItsPiecesAndKeptUpToTheLimit) {
  // Output in bursts, the first shorter than one read: a pause is no end.
  ProgramResult r = run_program({"sh", "-c", "printf a; sleep 0.2; printf b; sleep 0.2; printf c"});
  ASSERT_TRUE(r.succeeded());
  EXPECT_EQ(r.output, "abc");
  // Far more than the limit: all of it is read (the program is not left on a full pipe), the
  // first bytes kept.
  RunOptions limited;
  limited.output_limit = 10;
  r = run_program({"sh", "-c", "head -c 200000 /dev/zero | tr '\\0' x; echo"}, limited);
  ASSERT_TRUE(r.succeeded());
  EXPECT_EQ(r.output, std::string(10, 'x'));
}

}  // namespace
}  // namespace kord

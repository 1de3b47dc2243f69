// The built vexaRIDA: configuration file, port check, start message, and real frames over
// loopback.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "common/unique_fd.h"
#include "tests/support/scratch.h"
#include "tests/tools/programs.h"

namespace kord::testing {
namespace {

// The built program is started as a child process in a scratch directory, and is judged by its
// replies on a loopback port, its exit status and what it writes to out.txt. A test writes the
// configuration first, then calls start(), then waits either for the port to open or for the
// program to exit. The fixture keeps the child's pid so that a test that ends early still stops
// it.
constexpr std::size_t kFrame = 256;

std::vector<std::uint8_t> frame_of(const std::string& text) {
  std::vector<std::uint8_t> f(kFrame, 0);
  std::memcpy(f.data(), text.data(), text.size());
  return f;
}

std::string text_of(const std::vector<std::uint8_t>& frame) {
  const char* p = reinterpret_cast<const char*>(frame.data());
  return std::string(p, strnlen(p, frame.size()));
}

class VexaRidaProgram : public ::testing::Test {
 protected:
  ~VexaRidaProgram() override { stop_program(pid_); }
  // A failed ASSERT in here leaves start() but not the test that called it.
  void start() {
    pid_ = start_program({built_program("rida", "vexaRIDA")}, dir_.path(), dir_ / "out.txt");
    ASSERT_GT(pid_, 0);
  }
  std::string output() const { return read_file_or_empty(dir_ / "out.txt"); }

  ScratchDir dir_;
  // -1 means that no child is left to stop. Tests set it back once the program has ended, so the
  // destructor does not act on a pid that is no longer theirs.
  pid_t pid_ = -1;
};

TEST_F(VexaRidaProgram, ServesOnTheConfiguredPortAndTracesInTestMode) {
  const int port = free_port();
  write_file(dir_ / "vexaRIDA.config",
             "#PORT_RIDA=1&\nPORT_RIDA=" + std::to_string(port) + "&\nTEST=1&\n");
  write_file(dir_ / "BIN/version", "9.9\nbox\n");
  start();
  ASSERT_TRUE(wait_for_port(port, std::chrono::seconds(5))) << output();

  auto probe = exchange_frame(port, frame_of("TEST=H00&"));
  ASSERT_TRUE(probe);
  ASSERT_EQ(probe->size(), kFrame);
  EXPECT_EQ(text_of(*probe), "REPLY=vexaRIDA&");

  auto version = exchange_frame(port, frame_of("OP=versionRIDA&"));
  ASSERT_TRUE(version);
  EXPECT_EQ(text_of(*version), "RE=versionRIDA&VER=9.9&SYS=box&");

  auto unknown = exchange_frame(port, frame_of("OP=nothing&"));
  ASSERT_TRUE(unknown);
  ASSERT_EQ(unknown->size(), kFrame);
  EXPECT_EQ(std::memcmp(unknown->data(), "I love you.\0", 12), 0);

  // Stopping the program first means that out.txt is no longer being written when it is read.
  stop_program(pid_);
  pid_ = -1;
  std::string out = output();
  EXPECT_EQ(out.rfind("\n ... vexaRIDA works ...\n\n", 0), 0u) << out;
  EXPECT_NE(out.find("EXEC REC[2]: TEST=H00&\n"), std::string::npos) << out;
  EXPECT_NE(out.find("EXEC OUT[2]: REPLY=vexaRIDA&\n"), std::string::npos) << out;
  EXPECT_NE(out.find("TEST: I love you.\n"), std::string::npos) << out;
}

// The test process and what it starts move into a network namespace of their own, with only a
// loopback device: a fixed port there is free whatever else runs on the machine.
class PrivateNetwork {
 public:
  PrivateNetwork() {
    // The old namespace must be opened before unshare, because afterwards this path leads to the
    // new one. It goes into saved_ only once the move has worked, so the destructor switches back
    // only if there was a move.
    UniqueFd saved(open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC));
    if (!saved || unshare(CLONE_NEWNET) != 0) return;
    saved_ = std::move(saved);
    UniqueFd s(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ifreq lo{};
    std::strcpy(lo.ifr_name, "lo");
    // A new namespace starts with its loopback device down. The current flags are read first so
    // that adding IFF_UP keeps the others, and && stops the chain at the first failure.
    up_ = s && ioctl(s.get(), SIOCGIFFLAGS, &lo) == 0 &&
          (lo.ifr_flags = static_cast<short>(lo.ifr_flags | IFF_UP),
           ioctl(s.get(), SIOCSIFFLAGS, &lo) == 0);
  }
  ~PrivateNetwork() {
    if (saved_) setns(saved_.get(), CLONE_NEWNET);
  }
  PrivateNetwork(const PrivateNetwork&) = delete;
  PrivateNetwork& operator=(const PrivateNetwork&) = delete;
  bool ready() const { return saved_ && up_; }

 private:
  UniqueFd saved_;
  bool up_ = false;
};

TEST_F(VexaRidaProgram, WithoutConfigurationListensOn8750) {
  PrivateNetwork network;
  if (!network.ready()) GTEST_SKIP() << "cannot make a network namespace here";
  ASSERT_FALSE(wait_for_port(8750, std::chrono::milliseconds(1)));
  start();
  ASSERT_TRUE(wait_for_port(8750, std::chrono::seconds(5))) << output();
  auto reply = exchange_frame(8750, frame_of("OP=my_ip&"));
  ASSERT_TRUE(reply);
  EXPECT_EQ(text_of(*reply), "IP=127.0.0.1&");
  stop_program(pid_);  // while the namespace it listens in is still ours
  pid_ = -1;
}

// The values too large for 16 bits must be refused, not wrapped: 70000 would turn into 4464 and
// 99999999999 into 59391, both usable ports.
TEST_F(VexaRidaProgram, UnusablePortNumberEndsWithMessage) {
  for (const char* line : {"PORT_RIDA=0&", "PORT_RIDA=abc&", "PORT_RIDA=&", "PORT_RIDA= 0x9&",
                           "PORT_RIDA=70000&", "PORT_RIDA=65536&", "PORT_RIDA=-5&",
                           "PORT_RIDA=99999999999&"}) {
    SCOPED_TRACE(line);
    write_file(dir_ / "vexaRIDA.config", std::string(line) + "\n");
    start();
    auto status = wait_exit(pid_, std::chrono::seconds(5));
    ASSERT_TRUE(status.has_value());
    pid_ = -1;
    EXPECT_EQ(*status, 0);
    // The start message is absent, so the port is checked before it is printed. The exact match
    // also needs out.txt to start empty in each round.
    EXPECT_EQ(output(), "\n\n   Error: Incorrect port number in config file\n\n");
  }
}

TEST_F(VexaRidaProgram, PortAlreadyHeldEndsWithOneLineAndStatusOne) {
  // Something that is not vexaRIDA listens on the port, on every address.
  UniqueFd holder(socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(holder);
  int zero = 0;
  // With IPV6_V6ONLY off, the one socket holds the port for IPv4 as well. The option has to be set
  // before bind.
  setsockopt(holder.get(), IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_any;
  ASSERT_EQ(bind(holder.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(holder.get(), 4), 0);
  socklen_t len = sizeof a;
  // The socket was bound with port 0, so the system chose the number and it has to be asked for
  // here.
  ASSERT_EQ(getsockname(holder.get(), reinterpret_cast<sockaddr*>(&a), &len), 0);
  const std::string port = std::to_string(ntohs(a.sin6_port));

  write_file(dir_ / "vexaRIDA.config", "PORT_RIDA=" + port + "&\n");
  start();
  auto status = wait_exit(pid_, std::chrono::seconds(5));
  ASSERT_TRUE(status.has_value());
  pid_ = -1;
  EXPECT_EQ(*status, 1) << "an exit of its own: no abort, no core dump";
  // Unlike a bad port number, a busy port is noticed after the start message, and the exit status
  // is 1 instead of 0.
  EXPECT_EQ(output(), "\n ... vexaRIDA works ...\n\ncannot listen on port " + port +
                          ": Address already in use\n");
}

}  // namespace
}  // namespace kord::testing

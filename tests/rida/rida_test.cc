// vexaRIDA's dispatcher and handlers, then the same over loopback through the shared server
// frame with 256-byte frames.

#include "rida/rida.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <time.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "common/field_string.h"
#include "common/server_frame.h"
#include "proto/frame.h"
#include "tests/support/loopback_client.h"
#include "tests/support/scratch.h"
#include "tests/tools/programs.h"

namespace kord::rida {
namespace {

using kord::testing::ScratchDir;
using kord::testing::write_file;

// Requests written as NAME=value& text are checked at three levels: analizator and versionRIDA on
// plain strings, executor on a frame that it rewrites in place, and a running Server on a loopback
// port. The RidaLoopback fixture runs that server in a thread; its tests go through send_frame, or
// drive a raw socket where the way the bytes arrive matters. Version tests pass their data through
// the file BIN/version, which must be written before the request is made.
std::vector<std::uint8_t> frame_of(const std::string& text, std::size_t size = ECHO_FRAME_SIZE) {
  std::vector<std::uint8_t> f(size, 0);
  std::memcpy(f.data(), text.data(), std::min(text.size(), size));
  return f;
}

// The loop's executor with the default settings.
int default_executor(std::uint8_t* frame, const char* caller_address) {
  return executor(RidaSettings{}, frame, caller_address);
}

// The search for a NUL is bounded by the frame's size, so a frame without one becomes text as a
// whole.
std::string text_of(const std::vector<std::uint8_t>& frame) {
  const char* p = reinterpret_cast<const char*>(frame.data());
  return std::string(p, strnlen(p, frame.size()));
}

// The result tells the outcomes apart: 1 for an answered request, -1 for a known command that
// could not be carried out, -2 for a request not recognised. Failures carry a reply too.
struct DispatchCase {
  const char* name;
  std::string request;
  std::string caller;
  int result;
  std::string reply;
};

TEST(RidaDispatcher, AnswersProbeCommandsAndUnknownRequests) {
  const std::string long_op = "OP=" + std::string(80, 'm') + "&";
  const DispatchCase cases[] = {
      {"probe", "TEST=H00&", "127.0.0.1", 1, "REPLY=vexaRIDA&"},
      {"probe wins over OP", "OP=my_ip&TEST=H00&", "127.0.0.1", 1, "REPLY=vexaRIDA&"},
      {"other TEST value ignored", "TEST=H01&OP=my_ip&", "10.0.0.7", 1, "IP=10.0.0.7&"},
      {"my_ip", "OP=my_ip&", "192.168.1.20", 1, "IP=192.168.1.20&"},
      {"my_ip, peer without IPv4 text", "OP=my_ip&", "fe80:0:0:0:0:0:0:1", -1, "IP=null&"},
      {"my_ip_time, peer without IPv4 text", "OP=my_ip_time&", "fe80:0:0:0:0:0:0:1", -1,
       "IP=null&"},
      {"letter case differs", "OP=My_ip&", "127.0.0.1", -2, "I love you."},
      {"prefix of a command", "OP=my_i&", "127.0.0.1", -2, "I love you."},
      {"no OP", "NAME=x&", "127.0.0.1", -2, "I love you."},
      {"OP without closing &", "OP=my_ip", "127.0.0.1", -2, "I love you."},
      {"three characters", "OP=", "127.0.0.1", -2, "I love you."},
      {"empty", "", "127.0.0.1", -2, "I love you."},
      {"OP longer than its field", long_op, "127.0.0.1", -2, "I love you."},
      {"OP only inside another value", "NAME=OP=my_ip&", "127.0.0.1", -2, "I love you."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A handler that appended to the reply, or returned without setting it, would leave this word
    // in the comparison.
    std::string reply = "stale";
    EXPECT_EQ(analizator(c.request, reply, c.caller), c.result);
    EXPECT_EQ(reply, c.reply);
  }
}

// The clock get_qtime reads; time() lags it by up to a tick at a second's turn.
long long realtime_seconds() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return ts.tv_sec;
}

// SEC must lie between a clock reading before the call and one after it, which holds even when the
// second turns over during the call.
TEST(RidaDispatcher, MyIpTimeCarriesTheServerClock) {
  std::string reply;
  const long long before = realtime_seconds();
  ASSERT_EQ(analizator("OP=my_ip_time&", reply, "10.1.2.3"), 1);
  const long long after = realtime_seconds();
  std::string sec, ns;
  ASSERT_EQ(reply.rfind("IP=10.1.2.3&SEC=", 0), 0u) << reply;
  ASSERT_EQ(select_value(reply, "SEC", sec), 0);
  ASSERT_EQ(select_value(reply, "NS", ns), 0);
  ASSERT_TRUE(all_digits(sec)) << sec;
  ASSERT_TRUE(all_digits(ns, 9)) << ns;
  // NS is a plain count, not a padded fraction: 5000 nanoseconds go out as 5000, not 000005000, so
  // SEC and NS cannot simply be joined with a decimal point.
  EXPECT_TRUE(ns == "0" || ns[0] != '0') << "no leading zeros: " << ns;
  EXPECT_GE(std::stoll(sec), before);
  EXPECT_LE(std::stoll(sec), after);
  EXPECT_EQ(reply.back(), '&');
}

// Calls versionRIDA without dispatcher or frame. The handler is given no path, so tests set its
// input by writing BIN/version. The result code in last_result_ belongs to the latest ask().
class VersionTest : public ::testing::Test {
 protected:
  ScratchDir dir_;
  std::string ask() {
    std::string reply;
    last_result_ = versionRIDA("OP=versionRIDA&", reply);
    return reply;
  }
  int last_result_ = 0;
};

// An empty first line still counts as a line, so "\nsys\n" gives an empty VER, not null. Only the
// file with no line at all gives null and -1.
TEST_F(VersionTest, ReportsTheVersionFileLines) {
  struct Case {
    const char* name;
    const char* content;
    int result;
    const char* reply;
  } cases[] = {
      {"two lines", "1.2.3\nDebian 12\n", 0, "RE=versionRIDA&VER=1.2.3&SYS=Debian 12&"},
      {"two lines, last without newline", "1.2.3\nDebian 12", 0,
       "RE=versionRIDA&VER=1.2.3&SYS=Debian 12&"},
      {"third line ignored", "1\n2\n3\n", 0, "RE=versionRIDA&VER=1&SYS=2&"},
      {"one line: SYS repeats VER", "4.5\n", 0, "RE=versionRIDA&VER=4.5&SYS=4.5&"},
      {"one line without newline", "4.5", 0, "RE=versionRIDA&VER=4.5&SYS=4.5&"},
      {"empty first line", "\nsys\n", 0, "RE=versionRIDA&VER=&SYS=sys&"},
      {"no line at all", "", -1, "RE=versionRIDA&VER=null&SYS=null&"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file("BIN/version", c.content);
    EXPECT_EQ(ask(), c.reply);
    EXPECT_EQ(last_result_, c.result);
  }
}

// CP=no_file is what tells this reply from the one for an empty file; the result is -1 for both.
TEST_F(VersionTest, MissingFileGivesNoFileReply) {
  EXPECT_EQ(ask(), "RE=versionRIDA&VER=null&SYS=null&CP=no_file&");
  EXPECT_EQ(last_result_, -1);
}

// The fixed parts of the reply take 25 characters, so 230 for both lines makes 255, and a NUL
// completes the 256-byte frame. A line is first cut to 127; if the sum is still over 230, a line
// of at most 115 keeps its length and the other takes the rest. For 110+200 the second becomes
// 127, the sum is 237, and the second ends at 230 - 110 = 120.
TEST_F(VersionTest, LongLinesAreShortenedToFitTheFrame) {
  struct Case {
    std::size_t version_len, system_len, want_version, want_system;
  } cases[] = {
      {127, 103, 127, 103},  // exactly 230 together: untouched
      {127, 127, 115, 115},  // both long: shared evenly
      {300, 5, 127, 5},      // one line is cut to 127 on its own
      {110, 200, 110, 120},  // the second gives way to a first within its share
      {127, 200, 115, 115},
      {20, 400, 20, 127},
      {200, 110, 120, 110},  // the first gives way to a second within its share
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.version_len) + "+" + std::to_string(c.system_len));
    std::string v(c.version_len, 'v'), s(c.system_len, 's');
    write_file("BIN/version", v + "\n" + s + "\n");
    std::string reply = ask();
    EXPECT_EQ(last_result_, 0);
    EXPECT_EQ(reply, "RE=versionRIDA&VER=" + std::string(c.want_version, 'v') + "&SYS=" +
                         std::string(c.want_system, 's') + "&");
    EXPECT_LE(reply.size(), kMaxReply);
  }
}

TEST(RidaExecutor, FrameWithoutNulReadsAsItsFirst255Characters) {
  // The only "&" closing the OP field is the frame's last byte: it lies outside the text.
  std::string text = std::string(246, 'Z') + "&OP=my_ip&";
  ASSERT_EQ(text.size(), ECHO_FRAME_SIZE);
  auto frame = frame_of(text);
  // The result codes differ from analizator's: an unknown request is -2 there and 0 here, while an
  // answered one is 1 in both.
  EXPECT_EQ(executor(RidaSettings{}, frame.data(), "127.0.0.1"), 0);
  EXPECT_EQ(std::memcmp(frame.data(), "I love you.\0", 12), 0);

  // One byte earlier and the field is inside the text.
  text = std::string(245, 'Z') + "&OP=my_ip&Z";
  // The length is 256 again, but the closing & now sits at index 254, the last position that
  // counts as text.
  frame = frame_of(text);
  EXPECT_EQ(executor(RidaSettings{}, frame.data(), "127.0.0.1"), 1);
  EXPECT_EQ(text_of(frame), "IP=127.0.0.1&");
}

TEST(RidaConfig, TheFileGivesTheSettingsValue) {
  ScratchDir dir;
  RidaSettings settings;
  EXPECT_EQ(read_config(settings), -1);
  EXPECT_EQ(settings.port_rida, kDefaultEchoPort);
  EXPECT_EQ(settings.test_mode, 0);
  // The line starting with # is passed over: its port 1 comes first, yet 9100 is the value taken.
  write_file(kRidaConfigFile, "#PORT_RIDA=1&\nPORT_RIDA=9100&TEST=1&\n");
  EXPECT_EQ(read_config(settings), 0);
  EXPECT_EQ(settings.port_rida, 9100);
  EXPECT_EQ(settings.test_mode, 1);
  EXPECT_TRUE(settings.port_usable());
  settings.port_rida = 65536;
  EXPECT_FALSE(settings.port_usable());
}

TEST(RidaExecutor, TestModeOfItsSettingsTracesRequestAndReply) {
  RidaSettings traced;
  traced.test_mode = 1;
  for (const RidaSettings& settings : {RidaSettings{}, traced}) {
    // The reply is written over the request, so the second round needs a new frame.
    auto frame = frame_of("TEST=H00&");
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(executor(settings, frame.data(), "127.0.0.1"), 1);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              settings.test_mode ? "EXEC REC[2]: TEST=H00&\nEXEC OUT[2]: REPLY=vexaRIDA&\n" : "");
  }
}

// Owns a server and the thread that runs it for one test. The thread uses server_ and stop_, so
// both must be set up before it starts and outlive it; stop_ is atomic because the test thread
// sets it while the loop runs.
class RidaLoopback : public ::testing::Test {
 protected:
  RidaLoopback() {
    ServerOptions options(ECHO_FRAME_SIZE);
    options.port = "0";
    server_ = std::make_unique<Server>(options, default_executor);
    port_ = server_->listening_port();
    loop_ = std::thread([this] { server_->run(&stop_); });
  }
  ~RidaLoopback() override {
    // Stop and join come before the members are destroyed: destroying a std::thread that is still
    // joinable terminates the process.
    stop_ = true;
    loop_.join();
  }
  std::vector<std::uint8_t> send_frame(const std::vector<std::uint8_t>& request,
                                       const char* source = nullptr) {
    auto reply = kord::testing::exchange_frame(port_, request, source);
    // ASSERT cannot be used in a function that returns a value, so a failed exchange is recorded
    // and gives an empty vector. Callers therefore check the size before they use the reply.
    EXPECT_TRUE(reply.has_value());
    return reply.value_or(std::vector<std::uint8_t>{});
  }

  ScratchDir dir_;
  std::unique_ptr<Server> server_;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread loop_;
};

TEST_F(RidaLoopback, MyIpTellsTheAddressTheConnectionCameFrom) {
  for (const char* source : {"127.0.0.1", "127.0.0.2", "127.3.4.5"}) {
    SCOPED_TRACE(source);
    auto reply = send_frame(frame_of("OP=my_ip&"), source);
    ASSERT_EQ(reply.size(), ECHO_FRAME_SIZE);
    EXPECT_EQ(text_of(reply), std::string("IP=") + source + "&");
  }
}

TEST_F(RidaLoopback, MyIpTimeAddsSecondsAndNanoseconds) {
  auto reply = send_frame(frame_of("OP=my_ip_time&"), "127.0.0.9");
  ASSERT_EQ(reply.size(), ECHO_FRAME_SIZE);
  std::string text = text_of(reply), sec, ns;
  EXPECT_EQ(text.rfind("IP=127.0.0.9&SEC=", 0), 0u) << text;
  ASSERT_EQ(select_value(text, "SEC", sec), 0);
  ASSERT_EQ(select_value(text, "NS", ns), 0);
  EXPECT_TRUE(all_digits(sec));
  EXPECT_TRUE(all_digits(ns, 9));
  EXPECT_NEAR(static_cast<double>(std::stoll(sec)), static_cast<double>(time(nullptr)), 5.0);
}

TEST_F(RidaLoopback, VersionRidaWithTwoOneAndNoLinesAndNoFile) {
  struct Case {
    const char* name;
    const char* content;  // nullptr: no file
    const char* reply;
  } cases[] = {
      {"two lines", "2.0\nLinux x\n", "RE=versionRIDA&VER=2.0&SYS=Linux x&"},
      {"one line", "2.0\n", "RE=versionRIDA&VER=2.0&SYS=2.0&"},
      {"no line", "", "RE=versionRIDA&VER=null&SYS=null&"},
      {"no file", nullptr, "RE=versionRIDA&VER=null&SYS=null&CP=no_file&"},
  };
  // The cases share one directory, so the previous file is removed first; otherwise "no file"
  // would find the empty one left by "no line". An empty string still makes a file, nullptr makes
  // none.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink("BIN/version");
    if (c.content) write_file("BIN/version", c.content);
    auto reply = send_frame(frame_of("OP=versionRIDA&"));
    ASSERT_EQ(reply.size(), ECHO_FRAME_SIZE);
    EXPECT_EQ(text_of(reply), c.reply);
  }
}

TEST_F(RidaLoopback, LongestVersionReplyStillEndsInsideTheFrame) {
  write_file("BIN/version", std::string(400, 'v') + "\n" + std::string(400, 's') + "\n");
  auto reply = send_frame(frame_of("OP=versionRIDA&"));
  ASSERT_EQ(reply.size(), ECHO_FRAME_SIZE);
  std::string text = text_of(reply);
  EXPECT_LT(text.size(), ECHO_FRAME_SIZE);
  EXPECT_EQ(text.back(), '&');
  std::string v, s;
  EXPECT_EQ(select_value(text, "VER", v), 0);
  EXPECT_EQ(select_value(text, "SYS", s), 0);
  EXPECT_EQ(v.size() + s.size(), kVersionLinesTogetherMax);
}

TEST_F(RidaLoopback, ProbeAndUnknownKeepTheRestOfTheRequestBytes) {
  struct Case {
    const char* name;
    std::string request;
    std::string head;  // reply text before its NUL
  } cases[] = {
      {"probe", "TEST=H00&OP=my_ip&PAD=0123456789abcdefghij&", "REPLY=vexaRIDA&"},
      {"unknown OP", "OP=MY_IP&PAD=0123456789abcdefghij&", "I love you."},
      {"command", "OP=my_ip&PAD=0123456789abcdefghijklmnopqrstuvwxyz&", "IP=127.0.0.1&"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto request = frame_of(c.request);
    auto reply = send_frame(request);
    ASSERT_EQ(reply.size(), ECHO_FRAME_SIZE);
    ASSERT_EQ(text_of(reply), c.head);
    // In the "command" case the reply has 13 characters, so its NUL lands at index 13, on the 0 of
    // the PAD value, and the comparison below starts with the 1 at index 14.
    EXPECT_EQ(reply[c.head.size()], 0);
    // Past the reply's NUL the frame still holds what the request carried there.
    EXPECT_TRUE(std::equal(reply.begin() + static_cast<long>(c.head.size()) + 1, reply.end(),
                           request.begin() + static_cast<long>(c.head.size()) + 1));
  }
}

TEST_F(RidaLoopback, PartialFrameThenHalfCloseIsServedWithWhatArrived) {
  const std::string text = "OP=my_ip&";
  UniqueFd fd = kord::testing::connect_to(port_);
  ASSERT_TRUE(fd);
  kord::testing::send_all(fd.get(), text);
  ::shutdown(fd.get(), SHUT_WR);  // nothing more is coming
  // The half-close ends the request 247 bytes short of a frame but leaves the receiving side open,
  // so the reply can still be read.
  const std::string reply = kord::testing::read_to_end(fd.get());
  ASSERT_EQ(reply.size(), ECHO_FRAME_SIZE);
  EXPECT_EQ(reply.substr(0, reply.find('\0')), "IP=127.0.0.1&");
  // What the request did not fill reads as zeros: the receive buffer was cleared before the read.
  for (std::size_t i = reply.find('\0'); i < reply.size(); ++i) ASSERT_EQ(reply[i], 0) << i;
}

TEST_F(RidaLoopback, FrameInPiecesIsServedOnceItIsWhole) {
  // The PAD field lies in the last piece; the reply keeps the request's bytes past its NUL, so
  // the frame served must hold it.
  const auto request = frame_of("OP=my_ip&PAD=0123456789abcdefghijklmnopqrstuvwxyz&");
  const std::string bytes(request.begin(), request.end());
  struct Case {
    const char* label;
    // Offsets at which the bytes are split. {4} makes "OP=m" the first piece, which a server
    // answering after its first read would take for an unknown request.
    std::vector<std::size_t> cuts;
    // Without a pause TCP may join the pieces, and the server would then read them as one.
    int pause_ms;
  } cases[] = {
      {"two pieces", {4}, 200},
      {"one piece a byte", kord::testing::even_cuts(ECHO_FRAME_SIZE, ECHO_FRAME_SIZE), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    UniqueFd fd = kord::testing::connect_to(port_);
    ASSERT_TRUE(fd);
    kord::testing::send_in_pieces(fd.get(), bytes, c.cuts, std::chrono::milliseconds(c.pause_ms));
    const std::string reply = kord::testing::read_to_end(fd.get());
    ASSERT_EQ(reply.size(), ECHO_FRAME_SIZE);
    const std::string head = "IP=127.0.0.1&";
    EXPECT_EQ(reply.substr(0, reply.find('\0')), head);
    EXPECT_EQ(reply.substr(head.size() + 1), bytes.substr(head.size() + 1));
  }
}

// Uses its own server to get a short idle limit. The client sends 9 of 256 bytes and keeps its
// sending side open, so the server sees no end of input; unlike after a half-close, the partial
// frame gets no answer.
TEST(RidaSilentCaller, SilentMidFrameIsClosedAtTheIdleLimitWithoutAReply) {
  ServerOptions options(ECHO_FRAME_SIZE);
  options.port = "0";
  options.idle_timeout_ms = 400;
  Server server(options, default_executor);
  std::atomic<bool> stop{false};
  std::thread loop([&] { server.run(&stop); });
  const auto start = std::chrono::steady_clock::now();
  {
    UniqueFd fd = kord::testing::connect_to(server.listening_port());
    ASSERT_TRUE(fd);
    kord::testing::send_all(fd.get(), "OP=my_ip&");
    EXPECT_EQ(kord::testing::read_to_end(fd.get()), "");
  }
  const auto lived = std::chrono::steady_clock::now() - start;
  stop = true;
  loop.join();
  // The lower bound shows that the server waited rather than closing at once, with 50 ms of slack
  // below the limit; the upper one leaves room for a slow machine.
  EXPECT_GE(lived, std::chrono::milliseconds(350));
  EXPECT_LT(lived, std::chrono::seconds(4));
}

// The text is cut to 256 bytes by frame_of, so the Qs reach the last byte and no NUL is left in
// the request.
TEST_F(RidaLoopback, FrameWithoutNulIsNotReadPastItsEnd) {
  auto reply = send_frame(frame_of("OP=my_ip&" + std::string(ECHO_FRAME_SIZE, 'Q')));
  ASSERT_EQ(reply.size(), ECHO_FRAME_SIZE);
  EXPECT_EQ(text_of(reply), "IP=127.0.0.1&");

  std::string late_field = std::string(246, 'Z') + "&OP=my_ip&";
  reply = send_frame(frame_of(late_field));
  ASSERT_EQ(reply.size(), ECHO_FRAME_SIZE);
  EXPECT_EQ(text_of(reply), "I love you.");
}

}  // namespace
}  // namespace kord::rida

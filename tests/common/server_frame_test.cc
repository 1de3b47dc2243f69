// The accept-and-serve loop over loopback: a server on a free port in a thread, real clients,
// a small executor that shows what the loop handed it.

#include "common/server_frame.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/loopback_client.h"

// The next this many accepts fail as a shortage of kernel buffers makes them fail, leaving the
// pending connection in the queue. The server's own accept4 calls come here first.
std::atomic<int> g_failing_accepts{0};

extern "C" int accept4(int fd, sockaddr* addr, socklen_t* len, int flags) {
  using Accept4 = int (*)(int, sockaddr*, socklen_t*, int);
  static const Accept4 real = reinterpret_cast<Accept4>(dlsym(RTLD_NEXT, "accept4"));
  if (g_failing_accepts > 0) {
    --g_failing_accepts;
    errno = ENOBUFS;
    return -1;
  }
  return real(fd, addr, len, flags);
}

namespace kord {
namespace {

// The frame sizes of the two servers; the loop itself knows neither, it is told.
constexpr std::size_t kCentralFrame = 1024;
constexpr std::size_t kEchoFrame = 256;

std::atomic<int> g_calls{0};

// "PING..." is answered "PONG <caller's address>" and a NUL over the frame's start, the rest of
// the frame left as it came; anything else is echoed unchanged.
int test_executor(std::uint8_t* frame, const char* caller_address) {
  ++g_calls;
  // Holds the loop, so that callers queue up behind it.
  if (std::memcmp(frame, "HOLD", 4) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(300));
  if (std::memcmp(frame, "PING", 4) == 0) {
    std::string reply = std::string("PONG ") + caller_address;
    std::memcpy(frame, reply.c_str(), reply.size() + 1);
  }
  return 0;
}

// Any free port on every address, any caller.
ServerOptions loopback_options(std::size_t frame_size = kCentralFrame, int idle_timeout_ms = 10000,
                               bool test_mode = false) {
  ServerOptions options(frame_size);
  options.port = "0";
  options.test_mode = test_mode;
  options.idle_timeout_ms = idle_timeout_ms;
  return options;
}

class LoopbackServer {
 public:
  explicit LoopbackServer(std::size_t frame_size = kCentralFrame, int idle_timeout_ms = 10000,
                          bool test_mode = false)
      : LoopbackServer(loopback_options(frame_size, idle_timeout_ms, test_mode)) {}
  explicit LoopbackServer(ServerOptions options)
      : server_(std::move(options), test_executor), thread_([this] { server_.run(&stop_); }) {}
  ~LoopbackServer() {
    stop_ = true;
    thread_.join();
  }
  int port() const { return server_.listening_port(); }

 private:
  Server server_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

using testing::closed_by_server;
using testing::connect_to;
using testing::even_cuts;
using testing::read_to_end;
using testing::readable_within;
using testing::send_all;
using testing::send_in_pieces;

// Sends the request and reads the reply; with half_close the sending side is shut down after
// the request, as a caller does that has nothing more to send.
std::string request_reply(int port, const std::string& request, const char* source = nullptr,
                          bool half_close = false) {
  UniqueFd fd = connect_to(port, source);
  if (!fd) return "connect failed";
  send_all(fd.get(), request);
  if (half_close) ::shutdown(fd.get(), SHUT_WR);
  return read_to_end(fd.get());
}

std::string frame_of(const std::string& text, std::size_t size = kCentralFrame) {
  std::string f(size, '\0');
  f.replace(0, std::min(text.size(), size), text.substr(0, size));
  return f;
}

std::string text_of(const std::string& frame) { return frame.substr(0, frame.find('\0')); }

TEST(ServerFrame, ProbeLikeRequestGetsOneFrameWithTheCallersAddress) {
  LoopbackServer server;
  std::string reply = request_reply(server.port(), frame_of("PING"));
  ASSERT_EQ(reply.size(), kCentralFrame);
  EXPECT_EQ(text_of(reply), "PONG 127.0.0.1");
}

TEST(EventLoop, TimerNeverRunsBeforeItsDelayHasPassed) {
  // The loop's clock counts whole milliseconds; a time-out given as a delay must still be whole.
  // Another timer wakes the loop at every count of its clock, as other work would.
  EventLoop loop;
  std::function<void()> tick = [&] { loop.after(0, [&] { loop.after(1, tick); }); };
  tick();
  for (int i = 0; i < 50; ++i) {
    bool ran = false;
    const auto start = std::chrono::steady_clock::now();
    loop.after(3, [&ran] { ran = true; });
    while (!ran) loop.run_once(-1);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(3)) << i;
    std::this_thread::sleep_for(std::chrono::microseconds(137 * (i % 7)));
  }
}

TEST(ServerFrame, CallersQueuedBehindABusyLoopAreAllServed) {
  // More connections waiting than one round of accepts takes, each with its request in (read at
  // once), some still sending (watched), and one that sends nothing (left to its time-out).
  LoopbackServer server(kCentralFrame, 10000);
  UniqueFd holder = connect_to(server.port());
  ASSERT_TRUE(holder);
  send_all(holder.get(), frame_of("HOLD"));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  constexpr int kCallers = 100;
  std::vector<UniqueFd> callers;
  for (int i = 0; i < kCallers; ++i) {
    callers.push_back(connect_to(server.port()));
    ASSERT_TRUE(callers.back()) << i;
    const std::string frame = frame_of("PING");
    send_all(callers.back().get(), i % 10 == 0 ? frame.substr(0, 100) : frame);
  }
  UniqueFd silent = connect_to(server.port());
  ASSERT_TRUE(silent);
  std::this_thread::sleep_for(std::chrono::milliseconds(400));  // the hold is over
  for (int i = 0; i < kCallers; i += 10) send_all(callers[i].get(), frame_of("PING").substr(100));
  for (int i = 0; i < kCallers; ++i)
    EXPECT_EQ(text_of(read_to_end(callers[i].get())), "PONG 127.0.0.1") << i;
  EXPECT_EQ(text_of(read_to_end(holder.get())), "HOLD");
  EXPECT_FALSE(readable_within(silent.get(), 50));
}

TEST(ServerFrame, EveryReplyIsExactlyOneFrameWhateverWasSent) {
  struct Case {
    std::size_t frame_size;
    std::string request;
    bool half_close;
  } cases[] = {
      {kCentralFrame, frame_of("PING"), false},
      {kCentralFrame, "PING", true},                           // a few bytes, then nothing more
      {kCentralFrame, std::string(kCentralFrame, 'x'), false},    // a full frame without a NUL
      {kCentralFrame, std::string(3 * kCentralFrame, 'y'), false},  // more than a frame: one is read
      {kEchoFrame, frame_of("PING", kEchoFrame), false},
      {kEchoFrame, std::string(kEchoFrame, 'z'), false},
  };
  for (const Case& c : cases) {
    LoopbackServer server(c.frame_size);
    std::string reply = request_reply(server.port(), c.request, nullptr, c.half_close);
    EXPECT_EQ(reply.size(), c.frame_size) << c.request.substr(0, 8) << " of " << c.request.size();
  }
}

TEST(ServerFrame, PartialFrameThenHalfCloseIsServedAtOnceWithZerosAfterIt) {
  // An idle time-out far beyond the test's bound: the reply must come from the half-close.
  LoopbackServer server(kCentralFrame, 60000);
  for (const std::vector<std::size_t>& cuts :
       {std::vector<std::size_t>{}, std::vector<std::size_t>{2}}) {
    // A full frame first, so that a receive buffer not cleared between requests would show.
    ASSERT_EQ(request_reply(server.port(), std::string(kCentralFrame, 'A')),
              std::string(kCentralFrame, 'A'));
    UniqueFd fd = connect_to(server.port());
    ASSERT_TRUE(fd);
    const auto start = std::chrono::steady_clock::now();
    send_in_pieces(fd.get(), "BBBB", cuts, std::chrono::milliseconds(100));
    ::shutdown(fd.get(), SHUT_WR);  // no more is coming
    std::string reply = read_to_end(fd.get());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
    ASSERT_EQ(reply.size(), kCentralFrame) << cuts.size() + 1 << " pieces";
    EXPECT_EQ(reply, "BBBB" + std::string(kCentralFrame - 4, '\0'));
  }
}

// A frame that arrives in pieces is served once all its bytes are in, as the one frame it is.
TEST(ServerFrame, FrameInPiecesIsServedWhole) {
  struct Case {
    const char* label;
    std::size_t frame_size;
    std::vector<std::size_t> cuts;
    int pause_ms;
  } cases[] = {
      {"central, two pieces", kCentralFrame, {10}, 200},
      {"central, one byte short", kCentralFrame, {kCentralFrame - 1}, 200},
      {"central, 64 pieces", kCentralFrame, even_cuts(kCentralFrame, 64), 5},
      {"echo, two pieces", kEchoFrame, {10}, 200},
      {"echo, 256 pieces of one byte", kEchoFrame, even_cuts(kEchoFrame, 256), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    LoopbackServer server(c.frame_size);
    const int calls_before = g_calls;
    // PING at the start, a byte pattern after it: served early, the reply would hold zeros.
    std::string request = frame_of("PING", c.frame_size);
    for (std::size_t i = 16; i < c.frame_size; ++i) request[i] = static_cast<char>('a' + i % 26);
    UniqueFd fd = connect_to(server.port());
    ASSERT_TRUE(fd);
    send_in_pieces(fd.get(), request, c.cuts, std::chrono::milliseconds(c.pause_ms));
    const std::string reply = read_to_end(fd.get());
    ASSERT_EQ(reply.size(), c.frame_size);
    EXPECT_EQ(text_of(reply), "PONG 127.0.0.1");
    EXPECT_EQ(reply.substr(16), request.substr(16));
    EXPECT_EQ(g_calls - calls_before, 1) << "served once, not per piece";
  }
}

TEST(ServerFrame, CallerSilentMidFrameIsClosedAtTheIdleLimitWithoutAReply) {
  for (std::size_t frame_size : {kCentralFrame, kEchoFrame}) {
    SCOPED_TRACE(frame_size);
    LoopbackServer server(frame_size, 400);
    const int calls_before = g_calls;
    const auto start = std::chrono::steady_clock::now();
    UniqueFd fd = connect_to(server.port());
    ASSERT_TRUE(fd);
    send_all(fd.get(), frame_of("PING", frame_size).substr(0, 10));
    // Others are served meanwhile.
    EXPECT_EQ(text_of(request_reply(server.port(), frame_of("PING", frame_size))),
              "PONG 127.0.0.1");
    EXPECT_EQ(read_to_end(fd.get()), "") << "closed without a reply";
    const auto lived = std::chrono::steady_clock::now() - start;
    EXPECT_GE(lived, std::chrono::milliseconds(350));
    EXPECT_LT(lived, std::chrono::seconds(4)) << "closed at the limit, not left open";
    EXPECT_EQ(g_calls - calls_before, 1) << "the partial frame never reached the executor";
  }
}

TEST(ServerFrame, EchoFramesOf256BytesComeBackWhole) {
  LoopbackServer server(kEchoFrame);
  std::string request;
  for (std::size_t i = 0; i < kEchoFrame; ++i) request += static_cast<char>(1 + i % 250);
  EXPECT_EQ(request_reply(server.port(), request), request);
  std::string ping = request_reply(server.port(), frame_of("PING", kEchoFrame));
  ASSERT_EQ(ping.size(), kEchoFrame);
  EXPECT_EQ(text_of(ping), "PONG 127.0.0.1");
}

TEST(ServerFrame, ClientThatClosesWithoutSendingGetsNoReply) {
  LoopbackServer server;
  int before = g_calls;
  {
    UniqueFd fd = connect_to(server.port());
    ASSERT_TRUE(fd);
    ::shutdown(fd.get(), SHUT_WR);  // our side is done without a byte
    EXPECT_EQ(read_to_end(fd.get()), "");  // end of file, not a time-out: the server closed
  }
  {
    UniqueFd fd = connect_to(server.port());
    ASSERT_TRUE(fd);
  }  // a full close as well
  // The server keeps serving, and neither connection reached the executor.
  EXPECT_EQ(text_of(request_reply(server.port(), frame_of("PING"))), "PONG 127.0.0.1");
  EXPECT_EQ(g_calls - before, 1);
}

TEST(ServerFrame, TwoClientsAtOnceEachGetTheirOwnAddress) {
  LoopbackServer server;
  UniqueFd first = connect_to(server.port(), "127.0.0.2");
  UniqueFd second = connect_to(server.port(), "127.0.0.3");
  ASSERT_TRUE(first);
  ASSERT_TRUE(second);
  // Both are open before either sends; the later connection sends first.
  send_all(second.get(), frame_of("PING"));
  send_all(first.get(), frame_of("PING"));
  EXPECT_EQ(text_of(read_to_end(second.get())), "PONG 127.0.0.3");
  EXPECT_EQ(text_of(read_to_end(first.get())), "PONG 127.0.0.2");
}

TEST(ServerFrame, IdleClientIsClosedAfterTheTimeOut) {
  LoopbackServer server(kCentralFrame, 300);
  int before = g_calls;
  // Read before connecting: the server's clock for this connection starts at its accept, which
  // cannot come earlier, so the wait below is never shorter than the time-out.
  auto start = std::chrono::steady_clock::now();
  UniqueFd idle = connect_to(server.port());
  ASSERT_TRUE(idle);
  // Other clients come and go meanwhile; the idle one must not keep them waiting.
  EXPECT_EQ(text_of(request_reply(server.port(), frame_of("PING"))), "PONG 127.0.0.1");
  EXPECT_TRUE(closed_by_server(idle.get(), 3000));
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, std::chrono::milliseconds(250));
  EXPECT_EQ(g_calls - before, 1);
}

TEST(ServerFrame, IdleClientsAreClosedInTurnWhileOthersAreServed) {
  using std::chrono::steady_clock;
  LoopbackServer server(kCentralFrame, 600);
  // Each lifetime is measured from before its connect, so none can be shorter than the
  // time-out unless the server closed the connection early.
  const auto early_start = steady_clock::now();
  UniqueFd early = connect_to(server.port());
  // Served connections in between leave nothing behind that could close the idle ones early
  // or keep them open late.
  for (int i = 0; i < 50; ++i)
    ASSERT_EQ(text_of(request_reply(server.port(), frame_of("PING"))), "PONG 127.0.0.1");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto late_start = steady_clock::now();
  UniqueFd late = connect_to(server.port());
  ASSERT_TRUE(early);
  ASSERT_TRUE(late);
  EXPECT_TRUE(closed_by_server(early.get(), 1500));
  EXPECT_GE(steady_clock::now() - early_start, std::chrono::milliseconds(550));
  EXPECT_TRUE(closed_by_server(late.get(), 1500));
  // Closed with the earlier one, it would have lived 300 ms at most.
  EXPECT_GE(steady_clock::now() - late_start, std::chrono::milliseconds(550))
      << "closed with the earlier one";
}

TEST(ServerFrame, ConnectionsStillOpenAreClosedWithTheServer) {
  UniqueFd idle;
  {
    LoopbackServer server;
    idle = connect_to(server.port());
    ASSERT_TRUE(idle);
    // Connections are accepted in turn, so the idle one is held by the server once this is served.
    EXPECT_EQ(text_of(request_reply(server.port(), frame_of("PING"))), "PONG 127.0.0.1");
  }
  EXPECT_TRUE(closed_by_server(idle.get(), 1000)) << "descriptor left open by the server";
}

TEST(ServerFrame, ClientThatSendsWithinTheTimeOutIsServed) {
  // Far more time-out than wait, so that a slow machine cannot make the client late.
  LoopbackServer server(kCentralFrame, 3000);
  UniqueFd fd = connect_to(server.port());
  ASSERT_TRUE(fd);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  send_all(fd.get(), frame_of("PING"));
  EXPECT_EQ(text_of(read_to_end(fd.get())), "PONG 127.0.0.1");
}

TEST(ServerFrame, FailedAcceptLeavesNoPendingClientWaiting) {
  LoopbackServer server;
  // No other connection is coming to announce the one left in the queue.
  g_failing_accepts = 1;
  ::testing::internal::CaptureStderr();
  const std::string reply = request_reply(server.port(), frame_of("PING"));
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(g_failing_accepts, 0);
  EXPECT_EQ(text_of(reply), "PONG 127.0.0.1");
  EXPECT_EQ(err.rfind("accept: ", 0), 0u) << err;
}

TEST(ServerFrame, ClientThatHangsUpBeforeItsReplyDoesNotEndTheServer) {
  LoopbackServer server;
  for (int i = 0; i < 20; ++i) {
    UniqueFd fd = connect_to(server.port());
    ASSERT_TRUE(fd);
    linger reset{1, 0};  // close with a reset, so that the reply's write fails
    setsockopt(fd.get(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    send_all(fd.get(), frame_of("PING"));
  }
  EXPECT_EQ(text_of(request_reply(server.port(), frame_of("PING"))), "PONG 127.0.0.1");
}

TEST(ServerFrame, ManyRequestsInARowAreAllAnswered) {
  LoopbackServer server;
  for (int i = 0; i < 300; ++i) {
    std::string reply = request_reply(server.port(), frame_of("PING"));
    ASSERT_EQ(reply.size(), kCentralFrame) << "request " << i;
  }
}

// Runs a server in a child. With limit_before, the descriptor limit (soft and hard) is set to it
// before the server starts; with room_after, it is lowered once the server runs to leave room
// for that many client connections. Returns the child's pid; its port comes back through a pipe.
pid_t fork_server(const ServerOptions& options, int limit_before, int room_after, int* port) {
  int p[2];
  if (::pipe(p) != 0) return -1;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(p[0]);
    int quiet = ::open("/dev/null", O_WRONLY);  // its refusal lines are not the test's output
    if (quiet >= 0) ::dup2(quiet, STDERR_FILENO);
    if (quiet > STDERR_FILENO) ::close(quiet);
    if (limit_before > 0) {
      rlimit lim{static_cast<rlim_t>(limit_before), static_cast<rlim_t>(limit_before)};
      if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) ::_exit(1);
    }
    Server server(options, test_executor);
    if (room_after > 0) {
      int lowest_free = ::dup(0);
      ::close(lowest_free);
      rlimit lim{static_cast<rlim_t>(lowest_free + room_after),
                 static_cast<rlim_t>(lowest_free + room_after)};
      ::setrlimit(RLIMIT_NOFILE, &lim);
    }
    int bound = server.listening_port();
    if (::write(p[1], &bound, sizeof bound) != sizeof bound) ::_exit(1);
    ::close(p[1]);
    server.run(nullptr);
    ::_exit(0);
  }
  ::close(p[1]);
  if (pid > 0 && ::read(p[0], port, sizeof *port) != sizeof *port) *port = -1;
  ::close(p[0]);
  return pid;
}

// Stops the forked server on every way out of the test: left running, it would hold the test's
// output open and keep the run waiting.
struct ChildServer {
  pid_t pid;
  ~ChildServer() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  // True when the server is still running, ended by nobody but the test.
  bool ran_until_killed() {
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    pid = -1;
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  }
};

TEST(ServerFrame, RunningOutOfDescriptorsClosesTheOldestIdleConnection) {
  int port = -1;
  ChildServer server{fork_server(loopback_options(kCentralFrame, 30000), 0, 4, &port)};
  ASSERT_GT(server.pid, 0);
  ASSERT_GT(port, 0);

  // Far more idle connections than the server can hold. The idle limit is far beyond the test's
  // waits, so only the shortage of descriptors closes any of them, however slow the host.
  std::vector<UniqueFd> held;
  for (int i = 0; i < 12; ++i) {
    held.push_back(connect_to(port));
    ASSERT_TRUE(held.back());
  }
  // The oldest give way to the new ones, which are not left waiting in the queue.
  int dropped = 0;
  for (const UniqueFd& fd : held) dropped += closed_by_server(fd.get(), 500) ? 1 : 0;
  EXPECT_GE(dropped, 12 - 4);
  EXPECT_FALSE(closed_by_server(held.back().get(), 100)) << "the newest connection was dropped";
  // A caller that comes now is served while the idle ones are still held.
  EXPECT_EQ(text_of(request_reply(port, frame_of("PING"))), "PONG 127.0.0.1");

  held.clear();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  for (int i = 0; i < 10; ++i)
    EXPECT_EQ(text_of(request_reply(port, frame_of("PING"))), "PONG 127.0.0.1") << "request " << i;
  EXPECT_TRUE(server.ran_until_killed()) << "the server ended by itself";
}

TEST(ServerFrame, ThousandsOfIdleConnectionsFromOneAddressDoNotKeepOthersOut) {
  // 1,100 connections held here, the server's own in a child limited to 1,024 descriptors.
  if (raise_descriptor_limit() < 1400) GTEST_SKIP() << "this process cannot hold 1,400 descriptors";
  struct Case {
    const char* label;
    int caller_limit;
    std::size_t most_left_open;
  } cases[] = {
      {"the default cap closes the surplus at once", kDefaultCallerLimit,
       static_cast<std::size_t>(kDefaultCallerLimit)},
      {"without a cap the oldest idle connections make room", 0, 1024},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ServerOptions options = loopback_options(kCentralFrame, 60000);
    options.caller_limit = c.caller_limit;
    int port = -1;
    ChildServer server{fork_server(options, 1024, 0, &port)};
    ASSERT_GT(server.pid, 0);
    ASSERT_GT(port, 0);

    std::vector<UniqueFd> idle;
    for (int i = 0; i < 1100; ++i) {
      idle.push_back(connect_to(port, "127.0.0.2"));
      ASSERT_TRUE(idle.back()) << i;
    }
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 20; ++i)
      ASSERT_EQ(text_of(request_reply(port, frame_of("PING"), "127.0.0.3")), "PONG 127.0.0.3")
          << "probe " << i;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    std::size_t open = 0;
    for (const UniqueFd& fd : idle) open += closed_by_server(fd.get(), 0) ? 0 : 1;
    EXPECT_LE(open, c.most_left_open);
    EXPECT_GT(open, 0u) << "idle connections are closed only as far as needed";
    idle.clear();
    EXPECT_TRUE(server.ran_until_killed()) << "the server ended by itself";
  }
}

TEST(ServerFrame, ConnectionClosedWhileARoundServesIsCountedBeforeTheCallersNext) {
  // The caller closes one of its connections and opens another while the loop is busy serving
  // a request of its round of accepts: the close, which came first, frees its place.
  ServerOptions options = loopback_options();
  options.caller_limit = 2;
  LoopbackServer server(options);
  std::vector<UniqueFd> held;
  for (int i = 0; i < 2; ++i) {
    held.push_back(connect_to(server.port(), "127.0.0.2"));
    ASSERT_TRUE(held.back());
  }
  EXPECT_EQ(text_of(request_reply(server.port(), frame_of("PING"), "127.0.0.3")),
            "PONG 127.0.0.3");
  UniqueFd holder = connect_to(server.port(), "127.0.0.3");
  ASSERT_TRUE(holder);
  send_all(holder.get(), frame_of("HOLD"));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  held.pop_back();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(text_of(request_reply(server.port(), frame_of("PING"), "127.0.0.2")),
            "PONG 127.0.0.2");
  EXPECT_EQ(text_of(read_to_end(holder.get())), "HOLD");
}

TEST(ServerFrame, CallerOverItsLimitIsClosedUnreadWhileOthersAreServed) {
  ServerOptions options = loopback_options();
  options.caller_limit = 3;
  ::testing::internal::CaptureStderr();
  std::string err;
  {
    LoopbackServer server(options);
    const int calls_before = g_calls;
    std::vector<UniqueFd> held;
    for (int i = 0; i < 3; ++i) {
      held.push_back(connect_to(server.port(), "127.0.0.2"));
      ASSERT_TRUE(held.back());
    }
    // Served after the three were accepted, which came first.
    EXPECT_EQ(text_of(request_reply(server.port(), frame_of("PING"), "127.0.0.3")),
              "PONG 127.0.0.3");
    for (int i = 0; i < 2; ++i) {
      UniqueFd over = connect_to(server.port(), "127.0.0.2");
      ASSERT_TRUE(over);
      ::send(over.get(), "PING", 4, MSG_NOSIGNAL);  // may meet the close already
      EXPECT_TRUE(closed_by_server(over.get(), 3000)) << "left open";
      EXPECT_EQ(read_to_end(over.get()), "");
    }
    for (const UniqueFd& fd : held) EXPECT_FALSE(closed_by_server(fd.get(), 0));
    EXPECT_EQ(g_calls, calls_before + 1) << "nothing of a refused caller reaches the executor";

    // One of the three gone, the address may open another.
    held.pop_back();
    EXPECT_EQ(text_of(request_reply(server.port(), frame_of("PING"), "127.0.0.3")),
              "PONG 127.0.0.3");
    EXPECT_EQ(text_of(request_reply(server.port(), frame_of("PING"), "127.0.0.2")),
              "PONG 127.0.0.2");
    err = ::testing::internal::GetCapturedStderr();
  }
  EXPECT_EQ(err, "refused connection from 127.0.0.2: 3 connections open from it\n");
}

TEST(ServerFrame, SoftDescriptorLimitIsRaisedToTheHardOne) {
  pid_t pid = ::fork();
  if (pid == 0) {
    rlimit lim{256, 512};
    if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) ::_exit(2);
    if (raise_descriptor_limit() != 512) ::_exit(3);
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur != 512) ::_exit(4);
    ::_exit(0);
  }
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// "LATER n" is answered "DONE n" n ms later, from the loop; anything else as test_executor does.
class DeferringServer {
 public:
  explicit DeferringServer(int idle_timeout_ms)
      : server_(loopback_options(kCentralFrame, idle_timeout_ms),
                [this](std::uint8_t* frame, const Caller& caller, RequestId id) {
                  return execute(frame, caller.address, id);
                }),
        thread_([this] { server_.run(&stop_); }) {}
  ~DeferringServer() {
    stop_ = true;
    thread_.join();
  }
  int port() const { return server_.listening_port(); }
  // The replies handed to the server, once the count reaches at least `at_least` (or 3 s have
  // passed): the loop counts a reply just after it was written and its connection closed.
  int delivered(int at_least) const { return counted(delivered_, at_least); }
  int lost(int at_least) const { return counted(lost_, at_least); }

 private:
  int execute(std::uint8_t* frame, const char* address, RequestId id) {
    if (std::memcmp(frame, "LATER ", 6) != 0) return test_executor(frame, address);
    const std::string text = "DONE " + std::string(reinterpret_cast<const char*>(frame) + 6);
    server_.loop().after(std::atoi(reinterpret_cast<const char*>(frame) + 6), [this, id, text] {
      std::uint8_t reply[kCentralFrame] = {};
      std::memcpy(reply, text.c_str(), text.size() + 1);
      ++(server_.reply(id, reply) ? delivered_ : lost_);
    });
    return kReplyLater;
  }

  static int counted(const std::atomic<int>& count, int at_least) {
    for (int i = 0; i < 300 && count < at_least; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return count;
  }

  std::atomic<int> delivered_{0}, lost_{0};
  std::atomic<bool> stop_{false};
  Server server_;
  std::thread thread_;
};

TEST(ServerFrame, RequestPutOffOutlivesTheIdleLimitWhileOthersAreServed) {
  DeferringServer server(300);
  const auto start = std::chrono::steady_clock::now();
  UniqueFd later = connect_to(server.port());
  ASSERT_TRUE(later);
  send_all(later.get(), frame_of("LATER 2500"));
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(text_of(request_reply(server.port(), frame_of("PING"))), "PONG 127.0.0.1");
  // Well past the idle limit, well before the reply.
  EXPECT_FALSE(readable_within(later.get(), 800)) << "answered or closed before its reply";
  const std::string reply = read_to_end(later.get());
  ASSERT_EQ(reply.size(), kCentralFrame);
  EXPECT_EQ(text_of(reply), "DONE 2500");
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2450));
  EXPECT_EQ(server.delivered(1), 1);
}

TEST(ServerFrame, CallerThatResetsWhileItsRequestIsPutOffLosesOnlyItsReply) {
  DeferringServer server(10000);
  {
    UniqueFd gone = connect_to(server.port());
    ASSERT_TRUE(gone);
    send_all(gone.get(), frame_of("LATER 500"));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    linger reset{1, 0};
    setsockopt(gone.get(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  }
  // The next caller most likely gets the gone one's descriptor number: the late reply must not
  // reach it.
  UniqueFd next = connect_to(server.port());
  ASSERT_TRUE(next);
  send_all(next.get(), frame_of("LATER 900"));
  EXPECT_EQ(text_of(read_to_end(next.get())), "DONE 900");
  EXPECT_EQ(server.lost(1), 1);
  EXPECT_EQ(server.delivered(1), 1);
  EXPECT_EQ(text_of(request_reply(server.port(), frame_of("PING"))), "PONG 127.0.0.1");
}

// The local port of a connected socket, as the server's trace shows it.
std::string local_port_of(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return std::to_string(ntohs(a.sin_port));
}

// "Accepted connection on descriptor N (...)": N, or -1 when the line does not start so.
int traced_descriptor(const std::string& line, const std::string& prefix) {
  if (line.rfind(prefix, 0) != 0) return -1;
  return std::atoi(line.c_str() + prefix.size());
}

TEST(ServerFrame, TestModeTracesEveryConnectionOnItsStream) {
  std::vector<std::string> ports;
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  {
    LoopbackServer server(kCentralFrame, 10000, true);
    // Served.
    UniqueFd served = connect_to(server.port());
    ASSERT_TRUE(served);
    ports.push_back(local_port_of(served.get()));
    send_all(served.get(), frame_of("PING"));
    read_to_end(served.get());  // the trace line comes before the close that ends this
    // Closed without sending.
    UniqueFd silent = connect_to(server.port());
    ASSERT_TRUE(silent);
    ports.push_back(local_port_of(silent.get()));
    ::shutdown(silent.get(), SHUT_WR);
    read_to_end(silent.get());
    // Reset without sending: an error record, closed without a "Closed" line.
    {
      UniqueFd reset = connect_to(server.port());
      ASSERT_TRUE(reset);
      ports.push_back(local_port_of(reset.get()));
      linger abort_close{1, 0};
      setsockopt(reset.get(), SOL_SOCKET, SO_LINGER, &abort_close, sizeof abort_close);
    }
    // Its record is ahead of this client's in the ready list, so it has been handled when the
    // reply comes.
    UniqueFd last = connect_to(server.port());
    ASSERT_TRUE(last);
    ports.push_back(local_port_of(last.get()));
    send_all(last.get(), frame_of("PING"));
    read_to_end(last.get());
  }
  const std::string out = ::testing::internal::GetCapturedStdout();
  const std::string err = ::testing::internal::GetCapturedStderr();

  EXPECT_EQ(err, "epoll error\n");
  std::vector<std::string> lines;
  for (std::size_t at = 0, nl; (nl = out.find('\n', at)) != std::string::npos; at = nl + 1)
    lines.push_back(out.substr(at, nl - at + 1));
  ASSERT_EQ(lines.size(), 7u) << out;
  const std::string accepted = "Accepted connection on descriptor ";
  const std::string closed = "Closed connection on descriptor ";
  // Accepted and closed in turn; the reset one is accepted only.
  const std::size_t accepted_at[] = {0, 2, 4, 5};
  for (std::size_t i = 0; i < 4; ++i) {
    const std::string& line = lines[accepted_at[i]];
    const int fd = traced_descriptor(line, accepted);
    ASSERT_GE(fd, 0) << line;
    EXPECT_EQ(line, accepted + std::to_string(fd) + " (host=127.0.0.1, port=" + ports[i] + ")\n");
    if (i != 2) {
      EXPECT_EQ(lines[accepted_at[i] + 1], closed + std::to_string(fd) + "\n");
    }
  }
}

TEST(ServerFrame, ListeningPortIsTheOneBound) {
  LoopbackServer a, b;
  EXPECT_GT(a.port(), 0);
  EXPECT_NE(a.port(), b.port());
}

TEST(ServerFrame, CreateAndBindRefusesAPortTextThatIsNotOne) {
  // 99999 would otherwise be taken modulo 65536 and bind another port.
  for (const char* bad : {"not-a-port", "99999", "65536", "", "-1", "80x"}) {
    UniqueFd fd(create_and_bind(bad, false));
    EXPECT_FALSE(fd) << bad;
  }
  UniqueFd any(create_and_bind("0", false));
  EXPECT_TRUE(any);
}

TEST(ServerFrame, CreateAndBindTellsWhyInTestModeOnly) {
  UniqueFd taken(create_and_bind("0", false));
  ASSERT_TRUE(taken);
  ASSERT_EQ(::listen(taken.get(), 1), 0);
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ASSERT_EQ(getsockname(taken.get(), reinterpret_cast<sockaddr*>(&ss), &len), 0);
  const std::string busy = std::to_string(
      ntohs(ss.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                                     : reinterpret_cast<sockaddr_in*>(&ss)->sin_port));
  for (bool test_mode : {true, false}) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    UniqueFd unresolved(create_and_bind("not-a-port", test_mode));
    const std::string resolve_err = ::testing::internal::GetCapturedStderr();
    ::testing::internal::CaptureStderr();
    UniqueFd unbound(create_and_bind(busy.c_str(), test_mode));
    const std::string bind_err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_FALSE(unresolved);
    EXPECT_FALSE(unbound) << "port " << busy << " bound twice";
    if (test_mode) {
      EXPECT_EQ(resolve_err.rfind("getaddrinfo: ", 0), 0u) << resolve_err;
      EXPECT_EQ(resolve_err.find('\n'), resolve_err.size() - 1) << resolve_err;
      EXPECT_EQ(bind_err, "ERROR: can't bind\n");
    } else {
      EXPECT_EQ(resolve_err + bind_err, "");
    }
  }
}

// The port of a socket bound and listening on all addresses, which keeps it taken.
std::string held_port(const UniqueFd& holder) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(holder.get(), reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  return std::to_string(
      ntohs(ss.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                                     : reinterpret_cast<sockaddr_in*>(&ss)->sin_port));
}

TEST(ServerFrame, CreateAndBindGivesTheReason) {
  UniqueFd taken(create_and_bind("0", false));
  ASSERT_TRUE(taken);
  ASSERT_EQ(::listen(taken.get(), 1), 0);
  const std::string busy = held_port(taken);
  struct Case {
    const char* name;
    std::string port;
    std::string address;
    std::string reason;
  } cases[] = {
      {"port held", busy, "", "Address already in use"},
      {"port held on the loopback address", busy, "127.0.0.1", "Address already in use"},
      // 192.0.2.0/24 is kept for documentation: no host has it.
      {"address of another host", "0", "192.0.2.1", "Cannot assign requested address"},
      {"not an address", "0", "10.1.2.x", gai_strerror(EAI_NONAME)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string reason = "untouched";
    UniqueFd fd(create_and_bind(c.port.c_str(), false, c.address, &reason));
    EXPECT_FALSE(fd);
    EXPECT_EQ(reason, c.reason);
  }
  std::string reason = "untouched";
  UniqueFd own(create_and_bind("0", false, "127.0.0.1", &reason));
  EXPECT_TRUE(own);
  EXPECT_EQ(reason, "untouched");
}

TEST(ServerFrame, PortThatCannotBeBoundIsAFailureWithOneLineAndStatusOne) {
  UniqueFd taken(create_and_bind("0", false));
  ASSERT_TRUE(taken);
  ASSERT_EQ(::listen(taken.get(), 1), 0);
  const std::string busy = held_port(taken);
  ServerOptions on_busy = loopback_options();
  on_busy.port = busy;
  ServerOptions elsewhere = loopback_options();
  elsewhere.listen_address = "192.0.2.1";
  const struct {
    ServerOptions options;
    std::string line;
  } cases[] = {
      {on_busy, "cannot listen on port " + busy + ": Address already in use"},
      {elsewhere, "cannot listen on port 0 at 192.0.2.1: Cannot assign requested address"},
  };
  for (const auto& c : cases) {
    // Told to the program, which decides; the process goes on.
    Server server(c.options, test_executor);
    ASSERT_TRUE(server.setup_failure()) << c.line;
    EXPECT_EQ(server.setup_failure()->exit_status, kExitCannotListen);
    EXPECT_EQ(server.setup_failure()->message, c.line);
    server.run(nullptr);  // returns at once: nothing to serve
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(report_setup_failure(*server.setup_failure()), 1);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.line + "\n");
  }
}

TEST(ServerFrame, LoopTheSystemRefusesIsAFailureWithStatusTwo) {
  // In a child whose every descriptor number is taken up to its limit: the epoll instance is
  // refused. The child reports what the server told it.
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(report[0]);
    const int lowest_free = ::dup(0);
    if (lowest_free < 0) ::_exit(90);
    ::close(lowest_free);
    const rlimit none_left{static_cast<rlim_t>(lowest_free), static_cast<rlim_t>(lowest_free)};
    if (::setrlimit(RLIMIT_NOFILE, &none_left) != 0) ::_exit(91);
    Server server(loopback_options(), test_executor);
    server.run(nullptr);
    const std::string told =
        server.setup_failure() ? std::to_string(server.setup_failure()->exit_status) + " " +
                                     server.setup_failure()->message
                               : "served";
    (void)::write(report[1], told.data(), told.size());
    ::_exit(0);
  }
  ::close(report[1]);
  std::string told;
  char buf[256];
  ssize_t n;
  while ((n = ::read(report[0], buf, sizeof buf)) > 0) told.append(buf, static_cast<std::size_t>(n));
  ::close(report[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by a signal: " << status;
  ASSERT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(told, "2 cannot set up the server loop: epoll_create: Too many open files");
}

TEST(ServerFrame, ListenAddressIsTheOnlyOneServed) {
  ServerOptions options = loopback_options();
  options.listen_address = "127.0.0.2";
  LoopbackServer server(options);
  EXPECT_FALSE(connect_to(server.port(), nullptr, "127.0.0.1")) << "not listening on 127.0.0.1";
  UniqueFd fd = connect_to(server.port(), "127.0.0.5", "127.0.0.2");
  ASSERT_TRUE(fd);
  send_all(fd.get(), frame_of("PING"));
  EXPECT_EQ(text_of(read_to_end(fd.get())), "PONG 127.0.0.5");
}

// A refused caller: connected, then closed by the server with nothing written, whatever it
// sent. Returns what came back.
std::string refused_exchange(int port, const char* source, bool send_first) {
  UniqueFd fd = connect_to(port, source);
  if (!fd) return "connect failed";
  if (send_first) ::send(fd.get(), "PING", 4, MSG_NOSIGNAL);  // may meet the close already
  if (!closed_by_server(fd.get(), 5000)) return "left open";
  return read_to_end(fd.get());
}

TEST(ServerFrame, CallerOutsideTheAllowedNetworksIsClosedUnreadAndLoggedOnce) {
  ServerOptions options = loopback_options();
  options.callers = {{0x7f000002, 32}, {0x0a000000, 8}};  // 127.0.0.2 and 10.0.0.0/8
  ::testing::internal::CaptureStderr();
  std::string err;
  {
    LoopbackServer server(options);
    const int calls_before = g_calls;
    EXPECT_EQ(text_of(request_reply(server.port(), frame_of("PING"), "127.0.0.2")),
              "PONG 127.0.0.2");
    EXPECT_EQ(g_calls, calls_before + 1);

    // Closed at once, long before the idle time-out, whether it sent or not.
    EXPECT_EQ(refused_exchange(server.port(), "127.0.0.3", true), "");
    EXPECT_EQ(refused_exchange(server.port(), "127.0.0.3", false), "");
    EXPECT_EQ(refused_exchange(server.port(), "127.0.0.3", true), "");
    EXPECT_EQ(refused_exchange(server.port(), "127.0.0.1", true), "");
    EXPECT_EQ(g_calls, calls_before + 1) << "nothing of a refused caller reaches the executor";

    // Served after the refusals: their log lines are written by now.
    EXPECT_EQ(text_of(request_reply(server.port(), frame_of("PING"), "127.0.0.2")),
              "PONG 127.0.0.2");
    err = ::testing::internal::GetCapturedStderr();
  }
  EXPECT_EQ(err,
            "refused connection from 127.0.0.3: not in CALLERS\n"
            "refused connection from 127.0.0.1: not in CALLERS\n");
}

TEST(ServerFrame, RefusedAddressIsLoggedAgainOnceItsIntervalHasPassed) {
  ServerOptions options = loopback_options();
  options.callers = {{0x7f000002, 32}};
  options.refusal_log_interval_ms = 300;
  ::testing::internal::CaptureStderr();
  std::string err;
  {
    LoopbackServer server(options);
    EXPECT_EQ(refused_exchange(server.port(), "127.0.0.3", true), "");
    EXPECT_EQ(refused_exchange(server.port(), "127.0.0.3", true), "");
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_EQ(refused_exchange(server.port(), "127.0.0.3", true), "");
    EXPECT_EQ(text_of(request_reply(server.port(), frame_of("PING"), "127.0.0.2")),
              "PONG 127.0.0.2");
    err = ::testing::internal::GetCapturedStderr();
  }
  EXPECT_EQ(err,
            "refused connection from 127.0.0.3: not in CALLERS\n"
            "refused connection from 127.0.0.3: not in CALLERS\n");
}

TEST(ServerFrame, RefusalsOfManyAddressesKeepTheirLogBounded) {
  ServerOptions options = loopback_options();
  options.callers = {{0x7f000002, 32}};
  ::testing::internal::CaptureStderr();
  std::string err;
  {
    LoopbackServer server(options);
    // 1030 addresses of 127.0.8.0/21: the first 1024 are remembered and logged, the rest are
    // refused unlogged while the table is full.
    for (int i = 0; i < 1030; ++i) {
      const std::string source =
          "127.0." + std::to_string(8 + i / 256) + "." + std::to_string(i % 256);
      ASSERT_EQ(refused_exchange(server.port(), source.c_str(), false), "") << source;
    }
    EXPECT_EQ(text_of(request_reply(server.port(), frame_of("PING"), "127.0.0.2")),
              "PONG 127.0.0.2");
    err = ::testing::internal::GetCapturedStderr();
  }
  const auto lines = static_cast<std::size_t>(std::count(err.begin(), err.end(), '\n'));
  EXPECT_EQ(lines, 1024u);
  EXPECT_EQ(err.rfind("refused connection from 127.0.8.0: not in CALLERS\n", 0), 0u);
  EXPECT_EQ(err.find("127.0.12.5:"), std::string::npos) << "past the table's size";
}

TEST(PeerAddressText, GivesDottedIPv4AndNothingDottedForOtherIPv6) {
  char out[kAddressCapacity];
  for (const char* v4_text : {"192.168.1.20", "0.0.0.0", "255.255.255.255", "10.0.100.9",
                              "1.20.3.0", "127.0.0.1", "99.199.9.109"}) {
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    ASSERT_EQ(inet_pton(AF_INET, v4_text, &v4.sin_addr), 1);
    peer_address_text(&v4, out);
    EXPECT_STREQ(out, v4_text);
  }

  struct Case {
    const char* v6;
    const char* expected;  // nullptr: any text without a dot
  } cases[] = {
      {"::ffff:10.1.2.3", "10.1.2.3"},
      {"::ffff:127.0.0.1", "127.0.0.1"},
      {"::ffff:255.0.10.200", "255.0.10.200"},
      {"::1", nullptr},
      {"fe80::1:2", nullptr},
      {"::10.1.2.3", nullptr},  // IPv4-compatible, not mapped: not an IPv4 peer
      {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", nullptr},
  };
  for (const Case& c : cases) {
    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    ASSERT_EQ(inet_pton(AF_INET6, c.v6, &v6.sin6_addr), 1) << c.v6;
    peer_address_text(&v6, out);
    if (c.expected != nullptr) {
      EXPECT_STREQ(out, c.expected) << c.v6;
    } else {
      EXPECT_NE(out[0], '\0') << c.v6;
      EXPECT_EQ(std::strchr(out, '.'), nullptr) << c.v6 << " gave " << out;
    }
  }
}

}  // namespace
}  // namespace kord

// The client side of a frame exchange, against peers run inside the test on 127.0.0.1.

#include "proto/frame_exchange.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/unique_fd.h"
#include "proto/frame.h"
#include "tests/support/loopback_listener.h"
#include "tests/support/scratch.h"

namespace kord {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Step = ExchangeEnd::Step;
using Clock = std::chrono::steady_clock;

// A peer that takes one connection and hands it to `serve` with the caller's dotted address.
class Peer {
 public:
  using Serve = std::function<void(int fd, const std::string& caller)>;

  // The socket is listening and port_ is set before the thread starts, so a client may connect as
  // soon as the constructor returns, even if accept has not been reached yet.
  explicit Peer(Serve serve) : serve_(std::move(serve)) {
    listener_ = kord::testing::listen_on_loopback(4, &port_);
    thread_ = std::thread([this] {
      sockaddr_in from{};
      socklen_t from_len = sizeof from;
      // The connection belongs to this scope: when serve_ returns, c closes it, and that close is
      // the end of stream or the reset that the client sees.
      UniqueFd c(::accept(listener_.get(), reinterpret_cast<sockaddr*>(&from), &from_len));
      if (!c) return;
      char text[INET_ADDRSTRLEN] = {};
      inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
      // Ten seconds bound a blocked receive, so a client that sends too little cannot hold up the
      // join in the destructor without end.
      timeval tv{10, 0};
      setsockopt(c.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      serve_(c.get(), text);
    });
  }
  // Joining before the members go away keeps serve_ and listener_ valid for the thread. It also
  // means that whatever serve_ wrote through its captures can be read by the test once the Peer's
  // scope has closed.
  ~Peer() {
    ::shutdown(listener_.get(), SHUT_RDWR);  // ends an accept still waiting
    thread_.join();
  }
  int port() const { return port_; }

 private:
  Serve serve_;
  UniqueFd listener_;
  int port_ = 0;
  std::thread thread_;
};

// MSG_WAITALL gathers the whole size even if it arrives in several segments. An early end of
// stream or a time-out gives a shorter result, and an error gives an empty one, so comparing the
// result with the request checks length and content together.
Bytes receive(int fd, std::size_t size) {
  Bytes b(size);
  const ssize_t n = ::recv(fd, b.data(), size, MSG_WAITALL);
  b.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return b;
}

// MSG_NOSIGNAL turns a write to a connection the client has closed into an error return; a SIGPIPE
// would end the test process.
void send_bytes(int fd, const std::uint8_t* p, std::size_t n) { ::send(fd, p, n, MSG_NOSIGNAL); }

// Steps of 7 wrap modulo 256 and do not repeat within 256 bytes, so a piece shifted by less than
// that shows up. Start 1 gives 1, 8, 15 and start 100 gives 100, 107, 114, which differ at each
// position.
Bytes numbered(std::size_t size, std::uint8_t start) {
  Bytes b(size);
  for (std::size_t i = 0; i < size; ++i) b[i] = static_cast<std::uint8_t>(start + i * 7);
  return b;
}

FramePeer loopback(int port) {
  FramePeer peer;
  EXPECT_TRUE(ipv4_peer("127.0.0.1", port, &peer));
  return peer;
}

TEST(FrameExchange, RequestGoesWholeAndTheReplyIsPutTogetherFromItsPieces) {
  for (std::size_t size : {FRAME_SIZE, ECHO_FRAME_SIZE}) {
    const Bytes request = numbered(size, 1), answer = numbered(size, 100);
    Bytes received;
    {
      Peer peer([&](int fd, const std::string&) {
        received = receive(fd, size);
        // Three pieces with pauses between them: each is a read of its own.
        const std::size_t cuts[] = {0, 10, size / 2, size};
        for (int i = 0; i < 3; ++i) {
          send_bytes(fd, answer.data() + cuts[i], cuts[i + 1] - cuts[i]);
          std::this_thread::sleep_for(std::chrono::milliseconds(30));
        }
      });
      Bytes reply(size, 0);
      const ExchangeEnd end = exchange_frames(loopback(peer.port()), request.data(), size,
                                              reply.data(), 5000);
      EXPECT_TRUE(end.replied()) << size;
      EXPECT_EQ(end.received, size);
      EXPECT_EQ(reply, answer) << size;
    }
    EXPECT_EQ(received, request) << size;
  }
}

TEST(FrameExchange, TellsWhereAndWhyItEndedWithoutAReply) {
  const Bytes request = numbered(FRAME_SIZE, 1);
  struct Case {
    const char* name;
    Peer::Serve serve;
    Step step;
    int error;
    std::size_t received;
  } cases[] = {
      {"closed after 100 bytes",
       [&](int fd, const std::string&) {
         // The request is read to its end first, because closing a socket with unread data makes
         // TCP send a reset, and the case would then end in ECONNRESET rather than with error 0.
         receive(fd, FRAME_SIZE);
         send_bytes(fd, request.data(), 100);
       },
       Step::receiving, 0, 100},
      {"closed without a byte", [](int fd, const std::string&) { receive(fd, FRAME_SIZE); },
       Step::receiving, 0, 0},
      {"reset after the request",
       [](int fd, const std::string&) {
         receive(fd, FRAME_SIZE);
         // Linger switched on with a time of 0 makes the close drop the connection with a reset
         // rather than an orderly end, which is what yields ECONNRESET at the client.
         linger reset{1, 0};
         setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
       },
       Step::receiving, ECONNRESET, 0},
  };
  for (const Case& c : cases) {
    Peer peer(c.serve);
    Bytes reply(FRAME_SIZE, 0);
    const ExchangeEnd end = exchange_frames(loopback(peer.port()), request.data(), FRAME_SIZE,
                                            reply.data(), 5000);
    EXPECT_EQ(end.step, c.step) << c.name;
    EXPECT_EQ(end.error, c.error) << c.name;
    EXPECT_EQ(end.received, c.received) << c.name;
    EXPECT_FALSE(end.timed_out) << c.name;
    EXPECT_FALSE(end.replied()) << c.name;
  }
}

TEST(FrameExchange, NothingListeningEndsInTheConnection) {
  const Bytes request = numbered(FRAME_SIZE, 1);
  Bytes reply(FRAME_SIZE, 0);
  const ExchangeEnd end = exchange_frames(loopback(testing::free_port()), request.data(),
                                          FRAME_SIZE, reply.data(), 5000);
  EXPECT_EQ(end.step, Step::connecting);
  EXPECT_EQ(end.error, ECONNREFUSED);
  EXPECT_FALSE(end.timed_out);
}

TEST(FrameExchange, OneLimitCoversTheWholeExchange) {
  // The peer answers nothing: the limit ends the exchange in its receive, not much later.
  std::atomic<bool> stop{false};
  Peer peer([&](int fd, const std::string&) {
    receive(fd, FRAME_SIZE);
    while (!stop) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  });
  const Bytes request = numbered(FRAME_SIZE, 1);
  Bytes reply(FRAME_SIZE, 0);
  const auto start = Clock::now();
  const ExchangeEnd end = exchange_frames(loopback(peer.port()), request.data(), FRAME_SIZE,
                                          reply.data(), 300);
  const auto waited = Clock::now() - start;
  // Has to come before the Peer is destroyed, since its destructor joins a thread that loops until
  // stop is set.
  stop = true;
  EXPECT_EQ(end.step, Step::receiving);
  EXPECT_TRUE(end.timed_out);
  EXPECT_EQ(end.error, ETIMEDOUT);
  EXPECT_GE(waited, std::chrono::milliseconds(290));
  EXPECT_LT(waited, std::chrono::milliseconds(5000));
}

TEST(FrameExchange, ConnectsFromTheLocalAddressItIsGiven) {
  struct Case {
    const char* from;  // nullptr: the system's choice
    const char* seen;
  } cases[] = {{nullptr, "127.0.0.1"}, {"127.0.0.1", "127.0.0.1"}, {"127.0.0.2", "127.0.0.2"}};
  for (const Case& c : cases) {
    std::string seen;
    {
      Peer peer([&](int fd, const std::string& caller) {
        seen = caller;
        Bytes r = receive(fd, ECHO_FRAME_SIZE);
        send_bytes(fd, r.data(), r.size());
      });
      FramePeer to = loopback(peer.port());
      // Without a local address from_length stays 0, as ipv4_peer leaves it, and the system picks
      // the source.
      if (c.from) {
        FramePeer from;
        ASSERT_TRUE(ipv4_peer(c.from, 1, &from));
        // ipv4_peer refuses port 0, so port 1 is passed to get the address parsed and is then
        // cleared; binding to port 0 lets the system pick a free one.
        reinterpret_cast<sockaddr_in*>(&from.to)->sin_port = 0;
        to.from = from.to;
        to.from_length = from.to_length;
      }
      const Bytes request = numbered(ECHO_FRAME_SIZE, 3);
      Bytes reply(ECHO_FRAME_SIZE, 0);
      EXPECT_TRUE(exchange_frames(to, request.data(), ECHO_FRAME_SIZE, reply.data(), 5000)
                      .replied());
      EXPECT_EQ(reply, request);
    }
    EXPECT_EQ(seen, c.seen) << (c.from ? c.from : "any");
  }
}

TEST(FrameExchange, FailureAtOnceIsToldFromTheLoopNeverFromTheConstructor) {
  // A local address this host does not have: the bind fails before anything is sent.
  FramePeer to = loopback(testing::free_port());
  FramePeer elsewhere;
  ASSERT_TRUE(ipv4_peer("192.0.2.1", 1, &elsewhere));
  to.from = elsewhere.to;
  to.from_length = elsewhere.to_length;
  const Bytes request = numbered(FRAME_SIZE, 1);
  EventLoop loop;
  std::optional<ExchangeEnd> end;
  FrameExchange exchange(loop, to, request.data(), FRAME_SIZE, 5000,
                         [&](const ExchangeEnd& e, std::uint8_t*) { end = e; });
  // The failure needs no answer from a peer, yet the callback has to wait for a turn of the loop:
  // otherwise the caller would be called back before its exchange object was fully constructed.
  EXPECT_FALSE(end);
  for (int i = 0; i < 10 && !end; ++i) loop.run_once(100);
  ASSERT_TRUE(end);
  EXPECT_EQ(end->step, Step::connecting);
  EXPECT_TRUE(end->at_once);
  EXPECT_EQ(end->error, EADDRNOTAVAIL);
}

TEST(FrameExchange, AbandonedExchangeClosesItsConnectionAndIsNeverDone) {
  std::atomic<bool> closed{false};
  Peer peer([&](int fd, const std::string&) {
    receive(fd, FRAME_SIZE);
    std::uint8_t byte;
    // A time-out or a reset would return -1 and leave closed false.
    closed = ::recv(fd, &byte, 1, 0) == 0;  // the end of the stream, before the 10 s time-out
  });
  const Bytes request = numbered(FRAME_SIZE, 1);
  EventLoop loop;
  bool done = false;
  {
    // The inner scope is what abandons the exchange: its destructor runs with the reply still
    // outstanding.
    FrameExchange exchange(loop, loopback(peer.port()), request.data(), FRAME_SIZE, 5000,
                           [&](const ExchangeEnd&, std::uint8_t*) { done = true; });
    // Until the request is out and the exchange waits for its reply.
    for (int i = 0; i < 20; ++i) loop.run_once(20);
  }
  // Further turns would deliver a late callback into done if the exchange had left anything
  // registered with the loop.
  for (int i = 0; i < 5; ++i) loop.run_once(20);
  EXPECT_FALSE(done);
  // closed is set in the peer's thread, so it is polled for up to 100 * 20 ms = 2 s.
  for (int i = 0; i < 100 && !closed; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(closed);
}

TEST(FrameExchange, Ipv4PeerTakesDottedAddressesAndPortsOfTcp) {
  // 65536 + 8809 is 74345, which cut to 16 bits would read as 8809, so the range has to be checked
  // on the full int.
  struct Case {
    const char* address;
    int port;
    bool ok;
  } cases[] = {
      {"127.0.0.1", 8809, true},   {"10.1.2.3", 1, true},       {"127.0.0.1", 65535, true},
      {"127.0.0.1", 0, false},     {"127.0.0.1", 65536, false}, {"127.0.0.1", 65536 + 8809, false},
      {"127.0.0.1", -1, false},    {"not.an.address", 1, false}, {"", 1, false},
      {"127.0.0.1.5", 1, false},   {"::1", 1, false},
  };
  for (const Case& c : cases) {
    FramePeer peer;
    EXPECT_EQ(ipv4_peer(c.address, c.port, &peer), c.ok) << c.address << ":" << c.port;
    if (!c.ok) continue;
    const auto* a = reinterpret_cast<const sockaddr_in*>(&peer.to);
    EXPECT_EQ(a->sin_family, AF_INET);
    EXPECT_EQ(ntohs(a->sin_port), c.port);
    EXPECT_EQ(peer.to_length, sizeof(sockaddr_in));
    EXPECT_EQ(peer.from_length, 0u);
  }
}

TEST(Frames, ThePlainAnswerIsTwelveBytesAndNothingElseCountsAsIt) {
  Bytes frame(FRAME_SIZE, 0x5a);
  write_not_understood(frame.data());
  // The length 12 is spelled out so that the NUL counts: 11 characters of text plus the
  // terminator.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(frame.data()), 12), std::string("I love you.\0", 12));
  EXPECT_EQ(frame[12], 0x5a);  // the rest of the frame is left as it was
  EXPECT_TRUE(is_not_understood(frame.data(), frame.size()));
  EXPECT_TRUE(is_not_understood(frame.data(), 12));

  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"too short for it", std::string("I love you.", 11)},
      {"no NUL after the text", std::string("I love you.!", 12)},
      {"another text", std::string("I love you!\0", 12)},
      {"zeros", std::string(12, '\0')},
  };
  for (const Case& c : cases) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(c.bytes.data());
    EXPECT_FALSE(is_not_understood(p, c.bytes.size())) << c.name;
  }
}

}  // namespace
}  // namespace kord

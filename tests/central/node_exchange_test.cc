// One exchange with a local node (NodeExchange, as the server's notices run it) on a loop the
// test runs itself, against a small node run inside the test.

#include "central/service/node_notices.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/server_frame.h"
#include "common/unique_fd.h"
#include "proto/scrambler.h"
#include "tests/support/loopback_listener.h"
#include "tests/support/scratch.h"

namespace kord {
namespace {

using Frame = std::vector<std::uint8_t>;

// A node on 127.0.0.1 that takes `connections` connections, one after another, and answers each
// with `answer`. It records the request texts it could unscramble.
class Node {
 public:
  using Answer = std::function<void(int fd)>;

  // The listener is open and port_ is set before the thread starts, so a test can connect as soon
  // as the constructor returns; a connection made before accept() runs waits in the backlog.
  // Connections are served strictly one at a time, and each closes when c goes out of scope after
  // answer_ returns. An answer that sends nothing therefore shows the caller an end of stream.
  Node(Answer answer, int connections = 1) : answer_(std::move(answer)) {
    listen_fd_ = kord::testing::listen_on_loopback(8, &port_);
    thread_ = std::thread([this, connections] {
      for (int i = 0; i < connections; ++i) {
        UniqueFd c(::accept(listen_fd_.get(), nullptr, nullptr));
        if (!c) return;
        ++accepted_;
        // Bounds each receive at 15 seconds, so a caller that sends too little cannot keep the
        // thread, and with it the join in the destructor, waiting forever.
        timeval tv{15, 0};
        setsockopt(c.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        answer_(c.get());
      }
    });
  }
  // The join comes before the members are destroyed, because the thread uses answer_, listen_fd_
  // and accepted_. It also waits for an answer still running, so a slow answer lengthens its test.
  ~Node() {
    ::shutdown(listen_fd_.get(), SHUT_RDWR);  // ends an accept still waiting
    thread_.join();
  }
  int port() const { return port_; }
  int accepted() const { return accepted_; }

 private:
  Answer answer_;
  UniqueFd listen_fd_;
  int port_ = 0;
  // Written by the node's thread and read by the test's, hence atomic.
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

// The request the node received, unscrambled; "" when no whole frame came.
std::string receive_request(int fd) {
  Frame f(FRAME_SIZE);
  if (::recv(fd, f.data(), f.size(), MSG_WAITALL) != static_cast<ssize_t>(FRAME_SIZE)) return "";
  // One character more than the plain block, for the terminating NUL when the text fills the
  // block.
  char plain[PLAIN_SIZE + 1];
  decodeV1(f.data(), plain);
  return plain;
}

// MSG_NOSIGNAL makes a send to a caller that has hung up fail with an error instead of raising
// SIGPIPE in the test program.
void send_bytes(int fd, const Frame& f) { ::send(fd, f.data(), f.size(), MSG_NOSIGNAL); }

Frame scrambled(const std::string& text) {
  Frame f(FRAME_SIZE);
  codeV1(text, f.data());
  return f;
}

// The exchange until it has ended: 0 and the node's reply text, or -1 and "null".
int ask_node(const std::string& address, int port, std::string_view request, std::string& reply,
             bool verbose = true) {
  EventLoop loop;
  // Empty until the callback runs. The loop below tests it before its first wait, so an exchange
  // already ended by its constructor does not leave the test blocked.
  std::optional<int> result;
  NodeExchange exchange(loop, address, port, request, verbose,
                        [&](int r, const std::string& answer) {
                          // reply may be the very string that request views, so from here on the
                          // request text must not be needed.
                          reply = answer;
                          result = r;
                        });
  while (!result) loop.run_once(-1);
  return *result;
}

struct Outcome {
  int result;
  std::string reply;
  std::string out, err;
};

// Runs one verbose exchange with the loopback node and keeps whatever it printed. Only one capture
// per stream can be active at a time, so calls must not be nested.
Outcome call(int port, const std::string& request) {
  Outcome o;
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  o.result = ask_node("127.0.0.1", port, request, o.reply);
  o.out = ::testing::internal::GetCapturedStdout();
  o.err = ::testing::internal::GetCapturedStderr();
  return o;
}

TEST(NodeExchangeWithNode, NodeReplyIsUnscrambledAndTheRequestArrivesWhole) {
  std::string received;
  Node node([&](int fd) {
    // Stored before the reply is sent, so the request is already there when call() returns with
    // that reply.
    received = receive_request(fd);
    send_bytes(fd, scrambled("RE=block_department&STATUS=done&"));
  });
  const std::string request = "OP=block_department&DEP=abc&EUID=xyz&";
  Outcome o = call(node.port(), request);
  EXPECT_EQ(o.result, 0);
  EXPECT_EQ(o.reply, "RE=block_department&STATUS=done&");
  EXPECT_EQ(o.out + o.err, "");
  EXPECT_EQ(received, request);
}

TEST(NodeExchangeWithNode, RequestOf511CharactersIsSentWhole) {
  std::string received;
  Node node([&](int fd) {
    received = receive_request(fd);
    send_bytes(fd, scrambled("ok"));
  });
  // 5 characters of "OP=x&" and 506 of 'a' make 511, the longest request that is sent; the next
  // test refuses 512.
  const std::string request = "OP=x&" + std::string(511 - 5, 'a');
  EXPECT_EQ(call(node.port(), request).result, 0);
  EXPECT_EQ(received, request);
}

TEST(NodeExchangeWithNode, RequestOf512CharactersIsRefusedWithoutTraffic) {
  Node node([](int) {});
  for (std::size_t n : {512, 600, 2000}) {
    Outcome o = call(node.port(), std::string(n, 'a'));
    EXPECT_EQ(o.result, -1) << n;
    EXPECT_EQ(o.reply, "null") << n;
    EXPECT_EQ(o.out + o.err, "") << n;
  }
  // A connection would have been accepted by now.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // The node counts a connection right after accept(), before answering it, so even one opened
  // without sending a byte would show here.
  EXPECT_EQ(node.accepted(), 0);
}

TEST(NodeExchangeWithNode, ReplyFillingTheWholePlainBlockDoesNotOverflow) {
  // A node's frame whose plain block holds no NUL reads as 512 characters.
  Node node([](int fd) {
    receive_request(fd);
    Frame f = scrambled("");
    // Decoding changes the frame it is given, so a copy is decoded and f keeps its odd bytes as
    // they must be sent.
    Frame probe = f;
    char noise[PLAIN_SIZE + 1];
    decodeV1(probe.data(), noise);  // probe's odd bytes now hold the noise of f
    // Each character travels as an even byte XORed with the noise belonging to the odd byte after
    // it. With noise 0x0F, 'R' (0x52) is sent as 0x5D, and 0x5D ^ 0x0F gives 0x52 again. Doing
    // this for the whole block leaves no place for a NUL.
    for (std::size_t i = 0; i < PLAIN_SIZE; ++i)
      f[2 * i] = static_cast<std::uint8_t>('R' ^ probe[2 * i + 1]);
    send_bytes(fd, f);
  });
  Outcome o = call(node.port(), "OP=x&");
  EXPECT_EQ(o.result, 0);
  EXPECT_EQ(o.reply, std::string(PLAIN_SIZE, 'R'));
}

// Every way a node can fail the call: -1 and "null".
TEST(NodeExchangeWithNode, FailedCallsGiveNullAndMinusOne) {
  struct Case {
    const char* name;
    Node::Answer answer;
    bool silent;  // no message at all
  } cases[] = {
      {"plain I love you",
       [](int fd) {
         receive_request(fd);
         Frame f(FRAME_SIZE, 0x5a);
         // 11 characters and their NUL, sent unscrambled in a frame of full size, so the content
         // and not the length makes the call fail.
         std::memcpy(f.data(), "I love you.", 12);
         send_bytes(fd, f);
       },
       true},
      {"closes without answering", [](int fd) { receive_request(fd); }, false},
      {"short answer",
       [](int fd) {
         receive_request(fd);
         Frame f = scrambled("RE=x&STATUS=done&");
         // One byte short of a frame; the node then closes, so the exchange meets the end of the
         // stream instead of waiting for the last byte.
         f.resize(FRAME_SIZE - 1);
         send_bytes(fd, f);
       },
       false},
      {"a few bytes",
       [](int fd) {
         receive_request(fd);
         send_bytes(fd, Frame{'R', 'E', '='});
       },
       false},
  };
  for (const Case& c : cases) {
    Node node(c.answer);
    Outcome o = call(node.port(), "OP=block_user_by_KORD&PESEL=1&EUIDP=2&");
    EXPECT_EQ(o.result, -1) << c.name;
    EXPECT_EQ(o.reply, "null") << c.name;
    // For the other cases the output is left unchecked, since they may print a message.
    if (c.silent) {
      EXPECT_EQ(o.out + o.err, "") << c.name;
    }
  }
}

TEST(NodeExchangeWithNode, NodeResettingAfterTheRequestIsAReadFailureWithItsMessage) {
  Node node([](int fd) {
    receive_request(fd);  // the whole request is in, so the reset can only meet the receive
    // Lingering switched on with a time of 0 makes the close that follows the answer send a reset
    // instead of an orderly end of stream.
    linger reset{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  });
  Outcome o = call(node.port(), "OP=block_department&DEP=1&EUID=2&");
  EXPECT_EQ(o.result, -1);
  EXPECT_EQ(o.reply, "null");
  EXPECT_EQ(o.out, "Error reading from socket\n");
  EXPECT_EQ(o.err, "");
}

TEST(NodeExchangeWithNode, NothingListeningGivesNull) {
  int port = testing::free_port();
  Outcome o = call(port, "OP=x&");
  EXPECT_EQ(o.result, -1);
  EXPECT_EQ(o.reply, "null");
}

TEST(NodeExchangeWithNode, AddressOrPortThatIsNotOneGivesNull) {
  // 65536 + 8809 is 74345, which cut to 16 bits would be 8809, a valid port; the range must be
  // checked before any narrowing.
  struct Case {
    const char* address;
    int port;
  } cases[] = {
      {"not.an.address", 8809}, {"", 8809}, {"127.0.0.1.5", 8809}, {"127.0.0.1", 0},
      {"127.0.0.1", 65536 + 8809},  // must not wrap round to 8809
      {"127.0.0.1", -1},
  };
  for (const Case& c : cases) {
    std::string reply;
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    int result = ask_node(c.address, c.port, "OP=x&", reply);
    ::testing::internal::GetCapturedStdout();
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(result, -1) << c.address << ":" << c.port;
    EXPECT_EQ(reply, "null") << c.address << ":" << c.port;
  }
}

TEST(NodeExchangeWithNode, NodeHangingUpDoesNotRaiseSigpipe) {
  // With the default action a SIGPIPE would end this test program.
  auto previous = ::signal(SIGPIPE, SIG_DFL);
  // Whether the reset arrives before, during or after the send depends on timing, so the exchange
  // is repeated to meet different orders.
  for (int i = 0; i < 20; ++i) {
    Node node([](int fd) {
      linger reset{1, 0};
      setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    });  // closed with a reset at once
    Outcome o = call(node.port(), "OP=x&");
    EXPECT_EQ(o.result, -1);
    EXPECT_EQ(o.reply, "null");
  }
  ::signal(SIGPIPE, previous);
}

TEST(NodeExchangeWithNode, ReplyMayOverwriteTheRequestAndIsSilentWithoutMessages) {
  Node node([](int fd) { receive_request(fd); }, 2);
  std::string text = "OP=x&";
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  // The same string is both request and reply, and messages are off, so the node's closing without
  // an answer must leave "null" and print nothing.
  EXPECT_EQ(ask_node("127.0.0.1", node.port(), text, text, false), -1);
  std::string out = ::testing::internal::GetCapturedStdout();
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(text, "null");
  EXPECT_EQ(out + err, "");
}

TEST(NodeExchangeWithNode, NodeThatNeverAnswersIsGivenUpAfterTheTimeOut) {
  Node node([](int fd) {
    receive_request(fd);
    // Longer than the 10 seconds the exchange waits. Had it ended only because the node closed, at
    // least 11 seconds would have passed and the upper bound below would fail.
    std::this_thread::sleep_for(std::chrono::seconds(11));
  });
  auto start = std::chrono::steady_clock::now();
  Outcome o = call(node.port(), "OP=x&");
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(o.result, -1);
  EXPECT_EQ(o.reply, "null");
  EXPECT_GE(waited, std::chrono::seconds(10));
  EXPECT_LT(waited, std::chrono::seconds(11));
}

}  // namespace
}  // namespace kord

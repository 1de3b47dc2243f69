// Node exchanges and rounds of notices on an event loop, against nodes run inside the test.

#include "central/service/node_notices.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/central/local_nodes.h"
#include "tests/support/loopback_listener.h"

namespace kord::testing {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// Checks single node exchanges and rounds of several notices by driving a real EventLoop against
// nodes that answer on loopback sockets. Each test starts its nodes, creates the loop and an empty
// optional, then hands the exchange or round a callback that fills the optional. Nothing arrives
// until the test itself runs the loop, so the wait loops both deliver the answer and bound the
// waiting. The default result of 1 differs from the 0 and -1 the tests expect of a finished
// exchange.
struct Answer {
  int result = 1;
  std::string reply;
};

// Runs the loop until answer is given (at most 30 s).
void run_until(EventLoop& loop, const std::optional<Answer>& answer) {
  // Running out of time is not reported here: the loop just returns with answer still empty, so
  // callers assert on it before reading it.
  const auto until = Clock::now() + std::chrono::seconds(30);
  while (!answer && Clock::now() < until) loop.run_once(100);
}

// A node that reads the request and sends its scrambled reply in two parts: the first 600
// bytes after first_ms, the rest after rest_ms (both from the request's arrival).
class TricklingNode {
 public:
  TricklingNode(std::string reply, int first_ms, int rest_ms) {
    // Listening starts before the thread does, so port() is valid as soon as the object exists and
    // a client may connect before accept is reached.
    listener_ = listen_on_loopback(4, &port_);
    thread_ = std::thread([this, reply, first_ms, rest_ms] {
      UniqueFd c(::accept(listener_.get(), nullptr, nullptr));
      if (!c) return;
      std::uint8_t frame[FRAME_SIZE];
      // MSG_WAITALL gathers the whole request frame; a shorter one means the peer has gone, and
      // the node ends without replying.
      if (::recv(c.get(), frame, FRAME_SIZE, MSG_WAITALL) != static_cast<ssize_t>(FRAME_SIZE))
        return;
      const auto arrived = Clock::now();
      // The buffer that held the request is reused for the scrambled reply.
      codeV1(reply, frame);
      std::this_thread::sleep_until(arrived + milliseconds(first_ms));
      ::send(c.get(), frame, 600, MSG_NOSIGNAL);
      // Both waits count from the same instant, so with 300 and 1500 the second part leaves 1200
      // ms after the first. MSG_NOSIGNAL matters because the client may have closed by then, and
      // SIGPIPE would end the whole test process.
      std::this_thread::sleep_until(arrived + milliseconds(rest_ms));
      ::send(c.get(), frame + 600, FRAME_SIZE - 600, MSG_NOSIGNAL);
    });
  }
  ~TricklingNode() {
    ::shutdown(listener_.get(), SHUT_RDWR);  // ends an accept still waiting
    // The thread uses listener_ and must be finished before the members go. If it is still
    // sleeping towards rest_ms, the destructor waits that long.
    thread_.join();
  }
  int port() const { return port_; }

 private:
  UniqueFd listener_;
  int port_ = 0;
  std::thread thread_;
};

class NodeNoticesTest : public ::testing::Test {
 protected:
  void SetUp() override { use_shared_key_schedule(); }
};

TEST_F(NodeNoticesTest, OneLimitCoversTheWholeExchange) {
  // Each step of the node's reply comes well within the limit; the reply as a whole does not.
  {
    // The limit of 600 ms falls between the parts at 300 and 1500 ms, so the exchange already
    // holds 600 bytes of reply when it gives up. Those bytes must not leak into the answer, which
    // is -1 with "null".
    TricklingNode node("RE=x&STATUS=done&", 300, 1500);
    EventLoop loop;
    std::optional<Answer> answer;
    const auto start = Clock::now();
    NodeExchange exchange(loop, "127.0.0.1", node.port(), "OP=x&", false,
                          [&](int r, const std::string& reply) { answer = Answer{r, reply}; },
                          600);
    run_until(loop, answer);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->result, -1);
    EXPECT_EQ(answer->reply, "null");
    const auto waited = Clock::now() - start;
    // The bounds leave 50 ms of slack below the limit and end 100 ms before the rest of the reply
    // is due.
    EXPECT_GE(waited, milliseconds(550));
    EXPECT_LT(waited, milliseconds(1400)) << "the limit was not one for the whole exchange";
  }
  {
    // The same split reply, now complete at 600 ms under a limit of 5000, must be put together
    // from its two parts.
    TricklingNode node("RE=x&STATUS=done&", 300, 600);
    EventLoop loop;
    std::optional<Answer> answer;
    NodeExchange exchange(loop, "127.0.0.1", node.port(), "OP=x&", false,
                          [&](int r, const std::string& reply) { answer = Answer{r, reply}; },
                          5000);
    run_until(loop, answer);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->result, 0);
    EXPECT_EQ(answer->reply, "RE=x&STATUS=done&");
  }
}

TEST_F(NodeNoticesTest, ExchangesOnOneLoopRunSideBySide) {
  using B = FakeNode::Behaviour;
  FakeNode first(B::scrambled_text, "one", milliseconds(1000));
  FakeNode second(B::scrambled_text, "two", milliseconds(1000));
  EventLoop loop;
  // Declared before the exchanges, so the callbacks' targets outlive them. Two answers are
  // awaited, which run_until cannot do, hence the separate loop below.
  std::optional<Answer> a, b;
  const auto start = Clock::now();
  NodeExchange x(loop, "127.0.0.1", first.port(), "OP=a&", false,
                 [&](int r, const std::string& reply) { a = Answer{r, reply}; });
  NodeExchange y(loop, "127.0.0.1", second.port(), "OP=b&", false,
                 [&](int r, const std::string& reply) { b = Answer{r, reply}; });
  const auto until = Clock::now() + std::chrono::seconds(30);
  while (!(a && b) && Clock::now() < until) loop.run_once(100);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->reply, "one");
  EXPECT_EQ(b->reply, "two");
  // One after the other they would take 2 s at least.
  EXPECT_LT(Clock::now() - start, milliseconds(1900));
  EXPECT_EQ(first.received(), std::vector<std::string>{"OP=a&"});
  EXPECT_EQ(second.received(), std::vector<std::string>{"OP=b&"});
}

TEST_F(NodeNoticesTest, AnswerNeverComesFromTheConstructor) {
  // A request too long to send fails at once, yet through the loop, without a connection.
  FakeNode node(FakeNode::Behaviour::scrambled_text, "ok");
  EventLoop loop;
  std::optional<Answer> answer;
  NodeExchange exchange(loop, "127.0.0.1", node.port(), std::string(PLAIN_SIZE, 'a'), true,
                        [&](int r, const std::string& reply) { answer = Answer{r, reply}; });
  // The loop has not run yet, so an answer here could only have come from inside the constructor,
  // before the caller holds a finished object.
  EXPECT_FALSE(answer);
  run_until(loop, answer);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->result, -1);
  EXPECT_EQ(answer->reply, "null");
  // Gives the node's own thread time to record a request, so that the empty list means something.
  std::this_thread::sleep_for(milliseconds(200));
  EXPECT_TRUE(node.received().empty());
}

TEST_F(NodeNoticesTest, ExchangeEndedEarlyNeverAnswers) {
  // The silent node keeps the exchange open: the inner block waits until the request has arrived,
  // then destroys the exchange while its reply is still outstanding.
  FakeNode node(FakeNode::Behaviour::silent);
  EventLoop loop;
  bool answered = false;
  {
    NodeExchange exchange(loop, "127.0.0.1", node.port(), "OP=x&", false,
                          [&](int, const std::string&) { answered = true; });
    while (node.received().empty()) loop.run_once(50);
  }
  for (int i = 0; i < 5; ++i) loop.run_once(50);  // nothing of it is left on the loop
  EXPECT_FALSE(answered);
}

TEST_F(NodeNoticesTest, RoundStopsAtTheFirstNoticeNotAccepted) {
  using B = FakeNode::Behaviour;
  FakeNode accepting(B::scrambled_text, "RE=n&STATUS=done&");
  FakeNode refusing(B::scrambled_text, "RE=n&STATUS=refused&CP=x&");
  // This node would accept if asked, so its absence from the result can only come from the round
  // having stopped.
  FakeNode never_told(B::scrambled_text, "RE=n&STATUS=done&");
  EventLoop loop;
  std::optional<std::vector<bool>> accepted;
  NoticeRound round(loop,
                    {{"127.0.0.1", accepting.port(), "OP=one&"},
                     {"127.0.0.1", refusing.port(), "OP=two&"},
                     {"127.0.0.1", never_told.port(), "OP=three&"}},
                    [&](std::vector<bool> a) { accepted = std::move(a); });
  const auto until = Clock::now() + std::chrono::seconds(30);
  while (!accepted && Clock::now() < until) loop.run_once(100);
  ASSERT_TRUE(accepted);
  // Three notices give two entries: the refused one is recorded as false, and the one never sent
  // has no entry at all.
  EXPECT_EQ(*accepted, (std::vector<bool>{true, false}));
  EXPECT_EQ(accepting.received(), std::vector<std::string>{"OP=one&"});
  EXPECT_EQ(refusing.received(), std::vector<std::string>{"OP=two&"});
  std::this_thread::sleep_for(milliseconds(200));
  EXPECT_TRUE(never_told.received().empty());
}

TEST_F(NodeNoticesTest, RoundWithoutNoticesAnswersFromTheLoop) {
  EventLoop loop;
  std::optional<std::vector<bool>> accepted;
  NoticeRound round(loop, {}, [&](std::vector<bool> a) { accepted = std::move(a); });
  // An empty round still answers through the loop, like any other; the optional tells "not
  // answered yet" from "answered with no entries".
  EXPECT_FALSE(accepted);
  loop.run_once(100);
  ASSERT_TRUE(accepted);
  EXPECT_TRUE(accepted->empty());
}

// Result and text both count. "null" does not contain "refused", so there the -1 alone decides; an
// empty reply with result 0 is accepted. The word is found even after 500 other characters and
// without a STATUS field before it.
TEST(NoticeAccepted, ReplyMustComeAndNotSayRefused) {
  EXPECT_TRUE(notice_accepted(0, "RE=block_department&STATUS=done&"));
  EXPECT_TRUE(notice_accepted(0, ""));
  EXPECT_FALSE(notice_accepted(0, "RE=x&STATUS=refused&"));
  EXPECT_FALSE(notice_accepted(0, std::string(500, 'x') + "refused"));
  EXPECT_FALSE(notice_accepted(-1, "null"));
}

}  // namespace
}  // namespace kord::testing

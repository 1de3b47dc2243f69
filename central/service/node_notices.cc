#include "central/service/node_notices.h"

#include <cerrno>
#include <cstdio>
#include <utility>

#include "common/metrics.h"
#include "proto/scrambler.h"

namespace kord {

namespace {

void count_exchange(std::string_view result) {
  metrics::count(metrics::kNodeExchanges, "result", result);
}

// A node that never took the connection is unreachable; one that took it and gave no whole
// reply in time is silent.
std::string_view failure_label(const ExchangeEnd& end) {
  using Step = ExchangeEnd::Step;
  return end.step == Step::opening || end.step == Step::connecting ? "unreachable" : "silent";
}

}  // namespace

NodeExchange::NodeExchange(EventLoop& loop, const std::string& address, int port,
                           std::string_view text, bool verbose, Done done, std::int64_t limit_ms)
    : loop_(loop), port_(port), verbose_(verbose), done_(std::move(done)) {
  start(address, text, limit_ms);
}

void NodeExchange::start(const std::string& address, std::string_view text,
                         std::int64_t limit_ms) {
  if (text.size() >= PLAIN_SIZE) return fail_later();  // nothing is sent
  FramePeer peer;
  if (!ipv4_peer(address, port_, &peer)) {
    errno = EINVAL;
    if (verbose_) std::perror("connect");
    return fail_later();
  }
  std::uint8_t frame[FRAME_SIZE];
  codeV1(text, frame);
  exchange_ = std::make_unique<FrameExchange>(
      loop_, peer, frame, FRAME_SIZE, limit_ms,
      [this](const ExchangeEnd& end, std::uint8_t* reply) { answered(end, reply); });
}

NodeExchange::~NodeExchange() { loop_.cancel(failure_); }

void NodeExchange::fail_later() {
  count_exchange("unreachable");  // no address to reach, or nothing to send
  failure_ = loop_.after(0, [this] {
    failure_ = {};
    finish(-1, "null");
  });
}

void NodeExchange::answered(const ExchangeEnd& end, std::uint8_t* reply) {
  if (!end.replied()) {
    count_exchange(failure_label(end));
    if (verbose_) tell_operator(end);
    errno = end.error;
    return finish(-1, "null");
  }
  if (is_not_understood(reply, FRAME_SIZE)) {  // not its command
    count_exchange("refused");
    return finish(-1, "null");
  }
  char plain[PLAIN_SIZE + 1];
  decodeV1(reply, plain);
  count_exchange(notice_accepted(0, plain) ? "accepted" : "refused");
  finish(0, plain);  // up to its first NUL: at most PLAIN_SIZE characters
}

// A time-out, a connection refused after the wait and a reply cut short pass in silence.
void NodeExchange::tell_operator(const ExchangeEnd& end) const {
  using Step = ExchangeEnd::Step;
  if (end.step == Step::opening) {
    std::printf("Error opening socket on port %d\n", port_);
  } else if (end.step == Step::connecting && end.at_once) {
    errno = end.error;
    std::perror("connect");
  } else if (end.step == Step::sending && !end.timed_out) {
    std::printf("Error writing to socket\n");
  } else if (end.step == Step::receiving && !end.timed_out && end.error != 0) {
    std::printf("Error reading from socket\n");
  }
}

void NodeExchange::finish(int result, std::string reply) {
  // The last thing done: the callback may end this exchange.
  Done done = std::move(done_);
  done_ = nullptr;
  if (done) done(result, reply);
}

NoticeRound::NoticeRound(EventLoop& loop, std::vector<Notice> notices, Done done,
                         std::int64_t limit_ms)
    : loop_(loop), notices_(std::move(notices)), done_(std::move(done)), limit_ms_(limit_ms) {
  if (notices_.empty()) {
    empty_ = loop_.after(0, [this] {
      empty_ = {};
      finish();
    });
    return;
  }
  send_next();
}

NoticeRound::~NoticeRound() { loop_.cancel(empty_); }

void NoticeRound::send_next() {
  const Notice& n = notices_[accepted_.size()];
  current_ = std::make_unique<NodeExchange>(
      loop_, n.address, n.port, n.text, true,
      [this](int result, const std::string& reply) { answered(result, reply); }, limit_ms_);
}

void NoticeRound::answered(int result, const std::string& reply) {
  const bool ok = notice_accepted(result, reply);
  accepted_.push_back(ok);
  if (!ok || accepted_.size() == notices_.size()) return finish();
  send_next();  // ends the exchange that has just answered
}

void NoticeRound::finish() {
  // The last thing done: the callback may end this round.
  Done done = std::move(done_);
  done_ = nullptr;
  if (done) done(std::move(accepted_));
}

}  // namespace kord

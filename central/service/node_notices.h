#pragma once
// Notices to local registry nodes, carried out by the server's event loop: while a node takes
// its time, the loop serves every other caller. A command that must tell nodes hands its
// notices and the rest of its work back as a NodeTelling; the loop's side sends the notices and
// calls the rest once the nodes have answered.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "central/commands/node_telling.h"
#include "common/event_loop.h"
#include "proto/frame_exchange.h"

namespace kord {

// One scrambled request to address:port and one scrambled frame back, driven by the loop. done
// receives 0 and the node's reply text, or -1 and "null" after any failure (nothing listening,
// the limit passed, a short or missing reply, the plain "I love you." answer, a request of 512
// characters or more, which is never sent). done is always called from the loop, never from
// the constructor. With verbose the failures the operator is told of are printed.
class NodeExchange {
 public:
  using Done = std::function<void(int result, const std::string& reply)>;

  NodeExchange(EventLoop& loop, const std::string& address, int port, std::string_view text,
               bool verbose, Done done, std::int64_t limit_ms = kNodeExchangeLimitMs);
  // An exchange that has not ended is abandoned: its connection closed, done never called.
  ~NodeExchange();
  NodeExchange(const NodeExchange&) = delete;
  NodeExchange& operator=(const NodeExchange&) = delete;

 private:
  void start(const std::string& address, std::string_view text, std::int64_t limit_ms);
  void answered(const ExchangeEnd& end, std::uint8_t* reply);
  void tell_operator(const ExchangeEnd& end) const;
  void fail_later();
  void finish(int result, std::string reply);

  EventLoop& loop_;
  int port_;
  bool verbose_;
  Done done_;
  std::unique_ptr<FrameExchange> exchange_;
  EventLoop::Timer failure_;
};

// Notices sent one after another, each once the node before it has answered (each exchange
// within limit_ms); the first that is not accepted ends the round. done receives whether each
// notice sent was accepted (the notices not sent are missing at the end); it is called from the
// loop.
class NoticeRound {
 public:
  using Done = std::function<void(std::vector<bool> accepted)>;

  NoticeRound(EventLoop& loop, std::vector<Notice> notices, Done done,
              std::int64_t limit_ms = kNodeExchangeLimitMs);
  ~NoticeRound();
  NoticeRound(const NoticeRound&) = delete;
  NoticeRound& operator=(const NoticeRound&) = delete;

 private:
  void send_next();
  void answered(int result, const std::string& reply);
  void finish();

  EventLoop& loop_;
  std::vector<Notice> notices_;
  std::vector<bool> accepted_;
  Done done_;
  std::int64_t limit_ms_;
  std::unique_ptr<NodeExchange> current_;
  EventLoop::Timer empty_;
};

}  // namespace kord

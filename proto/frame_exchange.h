#pragma once
// The client side of one frame exchange: a connection, one request frame out, one reply frame of
// the same size back, the connection closed; one time limit covers it all. It runs on an event
// loop, so that a server telling its local nodes goes on serving meanwhile; exchange_frames
// waits for one on a loop of its own, for the programs that ask one thing and wait.

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/event_loop.h"
#include "common/unique_fd.h"

namespace kord {

// Where an exchange connects to, and from which local address.
struct FramePeer {
  sockaddr_storage to{};
  socklen_t to_length = 0;
  sockaddr_storage from{};
  socklen_t from_length = 0;  // 0: whichever local address the system picks
};

// The peer at a dotted IPv4 address (parse_ipv4_address: no leading zeros) and a port; false
// for a text that is not such an address, or a port outside 1..65535.
[[nodiscard]] bool ipv4_peer(const std::string& address, int port, FramePeer* peer);

// How an exchange ended.
struct ExchangeEnd {
  enum class Step { opening, connecting, sending, receiving, replied };
  Step step = Step::opening;  // the step it ended in; replied: the whole reply frame came
  bool timed_out = false;     // the limit passed during that step
  bool at_once = false;       // connecting: refused by the calls that start it, before any wait
  int error = 0;              // errno of the failure; 0 when the peer closed before a whole reply
  std::size_t received = 0;   // bytes of the reply frame that came

  bool replied() const { return step == Step::replied; }
};

class FrameExchange {
 public:
  // How the exchange ended and the reply frame (the request's size; whole only when replied).
  using Done = std::function<void(const ExchangeEnd& end, std::uint8_t* reply)>;

  // Starts the exchange of request (size bytes) with peer, within limit_ms for the connection,
  // the request and the reply together. done is called from the loop, never from here; the
  // exchange may be destroyed inside it.
  FrameExchange(EventLoop& loop, const FramePeer& peer, const std::uint8_t* request,
                std::size_t size, std::int64_t limit_ms, Done done);
  // An exchange that has not ended is abandoned: its connection closed, done never called.
  ~FrameExchange();
  FrameExchange(const FrameExchange&) = delete;
  FrameExchange& operator=(const FrameExchange&) = delete;

 private:
  using Step = ExchangeEnd::Step;

  void start(const FramePeer& peer);
  void fail_at_once();
  void on_event(std::uint32_t events);
  bool connected();
  bool send_some();
  void receive_some();
  void finish();

  EventLoop& loop_;
  Done done_;
  UniqueFd fd_;
  ExchangeEnd end_;
  bool over_ = false;
  EventLoop::Timer deadline_, failure_;
  std::vector<std::uint8_t> frame_;  // the request, then the reply
  std::size_t moved_ = 0;            // bytes of the frame sent, or received
};

// One exchange waited for on a loop of its own; reply receives size bytes when it replied.
ExchangeEnd exchange_frames(const FramePeer& peer, const std::uint8_t* request, std::size_t size,
                            std::uint8_t* reply, std::int64_t limit_ms);

}  // namespace kord

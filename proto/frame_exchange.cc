/*
 * Sends one request frame over a non-blocking TCP socket and collects a reply of the same size,
 * driven by an EventLoop. The constructor opens and connects; on_event then moves the exchange
 * through sending and receiving, with one buffer and one byte count serving both directions.
 * Success, error and time limit all end in finish, which releases the socket and calls the
 * callback. exchange_frames wraps this in a loop of its own for callers that want to wait.
 */
#include "proto/frame_exchange.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "common/ipv4_network.h"

namespace kord {
namespace {

// Relief is tried once at most: the second pass returns its result whatever it is.
int open_socket(EventLoop& loop, int family) {
  for (bool relieved = false;; relieved = true) {
    int fd = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd >= 0 || relieved || (errno != EMFILE && errno != ENFILE)) return fd;
    // Out of descriptors: an idle caller's connection gives way to the exchange.
    if (!loop.relieve_descriptor_shortage()) return fd;
  }
}

}  // namespace

// The peer is cleared first, so a refused port or address leaves it empty rather than half filled.
bool ipv4_peer(const std::string& address, int port, FramePeer* peer) {
  *peer = {};
  if (port <= 0 || port > 65535) return false;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  auto ip = parse_ipv4_address(address);
  if (!ip) return false;
  to.sin_addr.s_addr = htonl(*ip);
  std::memcpy(&peer->to, &to, sizeof to);
  peer->to_length = sizeof to;
  return true;
}

FrameExchange::FrameExchange(EventLoop& loop, const FramePeer& peer, const std::uint8_t* request,
                             std::size_t size, std::int64_t limit_ms, Done done)
    : loop_(loop), done_(std::move(done)), frame_(request, request + size) {
  start(peer);
  // A start that failed has already queued its own ending, so it needs no deadline.
  if (!over_)
    deadline_ = loop_.after(limit_ms, [this] {
      // This timer has fired, so its handle is dropped before finish cancels what is left.
      deadline_ = {};
      end_.timed_out = true;  // the limit covers the connection, the request and the reply
      end_.error = ETIMEDOUT;
      finish();
    });
}

// The timers and the watch hold this object's address, so they must go before it does. Destroying
// an unfinished exchange does not call the callback.
FrameExchange::~FrameExchange() {
  loop_.cancel(deadline_);
  loop_.cancel(failure_);
  if (fd_) loop_.unwatch(fd_.get());
}

void FrameExchange::start(const FramePeer& peer) {
  fd_.reset(open_socket(loop_, peer.to.ss_family));
  if (!fd_) return fail_at_once();  // still opening
  end_.step = Step::connecting;
  const auto* to = reinterpret_cast<const sockaddr*>(&peer.to);
  const auto* from = reinterpret_cast<const sockaddr*>(&peer.from);
  // Binding must precede connecting to fix the source address; with no length given, the system
  // picks one.
  if (peer.from_length > 0 && ::bind(fd_.get(), from, peer.from_length) != 0)
    return fail_at_once();
  if (::connect(fd_.get(), to, peer.to_length) == 0) {
    end_.step = Step::sending;
  } else if (errno != EINPROGRESS) {
    return fail_at_once();
  }
  // Edge-triggered for both directions at once: each step goes as far as the socket lets it,
  // and the next edge wakes it again.
  if (!loop_.watch(fd_.get(), EPOLLIN | EPOLLOUT | EPOLLET,
                   [this](std::uint32_t events) { on_event(events); })) {
    // Even if connect succeeded at once, a failed watch is reported as a connecting failure, which
    // sets at_once.
    end_.step = Step::connecting;
    return fail_at_once();
  }
}

// Saves errno before closing the socket can change it. The callback is left to a zero-delay timer,
// so it does not run inside the constructor.
void FrameExchange::fail_at_once() {
  end_.error = errno;
  end_.at_once = end_.step == Step::connecting;
  fd_.reset();
  over_ = true;
  failure_ = loop_.after(0, [this] {
    failure_ = {};
    finish();
  });
}

// A writable socket shows only that the connection attempt has ended; SO_ERROR tells whether it
// succeeded.
bool FrameExchange::connected() {
  int pending = 0;
  socklen_t len = sizeof pending;
  if (getsockopt(fd_.get(), SOL_SOCKET, SO_ERROR, &pending, &len) != 0) pending = errno;
  if (pending != 0) {
    end_.error = pending;
    finish();
    return false;
  }
  return true;
}

// True means the whole request is out. False means either waiting for room or that finish has run,
// so the caller must stop in both cases.
bool FrameExchange::send_some() {
  while (moved_ < frame_.size()) {
    // A peer hanging up costs no signal.
    ssize_t n = ::send(fd_.get(), frame_.data() + moved_, frame_.size() - moved_, MSG_NOSIGNAL);
    if (n > 0) {
      moved_ += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;  // wait for room
    end_.error = errno;
    finish();
    return false;
  }
  end_.step = Step::receiving;
  // The buffer now takes the reply: the count restarts and the request bytes are cleared, so a
  // partial reply is followed by zeros.
  moved_ = 0;
  std::memset(frame_.data(), 0, frame_.size());
  return true;
}

void FrameExchange::receive_some() {
  while (moved_ < frame_.size()) {
    ssize_t n = ::recv(fd_.get(), frame_.data() + moved_, frame_.size() - moved_, 0);
    if (n > 0) {
      moved_ += static_cast<std::size_t>(n);
      end_.received = moved_;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;  // more to come
    end_.error = n < 0 ? errno : 0;  // 0: closed before a whole frame
    return finish();
  }
  end_.step = Step::replied;
  finish();
}

// One event may pass through several steps. Going straight on to receive matters because an edge
// for data that has already arrived may not come again.
void FrameExchange::on_event(std::uint32_t events) {
  if (end_.step == Step::connecting) {
    if (!(events & (EPOLLOUT | EPOLLERR | EPOLLHUP))) return;
    if (!connected()) return;
    end_.step = Step::sending;
  }
  if (end_.step == Step::sending && !send_some()) return;
  if (end_.step == Step::receiving) receive_some();
}

// The descriptor leaves the loop before it is closed. After the callback no member is touched,
// since this object may be gone.
void FrameExchange::finish() {
  loop_.cancel(deadline_);
  loop_.cancel(failure_);
  if (fd_) {
    loop_.unwatch(fd_.get());
    fd_.reset();
  }
  over_ = true;
  // The callback may end this exchange: what it is given lives on this call's stack.
  const ExchangeEnd end = end_;
  std::vector<std::uint8_t> reply = std::move(frame_);
  Done done = std::move(done_);
  done_ = nullptr;
  if (done) done(end, reply.data());
}

ExchangeEnd exchange_frames(const FramePeer& peer, const std::uint8_t* request, std::size_t size,
                            std::uint8_t* reply, std::int64_t limit_ms) {
  // Declared before the exchange, so it is destroyed after it; the exchange's destructor still
  // uses the loop.
  EventLoop loop;
  bool over = false;
  ExchangeEnd end;
  FrameExchange exchange(loop, peer, request, size, limit_ms,
                         [&](const ExchangeEnd& e, std::uint8_t* frame) {
                           end = e;
                           // The caller's buffer is written only for a whole reply; on any other
                           // ending it keeps its contents.
                           if (e.replied()) std::memcpy(reply, frame, size);
                           over = true;
                         });
  while (!over) loop.run_once(-1);
  return end;
}

}  // namespace kord

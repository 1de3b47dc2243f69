#include "central/node_notices.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "central/scrambler.h"

namespace kord {
namespace {

constexpr char kRefusal[] = "I love you.";  // a node's plain answer to a command it does not take

// The node's address, or false for a text that is not a dotted IPv4 address or a port that is
// not one.
bool peer_address(const std::string& address, int port, sockaddr_in* peer) {
  *peer = {};
  peer->sin_family = AF_INET;
  if (port <= 0 || port > 65535) return false;
  peer->sin_port = htons(static_cast<std::uint16_t>(port));
  return inet_pton(AF_INET, address.c_str(), &peer->sin_addr) == 1;
}

int open_socket(EventLoop& loop) {
  for (bool relieved = false;; relieved = true) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd >= 0 || relieved || (errno != EMFILE && errno != ENFILE)) return fd;
    // Out of descriptors: an idle caller's connection gives way to the notice.
    if (!loop.relieve_descriptor_shortage()) return fd;
  }
}

}  // namespace

bool notice_accepted(int result, std::string_view reply) {
  return result == 0 && reply.find("refused") == std::string_view::npos;
}

NodeExchange::NodeExchange(EventLoop& loop, const std::string& address, int port,
                           std::string_view text, bool verbose, Done done, std::int64_t limit_ms)
    : loop_(loop), verbose_(verbose), done_(std::move(done)) {
  start(address, port, text);
  if (step_ != Step::over)
    deadline_ = loop_.after(limit_ms, [this] {
      deadline_ = {};
      errno = ETIMEDOUT;
      finish(-1, "null");  // the limit covers the connection, the request and the reply
    });
}

NodeExchange::~NodeExchange() {
  loop_.cancel(deadline_);
  loop_.cancel(failure_);
  if (fd_) loop_.unwatch(fd_.get());
}

void NodeExchange::start(const std::string& address, int port, std::string_view text) {
  if (text.size() >= PLAIN_SIZE) return fail_later();  // nothing is sent

  fd_.reset(open_socket(loop_));
  if (!fd_) {
    if (verbose_) std::printf("Error opening socket on port %d\n", port);
    return fail_later();
  }
  sockaddr_in peer;
  if (!peer_address(address, port, &peer)) {
    errno = EINVAL;
    if (verbose_) std::perror("connect");
    return fail_later();
  }
  codeV1(text, frame_);
  step_ = Step::sending;
  if (::connect(fd_.get(), reinterpret_cast<const sockaddr*>(&peer), sizeof peer) != 0) {
    if (errno != EINPROGRESS) {
      if (verbose_) std::perror("connect");
      return fail_later();
    }
    step_ = Step::connecting;
  }
  // Edge-triggered for both directions at once: each step goes as far as the socket lets it,
  // and the next edge wakes it again.
  if (!loop_.watch(fd_.get(), EPOLLIN | EPOLLOUT | EPOLLET,
                   [this](std::uint32_t events) { on_event(events); })) {
    if (verbose_) std::perror("connect");
    return fail_later();
  }
}

void NodeExchange::fail_later() {
  if (fd_) {
    loop_.unwatch(fd_.get());
    fd_.reset();
  }
  step_ = Step::over;
  failure_ = loop_.after(0, [this] {
    failure_ = {};
    finish(-1, "null");
  });
}

bool NodeExchange::connected() {
  int pending = 0;
  socklen_t len = sizeof pending;
  if (getsockopt(fd_.get(), SOL_SOCKET, SO_ERROR, &pending, &len) != 0 || pending != 0) {
    errno = pending;
    finish(-1, "null");
    return false;
  }
  return true;
}

bool NodeExchange::send_some() {
  while (moved_ < FRAME_SIZE) {
    // A node hanging up costs no signal.
    ssize_t n = ::send(fd_.get(), frame_ + moved_, FRAME_SIZE - moved_, MSG_NOSIGNAL);
    if (n > 0) {
      moved_ += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;  // wait for room
    if (verbose_) std::printf("Error writing to socket\n");
    finish(-1, "null");
    return false;
  }
  step_ = Step::receiving;
  moved_ = 0;
  std::memset(frame_, 0, FRAME_SIZE);
  return true;
}

bool NodeExchange::receive_some() {
  while (moved_ < FRAME_SIZE) {
    ssize_t n = ::recv(fd_.get(), frame_ + moved_, FRAME_SIZE - moved_, 0);
    if (n > 0) {
      moved_ += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;  // more to come
    // Closed before a whole frame (a short reply, or none): silent. A reset is told of.
    if (n < 0 && verbose_) std::printf("Error reading from socket\n");
    finish(-1, "null");
    return false;
  }
  if (std::memcmp(frame_, kRefusal, sizeof kRefusal) == 0) {
    finish(-1, "null");  // the node does not take the command
    return false;
  }
  char plain[PLAIN_SIZE + 1];
  decodeV1(frame_, plain);
  finish(0, plain);  // up to its first NUL: at most PLAIN_SIZE characters
  return false;
}

void NodeExchange::on_event(std::uint32_t events) {
  if (step_ == Step::connecting) {
    if (!(events & (EPOLLOUT | EPOLLERR | EPOLLHUP))) return;
    if (!connected()) return;
    step_ = Step::sending;
  }
  if (step_ == Step::sending && !send_some()) return;
  if (step_ == Step::receiving) receive_some();
}

void NodeExchange::finish(int result, std::string reply) {
  loop_.cancel(deadline_);
  loop_.cancel(failure_);
  if (fd_) {
    loop_.unwatch(fd_.get());
    fd_.reset();
  }
  step_ = Step::over;
  // The last thing done: the callback may end this exchange.
  Done done = std::move(done_);
  done_ = nullptr;
  if (done) done(result, reply);
}

NoticeRound::NoticeRound(EventLoop& loop, std::vector<Notice> notices, Done done)
    : loop_(loop), notices_(std::move(notices)), done_(std::move(done)) {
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
      [this](int result, const std::string& reply) { answered(result, reply); });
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

std::vector<bool> send_notices_and_wait(std::vector<Notice> notices) {
  EventLoop loop;
  bool over = false;
  std::vector<bool> accepted;
  NoticeRound round(loop, std::move(notices), [&](std::vector<bool> answers) {
    accepted = std::move(answers);
    over = true;
  });
  while (!over) loop.run_once(-1);
  return accepted;
}

int tell_and_wait(TellingHandler handler, const CommandContext& context, std::string_view request,
                  std::string& reply) {
  NodeTelling telling;
  const int result = handler(context, request, reply, telling);
  if (result != kTellsNodes) return result;
  const std::vector<bool> accepted = send_notices_and_wait(std::move(telling.notices));
  return telling.finish(accepted, reply);
}

}  // namespace kord

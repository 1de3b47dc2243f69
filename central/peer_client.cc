#include "central/peer_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "central/scrambler.h"
#include "common/server_frame.h"
#include "common/unique_fd.h"

namespace kord {
namespace {

// One interval for the connection, the send and the receive: 10 seconds and 100 microseconds.
const std::int64_t timeout_seconds = 10;
const std::int64_t timeout_microsec = 100;

constexpr char kRefusal[] = "I love you.";  // a node's plain answer to a command it does not take

bool set_blocking(int fd, bool blocking) {
  int flags = fcntl(fd, F_GETFL, 0);
  if (flags == -1) return false;
  flags = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
  return fcntl(fd, F_SETFL, flags) != -1;
}

// Connects fd to peer within the time-out. Returns false with errno set on failure; prints only
// the failures that the operator is told of.
bool connect_in_time(int fd, const sockaddr_in& peer, bool verbose) {
  if (!set_blocking(fd, false)) {
    if (verbose) std::perror("[1] fcntl");
    return false;
  }
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&peer), sizeof peer) != 0) {
    if (errno != EINPROGRESS) {
      if (verbose) std::perror("connect");
      return false;
    }
    // poll, not select: the server may hold descriptors above FD_SETSIZE.
    pollfd p{fd, POLLIN | POLLOUT, 0};
    const timespec limit{static_cast<time_t>(timeout_seconds),
                         static_cast<long>(timeout_microsec * 1000)};
    int ready;
    do {
      ready = ::ppoll(&p, 1, &limit, nullptr);
    } while (ready < 0 && errno == EINTR);
    if (ready < 0) {
      if (verbose) std::perror("select");
      return false;
    }
    if (ready == 0) {
      errno = ETIMEDOUT;
      return false;
    }
    if ((p.revents & (POLLIN | POLLOUT | POLLERR | POLLHUP)) == 0) return false;
    int pending = 0;
    socklen_t len = sizeof pending;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &len) != 0) return false;
    if (pending != 0) {
      errno = pending;
      return false;
    }
  }
  if (!set_blocking(fd, true)) {
    if (verbose) std::perror("[2] fcntl");
    return false;
  }
  return true;
}

// The node's address, or false for a text that is not a dotted IPv4 address or a port that is
// not one.
bool peer_address(const std::string& address, int port, sockaddr_in* peer) {
  *peer = {};
  peer->sin_family = AF_INET;
  if (port <= 0 || port > 65535) return false;
  peer->sin_port = htons(static_cast<std::uint16_t>(port));
  return inet_pton(AF_INET, address.c_str(), &peer->sin_addr) == 1;
}

// Sends the scrambled text and receives the node's frame. Prints only the failures the operator
// is told of; a time-out and a short count fail silently.
bool exchange_frames(int fd, const std::string& text, std::uint8_t (&frame)[FRAME_SIZE],
                     bool verbose) {
  codeV1(text, frame);
  ssize_t sent = ::send(fd, frame, FRAME_SIZE, MSG_NOSIGNAL);  // a node hanging up costs no signal
  if (sent != static_cast<ssize_t>(FRAME_SIZE)) {
    if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK && verbose)
      std::printf("Error writing to socket\n");
    return false;
  }
  std::memset(frame, 0, FRAME_SIZE);
  ssize_t got = ::recv(fd, frame, FRAME_SIZE, MSG_WAITALL);
  if (got != static_cast<ssize_t>(FRAME_SIZE)) {
    if (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && verbose)
      std::printf("Error reading from socket\n");
    return false;
  }
  return true;
}

}  // namespace

int op_message(const std::string& address, int port, std::string& text, bool verbose) {
  auto fail = [&text] {
    text = "null";
    return -1;
  };
  if (text.size() >= PLAIN_SIZE) return fail();  // nothing is sent

  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) {
    if (verbose) std::printf("Error opening socket on port %d\n", port);
    return fail();
  }
  const timeval limit{static_cast<time_t>(timeout_seconds),
                      static_cast<suseconds_t>(timeout_microsec)};
  if (setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0) {
    if (verbose) std::printf("Error: test_nodes setsockopt failed [1]\n");
    return fail();
  }
  if (setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) != 0) {
    if (verbose) std::printf("Error: test_nodes setsockopt failed [2]\n");
    return fail();
  }

  sockaddr_in peer;
  if (!peer_address(address, port, &peer)) {
    errno = EINVAL;
    if (verbose) std::perror("connect");
    return fail();
  }
  if (!connect_in_time(fd.get(), peer, verbose)) return fail();

  std::uint8_t frame[FRAME_SIZE];
  if (!exchange_frames(fd.get(), text, frame, verbose)) return fail();
  if (std::memcmp(frame, kRefusal, sizeof kRefusal) == 0) return fail();

  char plain[PLAIN_SIZE + 1];
  decodeV1(frame, plain);
  text.assign(plain);  // up to its first NUL: at most PLAIN_SIZE characters
  return 0;
}

int client_U(const std::string& address, int port, std::string_view request, std::string& reply) {
  std::string text(request);
  int result = op_message(address, port, text, true);
  reply = text;
  return result;
}

}  // namespace kord

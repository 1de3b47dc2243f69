#pragma once
// Clients of the servers under test, on loopback: connections from a chosen source address of
// 127.0.0.0/8, requests sent whole or in pieces, replies read until the server closes.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/unique_fd.h"

namespace kord::testing {

// A connection to port from source (any when null), with a receive limit of recv_timeout_s.
inline UniqueFd connect_to(int port, const char* source = nullptr,
                           const char* destination = "127.0.0.1", int recv_timeout_s = 5) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  timeval tv{recv_timeout_s, 0};
  setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (source != nullptr) {
    sockaddr_in from{};
    from.sin_family = AF_INET;
    inet_pton(AF_INET, source, &from.sin_addr);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) return UniqueFd();
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  inet_pton(AF_INET, destination, &to.sin_addr);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return UniqueFd();
  return fd;
}

inline void send_all(int fd, std::string_view bytes) {
  ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(bytes.size()));
}

// The offsets that cut size bytes into n pieces of (nearly) one length.
inline std::vector<std::size_t> even_cuts(std::size_t size, std::size_t n) {
  std::vector<std::size_t> cuts;
  for (std::size_t i = 1; i < n; ++i) cuts.push_back(size * i / n);
  return cuts;
}

// Sends bytes cut at the given offsets, each piece on its own after a pause, so that the server
// sees them in separate reads.
inline void send_in_pieces(int fd, std::string_view bytes, const std::vector<std::size_t>& cuts,
                           std::chrono::milliseconds pause) {
  std::size_t from = 0;
  for (std::size_t i = 0; i <= cuts.size(); ++i) {
    const std::size_t to = i < cuts.size() ? cuts[i] : bytes.size();
    if (i > 0) std::this_thread::sleep_for(pause);
    send_all(fd, bytes.substr(from, to - from));
    from = to;
  }
}

// Everything the server writes until it closes (or the receive limit passes).
inline std::string read_to_end(int fd) {
  std::string got;
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;  // a signal of a program the test's server ran
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

// True when something can be read (a reply, or the end of the connection) within timeout_ms.
inline bool readable_within(int fd, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, timeout_ms) == 1;
}

// True when the peer has closed: the next read gives end of file within timeout_ms.
inline bool closed_by_server(int fd, int timeout_ms) {
  if (!readable_within(fd, timeout_ms)) return false;
  char c;
  ssize_t n = ::recv(fd, &c, 1, MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno == ECONNRESET);
}

}  // namespace kord::testing

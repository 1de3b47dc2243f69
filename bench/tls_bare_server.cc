// The ceiling of a TLS port on this machine: the same library, certificate and context as
// vexaKORD's TLS port (make_server_tls), and nothing else: accept, handshake, read 1024 bytes,
// write 1024, close, on one edge-triggered epoll loop.
//   tls_bare_server --port P --cert FILE --key FILE [--ca FILE] [--seconds T]
// Listens on 127.0.0.1 only; prints "served=N failed=N" when it ends.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/loopback.h"
#include "common/tls.h"

namespace {

// Serves each connection as a small state machine kept in a table indexed by socket descriptor.
// The loop in main accepts sockets and gives each an SSL object; every later event goes to drive,
// which resumes at the handshake or the read, wherever the socket last ran dry. All endings after
// that go through finish, which counts the result and clears the slot for the next socket with
// that number. One thread does everything, so table and counters need no lock.
constexpr std::size_t kFrame = 1024;

struct Connection {
  SSL* ssl = nullptr;
  bool established = false;
  std::size_t got = 0;
  unsigned char frame[kFrame];
};

long served = 0, failed = 0;

void finish(int epoll_fd, std::vector<Connection>& all, int fd, bool ok) {
  Connection& c = all[static_cast<std::size_t>(fd)];
  if (ok) SSL_shutdown(c.ssl);
  SSL_free(c.ssl);
  // The kernel hands out descriptor numbers again, so the slot must return to "no handshake, 0
  // bytes" first.
  c = Connection{};
  epoll_ctl(epoll_fd, EPOLL_CTL_DEL, fd, nullptr);
  // SSL_set_fd leaves the socket owned by the caller, so SSL_free has not closed it.
  close(fd);
  ok ? ++served : ++failed;
}

// Runs the connection as far as the socket lets it.
void drive(int epoll_fd, std::vector<Connection>& all, int fd) {
  Connection& c = all[static_cast<std::size_t>(fd)];
  if (!c.established) {
    int rc = SSL_do_handshake(c.ssl);
    if (rc != 1) {
      int e = SSL_get_error(c.ssl, rc);
      if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) finish(epoll_fd, all, fd, false);
      return;
    }
    c.established = true;
  }
  // Goes straight on from the handshake: the request may already be buffered, and an
  // edge-triggered socket gives no second event for it. If 600 bytes came earlier, got is 600 and
  // at most 424 more are asked for.
  while (c.got < kFrame) {
    std::size_t n = 0;
    if (SSL_read_ex(c.ssl, c.frame + c.got, kFrame - c.got, &n) != 1) {
      int e = SSL_get_error(c.ssl, 0);
      if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) finish(epoll_fd, all, fd, false);
      return;
    }
    c.got += n;
  }
  std::memcpy(c.frame, "BARE", 4);
  std::size_t written = 0;
  // The write gets one attempt; anything short of the full frame counts as failed.
  const bool ok = SSL_write_ex(c.ssl, c.frame, kFrame, &written) == 1 && written == kFrame;
  finish(epoll_fd, all, fd, ok);
}

}  // namespace

int main(int argc, char** argv) {
  kord::TlsFiles files;
  int port = 0, seconds = 60;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i], v = argv[i + 1];
    if (a == "--port") port = std::atoi(v.c_str());
    else if (a == "--cert") files.cert = v;
    else if (a == "--key") files.key = v;
    else if (a == "--ca") files.ca = v;
    else if (a == "--seconds") seconds = std::atoi(v.c_str());
  }
  if (port <= 0 || files.cert.empty() || files.key.empty()) {
    std::fprintf(stderr, "usage: tls_bare_server --port P --cert FILE --key FILE [--ca FILE] [--seconds T]\n");
    return 2;
  }
  kord::TlsContextResult tls = kord::make_server_tls(files);
  if (!tls.context) {
    std::fprintf(stderr, "%s\n", tls.problem.c_str());
    return 1;
  }
  int lfd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  const sockaddr_in a = loopback_address(port);
  if (bind(lfd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 || listen(lfd, 128) != 0) {
    std::perror("bind");
    return 1;
  }
  int epoll_fd = epoll_create1(EPOLL_CLOEXEC);
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLET;
  ev.data.fd = lfd;
  epoll_ctl(epoll_fd, EPOLL_CTL_ADD, lfd, &ev);
  std::vector<Connection> all(65536);
  epoll_event events[64];
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < until) {
    // The 200 ms limit lets the deadline be checked when no client calls.
    int n = epoll_wait(epoll_fd, events, 64, 200);
    for (int i = 0; i < n; ++i) {
      const int fd = events[i].data.fd;
      if (fd != lfd) {
        drive(epoll_fd, all, fd);
        continue;
      }
      // Accepts until none is left, since the edge-triggered listener does not report connections
      // already waiting again.
      for (;;) {
        int c = accept4(lfd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (c < 0) break;
        // A descriptor beyond the table is closed and counted neither as served nor as failed.
        if (static_cast<std::size_t>(c) >= all.size()) {
          close(c);
          continue;
        }
        int one = 1;
        setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        all[static_cast<std::size_t>(c)].ssl = SSL_new(tls.context.get());
        SSL_set_fd(all[static_cast<std::size_t>(c)].ssl, c);
        SSL_set_accept_state(all[static_cast<std::size_t>(c)].ssl);
        epoll_event cev{};
        // Both directions are registered once, so either wait of the handshake wakes drive without
        // changing the registration.
        cev.events = EPOLLIN | EPOLLOUT | EPOLLET;
        cev.data.fd = c;
        epoll_ctl(epoll_fd, EPOLL_CTL_ADD, c, &cev);
      }
    }
  }
  std::printf("served=%ld failed=%ld\n", served, failed);
  return 0;
}

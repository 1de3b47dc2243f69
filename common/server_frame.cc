#include "common/server_frame.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <optional>

#include "common/metrics.h"
#include "common/sys_io.h"

namespace kord {
namespace {

constexpr int kStopPollMs = 200;
constexpr int kAcceptRetryMs = 100;  // after a failed accept, or out of descriptors with no reserve
// Connections of the plain port accepted, and served where their request is in, per turn of the
// loop.
constexpr std::size_t kPlainAcceptsPerRound = 32;

// One to five decimal digits of a value up to 65535 ("0": any free port).
bool port_text_usable(const char* port) {
  std::size_t n = std::strlen(port);
  if (n == 0 || n > 5) return false;
  long value = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (port[i] < '0' || port[i] > '9') return false;
    value = value * 10 + (port[i] - '0');
  }
  return value <= 65535;
}

// The four bytes of an IPv4 address as dotted decimal text: what inet_ntop writes, without the
// formatted printing it goes through, once per connection.
void dotted_quad(const std::uint8_t* bytes, char* out) {
  char* p = out;
  for (int i = 0; i < 4; ++i) {
    unsigned v = bytes[i];
    if (v >= 100) *p++ = static_cast<char>('0' + v / 100);
    if (v >= 10) *p++ = static_cast<char>('0' + v / 10 % 10);
    *p++ = static_cast<char>('0' + v % 10);
    *p++ = i < 3 ? '.' : '\0';
  }
}

void print_errno(const char* step) { std::fprintf(stderr, "%s: %s\n", step, std::strerror(errno)); }

// A port that another program holds, or an address that is not this host's, is an operator's
// matter, not a fault of the program: one line naming the port, and the address when one is set.
std::string cannot_listen(const std::string& port, const std::string& address,
                          const std::string& reason) {
  std::string line = "cannot listen on port " + port;
  if (!address.empty()) line += " at " + address;
  return line + ": " + reason;
}

int bound_port(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (fd < 0 || getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return -1;
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return -1;
}

std::string cannot_set_up_loop(const char* step, int error) {
  return "cannot set up the server loop: " + errno_text(step, error);
}

// The peer's IPv4 address (IPv4-mapped IPv6 included), host byte order.
std::optional<std::uint32_t> peer_ipv4(const sockaddr_storage& peer) {
  if (peer.ss_family == AF_INET)
    return ntohl(reinterpret_cast<const sockaddr_in&>(peer).sin_addr.s_addr);
  if (peer.ss_family != AF_INET6) return std::nullopt;
  const auto& a6 = reinterpret_cast<const sockaddr_in6&>(peer).sin6_addr;
  if (!IN6_IS_ADDR_V4MAPPED(&a6)) return std::nullopt;
  return static_cast<std::uint32_t>(a6.s6_addr[12]) << 24 | a6.s6_addr[13] << 16 |
         a6.s6_addr[14] << 8 | a6.s6_addr[15];
}

std::uint16_t peer_port(const sockaddr_storage& peer) {
  if (peer.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(peer).sin_port);
  if (peer.ss_family == AF_INET6)
    return ntohs(reinterpret_cast<const sockaddr_in6&>(peer).sin6_port);
  return 0;
}

// Addresses whose refusal is remembered; past this a new address goes unlogged until older
// entries have aged out, so that no flood of addresses can grow the table or the log.
constexpr std::size_t kRefusalLogEntries = 1024;


}  // namespace

int create_and_bind(const char* port, bool test_mode) {
  return create_and_bind(port, test_mode, std::string(), nullptr);
}

int create_and_bind(const char* port, bool test_mode, const std::string& address,
                    std::string* reason) {
  addrinfo hints{};
  hints.ai_family = address.empty() ? AF_UNSPEC : AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | (address.empty() ? 0 : AI_NUMERICHOST);
  addrinfo* candidates = nullptr;
  // The resolver takes a number above 65535 modulo 65536, which would listen on another port.
  int rc = port_text_usable(port) ? getaddrinfo(address.empty() ? nullptr : address.c_str(), port,
                                                &hints, &candidates)
                                  : EAI_SERVICE;
  if (rc != 0) {
    if (test_mode) std::fprintf(stderr, "getaddrinfo: %s\n", gai_strerror(rc));
    if (reason) *reason = gai_strerror(rc);
    return -1;
  }
  int fd = -1;
  int last_error = 0;
  for (addrinfo* c = candidates; c != nullptr; c = c->ai_next) {
    fd = ::socket(c->ai_family, c->ai_socktype | SOCK_CLOEXEC, c->ai_protocol);
    if (fd < 0) {
      last_error = errno;
      continue;
    }
    // Every connection is closed by the server, so its port is full of TIME_WAIT entries after a
    // busy run; without address reuse a restart could not bind for a minute.
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, c->ai_addr, c->ai_addrlen) == 0) break;
    last_error = errno;
    ::close(fd);
    fd = -1;
  }
  freeaddrinfo(candidates);
  if (fd < 0) {
    if (test_mode) std::fprintf(stderr, "ERROR: can't bind\n");
    if (reason) *reason = std::strerror(last_error);
    errno = last_error;
  }
  return fd;
}

int make_socket_nonblocking(int fd) {
  int flags = fcntl(fd, F_GETFL, 0);
  if (flags == -1 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) == -1) return -1;
  return 0;
}

int report_setup_failure(const SetupFailure& failure) {
  std::fprintf(stderr, "%s\n", failure.message.c_str());
  std::fflush(stderr);
  return failure.exit_status;
}

void peer_address_text(const void* sa, char (&out)[kAddressCapacity]) {
  out[0] = '\0';
  const auto* generic = static_cast<const sockaddr*>(sa);
  if (generic->sa_family == AF_INET) {
    dotted_quad(reinterpret_cast<const std::uint8_t*>(&static_cast<const sockaddr_in*>(sa)->sin_addr),
                out);
    return;
  }
  if (generic->sa_family != AF_INET6) return;
  const auto& a6 = static_cast<const sockaddr_in6*>(sa)->sin6_addr;
  if (IN6_IS_ADDR_V4MAPPED(&a6)) {
    dotted_quad(&a6.s6_addr[12], out);
    return;
  }
  // Eight hexadecimal groups, never a dot: no local-network test can take it for IPv4.
  std::snprintf(out, sizeof out, "%x:%x:%x:%x:%x:%x:%x:%x", a6.s6_addr[0] << 8 | a6.s6_addr[1],
                a6.s6_addr[2] << 8 | a6.s6_addr[3], a6.s6_addr[4] << 8 | a6.s6_addr[5],
                a6.s6_addr[6] << 8 | a6.s6_addr[7], a6.s6_addr[8] << 8 | a6.s6_addr[9],
                a6.s6_addr[10] << 8 | a6.s6_addr[11], a6.s6_addr[12] << 8 | a6.s6_addr[13],
                a6.s6_addr[14] << 8 | a6.s6_addr[15]);
}


std::size_t count_open_descriptors() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return 0;
  std::size_t count = 0;
  while (const dirent* e = ::readdir(dir))
    if (e->d_name[0] != '.') ++count;
  ::closedir(dir);
  return count > 0 ? count - 1 : 0;  // the directory's own descriptor is gone again
}

std::size_t raise_descriptor_limit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return 0;
  if (lim.rlim_cur < lim.rlim_max && lim.rlim_max != RLIM_INFINITY) {
    rlimit raised{lim.rlim_max, lim.rlim_max};
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
  }
  if (lim.rlim_cur == RLIM_INFINITY) return std::numeric_limits<std::size_t>::max();
  return static_cast<std::size_t>(lim.rlim_cur);
}

Server::Server(ServerOptions options, Executor executor)
    : Server(std::move(options),
             DeferringExecutor([executor](std::uint8_t* frame, const Caller& caller, RequestId) {
               executor(frame, caller.address);
               return 0;
             })) {}

Server::Server(ServerOptions options, DeferringExecutor executor)
    : options_(std::move(options)), executor_(std::move(executor)), frame_(options_.frame_size, 0) {
  // A client that hangs up before its reply must never end the process.
  signal(SIGPIPE, SIG_IGN);
  // Every connection costs a descriptor: the whole allowance is the server's to use.
  const std::size_t limit = raise_descriptor_limit();
  const auto spare = static_cast<std::size_t>(std::max(options_.spare_descriptors, 0));
  if (spare > 0 && limit > spare) descriptor_ceiling_ = limit - spare;
  set_up();
}

void Server::fail_setup(int exit_status, std::string message) {
  failure_ = SetupFailure{exit_status, std::move(message)};
  listen_fd_.reset();
  tls_listen_fd_.reset();
}

void Server::set_up() {
  if (!loop_.ready())
    return fail_setup(kExitLoopSetup, cannot_set_up_loop("epoll_create", loop_.setup_error()));
  if (!options_.tls_port.empty()) {
    TlsContextResult tls = make_server_tls(options_.tls_files);
    if (!tls.context) return fail_setup(kExitTlsSetup, tls.problem);
    tls_context_ = std::move(tls.context);
  }
  if (!listen_on(options_.port, options_.listen_address, false, listen_fd_)) return;
  if (tls_context_ &&
      !listen_on(options_.tls_port, options_.tls_listen_address, true, tls_listen_fd_))
    return;
  // Whatever else runs on the loop and needs a descriptor may take an idle connection's.
  loop_.set_descriptor_relief([this] { return close_oldest_idle(); });

  reserve_fd_ = open_file("/dev/null", O_RDONLY);
  own_descriptors_ = count_open_descriptors();
}

bool Server::listen_on(const std::string& port, const std::string& address, bool tls,
                       UniqueFd& fd) {
  std::string reason;
  fd.reset(create_and_bind(port.c_str(), options_.test_mode, address, &reason));
  auto failed = [this](int exit_status, std::string message) {
    fail_setup(exit_status, std::move(message));
    return false;
  };
  if (!fd) return failed(kExitCannotListen, cannot_listen(port, address, reason));
  if (make_socket_nonblocking(fd.get()) == -1)
    return failed(kExitLoopSetup, cannot_set_up_loop("fcntl", errno));
  if (::listen(fd.get(), 128) == -1)
    return failed(kExitCannotListen, cannot_listen(port, address, std::strerror(errno)));

  const int lfd = fd.get();
  // Asked once: every connection accepted on it is told the port it came in on.
  (tls ? tls_local_port_ : local_port_) = static_cast<std::uint16_t>(bound_port(lfd));
  if (!loop_.watch(lfd, EPOLLIN | EPOLLET, [this, lfd, tls](std::uint32_t what) {
        if (what & (EPOLLERR | EPOLLHUP)) {
          // Never expected; report it and keep the socket, which is the whole service.
          int err = 0;
          socklen_t len = sizeof err;
          getsockopt(lfd, SOL_SOCKET, SO_ERROR, &err, &len);
          std::fprintf(stderr, "listening socket error: %s\n", std::strerror(err));
        }
        accept_pending(lfd, tls);
      }))
    return failed(kExitLoopSetup, cannot_set_up_loop("epoll_ctl", errno));
  return true;
}

bool Server::reload_tls(std::string* problem) {
  if (!tls_context_) {
    *problem = "no TLS port";
    return false;
  }
  TlsContextResult tls = make_server_tls(options_.tls_files);
  if (!tls.context) {
    *problem = tls.problem;
    return false;
  }
  tls_context_ = std::move(tls.context);
  return true;
}

Server::~Server() {
  for (std::size_t fd = 0; fd < connections_.size(); ++fd)
    if (connections_[fd].state != State::closed) close_connection(static_cast<int>(fd));
}

int Server::listening_port() const { return bound_port(listen_fd_.get()); }

int Server::tls_listening_port() const { return bound_port(tls_listen_fd_.get()); }

void Server::link_newest(int fd) {
  Connection& c = connection(fd);
  c.prev = newest_;
  c.next = -1;
  if (newest_ >= 0)
    connection(newest_).next = fd;
  else
    oldest_ = fd;
  newest_ = fd;
}

void Server::unlink(int fd) {
  Connection& c = connection(fd);
  if (c.prev >= 0)
    connection(c.prev).next = c.next;
  else
    oldest_ = c.next;
  if (c.next >= 0)
    connection(c.next).prev = c.prev;
  else
    newest_ = c.prev;
  c.prev = c.next = -1;
}

bool Server::accept_one_when_out_of_descriptors(int listen_fd) {
  // Free the reserve, take the pending connection and drop it, take the reserve back: the queue
  // drains instead of waking the loop forever, and service resumes once descriptors are free.
  // accept reports EMFILE before it looks at the queue, so an empty queue ends the round here.
  reserve_fd_.reset();
  int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
  const bool taken = fd >= 0 || errno == ECONNABORTED || errno == EINTR;
  if (fd >= 0) metrics::count(metrics::kConnectionsRefused, "reason", "descriptors");
  if (fd >= 0) ::close(fd);
  reserve_fd_ = open_file("/dev/null", O_RDONLY);
  return taken;
}

bool Server::close_oldest_idle() {
  if (oldest_ < 0) return false;
  const int fd = oldest_;
  if (options_.test_mode) std::printf("Closed idle connection on descriptor %d\n", fd);
  tell_unanswered(fd, "no_room");
  close_connection(fd);
  return true;
}

bool Server::room_for_one_more_connection() {
  if (descriptor_ceiling_ == 0) return true;
  // The new connection's descriptor is open already: it is the one more.
  if (own_descriptors_ + open_connections_ + 1 <= descriptor_ceiling_) return true;
  return close_oldest_idle();
}

bool Server::over_caller_limit(const char* address) const {
  if (options_.caller_limit <= 0) return false;
  auto it = open_per_caller_.find(address);
  return it != open_per_caller_.end() && it->second >= options_.caller_limit;
}

void Server::accept_pending(int listen_fd, bool tls) {
  accept_round(listen_fd, tls);
  if (!tls) end_round();
}

void Server::end_round() {
  if (round_end_) round_end_();
  for (const RequestId& id : unwatched_) {
    // Its answer waits on more than the round: its caller hanging up must be seen. A watch that
    // fails leaves it to be answered all the same.
    if (still_pending(id)) watch_connection(id.fd, EPOLLIN | EPOLLET);
  }
  unwatched_.clear();
}

void Server::accept_round(int listen_fd, bool tls) {
  if (!reserve_fd_) reserve_fd_ = open_file("/dev/null", O_RDONLY);
  const std::int64_t deadline_ms = monotonic_ms() + options_.idle_timeout_ms;
  const std::uint16_t local_port = tls ? tls_local_port_ : local_port_;
  std::size_t accepted = 0;
  if (!tls) {
    accept_more_ = false;
    ++plain_accept_rounds_;
  }
  for (;;) {
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    int fd = -1;
    if (!tls && parked_.fd) {
      fd = parked_.fd.release();
      peer = parked_.peer;
      len = parked_.length;
    } else {
      fd = accept4(listen_fd, reinterpret_cast<sockaddr*>(&peer), &len,
                   SOCK_NONBLOCK | SOCK_CLOEXEC);
    }
    if (fd < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EMFILE || errno == ENFILE) {
        // The connection that has waited longest for its caller gives way to the new one.
        if (close_oldest_idle()) continue;
        if (reserve_fd_ && accept_one_when_out_of_descriptors(listen_fd)) continue;
        // No reserve to spend, or nothing was pending after all. The listening socket is
        // edge-triggered, so look again shortly rather than wait for the next connection.
        accept_retry_ = accept_retry_ || !reserve_fd_;
        return;
      }
      // The listening socket is edge-triggered: connections still queued would wait for the
      // next arrival, so look again shortly.
      print_errno("accept");
      accept_retry_ = true;
      return;
    }
    char address[kAddressCapacity];
    peer_address_text(&peer, address);
    const Caller caller{address, peer_port(peer), tls ? PortKind::tls : PortKind::plain,
                        local_port};
    if (!options_.callers.empty() && !caller_allowed(peer)) {
      metrics::count(metrics::kConnectionsRefused, "reason", "CALLERS");
      refuse(fd, caller, "not in CALLERS");
      continue;
    }
    if (over_caller_limit(address)) {
      if (accepted > 0) {
        // Requests served in this round (of the plain port) may have let their callers close
        // other connections that the loop has not seen closing yet: the connection waits for
        // the next turn, which does.
        parked_ = {UniqueFd(fd), peer, len};
        accept_more_ = true;
        return;
      }
      metrics::count(metrics::kConnectionsRefused, "reason", "CALLER_LIMIT");
      refuse(fd, caller, nullptr);
      continue;
    }
    // Near the limit, the oldest idle connection makes room, so that the executor keeps
    // descriptors for its files; with none idle, the new one cannot be served.
    if (!room_for_one_more_connection()) {
      metrics::count(metrics::kConnectionsRefused, "reason", "descriptors");
      ::close(fd);
      if (options_.unanswered) options_.unanswered(caller, "no_room");
      continue;
    }
    if (static_cast<std::size_t>(fd) >= connections_.size())
      connections_.resize(static_cast<std::size_t>(fd) + 64);
    Connection& c = connection(fd);
    std::memcpy(c.address, address, sizeof address);
    c.peer_port = caller.port;
    c.local_port = local_port;
    c.certificate_subject.clear();

    if (options_.test_mode) {
      char host[1025], service[32];
      if (getnameinfo(reinterpret_cast<sockaddr*>(&peer), len, host, sizeof host, service,
                      sizeof service, NI_NUMERICHOST | NI_NUMERICSERV) == 0)
        std::printf("Accepted connection on descriptor %d (host=%s, port=%s)\n", fd, host, service);
    }

    if (tls) {
      // A handshake may wait for either direction: both edges wake it.
      if (!watch_connection(fd, EPOLLIN | EPOLLOUT | EPOLLET)) {
        c.address[0] = '\0';
        ::close(fd);
        continue;
      }
      // The handshake, the session tickets and the reply are separate small writes: without
      // this each would wait for the caller's delayed acknowledgement of the one before.
      int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      c.tls = TlsStream(tls_context_, fd);
      if (!c.tls.valid()) {
        std::fprintf(stderr, "TLS: %s\n", tls_error_text("cannot make a connection").c_str());
        loop_.unwatch(fd);
        c.address[0] = '\0';
        ::close(fd);
        continue;
      }
    }
    c.state = State::reading;
    ++open_connections_;
    c.serial = ++next_serial_;
    c.received = 0;
    c.deadline_ms = deadline_ms;
    link_newest(fd);
    if (options_.caller_limit > 0) ++open_per_caller_[c.address];
    if (!tls) {
      serve_at_once(fd);
      // Served requests bring their callers' next connections: the round ends, so that what
      // else the loop watches has its turn, and the next one takes up the rest.
      if (++accepted >= kPlainAcceptsPerRound) {
        accept_more_ = true;
        return;
      }
    }
  }
}

void Server::serve_at_once(int fd) {
  // A caller sends its request as soon as it is connected, so it has mostly arrived by the time
  // the connection is accepted: reading it now spares the watch and a turn of the loop. The
  // connection is watched only when it still waits: for the rest of its request, or, put off
  // past the round's end, for its caller hanging up.
  const std::uint32_t serial = connection(fd).serial;
  read_request(fd, true);
  const Connection& c = connection(fd);
  if (c.state == State::closed || c.serial != serial) return;
  if (c.state == State::pending) {
    unwatched_.push_back({fd, serial});
    return;
  }
  if (watch_connection(fd, EPOLLIN | EPOLLET)) return;
  // A request put off is still answered; one still coming in cannot be read.
  if (c.state == State::reading) close_connection(fd);
}

bool Server::watch_connection(int fd, std::uint32_t events) {
  if (loop_.watch(fd, events, [this, fd](std::uint32_t what) { on_connection_event(fd, what); }))
    return true;
  // Out of watches costs this connection only.
  print_errno("epoll_ctl");
  return false;
}

bool Server::caller_allowed(const sockaddr_storage& peer) const {
  auto address = peer_ipv4(peer);
  return address && any_contains(options_.callers, *address);
}

bool Server::first_in_interval(std::unordered_map<std::string, std::int64_t>& logged,
                               const char* address) {
  const std::int64_t now = monotonic_ms();
  auto it = logged.find(address);
  if (it != logged.end()) {
    if (now - it->second < options_.refusal_log_interval_ms) return false;
    it->second = now;
    return true;
  }
  if (logged.size() >= kRefusalLogEntries) {
    std::erase_if(logged, [&](const auto& entry) {
      return now - entry.second >= options_.refusal_log_interval_ms;
    });
    if (logged.size() >= kRefusalLogEntries) return false;
  }
  logged.emplace(address, now);
  return true;
}

void Server::refuse(int fd, const Caller& caller, const char* reason) {
  ::close(fd);
  if (options_.unanswered) options_.unanswered(caller, reason != nullptr ? "callers" : "caller_limit");
  const char* address = caller.address;
  if (!first_in_interval(refusals_logged_, address)) return;
  if (reason != nullptr)
    std::fprintf(stderr, "refused connection from %s: %s\n", address, reason);
  else
    std::fprintf(stderr, "refused connection from %s: %d connections open from it\n", address,
                 options_.caller_limit);
}

void Server::close_connection(int fd) {
  Connection& c = connection(fd);
  if (c.state == State::reading) unlink(fd);
  if (options_.caller_limit > 0) {
    // An address's entry stays when its last connection closes, so that a caller that comes
    // back costs no allocation; the entries of addresses gone are dropped once they are many.
    auto it = open_per_caller_.find(c.address);
    if (it != open_per_caller_.end()) --it->second;
    if (open_per_caller_.size() > caller_purge_at_) {
      std::erase_if(open_per_caller_, [](const auto& entry) { return entry.second <= 0; });
      // Entries all in use put the next purge further off: its cost stays spread thin.
      caller_purge_at_ = std::max(kCallerEntries, 2 * open_per_caller_.size());
    }
  }
  if (c.state != State::closed) --open_connections_;
  c.state = State::closed;
  c.received = 0;
  c.address[0] = '\0';
  c.tls = TlsStream();
  loop_.unwatch(fd);
  ::close(fd);
}

void Server::on_connection_event(int fd, std::uint32_t what) {
  Connection& c = connection(fd);
  if (c.state == State::pending) {
    // Its request is being served; more bytes are not read. A caller that has reset the
    // connection is gone: the reply will find no one.
    if (what & (EPOLLERR | EPOLLHUP)) {
      if (options_.test_mode) std::fprintf(stderr, "epoll error\n");
      const RequestId id{fd, c.serial};
      close_connection(fd);
      if (caller_gone_) caller_gone_(id);
    }
    return;
  }
  if (c.state != State::reading) return;
  // A TLS connection is woken by either direction: the stream tells whether it can go on.
  if ((what & (EPOLLERR | EPOLLHUP)) || !(what & EPOLLIN || c.tls.valid())) {
    if (options_.test_mode) std::fprintf(stderr, "epoll error\n");
    close_connection(fd);
    return;
  }
  if (c.tls.valid() && !c.tls.established() && !finish_handshake(fd)) return;
  read_request(fd);
}

bool Server::finish_handshake(int fd) {
  Connection& c = connection(fd);
  switch (c.tls.handshake()) {
    case TlsStep::done:
      c.certificate_subject = c.tls.peer_subject();
      return true;
    case TlsStep::again:
      return false;  // the idle time-out covers the handshake too
    case TlsStep::failed:
      tell_unanswered(fd, "handshake");
      if (first_in_interval(handshake_failures_logged_, c.address))
        std::fprintf(stderr, "TLS handshake with %s failed: %s\n", c.address,
                     c.tls.failure().c_str());
      break;
    case TlsStep::closed:  // a caller that only looked whether the port is open
      break;
  }
  if (options_.test_mode) {
    std::printf("Closed connection on descriptor %d\n", fd);
    std::fflush(stdout);
  }
  close_connection(fd);
  return false;
}

ssize_t Server::receive(Connection& c, int fd, std::uint8_t* into, std::size_t size) {
  if (!c.tls.valid()) return ::read(fd, into, size);
  std::size_t got = 0;
  switch (c.tls.read(into, size, &got)) {
    case TlsStep::done:
      return static_cast<ssize_t>(got);
    case TlsStep::again:
      errno = EAGAIN;
      return -1;
    case TlsStep::closed:
      return 0;
    case TlsStep::failed:
      break;
  }
  errno = EPROTO;
  return -1;
}

void Server::read_request(int fd, bool just_accepted) {
  Connection& c = connection(fd);
  const std::size_t size = frame_.size();
  // A frame that comes whole in the first read is served from the shared buffer; only one that
  // comes in pieces is kept with its connection until the rest arrives.
  std::uint8_t* frame = c.received == 0 ? frame_.data() : c.partial.data();
  if (c.received == 0) std::memset(frame, 0, size);
  for (;;) {
    ssize_t r = receive(c, fd, frame + c.received, size - c.received);
    if (r > 0) {
      c.received += static_cast<std::size_t>(r);
      if (c.received == size) break;
      continue;
    }
    if (r == 0) {
      if (c.received > 0) break;  // the caller is done sending: what arrived is its request
      if (options_.test_mode) {
        std::printf("Closed connection on descriptor %d\n", fd);
        std::fflush(stdout);
      }
      close_connection(fd);
      return;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // The rest is still on its way.
      if (frame == frame_.data() && c.received > 0) c.partial.assign(frame_.begin(), frame_.end());
      return;
    }
    if (just_accepted && c.received == 0) {
      // Reset before it sent anything: what the loop would have reported, had it watched.
      if (options_.test_mode) std::fprintf(stderr, "epoll error\n");
      close_connection(fd);
      return;
    }
    print_errno("read");
    if (options_.test_mode) {
      std::printf("Closed connection on descriptor %d\n", fd);
      std::fflush(stdout);
    }
    close_connection(fd);
    return;
  }
  serve(fd, frame);
}

void Server::serve(int fd, std::uint8_t* frame) {
  // The request is whole: from now on no idle time-out applies.
  unlink(fd);
  Connection& c = connection(fd);
  c.state = State::pending;
  const RequestId id{fd, c.serial};
  const int result = executor_(frame, caller_of(fd), id);
  if (result == kReplyLater) return;
  reply(id, frame);
}

void Server::write_reply(int fd, const std::uint8_t* frame) {
  Connection& c = connection(fd);
  if (c.tls.valid()) {
    if (c.tls.write(frame, frame_.size()) != TlsStep::done)
      std::fprintf(stderr, "write: %s\n", c.tls.failure().c_str());
    c.tls.shut_down();
  } else {
    ssize_t w;
    do {
      w = ::send(fd, frame, frame_.size(), MSG_NOSIGNAL);
    } while (w < 0 && errno == EINTR);
    if (w < 0) print_errno("write");
  }
  if (options_.test_mode) {
    std::printf("Closed connection on descriptor %d\n", fd);
    std::fflush(stdout);
  }
  close_connection(fd);
}

Caller Server::caller_of(int fd) {
  const Connection& c = connection(fd);
  return Caller{c.address, c.peer_port, c.tls.valid() ? PortKind::tls : PortKind::plain,
                c.local_port,
                c.certificate_subject.empty() ? std::string_view("-")
                                              : std::string_view(c.certificate_subject)};
}

void Server::tell_unanswered(int fd, std::string_view why) {
  if (options_.unanswered) options_.unanswered(caller_of(fd), why);
}

bool Server::still_pending(RequestId id) {
  if (id.fd < 0 || static_cast<std::size_t>(id.fd) >= connections_.size()) return false;
  const Connection& c = connection(id.fd);
  return c.state == State::pending && c.serial == id.serial;
}

bool Server::reply(RequestId id, const std::uint8_t* frame) {
  if (!still_pending(id)) return false;
  write_reply(id.fd, frame);
  return true;
}

bool Server::close_unanswered(RequestId id) {
  if (!still_pending(id)) return false;
  close_connection(id.fd);
  return true;
}

void Server::sweep_idle(std::int64_t now_ms) {
  while (oldest_ >= 0 && connection(oldest_).deadline_ms <= now_ms) {
    const int fd = oldest_;
    if (options_.test_mode) std::printf("Closed idle connection on descriptor %d\n", fd);
    tell_unanswered(fd, "timeout");
    close_connection(fd);
  }
}

int Server::wait_timeout_ms(std::int64_t now_ms, const std::atomic<bool>* stop) const {
  int timeout = stop ? kStopPollMs : -1;
  if (accept_retry_ && (timeout < 0 || kAcceptRetryMs < timeout)) timeout = kAcceptRetryMs;
  if (accept_more_) return 0;
  if (oldest_ >= 0) {
    std::int64_t left = connections_[static_cast<std::size_t>(oldest_)].deadline_ms - now_ms;
    if (left < 0) left = 0;
    if (timeout < 0 || left < timeout) timeout = static_cast<int>(left) + 1;
  }
  return timeout;
}

void Server::run(const std::atomic<bool>* stop) {
  if (failure_) return;
  while (!(stop && stop->load(std::memory_order_relaxed))) {
    const std::uint64_t rounds = plain_accept_rounds_;
    loop_.run_once(wait_timeout_ms(monotonic_ms(), stop));
    if (oldest_ >= 0) sweep_idle(monotonic_ms());
    // One round of accepts per turn, after the turn's wait: what the callers did meanwhile (a
    // connection closed) is known before their next connections are taken.
    if (accept_more_ && plain_accept_rounds_ == rounds) accept_pending(listen_fd_.get(), false);
    if (accept_retry_) {
      accept_retry_ = false;
      accept_pending(listen_fd_.get(), false);
      if (tls_listen_fd_) accept_pending(tls_listen_fd_.get(), true);
    }
  }
}


}  // namespace kord

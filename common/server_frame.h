#pragma once
// The accept-and-serve loop shared by both servers: one thread, one edge-triggered epoll loop,
// one request frame per connection (put together from as many reads as it takes), one reply
// frame of the same size written, then close. The loop knows nothing of the protocol: the
// program's executor turns the request frame into the reply frame, at once or later.

#include <sys/socket.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/event_loop.h"
#include "common/installation.h"
#include "common/ipv4_network.h"
#include "common/tls.h"
#include "common/unique_fd.h"

namespace kord {

// Caller's address text: dotted IPv4 (at most 15 characters); an IPv6 peer that is not an
// IPv4-mapped one gets its hexadecimal form, which holds no dot and so is never "local".
inline constexpr std::size_t kAddressCapacity = 48;

// Identifies a request whose reply comes later (see DeferringExecutor): its connection's
// descriptor and the number of that connection, which no later connection on the same
// descriptor shares.
struct RequestId {
  int fd = -1;
  std::uint32_t serial = 0;
};

// The port a connection came in on: the plain one, or the TLS one.
enum class PortKind : std::uint8_t { plain, tls };

// What the loop knows of the connection a request came on, handed with the request. The texts
// hold only during the call.
struct Caller {
  const char* address = "";  // the peer's text (see kAddressCapacity)
  std::uint16_t port = 0;    // the peer's port
  PortKind kind = PortKind::plain;
  std::uint16_t local_port = 0;  // the port it came in on
  std::string_view certificate_subject = "-";  // the TLS client certificate's subject; "-": none
};

// The program's executor: frame holds the request (zeros after what arrived) and receives the
// reply; caller_address is the peer's text. The result is ignored by the loop.
using Executor = int (*)(std::uint8_t* frame, const char* caller_address);
// An executor that may put a request off: it answers kReplyLater, having kept what it needs of
// the frame (which holds only during the call), and later hands the reply to Server::reply with
// the request's id, or ends it unanswered with Server::drop. Until then the connection stays
// open whatever the idle time-out.
using DeferringExecutor =
    std::function<int(std::uint8_t* frame, const Caller& caller, RequestId id)>;
// Told of every connection the loop closes unanswered before its request reached the executor:
// why is "callers" (outside CALLERS), "caller_limit", "timeout" (no whole request in time) or
// "no_room" (closed to keep descriptors free) or "handshake" (a TLS handshake that failed).
using UnansweredHook = std::function<void(const Caller& caller, std::string_view why)>;
inline constexpr int kReplyLater = std::numeric_limits<int>::min();

// Descriptors kept free below the process's limit for the store's files and the exchanges with
// the local nodes: connections never take them.
inline constexpr int kSpareDescriptors = 32;

// Exit statuses of a server that cannot start serving.
inline constexpr int kExitCannotListen = 1;  // its port cannot be bound or listened on
inline constexpr int kExitLoopSetup = 2;     // the system refused the loop what it needs
inline constexpr int kExitTlsSetup = 3;      // the TLS certificate, key or CA is unusable

// Why a server cannot serve: the one line its program prints on standard error (no line feed)
// and the exit status it then ends with. "cannot listen on port 8809: Address already in use"
// (kExitCannotListen), "cannot set up the server loop: epoll_create: Too many open files"
// (kExitLoopSetup).
struct SetupFailure {
  int exit_status = 0;
  std::string message;
};

// Prints the failure's line on standard error and answers its exit status.
[[nodiscard]] int report_setup_failure(const SetupFailure& failure);

struct ServerOptions {
  // Every request and every reply is frame_size bytes: the program's protocol decides.
  explicit ServerOptions(std::size_t frame_size) : frame_size(frame_size) {}

  std::string port;                // listening port, decimal text
  std::size_t frame_size;
  bool test_mode = false;          // trace every connection, request and reply
  // A connection whose request has not arrived whole this long after its accept is closed
  // without a reply.
  int idle_timeout_ms = 10000;
  std::string listen_address;      // local IPv4 address to bind, dotted; empty: all addresses
  // Networks allowed to connect; empty: any caller. A connection from elsewhere is closed as
  // soon as it is accepted, before anything is read, and logged on standard error at most once
  // per refusal_log_interval_ms for each address.
  std::vector<Ipv4Network> callers;
  int refusal_log_interval_ms = 60000;
  // Connections open at once from one address; one more is closed as soon as it is accepted,
  // unread, and logged like a caller outside the networks. 0: no cap.
  int caller_limit = kDefaultCallerLimit;
  // Descriptors kept free below the process's limit for what the executor opens (files,
  // connections to other hosts). A connection accepted into them closes the oldest idle one to
  // make room; with none idle, it is closed itself, unread. What counts is the number of
  // descriptors open (the server's own, taken at set-up, and its connections), not the new
  // descriptor's number, which may be a low one just freed.
  int spare_descriptors = kSpareDescriptors;
  // A second port whose callers speak TLS, the same frames inside; empty: none. CALLERS,
  // CALLER_LIMIT, the idle time-out (the handshake included) and the spare descriptors apply to
  // both ports; handshake failures are logged like refusals, at most once per interval and
  // address.
  std::string tls_port;
  std::string tls_listen_address;  // empty: all addresses
  TlsFiles tls_files;
  UnansweredHook unanswered;  // none: not told
};

// A bound TCP socket for the port text (all local addresses), or -1.
[[nodiscard]] int create_and_bind(const char* port, bool test_mode);
// The same on one local IPv4 address (all addresses when empty). On -1, reason (when given)
// tells why: the resolver's text or the system's reason of the last failed bind.
[[nodiscard]] int create_and_bind(const char* port, bool test_mode, const std::string& address,
                                  std::string* reason);
// 0, or -1 with errno set by fcntl.
[[nodiscard]] int make_socket_nonblocking(int fd);

// Dotted IPv4 text of a peer address (IPv4-mapped IPv6 included); hexadecimal for other IPv6.
void peer_address_text(const void* sockaddr, char (&out)[kAddressCapacity]);

// The descriptors this process has open now (0 when /proc cannot be read).
std::size_t count_open_descriptors();

// The soft limit of open descriptors raised to the hard limit; returns the soft limit now in
// force (0 when it cannot be read).
std::size_t raise_descriptor_limit();

class Server {
 public:
  // Sets up the epoll instance, binds and listens, the soft descriptor limit raised to the hard
  // one first. When that fails, setup_failure() tells why and run() returns at once: the
  // program prints the failure and ends with its status.
  Server(ServerOptions options, Executor executor);
  Server(ServerOptions options, DeferringExecutor executor);
  // Closes the connections still open; the listening socket and the epoll instance close with
  // their owners.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Why the server cannot serve; nullopt when it can.
  const std::optional<SetupFailure>& setup_failure() const { return failure_; }

  // The port actually bound (useful with port "0"); the TLS port's, or -1 with none.
  int listening_port() const;
  int tls_listening_port() const;

  // Reads the TLS files again for the handshakes to come; connections open keep what they
  // began with. False with *problem, the files in use kept, when the new ones are unusable (or
  // there is no TLS port).
  [[nodiscard]] bool reload_tls(std::string* problem);

  // Connections of callers open now, whatever their state.
  std::size_t open_connections() const { return open_connections_; }

  // The loop the connections run on; the executor may watch descriptors of its own on it.
  EventLoop& loop() { return loop_; }

  // Writes frame (the frame size) as the reply of a request put off, and closes its connection.
  // False, nothing written, when the caller has gone meanwhile (or id names no such request).
  bool reply(RequestId id, const std::uint8_t* frame);
  // Closes the connection of a request put off, without a reply. False when it has gone.
  bool close_unanswered(RequestId id);
  // Told of each request put off whose caller hangs up (resets the connection) before its reply:
  // its connection is closed then, and no reply will reach it.
  void on_caller_gone(std::function<void(RequestId id)> told) { caller_gone_ = std::move(told); }
  // Run at the end of each round of accepts of the plain port, before the loop waits again: an
  // executor that keeps its answers for the end of the loop's turn gives them here, and the
  // connections it answers need no watch. A connection still waiting afterwards is watched.
  void on_round_end(std::function<void()> run) { round_end_ = std::move(run); }

  // Serves until *stop turns true (checked at least every 200 ms); forever when stop is null.
  // Returns at once when the server could not be set up.
  void run(const std::atomic<bool>* stop = nullptr);

 private:
  enum class State : std::uint8_t {
    closed,
    reading,  // waiting for its request frame: subject to the idle time-out
    pending,  // its request is with the executor, which replies later
  };
  // Connections still reading are linked in accept order through their descriptors. All share
  // one time-out, so the oldest is always at the front, and a connection leaves the list as
  // soon as its request is whole: the sweep looks only at connections that really wait.
  struct Connection {
    State state = State::closed;
    std::uint32_t serial = 0;
    int prev = -1, next = -1;
    std::int64_t deadline_ms = 0;
    std::size_t received = 0;           // bytes of the request frame so far
    std::vector<std::uint8_t> partial;  // the frame so far, once it came in more than one read
    char address[kAddressCapacity] = {};
    TlsStream tls;  // a caller of the TLS port; not valid for a plain one
    std::uint16_t peer_port = 0;
    std::uint16_t local_port = 0;       // of the listener it came in on
    std::string certificate_subject;    // the TLS caller's, once its handshake is done; "": none
  };

  void set_up();
  void fail_setup(int exit_status, std::string message);
  bool listen_on(const std::string& port, const std::string& address, bool tls, UniqueFd& fd);
  void accept_pending(int listen_fd, bool tls);
  void accept_round(int listen_fd, bool tls);
  void end_round();
  bool caller_allowed(const sockaddr_storage& peer) const;
  void refuse(int fd, const Caller& caller, const char* reason);
  Caller caller_of(int fd);
  void tell_unanswered(int fd, std::string_view why);
  bool first_in_interval(std::unordered_map<std::string, std::int64_t>& logged,
                         const char* address);
  bool over_caller_limit(const char* address) const;
  bool accept_one_when_out_of_descriptors(int listen_fd);
  bool close_oldest_idle();
  bool room_for_one_more_connection();
  void serve_at_once(int fd);
  bool watch_connection(int fd, std::uint32_t events);
  void on_connection_event(int fd, std::uint32_t events);
  bool finish_handshake(int fd);
  void read_request(int fd, bool just_accepted = false);
  ssize_t receive(Connection& c, int fd, std::uint8_t* into, std::size_t size);
  void serve(int fd, std::uint8_t* frame);
  void write_reply(int fd, const std::uint8_t* frame);
  bool still_pending(RequestId id);  // id's connection is open, its request put off
  void close_connection(int fd);
  void sweep_idle(std::int64_t now_ms);
  int wait_timeout_ms(std::int64_t now_ms, const std::atomic<bool>* stop) const;
  void link_newest(int fd);
  void unlink(int fd);
  Connection& connection(int fd) { return connections_[static_cast<std::size_t>(fd)]; }

  ServerOptions options_;
  DeferringExecutor executor_;
  std::function<void(RequestId id)> caller_gone_;
  std::function<void()> round_end_;
  // Connections of this round whose requests were put off, not yet watched: most are answered
  // at the round's end; the rest are watched then.
  std::vector<RequestId> unwatched_;
  std::optional<SetupFailure> failure_;
  EventLoop loop_;
  UniqueFd listen_fd_;
  UniqueFd tls_listen_fd_;
  std::uint16_t local_port_ = 0, tls_local_port_ = 0;  // the ports they are bound to
  TlsContext tls_context_;  // what new TLS connections are made from
  UniqueFd reserve_fd_;  // freed to accept-and-close when descriptors run out
  bool accept_retry_ = false;  // connections may be pending that no edge will announce
  bool accept_more_ = false;   // a round of the plain port ended with connections maybe queued
  std::uint64_t plain_accept_rounds_ = 0;
  // A plain connection over CALLER_LIMIT, taken when requests had been served in its round: its
  // count is looked at again after the loop's next wait.
  struct Parked {
    UniqueFd fd;
    sockaddr_storage peer{};
    socklen_t length = 0;
  } parked_;
  std::size_t descriptor_ceiling_ = 0;  // open descriptors past this eat into the reserve; 0: none
  std::size_t own_descriptors_ = 0;     // open when the server was set up (listening socket...)
  std::size_t open_connections_ = 0;
  std::uint32_t next_serial_ = 0;
  std::vector<std::uint8_t> frame_;
  std::vector<Connection> connections_;  // indexed by descriptor
  int oldest_ = -1, newest_ = -1;  // ends of the list of connections still reading
  // With caller_limit only: the connections open from each address. Entries at 0 stay until
  // the table passes caller_purge_at_ entries.
  static constexpr std::size_t kCallerEntries = 4096;
  std::unordered_map<std::string, int> open_per_caller_;
  std::size_t caller_purge_at_ = kCallerEntries;
  // When each refused address was last logged; bounded, see refuse().
  std::unordered_map<std::string, std::int64_t> refusals_logged_;
  std::unordered_map<std::string, std::int64_t> handshake_failures_logged_;
};


}  // namespace kord

#pragma once
// The accept-and-serve loop shared by both servers: one thread, one edge-triggered epoll loop,
// one request frame read per connection, one reply frame of the same size written, then close.
// The loop knows nothing of the protocol: the program's executor turns the request frame into
// the reply frame in place.

#include <sys/socket.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/ipv4_network.h"
#include "common/unique_fd.h"

namespace kord {

inline constexpr std::size_t FRAME_SIZE = 1024;      // every vexaKORD request and reply
inline constexpr std::size_t PLAIN_SIZE = 512;       // the plain block inside a scrambled frame
inline constexpr std::size_t ECHO_FRAME_SIZE = 256;  // every vexaRIDA request and reply

// Caller's address text: dotted IPv4 (at most 15 characters); an IPv6 peer that is not an
// IPv4-mapped one gets its hexadecimal form, which holds no dot and so is never "local".
inline constexpr std::size_t kAddressCapacity = 48;

// The program's executor: frame holds the request (zeros after what arrived) and receives the
// reply; caller_address is the peer's text. The result is ignored by the loop.
using Executor = int (*)(std::uint8_t* frame, const char* caller_address);

struct ServerOptions {
  std::string port;                // listening port, decimal text
  std::size_t frame_size = FRAME_SIZE;
  bool test_mode = false;          // trace every connection, request and reply
  int idle_timeout_ms = 10000;     // a connection that sends nothing for this long is closed
  std::string listen_address;      // local IPv4 address to bind, dotted; empty: all addresses
  // Networks allowed to connect; empty: any caller. A connection from elsewhere is closed as
  // soon as it is accepted, before anything is read, and logged on standard error at most once
  // per refusal_log_interval_ms for each address.
  std::vector<Ipv4Network> callers;
  int refusal_log_interval_ms = 60000;
};

// A bound TCP socket for the port text (all local addresses), or -1.
int create_and_bind(const char* port, bool test_mode);
// The same on one local IPv4 address (all addresses when empty). On -1, reason (when given)
// tells why: the resolver's text or the system's reason of the last failed bind.
int create_and_bind(const char* port, bool test_mode, const std::string& address,
                    std::string* reason);
// 0, or -1 after printing the system error for "fcntl".
int ake_socket_nonblocking(int fd);
// Prints "step: reason" for the last failure on standard error and aborts.
[[noreturn]] void error(const char* step);

// Dotted IPv4 text of a peer address (IPv4-mapped IPv6 included); hexadecimal for other IPv6.
void peer_address_text(const void* sockaddr, char (&out)[kAddressCapacity]);

class Server {
 public:
  // Binds, listens and sets up the epoll instance; start-up failures end the process. A port
  // that cannot be bound or listened on ends it with exit status 1 after one line on standard
  // error: "cannot listen on port 8809: Address already in use".
  Server(ServerOptions options, Executor executor);
  // Closes the connections still open; the listening socket and the epoll instance close with
  // their owners.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The port actually bound (useful with port "0").
  int listening_port() const;

  // Serves until *stop turns true (checked at least every 200 ms); forever when stop is null.
  void run(const std::atomic<bool>* stop = nullptr);

 private:
  // Open connections are linked in accept order through their descriptors. All share one
  // time-out, so the oldest is always at the front, and a served connection leaves the list at
  // once: the sweep looks only at connections that are really open.
  struct Connection {
    bool open = false;
    int prev = -1, next = -1;
    std::int64_t deadline_ms = 0;
    char address[kAddressCapacity] = {};
  };

  void accept_pending();
  bool caller_allowed(const sockaddr_storage& peer) const;
  void refuse(int fd, const sockaddr_storage& peer);
  bool accept_one_when_out_of_descriptors();
  void serve(int fd);
  void close_connection(int fd);
  void sweep_idle(std::int64_t now_ms);
  int wait_timeout_ms(std::int64_t now_ms, const std::atomic<bool>* stop) const;
  void link_newest(int fd);
  void unlink(int fd);

  ServerOptions options_;
  Executor executor_;
  UniqueFd listen_fd_;
  UniqueFd epoll_fd_;
  UniqueFd reserve_fd_;  // freed to accept-and-close when descriptors run out
  bool accept_retry_ = false;  // connections may be pending that no edge will announce
  std::vector<std::uint8_t> frame_;
  std::vector<Connection> connections_;  // indexed by descriptor
  int oldest_ = -1, newest_ = -1;  // ends of the list of open connections
  // When each refused address was last logged; bounded, see refuse().
  std::unordered_map<std::string, std::int64_t> refusals_logged_;
};

// Runs the loop on the given port; never returns.
[[noreturn]] void server(const ServerOptions& options, Executor executor);

}  // namespace kord

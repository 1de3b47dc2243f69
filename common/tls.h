#pragma once
// TLS on both sides, on OpenSSL 3: the server's context made from its certificate, key and CA
// files (checked before use, replaced whole on reload), a non-blocking stream over one accepted
// descriptor that the server loop drives like a plain socket, and the client side of one frame
// exchange for the programs that ask one thing and wait.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

struct ssl_ctx_st;
struct ssl_st;

namespace kord {

// The files a TLS listener is made of (PEM). ca empty: callers show no certificate.
struct TlsFiles {
  std::string cert;
  std::string key;
  std::string ca;
};

// One server context, shared by the connections made from it: each connection holds its own
// reference, so a context replaced by a reload lives on until its last connection closes.
using TlsContext = std::shared_ptr<ssl_ctx_st>;

struct [[nodiscard]] TlsContextResult {
  TlsContext context;   // null when it could not be made
  std::string problem;  // one line: which file, and why
};

// A server context: TLS 1.2 or newer, the library's default ciphers; with files.ca every caller
// must show a certificate that chains to it. Refused: a key file open to group or others or not
// owned by root, a file that cannot be loaded, a key that does not match the certificate.
TlsContextResult make_server_tls(const TlsFiles& files);

// How one step of a stream ended.
enum class TlsStep : std::uint8_t {
  done,    // the step is over (bytes moved, handshake complete)
  again,   // the socket must become ready first: wait for the next edge
  closed,  // the peer ended the stream
  failed,  // a protocol or system error: the stream is unusable (failure() tells why)
};

// The server side of one TLS connection over a non-blocking descriptor it does not own.
class TlsStream {
 public:
  TlsStream() = default;
  // Null stream (valid() false) when the library cannot make one.
  TlsStream(const TlsContext& context, int fd);
  TlsStream(TlsStream&&) noexcept = default;
  TlsStream& operator=(TlsStream&&) noexcept = default;

  bool valid() const { return ssl_ != nullptr; }
  bool established() const { return established_; }

  [[nodiscard]] TlsStep handshake();
  // Reads at most size bytes; *got receives how many came (with done).
  [[nodiscard]] TlsStep read(std::uint8_t* buffer, std::size_t size, std::size_t* got);
  // Writes size bytes in one call (a frame fits the socket buffer of a fresh connection); again
  // when the socket had no room, which the loop takes as a failed write.
  [[nodiscard]] TlsStep write(const std::uint8_t* buffer, std::size_t size);
  // Sends the closing alert, without waiting for the peer's.
  void shut_down();

  // The subject of the certificate the caller showed in the handshake, in the RFC 2253 form
  // ("CN=Jan Nowak,O=Firma"); empty when it showed none.
  std::string peer_subject() const;

  // Why the last step failed.
  const std::string& failure() const { return failure_; }

 private:
  struct Free {
    void operator()(ssl_st* ssl) const;
  };
  TlsStep step_result(int rc);

  std::unique_ptr<ssl_st, Free> ssl_;
  bool established_ = false;
  std::string failure_;
};

// What a client shows and trusts.
struct TlsClientSettings {
  std::string ca;    // the server's certificate must chain to it; empty: the system's store
  std::string cert;  // a client certificate and its key; empty: none shown
  std::string key;
};

struct [[nodiscard]] TlsExchangeEnd {
  bool replied = false;  // the whole reply frame came
  std::string problem;   // why not
};

// Connects to host:port (each address of host in turn), checks the server's certificate against
// settings.ca and host (a name or an address), sends request (size bytes) and reads size bytes
// into reply, all within limit_ms.
TlsExchangeEnd tls_exchange_frames(const std::string& host, int port,
                                   const TlsClientSettings& settings, const std::uint8_t* request,
                                   std::size_t size, std::uint8_t* reply, std::int64_t limit_ms);

// The library's queued errors as one line (the queue emptied), or fallback when there are none.
std::string tls_error_text(const std::string& fallback);

}  // namespace kord

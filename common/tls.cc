/*
 * Builds TLS contexts from PEM files and runs both ends of a connection over non-blocking sockets.
 * On the server side make_server_tls fills a context, and a TlsStream made from it translates
 * library results into a TlsStep, leaving the waiting to its caller. On the client side
 * tls_exchange_frames connects and hands the socket to exchange_on, whose steps wait in poll
 * against one shared deadline. Both sides use OpenSSL's per-thread error queue: tls_error_text
 * turns it into a message and empties it, since an entry left behind could be reported as the
 * reason for a later, unrelated failure.
 */
#include "common/tls.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/event_loop.h"
#include "common/sys_io.h"

namespace kord {
namespace {

// Sessions resumed with a client certificate must come back to the same kind of service.
constexpr unsigned char kSessionContext[] = "vexaKORD";

// Stateless deleters for unique_ptr, so that early returns release what was acquired. unique_ptr
// skips its deleter when the pointer is null, so a failed allocation needs no special case.
struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertificateFree {
  void operator()(X509* cert) const { X509_free(cert); }
};
struct AddressesFree {
  void operator()(addrinfo* found) const { freeaddrinfo(found); }
};

// A refused SSL_CTX_new gives a pointer that tests false, which is what callers check. The deleter
// drops one reference; the context itself goes when the SSL objects made from it have dropped
// theirs too.
TlsContext new_context(const SSL_METHOD* method) {
  return TlsContext(SSL_CTX_new(method), [](SSL_CTX* ctx) { SSL_CTX_free(ctx); });
}

std::string file_problem(const char* key, const std::string& path, const std::string& why) {
  return "cannot load " + std::string(key) + " " + path + ": " + why;
}

// The key file as it is on disk, refused when anyone but root could read or change it.
bool read_key_file(const std::string& path, std::string& pem, std::string* problem) {
  // The owner and mode are taken from the open descriptor, not the path, so they describe the very
  // file that read_rest reads, even if the path is replaced meanwhile.
  UniqueFd fd = open_file(path, O_RDONLY);
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0) {
    *problem = file_problem("TLS_KEY", path, std::strerror(errno));
    return false;
  }
  if (st.st_uid != 0) {
    *problem = "TLS_KEY " + path + " is not owned by root";
    return false;
  }
  // Tests the six permission bits of group and others: 0640 & 077 is 040, so it is refused, while
  // 0600 and 0400 give 0 and pass.
  if ((st.st_mode & 077) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    *problem = "TLS_KEY " + path + " is open to group or others (mode " + mode +
               "): chmod 0600 it";
    return false;
  }
  if (!read_rest(fd.get(), pem, S_ISREG(st.st_mode))) {
    *problem = file_problem("TLS_KEY", path, std::strerror(errno));
    return false;
  }
  return true;
}

// The key, which must belong to the certificate already in ctx (from cert_path).
bool use_key(SSL_CTX* ctx, const std::string& path, const std::string& cert_path,
             std::string* problem) {
  std::string pem;
  if (!read_key_file(path, pem, problem)) return false;
  // The BIO reads straight from pem without copying it, so pem must stay unchanged until the key
  // is parsed and may be wiped only after that.
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  std::unique_ptr<EVP_PKEY, KeyFree> key(
      bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  // The key's text is no longer needed: it does not linger in freed memory.
  OPENSSL_cleanse(pem.data(), pem.size());
  if (!key) {
    *problem = file_problem("TLS_KEY", path, tls_error_text("no private key in it"));
    return false;
  }
  // Compared here, before the key is installed, so that a mismatch gets a message naming both
  // files. That message does not use the library's error text, so the queue is emptied by hand.
  if (X509_check_private_key(SSL_CTX_get0_certificate(ctx), key.get()) != 1) {
    ERR_clear_error();
    *problem = "TLS_KEY " + path + " does not match TLS_CERT " + cert_path;
    return false;
  }
  // The context takes its own reference to the key; the one held by the unique_ptr is still
  // released on return.
  if (SSL_CTX_use_PrivateKey(ctx, key.get()) != 1) {
    *problem = file_problem("TLS_KEY", path, tls_error_text("no private key in it"));
    return false;
  }
  return true;
}

bool use_certificate(SSL_CTX* ctx, const std::string& path, std::string* problem) {
  // Tested first so that a missing file is reported as such and not as a parsing error from the
  // library.
  if (!file_exists(path)) {
    *problem = file_problem("TLS_CERT", path, std::strerror(ENOENT));
    return false;
  }
  // The file holds the server's own certificate first, then any intermediates, which are sent to
  // callers along with it.
  if (SSL_CTX_use_certificate_chain_file(ctx, path.c_str()) != 1) {
    *problem = file_problem("TLS_CERT", path, tls_error_text("no certificate in it"));
    return false;
  }
  return true;
}

bool require_callers_from(SSL_CTX* ctx, const std::string& path, std::string* problem) {
  // The CA file is loaded twice for two uses: the names are announced to callers so that they can
  // choose a certificate, and the verify locations are what that certificate is checked against.
  STACK_OF(X509_NAME)* names = file_exists(path) ? SSL_load_client_CA_file(path.c_str()) : nullptr;
  if (names == nullptr || SSL_CTX_load_verify_locations(ctx, path.c_str(), nullptr) != 1) {
    if (names != nullptr) sk_X509_NAME_pop_free(names, X509_NAME_free);
    *problem = file_problem("TLS_CA", path,
                            file_exists(path) ? tls_error_text("no certificate in it")
                                              : std::strerror(ENOENT));
    return false;
  }
  // The context owns the list from here on, so names is freed by hand only on the failure path
  // above.
  SSL_CTX_set_client_CA_list(ctx, names);
  // SSL_VERIFY_PEER alone would let in a caller that shows no certificate; the second flag makes
  // the handshake fail for it.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  return true;
}

// ---- client ----

bool wait_ready(int fd, short events, std::int64_t until_ms) {
  for (;;) {
    // Recomputed on each round, so interruptions do not extend the wait: with a deadline of 5000,
    // a poll begun at 4700 gets 300 ms, and one restarted after a signal at 4800 gets 200.
    const std::int64_t left = until_ms - monotonic_ms();
    if (left <= 0) return false;
    pollfd p{fd, events, 0};
    const int rc = ::poll(&p, 1, static_cast<int>(left));
    // This also covers POLLERR and POLLHUP, so true means that the next call on the socket will
    // not block, not that it will succeed.
    if (rc > 0) return true;
    if (rc < 0 && errno != EINTR) return false;
  }
}

UniqueFd connect_within(const addrinfo& a, std::int64_t until_ms, std::string* problem) {
  UniqueFd fd(::socket(a.ai_family, a.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a.ai_protocol));
  if (!fd) {
    *problem = std::strerror(errno);
    return fd;
  }
  // The handshake's small writes must not wait for delayed acknowledgements.
  int one = 1;
  setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (::connect(fd.get(), a.ai_addr, a.ai_addrlen) == 0) return fd;
  if (errno != EINPROGRESS || !wait_ready(fd.get(), POLLOUT, until_ms)) {
    *problem = errno == EINPROGRESS ? std::strerror(ETIMEDOUT) : std::strerror(errno);
    fd.reset();
    return fd;
  }
  // Writability says that the connection attempt is over, not how it ended: the outcome is in
  // SO_ERROR, where 0 means connected.
  int pending = 0;
  socklen_t len = sizeof pending;
  if (getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &pending, &len) != 0) pending = errno;
  if (pending != 0) {
    *problem = std::strerror(pending);
    fd.reset();
  }
  return fd;
}

TlsContext client_context(const TlsClientSettings& settings, std::string* problem) {
  TlsContext ctx = new_context(TLS_client_method());
  if (!ctx || SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION) != 1) {
    *problem = tls_error_text("cannot set up TLS");
    return nullptr;
  }
  const bool trusted = settings.ca.empty()
                           ? SSL_CTX_set_default_verify_paths(ctx.get()) == 1
                           : SSL_CTX_load_verify_locations(ctx.get(), settings.ca.c_str(),
                                                           nullptr) == 1;
  if (!trusted) {
    *problem = "cannot load the CA " + settings.ca + ": " + tls_error_text("no certificate in it");
    return nullptr;
  }
  // With this flag a client handshake fails when the server's certificate does not verify,
  // including the name or address set by expect_server.
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  if (!settings.cert.empty()) {
    if (SSL_CTX_use_certificate_chain_file(ctx.get(), settings.cert.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx.get(), settings.key.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_check_private_key(ctx.get()) != 1) {
      *problem = "cannot load the client certificate " + settings.cert + " and key " +
                 settings.key + ": " + tls_error_text("unusable");
      return nullptr;
    }
  }
  return ctx;
}

// The server must be the one named: by its address when host is one, else by its name (also
// sent, so that a server with several certificates can pick).
bool expect_server(SSL* ssl, const std::string& host) {
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  in6_addr any{};
  const bool address = inet_pton(AF_INET, host.c_str(), &any) == 1 ||
                       inet_pton(AF_INET6, host.c_str(), &any) == 1;
  if (address) return X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) == 1;
  return SSL_set_tlsext_host_name(ssl, host.c_str()) == 1 && SSL_set1_host(ssl, host.c_str()) == 1;
}

// Drives one client step until it is done, the peer closed or the time is up.
template <typename Step>
TlsStep run_client_step(SSL* ssl, int fd, std::int64_t until_ms, Step step) {
  for (;;) {
    const int rc = step();
    if (rc > 0) return TlsStep::done;
    const int error = SSL_get_error(ssl, rc);
    if (error == SSL_ERROR_ZERO_RETURN) return TlsStep::closed;
    // The library, not the kind of step, decides what to wait for: a handshake alternates between
    // both directions. The step is then repeated with the same arguments, as OpenSSL requires of
    // an unfinished write.
    const short wanted = error == SSL_ERROR_WANT_READ    ? POLLIN
                         : error == SSL_ERROR_WANT_WRITE ? POLLOUT
                                                         : 0;
    if (wanted == 0) return error == SSL_ERROR_SYSCALL && errno == 0 ? TlsStep::closed
                                                                     : TlsStep::failed;
    if (!wait_ready(fd, wanted, until_ms)) return TlsStep::again;  // out of time
  }
}

TlsExchangeEnd exchange_on(int fd, SSL_CTX* ctx, const std::string& host,
                           const std::uint8_t* request, std::size_t size, std::uint8_t* reply,
                           std::int64_t until_ms) {
  TlsExchangeEnd end;
  std::unique_ptr<SSL, void (*)(SSL*)> ssl(SSL_new(ctx), SSL_free);
  // The expected server must be set before SSL_connect, because the check takes place during the
  // handshake.
  if (!ssl || SSL_set_fd(ssl.get(), fd) != 1 || !expect_server(ssl.get(), host)) {
    end.problem = tls_error_text("cannot set up TLS");
    return end;
  }
  auto failed = [&](const char* step, TlsStep how) {
    if (how == TlsStep::again)
      end.problem = std::string(step) + ": " + std::strerror(ETIMEDOUT);
    else if (how == TlsStep::closed)
      end.problem = std::string(step) + ": the server closed the connection";
    else
      end.problem = std::string(step) + ": " + tls_error_text(std::strerror(errno ? errno : EPROTO));
    return end;
  };
  TlsStep how = run_client_step(ssl.get(), fd, until_ms, [&] { return SSL_connect(ssl.get()); });
  if (how != TlsStep::done) return failed("TLS handshake", how);
  how = run_client_step(ssl.get(), fd, until_ms, [&] {
    return SSL_write(ssl.get(), request, static_cast<int>(size));
  });
  if (how != TlsStep::done) return failed("cannot send the request", how);
  std::size_t received = 0;
  // The reply has the same size as the request but may arrive in several records, so reads
  // continue at reply + received. If the server closes after 200 of 512 bytes, the problem reads
  // "short reply: 200 of 512 bytes before the server closed".
  while (received < size) {
    std::size_t n = 0;
    how = run_client_step(ssl.get(), fd, until_ms, [&] {
      return SSL_read_ex(ssl.get(), reply + received, size - received, &n);
    });
    if (how != TlsStep::done) {
      if (how == TlsStep::closed)
        end.problem = "short reply: " + std::to_string(received) + " of " + std::to_string(size) +
                      " bytes before the server closed";
      else
        return failed("no reply", how);
      return end;
    }
    received += n;
  }
  // The whole reply is already here, so the closing alert is sent once and its result does not
  // affect the outcome.
  SSL_shutdown(ssl.get());
  end.replied = true;
  return end;
}

}  // namespace

std::string tls_error_text(const std::string& fallback) {
  // Takes the oldest queued error, usually the nearest to the cause, and drops the rest.
  unsigned long first = ERR_get_error();
  ERR_clear_error();
  if (first == 0) return fallback;
  // Null for codes without a registered reason, such as system errors; the numeric form below then
  // serves as the text.
  const char* reason = ERR_reason_error_string(first);
  if (reason != nullptr) return reason;
  char text[256];
  ERR_error_string_n(first, text, sizeof text);
  return text;
}

TlsContextResult make_server_tls(const TlsFiles& files) {
  TlsContextResult result;
  if (files.cert.empty() || files.key.empty()) {
    result.problem = "a TLS port needs TLS_CERT and TLS_KEY";
    return result;
  }
  // Errors left by earlier work on this thread would otherwise be reported as the reason for a
  // failure here.
  ERR_clear_error();
  TlsContext ctx = new_context(TLS_server_method());
  if (!ctx || SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION) != 1) {
    result.problem = "cannot set up TLS: " + tls_error_text("the library refused a context");
    return result;
  }
  // The length leaves out the terminating zero of the array.
  SSL_CTX_set_session_id_context(ctx.get(), kSessionContext, sizeof kSessionContext - 1);
  // The certificate goes first because use_key compares the key with the one already in the
  // context.
  if (!use_certificate(ctx.get(), files.cert, &result.problem) ||
      !use_key(ctx.get(), files.key, files.cert, &result.problem))
    return result;
  if (!files.ca.empty() && !require_callers_from(ctx.get(), files.ca, &result.problem))
    return result;
  // Set only after the last check, so a failure above returns a null context together with its
  // problem.
  result.context = std::move(ctx);
  return result;
}

// Defined here because the header only forward-declares ssl_st, which keeps OpenSSL's headers out
// of its users.
void TlsStream::Free::operator()(ssl_st* ssl) const { SSL_free(ssl); }

TlsStream::TlsStream(const TlsContext& context, int fd) {
  ssl_.reset(SSL_new(context.get()));
  if (ssl_ && SSL_set_fd(ssl_.get(), fd) != 1) ssl_.reset();
  // SSL_do_handshake needs to be told which role to play; without this it fails.
  if (ssl_) SSL_set_accept_state(ssl_.get());
  ERR_clear_error();
}

TlsStep TlsStream::step_result(int rc) {
  if (rc > 0) return TlsStep::done;
  // The stream must be valid() here. For again, and for a close announced by the peer's alert,
  // failure_ keeps its earlier text, so it describes the present step only where it is set below.
  const int error = SSL_get_error(ssl_.get(), rc);
  switch (error) {
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE:
      return TlsStep::again;
    case SSL_ERROR_ZERO_RETURN:
      return TlsStep::closed;
    case SSL_ERROR_SYSCALL:
      // A peer that closes without the closing alert has simply gone.
      if (ERR_peek_error() == 0 && errno == 0) {
        failure_ = "the caller closed the connection";
        return TlsStep::closed;
      }
      failure_ = tls_error_text(errno != 0 ? std::strerror(errno) : "protocol error");
      return TlsStep::failed;
    default:
      failure_ = tls_error_text("protocol error");
      return TlsStep::failed;
  }
}

std::string TlsStream::peer_subject() const {
  if (!ssl_) return {};
  // A borrowed pointer: it is not freed here and stays good as long as the connection holds the
  // certificate.
  X509* cert = SSL_get0_peer_certificate(ssl_.get());
  if (cert == nullptr) return {};
  BIO* bio = BIO_new(BIO_s_mem());
  if (bio == nullptr) return {};
  std::string subject;
  if (X509_NAME_print_ex(bio, X509_get_subject_name(cert), 0, XN_FLAG_RFC2253) >= 0) {
    char* data = nullptr;
    // data points into the BIO's own memory, so the text is copied before BIO_free.
    const long n = BIO_get_mem_data(bio, &data);
    if (n > 0 && data != nullptr) subject.assign(data, static_cast<std::size_t>(n));
  }
  BIO_free(bio);
  return subject;
}

TlsStep TlsStream::handshake() {
  // step_result reads errno after a system error; a value left by an earlier call would be taken
  // for this step's reason.
  errno = 0;
  const TlsStep step = step_result(SSL_do_handshake(ssl_.get()));
  // Stays false while the handshake answers again, which keeps shut_down from sending an alert on
  // a connection that was not set up.
  established_ = step == TlsStep::done;
  return step;
}

TlsStep TlsStream::read(std::uint8_t* buffer, std::size_t size, std::size_t* got) {
  std::size_t n = 0;
  errno = 0;
  const int rc = SSL_read_ex(ssl_.get(), buffer, size, &n);
  *got = n;
  return step_result(rc);
}

TlsStep TlsStream::write(const std::uint8_t* buffer, std::size_t size) {
  std::size_t written = 0;
  errno = 0;
  // Without partial writes, done means every byte went out.
  return step_result(SSL_write_ex(ssl_.get(), buffer, size, &written));
}

void TlsStream::shut_down() {
  if (ssl_ && established_) SSL_shutdown(ssl_.get());
  ERR_clear_error();
}

TlsExchangeEnd tls_exchange_frames(const std::string& host, int port,
                                   const TlsClientSettings& settings, const std::uint8_t* request,
                                   std::size_t size, std::uint8_t* reply, std::int64_t limit_ms) {
  TlsExchangeEnd end;
  // One absolute deadline covers the connection attempts, the handshake, the sending and the
  // reading, so time lost on one address is not given back to the next.
  const std::int64_t until = monotonic_ms() + limit_ms;
  ERR_clear_error();
  TlsContext ctx = client_context(settings, &end.problem);
  if (!ctx) return end;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type, getaddrinfo could list the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0) {
    end.problem = "cannot resolve " + host + ": " + gai_strerror(rc);
    return end;
  }
  std::unique_ptr<addrinfo, AddressesFree> addresses(found);
  // Overwritten by each failed attempt, so the final message gives the reason for the last address
  // tried.
  std::string why = std::strerror(EADDRNOTAVAIL);
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    UniqueFd fd = connect_within(*a, until, &why);
    if (!fd) continue;
    // The first address that accepts a connection settles the result: a failed handshake or short
    // reply is returned, and the request is not sent again to another address.
    return exchange_on(fd.get(), ctx.get(), host, request, size, reply, until);
  }
  end.problem = "cannot connect to " + host + " port " + service + ": " + why;
  return end;
}

}  // namespace kord

// A closed-loop TLS load generator on loopback: each of --concurrency threads connects, does a
// handshake (a full one, or with --resume one that resumes the thread's last session), sends the
// frame, reads the reply of the same size and closes, over and over.
//   tls_loadgen --port P --frame FILE --ca FILE [--cert FILE --key FILE] [--concurrency N]
//               [--seconds T] [--resume] [--reject-prefix HEX]
// Talks to 127.0.0.1 only. Prints "rps=N ok=N errors=N resumed=N".

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "bench/loopback.h"

namespace {

struct Settings {
  int port = 0, concurrency = 16, seconds = 5;
  bool resume = false;
  std::string frame, ca, cert, key, reject;
};

std::atomic<long> ok{0}, errors{0}, resumed{0};

std::string unhex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

int connect_loopback(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  const sockaddr_in a = loopback_address(port);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// One request; true when the whole reply came and passed the prefix check.
bool one_request(SSL_CTX* ctx, const Settings& s, const std::string& frame, SSL_SESSION** session,
                 const std::string& reject) {
  int fd = connect_loopback(s.port);
  if (fd < 0) return false;
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), "127.0.0.1");
  if (s.resume && *session) SSL_set_session(ssl, *session);
  bool good = SSL_connect(ssl) == 1;
  std::size_t n = 0;
  good = good && SSL_write_ex(ssl, frame.data(), frame.size(), &n) == 1 && n == frame.size();
  std::string reply(frame.size(), '\0');
  std::size_t got = 0;
  while (good && got < reply.size()) {
    if (SSL_read_ex(ssl, reply.data() + got, reply.size() - got, &n) != 1) good = false;
    got += n;
  }
  good = good && (reject.empty() || reply.compare(0, reject.size(), reject) != 0);
  if (good && SSL_session_reused(ssl)) ++resumed;
  if (good && s.resume) {
    if (*session) SSL_SESSION_free(*session);
    *session = SSL_get1_session(ssl);
  }
  // A stream freed without its closing alert marks its session as not to be resumed.
  if (good) SSL_shutdown(ssl);
  SSL_free(ssl);
  close(fd);
  return good;
}

}  // namespace

int main(int argc, char** argv) {
  Settings s;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--port") s.port = std::atoi(next().c_str());
    else if (a == "--frame") s.frame = next();
    else if (a == "--ca") s.ca = next();
    else if (a == "--cert") s.cert = next();
    else if (a == "--key") s.key = next();
    else if (a == "--concurrency") s.concurrency = std::atoi(next().c_str());
    else if (a == "--seconds") s.seconds = std::atoi(next().c_str());
    else if (a == "--resume") s.resume = true;
    else if (a == "--reject-prefix") s.reject = unhex(next());
  }
  std::ifstream in(s.frame, std::ios::binary);
  const std::string frame((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (s.port <= 0 || frame.empty() || s.ca.empty() || s.concurrency < 1 || s.concurrency > 256 ||
      s.seconds < 1 || s.seconds > 60) {
    std::fprintf(stderr, "usage: tls_loadgen --port P --frame FILE --ca FILE [--cert F --key F] "
                         "[--concurrency N<=256] [--seconds T<=60] [--resume]\n");
    return 2;
  }
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_load_verify_locations(ctx, s.ca.c_str(), nullptr);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  if (!s.cert.empty() &&
      (SSL_CTX_use_certificate_chain_file(ctx, s.cert.c_str()) != 1 ||
       SSL_CTX_use_PrivateKey_file(ctx, s.key.c_str(), SSL_FILETYPE_PEM) != 1)) {
    std::fprintf(stderr, "cannot load the client certificate\n");
    return 2;
  }
  const auto start = std::chrono::steady_clock::now();
  const auto until = start + std::chrono::seconds(s.seconds);
  std::vector<std::thread> threads;
  for (int t = 0; t < s.concurrency; ++t)
    threads.emplace_back([&] {
      SSL_SESSION* session = nullptr;
      while (std::chrono::steady_clock::now() < until)
        one_request(ctx, s, frame, &session, s.reject) ? ++ok : ++errors;
      if (session) SSL_SESSION_free(session);
    });
  for (auto& t : threads) t.join();
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("rps=%.0f ok=%ld errors=%ld resumed=%ld\n", static_cast<double>(ok) / elapsed,
              ok.load(), errors.load(), resumed.load());
  SSL_CTX_free(ctx);
  return 0;
}

// The TLS port of the accept-and-serve loop over loopback: a server with both ports in a thread,
// certificates made by the test, clients of the library that show or withhold certificates.

#include "common/tls.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/metrics.h"
#include "common/server_frame.h"
#include "tests/support/loopback_client.h"
#include "tests/support/scratch.h"
#include "tests/support/test_certificates.h"

namespace kord {
namespace {

constexpr std::size_t kFrame = 1024;

// "PING" is answered "PONG <caller's address>"; anything else is echoed.
int pong(std::uint8_t* frame, const char* caller_address) {
  if (std::memcmp(frame, "PING", 4) == 0) {
    std::string reply = std::string("PONG ") + caller_address;
    std::memcpy(frame, reply.c_str(), reply.size() + 1);
  }
  return 0;
}

std::vector<std::uint8_t> ping_frame() {
  std::vector<std::uint8_t> frame(kFrame, 0);
  std::memcpy(frame.data(), "PING", 4);
  return frame;
}

std::string text_of(const std::vector<std::uint8_t>& frame) {
  const char* start = reinterpret_cast<const char*>(frame.data());
  return std::string(start, strnlen(start, frame.size()));
}

class TlsServer {
 public:
  explicit TlsServer(ServerOptions options)
      : server_(std::move(options), pong), thread_([this] { server_.run(&stop_); }) {}
  ~TlsServer() {
    stop_ = true;
    thread_.join();
  }
  Server& server() { return server_; }
  int port() const { return server_.listening_port(); }
  int tls_port() const { return server_.tls_listening_port(); }

 private:
  Server server_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// What a caller of the test's own making shows and accepts.
struct Caller {
  std::string cert, key;  // empty: no certificate shown
  int max_version = 0;    // 0: the library's newest
  int min_version = TLS1_2_VERSION;
};

struct Outcome {
  bool handshake = false;
  std::string reply;      // the reply text, "" when none came
  std::string server_cn;  // the common name of the certificate the server showed
  int reason = 0;         // the library's reason of the first failure
};

std::string common_name(X509* cert) {
  char cn[256] = {};
  if (cert != nullptr)
    X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, cn, sizeof cn);
  return cn;
}

// One PING over TLS to port, blocking with a 5 s limit per read; the server's certificate is
// taken as it comes, so that a test can look at it.
Outcome call(int port, const Caller& caller) {
  Outcome out;
  ERR_clear_error();
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()),
                                                        SSL_CTX_free);
  if (caller.max_version != 0 && caller.max_version < TLS1_2_VERSION) {
    // Old protocols are off in the library's defaults: this caller turns them back on.
    SSL_CTX_set_security_level(ctx.get(), 0);
    SSL_CTX_set_cipher_list(ctx.get(), "DEFAULT:@SECLEVEL=0");
  }
  SSL_CTX_set_min_proto_version(ctx.get(), caller.min_version);
  if (caller.max_version != 0) SSL_CTX_set_max_proto_version(ctx.get(), caller.max_version);
  if (!caller.cert.empty()) {
    EXPECT_EQ(SSL_CTX_use_certificate_file(ctx.get(), caller.cert.c_str(), SSL_FILETYPE_PEM), 1);
    EXPECT_EQ(SSL_CTX_use_PrivateKey_file(ctx.get(), caller.key.c_str(), SSL_FILETYPE_PEM), 1);
  }
  UniqueFd fd = testing::connect_to(port);
  if (!fd) return out;
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), SSL_free);
  SSL_set_fd(ssl.get(), fd.get());
  if (SSL_connect(ssl.get()) != 1) {
    out.reason = ERR_GET_REASON(ERR_peek_error());
    return out;
  }
  out.handshake = true;
  X509* peer = SSL_get1_peer_certificate(ssl.get());
  out.server_cn = common_name(peer);
  X509_free(peer);
  const auto frame = ping_frame();
  if (SSL_write(ssl.get(), frame.data(), static_cast<int>(frame.size())) <= 0) {
    out.reason = ERR_GET_REASON(ERR_peek_error());
    return out;
  }
  std::vector<std::uint8_t> reply(kFrame, 0);
  std::size_t got = 0;
  for (std::size_t n = 0; got < reply.size(); got += n)
    if (SSL_read_ex(ssl.get(), reply.data() + got, reply.size() - got, &n) != 1) break;
  if (got == reply.size()) out.reply = text_of(reply);
  else out.reason = ERR_GET_REASON(ERR_peek_error());
  return out;
}

class Tls : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::getuid() != 0) GTEST_SKIP() << "the key must be root's";
    ASSERT_TRUE(testing::make_test_certificates(dir_.path()));
  }
  std::string cert(const std::string& name) const {
    return testing::certificate_file(dir_.path(), name);
  }
  std::string key(const std::string& name) const { return testing::key_file(dir_.path(), name); }
  Caller as(const std::string& name) const { return {cert(name), key(name)}; }

  ServerOptions options(bool with_ca, int idle_timeout_ms = 10000) const {
    ServerOptions o(kFrame);
    o.port = "0";
    o.tls_port = "0";
    o.idle_timeout_ms = idle_timeout_ms;
    o.tls_files = {cert("server"), key("server"), with_ca ? cert("ca") : std::string()};
    return o;
  }

  // A PING through the project's own client, which checks the server against the CA.
  std::string project_client_ping(int port, const std::string& host = "127.0.0.1",
                                  const std::string& as_whom = "client") {
    std::vector<std::uint8_t> reply(kFrame, 0);
    const auto frame = ping_frame();
    TlsClientSettings settings{cert("ca"), cert(as_whom), key(as_whom)};
    TlsExchangeEnd end =
        tls_exchange_frames(host, port, settings, frame.data(), frame.size(), reply.data(), 5000);
    return end.replied ? text_of(reply) : "failed: " + end.problem;
  }

  testing::ScratchDir dir_;
};

TEST_F(Tls, BothPortsServeTheSameFramesAndTheCallersAddress) {
  TlsServer server(options(true));
  ASSERT_FALSE(server.server().setup_failure()) << server.server().setup_failure()->message;
  EXPECT_EQ(project_client_ping(server.tls_port()), "PONG 127.0.0.1");
  EXPECT_EQ(project_client_ping(server.tls_port(), "localhost"), "PONG 127.0.0.1");
  UniqueFd plain = testing::connect_to(server.port());
  const auto frame = ping_frame();
  testing::send_all(plain.get(), std::string(frame.begin(), frame.end()));
  EXPECT_EQ(testing::read_to_end(plain.get()).substr(0, 14), "PONG 127.0.0.1");
  // The server's certificate names 127.0.0.1 and localhost, not this address.
  EXPECT_NE(project_client_ping(server.tls_port(), "127.0.0.2").find("failed:"),
            std::string::npos);
}

TEST_F(Tls, WithACaOnlyCallersWithItsCertificatesAreServed) {
  struct Case {
    const char* caller;  // "" shows no certificate
    bool with_ca;
    bool served;
  } cases[] = {
      {"client", true, true},    {"", true, false},       {"stranger", true, false},
      {"expired", true, false},  {"", false, true},       {"stranger", false, true},
  };
  for (const Case& c : cases) {
    TlsServer server(options(c.with_ca));
    const Caller caller = *c.caller ? as(c.caller) : Caller{};
    // TLS 1.3 and 1.2 turn a refused certificate down at different steps; neither may serve it.
    for (int version : {TLS1_3_VERSION, TLS1_2_VERSION}) {
      Caller v = caller;
      v.max_version = version;
      Outcome out = call(server.tls_port(), v);
      if (c.served)
        EXPECT_EQ(out.reply, "PONG 127.0.0.1") << c.caller << " " << version;
      else
        EXPECT_EQ(out.reply, "") << c.caller << " " << version;
    }
  }
}

TEST_F(Tls, OlderThanTls12IsRefusedByTheServer) {
  TlsServer server(options(false));
  Caller old;
  old.min_version = TLS1_1_VERSION;
  old.max_version = TLS1_1_VERSION;
  Outcome out = call(server.tls_port(), old);
  EXPECT_FALSE(out.handshake);
  // The server's alert, not the client's own refusal, ended it.
  EXPECT_EQ(out.reason, SSL_R_TLSV1_ALERT_PROTOCOL_VERSION) << ERR_reason_error_string(
      ERR_PACK(ERR_LIB_SSL, 0, out.reason));
  Caller tls12;
  tls12.max_version = TLS1_2_VERSION;
  EXPECT_EQ(call(server.tls_port(), tls12).reply, "PONG 127.0.0.1");
}

TEST_F(Tls, UnusableFilesStopTheServerWithOneLine) {
  ASSERT_TRUE(testing::make_certificate(dir_.path(), {"other", testing::CertificateUse::server, "ca"}));
  const std::string open_key = dir_ / "open.key";
  std::filesystem::copy_file(key("server"), open_key);
  ASSERT_EQ(::chmod(open_key.c_str(), 0644), 0);
  const std::string foreign_key = dir_ / "foreign.key";
  std::filesystem::copy_file(key("server"), foreign_key);
  ASSERT_EQ(::chown(foreign_key.c_str(), 65534, 65534), 0);
  const std::string not_pem = dir_ / "not.pem";
  testing::write_file(not_pem, "not a certificate\n", 0600);
  struct Case {
    TlsFiles files;
    std::string line;
  } cases[] = {
      {{cert("server"), open_key, ""},
       "TLS_KEY " + open_key + " is open to group or others (mode 0644): chmod 0600 it"},
      {{cert("server"), foreign_key, ""}, "TLS_KEY " + foreign_key + " is not owned by root"},
      {{cert("server"), key("other"), ""},
       "TLS_KEY " + key("other") + " does not match TLS_CERT " + cert("server")},
      {{dir_ / "none.crt", key("server"), ""},
       "cannot load TLS_CERT " + (dir_ / "none.crt") + ": No such file or directory"},
      {{not_pem, key("server"), ""}, "cannot load TLS_CERT " + not_pem + ": no start line"},
      {{cert("server"), not_pem, ""}, "cannot load TLS_KEY " + not_pem + ": unsupported"},
      {{cert("server"), key("server"), not_pem},
       "cannot load TLS_CA " + not_pem + ": no start line"},
  };
  for (const Case& c : cases) {
    ServerOptions o = options(false);
    o.tls_files = c.files;
    Server server(std::move(o), pong);
    ASSERT_TRUE(server.setup_failure()) << c.line;
    EXPECT_EQ(server.setup_failure()->exit_status, kExitTlsSetup);
    EXPECT_EQ(server.setup_failure()->message, c.line);
    EXPECT_EQ(server.listening_port(), -1) << "nothing listens";
  }
}

TEST_F(Tls, AReloadServesNewHandshakesWithTheNewFilesAndKeepsThemWhenTheyAreBad) {
  const std::string live_cert = dir_ / "live.crt", live_key = dir_ / "live.key";
  std::filesystem::copy_file(cert("server"), live_cert);
  std::filesystem::copy_file(key("server"), live_key);
  ServerOptions o = options(false);
  o.tls_files = {live_cert, live_key, ""};
  TlsServer server(std::move(o));
  EXPECT_EQ(call(server.tls_port(), {}).server_cn, "server");

  // A caller in the middle of its handshake and one whose handshake is done stay served.
  UniqueFd waiting = testing::connect_to(server.tls_port());
  ASSERT_TRUE(testing::make_certificate(dir_.path(), {"renewed", testing::CertificateUse::server, "ca"}));
  std::filesystem::copy_file(cert("renewed"), live_cert,
                             std::filesystem::copy_options::overwrite_existing);
  std::filesystem::copy_file(key("renewed"), live_key,
                             std::filesystem::copy_options::overwrite_existing);
  std::string problem;
  // The loop runs in its thread; the reload is the signal handler's call on it, here done
  // between requests.
  ASSERT_TRUE(server.server().reload_tls(&problem)) << problem;
  EXPECT_EQ(call(server.tls_port(), {}).server_cn, "renewed");

  testing::write_file(live_key, "broken\n", 0600);
  EXPECT_FALSE(server.server().reload_tls(&problem));
  EXPECT_EQ(problem, "cannot load TLS_KEY " + live_key + ": unsupported");
  Outcome after = call(server.tls_port(), {});
  EXPECT_EQ(after.server_cn, "renewed") << "the files in use stay";
  EXPECT_EQ(after.reply, "PONG 127.0.0.1");
  EXPECT_FALSE(testing::closed_by_server(waiting.get(), 100)) << "open connections stay";
}

TEST_F(Tls, ASilentHandshakeHoldsUpNeitherPortAndEndsAtTheIdleLimit) {
  TlsServer server(options(true, 3000));
  // One caller sends nothing at all, another the first bytes of a hello and no more.
  UniqueFd silent = testing::connect_to(server.tls_port());
  UniqueFd halfway = testing::connect_to(server.tls_port());
  testing::send_all(halfway.get(), std::string("\x16\x03\x01\x02\x00\x01", 6));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(project_client_ping(server.tls_port()), "PONG 127.0.0.1");
  UniqueFd plain = testing::connect_to(server.port());
  const auto frame = ping_frame();
  testing::send_all(plain.get(), std::string(frame.begin(), frame.end()));
  EXPECT_EQ(testing::read_to_end(plain.get()).substr(0, 14), "PONG 127.0.0.1");
  // Well below the idle limit: nobody waited for the silent ones to be closed.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2000));
  EXPECT_TRUE(testing::closed_by_server(silent.get(), 6000)) << "the idle limit covers the handshake";
  EXPECT_TRUE(testing::closed_by_server(halfway.get(), 6000));
}

// Refused as on the plain port, and counted under the same reasons.
TEST_F(Tls, CallersAndTheirLimitHoldOnTheTlsPort) {
  metrics::reset_for_tests();
  {
    ServerOptions o = options(false);
    o.callers = {Ipv4Network{0x0A000000u, 8}};  // 10.0.0.0/8: loopback callers are refused
    TlsServer outside(std::move(o));
    EXPECT_EQ(call(outside.tls_port(), {}).handshake, false);
  }
  // The servers' loops have ended: their counts can be read here.
  EXPECT_EQ(metrics::counter(metrics::kConnectionsRefused, "reason", "CALLERS").value(), 1u);

  std::uint64_t over_limit = 0;
  {
    ServerOptions limited = options(false);
    limited.caller_limit = 1;
    TlsServer server(std::move(limited));
    // Queued first, so accepted first.
    UniqueFd held = testing::connect_to(server.tls_port());
    EXPECT_EQ(call(server.tls_port(), {}).handshake, false) << "one open from 127.0.0.1 already";
    ++over_limit;
    held.reset();
    // Served once the loop has seen the held one go.
    std::string reply;
    for (int i = 0; i < 100 && reply.empty(); ++i) {
      reply = call(server.tls_port(), {}).reply;
      if (reply.empty()) {
        ++over_limit;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
    EXPECT_EQ(reply, "PONG 127.0.0.1");
  }
  EXPECT_EQ(metrics::counter(metrics::kConnectionsRefused, "reason", "CALLER_LIMIT").value(),
            over_limit);
  EXPECT_EQ(metrics::counter(metrics::kConnectionsRefused, "reason", "CALLERS").value(), 1u);
}

}  // namespace
}  // namespace kord

// The central server's frames: real scrambled frames handed to the service without a
// connection, and through its loop on loopback.

#include "central/service/central_service.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "common/server_frame.h"
#include "proto/scrambler.h"
#include "tests/support/loopback_client.h"

namespace kord {
namespace {

using Frame = std::vector<std::uint8_t>;

Frame scrambled(const std::string& text) {
  Frame f(FRAME_SIZE);
  codeV1(text, f.data());
  return f;
}

std::string unscrambled(Frame f) {
  char plain[PLAIN_SIZE + 1];
  decodeV1(f.data(), plain);
  return plain;
}

bool plain_not_understood(const Frame& f) { return std::memcmp(f.data(), "I love you.", 12) == 0; }

// A frame made by a component whose clock reads two days later.
std::time_t two_days_later() { return std::time(nullptr) + 2 * 24 * 60 * 60; }

Frame scrambled_on_another_day(const std::string& text) {
  ScramblerSources later;
  later.now = two_days_later;
  set_scrambler_sources(later);
  Frame f = scrambled(text);
  set_scrambler_sources({});
  return f;
}

struct ServedFramesTest : ::testing::Test {
  // The reply frame to f; outcome receives what the request came to.
  Frame serve(const Frame& f, RequestOutcome* outcome = nullptr) {
    ServedRequest served = serve_frame(service, f.data());
    if (outcome) *outcome = served.outcome;
    return Frame(served.frame.begin(), served.frame.end());
  }

  KordSettings settings;
  CentralService service{settings, in_process_options()};
};

TEST_F(ServedFramesTest, ProbeIsAnsweredScrambled) {
  for (const char* request : {"TEST=H00&", "TEST=H00&OP=get_UID64&", "OP=nothing&TEST=H00&"}) {
    RequestOutcome outcome{};
    Frame f = serve(scrambled(request), &outcome);
    EXPECT_EQ(outcome, RequestOutcome::probe) << request;
    EXPECT_FALSE(plain_not_understood(f)) << request;
    EXPECT_EQ(unscrambled(f), "REPLY=vexaKORD&") << request;
  }
}

TEST_F(ServedFramesTest, RequestNamingNoCommandGetsThePlainAnswerOverTheFrameStart) {
  const char* requests[] = {
      "OP=nothing&",         // no such command
      "TEST=1&",             // no OP
      "OP=get_uid64&",       // another letter case
      "OP=",                 // three characters carry no fields
      "",                    // nothing at all
      "TEST=H01&OP=x&",      // another TEST value is not the probe
  };
  for (const char* request : requests) {
    const Frame request_frame = scrambled(request);
    // The rest of the frame is what the unscrambling left there, untouched after it.
    Frame expected_rest = request_frame;
    char plain[PLAIN_SIZE + 1];
    decodeV1(expected_rest.data(), plain);

    RequestOutcome outcome{};
    const Frame f = serve(request_frame, &outcome);
    EXPECT_EQ(outcome, RequestOutcome::not_understood) << request;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(f.data()), 12),
              std::string("I love you.\0", 12))
        << request;
    EXPECT_TRUE(std::equal(f.begin() + 12, f.end(), expected_rest.begin() + 12)) << request;
  }
}

TEST_F(ServedFramesTest, FrameUnderAnotherDaysKeyIsNotUnderstood) {
  EXPECT_EQ(unscrambled(serve(scrambled("TEST=H00&"))), "REPLY=vexaKORD&");
  EXPECT_TRUE(plain_not_understood(serve(scrambled_on_another_day("TEST=H00&"))));
}

TEST_F(ServedFramesTest, TestModeTracesRequestAndReply) {
  struct Case {
    const char* request;
    const char* trace;
  } cases[] = {
      {"TEST=H00&", "EXEC REC[2]: TEST=H00&\nEXEC OUT[2]: REPLY=vexaKORD&\n"},
      {"OP=nothing&", "EXEC REC[2]: OP=nothing&\nTEST: I love you.\n"},
  };
  for (const Case& c : cases) {
    settings.test_mode = 1;
    ::testing::internal::CaptureStdout();
    serve(scrambled(c.request));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.trace);

    settings.test_mode = 0;
    ::testing::internal::CaptureStdout();
    serve(scrambled(c.request));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "") << "trace without test mode";
  }
}

TEST_F(ServedFramesTest, TextWithoutNulReadsAsItsWholePlainBlock) {
  // A frame codeV1 did not make: all 512 plain bytes set, no NUL. It must be read as text of
  // 512 characters and not past it.
  Frame f(FRAME_SIZE, 0);
  codeV1("", f.data());  // the odd bytes now carry noise under today's key
  char noise[PLAIN_SIZE + 1];
  Frame probe = f;
  decodeV1(probe.data(), noise);  // probe's odd bytes: the noise itself
  for (std::size_t i = 0; i < PLAIN_SIZE; ++i) f[2 * i] = static_cast<std::uint8_t>('A' ^ probe[2 * i + 1]);
  Frame copy = f;
  char plain[PLAIN_SIZE + 1];
  decodeV1(copy.data(), plain);
  ASSERT_EQ(std::string(plain), std::string(PLAIN_SIZE, 'A'));
  RequestOutcome outcome{};
  EXPECT_TRUE(plain_not_understood(serve(f, &outcome)));
  EXPECT_EQ(outcome, RequestOutcome::not_understood);
}

ServerOptions any_port(int idle_timeout_ms = 10000) {
  ServerOptions options(FRAME_SIZE);
  options.port = "0";
  options.idle_timeout_ms = idle_timeout_ms;
  return options;
}

// Through the server's own loop, as vexaKORD runs it.
class CentralLoopback : public ::testing::Test {
 protected:
  explicit CentralLoopback(int idle_timeout_ms = 10000)
      : service_(settings_, any_port(idle_timeout_ms)), thread_([this] { service_.run(&stop_); }) {}
  ~CentralLoopback() override {
    stop_ = true;
    thread_.join();
  }
  int port() { return service_.server().listening_port(); }

  // Sends the request cut at the given offsets, pausing between the pieces; with half_close
  // the sending side is shut down after it. The reply as it came, until the server closed.
  Frame send(const Frame& request, const std::vector<std::size_t>& cuts = {},
             bool half_close = false, int pause_ms = 200) {
    UniqueFd fd = testing::connect_to(port());
    if (!fd) return {};
    const std::string_view bytes(reinterpret_cast<const char*>(request.data()), request.size());
    testing::send_in_pieces(fd.get(), bytes, cuts, std::chrono::milliseconds(pause_ms));
    if (half_close) ::shutdown(fd.get(), SHUT_WR);
    const std::string got = testing::read_to_end(fd.get());
    return Frame(got.begin(), got.end());
  }

  KordSettings settings_;
  CentralService service_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST_F(CentralLoopback, ProbeAndProbeWithOpGetTheProbeReply) {
  for (const char* request : {"TEST=H00&", "TEST=H00&OP=add_department&"}) {
    Frame reply = send(scrambled(request));
    ASSERT_EQ(reply.size(), FRAME_SIZE) << request;
    EXPECT_EQ(unscrambled(reply), "REPLY=vexaKORD&") << request;
  }
}

TEST_F(CentralLoopback, UnknownCommandGetsPlainAnswer) {
  Frame reply = send(scrambled("OP=no_such_command&"));
  ASSERT_EQ(reply.size(), FRAME_SIZE);
  EXPECT_TRUE(plain_not_understood(reply));
}

TEST_F(CentralLoopback, FrameUnderAnotherDaysKeyGetsPlainAnswer) {
  Frame reply = send(scrambled_on_another_day("TEST=H00&"));
  ASSERT_EQ(reply.size(), FRAME_SIZE);
  EXPECT_TRUE(plain_not_understood(reply));
}

TEST_F(CentralLoopback, PartialFrameCarryingTheWholeTextIsServedAtItsHalfClose) {
  // "TEST=H00&" and its NUL sit in the first 20 bytes of the frame.
  Frame full = scrambled("TEST=H00&");
  Frame reply = send(Frame(full.begin(), full.begin() + 20), {}, true);
  ASSERT_EQ(reply.size(), FRAME_SIZE);
  EXPECT_EQ(unscrambled(reply), "REPLY=vexaKORD&");
}

TEST_F(CentralLoopback, FrameInPiecesIsUnscrambledWhole) {
  // The probe's text, scrambled, reaches past the first 10 bytes: served from the first piece
  // alone, it would read as no command.
  struct Case {
    const char* label;
    std::vector<std::size_t> cuts;
    int pause_ms;
  } cases[] = {
      {"10 bytes, then the rest", {10}, 200},
      {"64 pieces", testing::even_cuts(FRAME_SIZE, 64), 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Frame reply = send(scrambled("TEST=H00&"), c.cuts, false, c.pause_ms);
    ASSERT_EQ(reply.size(), FRAME_SIZE);
    EXPECT_EQ(unscrambled(reply), "REPLY=vexaKORD&");
  }
}

class CentralSilentCaller : public CentralLoopback {
 protected:
  CentralSilentCaller() : CentralLoopback(400) {}
};

TEST_F(CentralSilentCaller, SilentMidFrameIsClosedAtTheIdleLimitWithoutAReply) {
  const auto start = std::chrono::steady_clock::now();
  UniqueFd fd = testing::connect_to(port());
  ASSERT_TRUE(fd);
  const Frame probe = scrambled("TEST=H00&");
  testing::send_all(fd.get(), std::string_view(reinterpret_cast<const char*>(probe.data()), 100));
  EXPECT_EQ(testing::read_to_end(fd.get()), "");
  const auto lived = std::chrono::steady_clock::now() - start;
  EXPECT_GE(lived, std::chrono::milliseconds(350));
  EXPECT_LT(lived, std::chrono::seconds(4));
}

}  // namespace
}  // namespace kord

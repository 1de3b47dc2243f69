// vexaKORD with METRICS set, as an operator runs it: the installed server serves a known mix
// of requests and refused connections, is stopped by SIGTERM, and the file it leaves, read by
// the Prometheus client's own parser, counts exactly what was sent.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "common/process.h"
#include "proto/scrambler.h"
#include "tests/central/registry_requests.h"
#include "tests/support/metrics_text.h"
#include "tests/support/scratch.h"
#include "tests/tools/install_build.h"
#include "tests/tools/programs.h"

#ifndef KORD_CMAKE_COMMAND
#define KORD_CMAKE_COMMAND "cmake"
#endif

namespace kord::testing {
namespace {

// Drives an installed vexaKORD from outside and checks its metrics file against a tally the test
// keeps itself. SetUp installs the build, writes the config, runs the setup programs and loads the
// key schedule into the test process. The test then starts the server, sends requests through
// ask(), which encodes and decodes frames here, and notes each outcome as the reply shows it. Only
// after the server has exited is the file parsed and compared with the tally.
class MetricsRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (getuid() != 0) GTEST_SKIP() << "vexaKORD needs root";
    const std::string scratch = std::filesystem::canonical(scratch_.path()).string();
    install_ = scratch + "/vexa";
    metrics_ = scratch + "/vexakord.prom";
    ProgramResult r = install_build(install_);
    ASSERT_TRUE(r.succeeded()) << r.output;
    write_file(install_ + "/vexaKORD.config",
               "PORT_CENTRAL=" + std::to_string(port_) + "&\nSYNC=1&\nCALLERS=127.0.0.1/32&\n" +
                   "METRICS=" + metrics_ + "&\n");
    for (const char* p : {"setup_uid32base", "setup_pesel", "setup_list", "setup_start_code"}) {
      // Each program ends before the next starts, and start_program truncates setup.out, so the
      // file holds the output of the latest one only.
      pid_t pid = start_program({install_ + "/BIN/" + p}, install_, scratch_ / "setup.out");
      ASSERT_EQ(wait_exit(pid, std::chrono::seconds(60)), 0) << p;
    }
    std::string problem;
    ASSERT_TRUE(load_key_schedule(install_ + "/keyschedule.config", &problem)) << problem;
  }
  void TearDown() override {
    // Still positive when a failed assertion left the test before its own stop; the test sets it
    // to -1 after waiting.
    if (server_ > 0) stop_program(server_);
  }

  // The reply text, "I love you." for the plain answer, empty for none.
  std::string ask(const std::string& text) {
    std::vector<std::uint8_t> frame(FRAME_SIZE);
    codeV1(text, frame.data());
    auto reply = exchange_frame(port_, frame);
    // No connection, a close without an answer and a short reply all become the empty string,
    // which sent() treats as a failure.
    if (!reply || reply->size() != FRAME_SIZE) return {};
    if (is_not_understood(reply->data(), FRAME_SIZE)) return "I love you.";
    char plain[PLAIN_SIZE + 1];
    decodeV1(reply->data(), plain);
    return plain;
  }

  ScratchDir scratch_{false};
  std::string install_, metrics_;
  int port_ = free_port();
  pid_t server_ = -1;
};

TEST_F(MetricsRunTest, FileLeftAtStopCountsWhatWasSent) {
  const std::time_t started = std::time(nullptr);
  server_ = start_program({install_ + "/BIN/vexaKORD"}, install_, scratch_ / "server.out");
  ASSERT_TRUE(wait_for_port(port_, std::chrono::seconds(10)))
      << read_file_or_empty(scratch_ / "server.out");

  // What each request should be counted as: op, then the outcome its reply shows.
  std::map<std::string, double> expected;
  // ASSERT_FALSE returns from this lambda only, so the test goes on after an empty reply, without
  // tallying it.
  auto sent = [&](const std::string& op, const std::string& text) {
    const std::string reply = ask(text);
    ASSERT_FALSE(reply.empty()) << text;
    std::string outcome = "done";
    if (reply == "I love you.") outcome = "not_understood";
    else if (auto at = reply.find("CP="); at != std::string::npos)
      outcome = reply.substr(at + 3, reply.find('&', at) - at - 3);
    expected["vexakord_requests_total{op=" + op + ",outcome=" + outcome + "}"] += 1;
  };
  for (int i = 0; i < 4; ++i) sent("probe", "TEST=H00&");
  for (int i = 0; i < 3; ++i) sent("versionKORD", "OP=versionKORD&");
  DepartmentRequest d;
  sent("add_department", d.text());  // done, with journal lines flushed (SYNC=1)
  sent("add_department", d.text());  // the same department again: refused
  for (int i = 0; i < 2; ++i)
    sent("check_user", request("check_user", {{"UID32", "X"}, {"EUID", "y"}}));
  for (int i = 0; i < 2; ++i) sent("unknown", "OP=nothing_of_ours&");
  // Outside CALLERS: closed unread.
  for (int i = 0; i < 2; ++i) {
    auto reply = exchange_frame(port_, std::vector<std::uint8_t>(FRAME_SIZE), "127.0.0.2");
    // A missing value means the connection or the send failed; an empty one means it was accepted
    // and ended with no answer.
    ASSERT_TRUE(reply.has_value());
    EXPECT_TRUE(reply->empty());
  }

  ASSERT_EQ(::kill(server_, SIGTERM), 0);
  const std::optional<int> status = wait_exit(server_, std::chrono::seconds(5));
  server_ = -1;
  // wait_exit reports death by signal as 128 plus its number, so a server killed by SIGTERM would
  // give 143 here, not 0.
  EXPECT_EQ(status, 0) << read_file_or_empty(scratch_ / "server.out");

  const ParsedMetrics m = parse_metrics_file(metrics_);
  ASSERT_TRUE(m.parsed) << m.complaint;
  std::map<std::string, double> requests;
  std::map<std::string, double> per_op;  // the histograms' counts
  for (const auto& [sample, value] : m.samples) {
    // rfind with position 0 matches only at the start, and the brace keeps out longer metric
    // names.
    if (sample.rfind("vexakord_requests_total{", 0) == 0) requests[sample] = value;
    if (sample.rfind("vexakord_request_duration_seconds_count{", 0) == 0) per_op[sample] = value;
  }
  // Whole maps are compared, so an unexpected series fails even if its value is 0.
  EXPECT_EQ(requests, expected);
  // Outcomes are learnt from the replies, so two refusals would still match above; this pins one
  // of the adds as done.
  EXPECT_EQ(expected.count("vexakord_requests_total{op=add_department,outcome=done}"), 1u);
  // Summed over outcomes: the two for add_department are one done and one refused.
  const std::map<std::string, double> expected_per_op = {
      {"vexakord_request_duration_seconds_count{op=add_department}", 2},
      {"vexakord_request_duration_seconds_count{op=check_user}", 2},
      {"vexakord_request_duration_seconds_count{op=probe}", 4},
      {"vexakord_request_duration_seconds_count{op=unknown}", 2},
      {"vexakord_request_duration_seconds_count{op=versionKORD}", 3},
  };
  EXPECT_EQ(per_op, expected_per_op);
  EXPECT_EQ(m.at("vexakord_connections_refused_total{reason=CALLERS}"), 2);
  EXPECT_EQ(m.at("vexakord_connections_refused_total{reason=CALLER_LIMIT}"), 0);
  EXPECT_GT(m.at("vexakord_journal_appends_total{}"), 0);
  EXPECT_GE(m.at("vexakord_journal_flush_duration_seconds_count{}"), 1);
  EXPECT_EQ(m.at("vexakord_node_exchanges_total{result=accepted}"), 0);
  EXPECT_EQ(m.at("vexakord_held_requests{}"), 0);
  EXPECT_GT(m.at("vexakord_index_memory_bytes{}"), 0) << "the index holds what was registered";
  EXPECT_EQ(m.at("vexakord_build_info{version=" KORD_PROJECT_VERSION "}"), 1);
  // The metric and both clock readings may round differently, hence the second of slack below.
  EXPECT_GE(m.at("vexakord_start_time_seconds{}"), static_cast<double>(started) - 1);
  EXPECT_LE(m.at("vexakord_start_time_seconds{}"), static_cast<double>(std::time(nullptr)));
}

}  // namespace
}  // namespace kord::testing

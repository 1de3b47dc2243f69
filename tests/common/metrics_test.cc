// The metrics text, read back by the Prometheus client's own parser: every family with its type,
// counters and histograms as they were fed, gauges read through their callbacks, label values
// escaped; and the metrics file replaced whole, or left as it was when it cannot be written.

#include "common/metrics.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "common/event_loop.h"
#include "common/metrics_file.h"
#include "common/sys_io.h"
#include "tests/support/metrics_text.h"
#include "tests/support/scratch.h"

namespace kord::testing {
namespace {

class MetricsTest : public ::testing::Test {
 protected:
  void SetUp() override { metrics::reset_for_tests(); }
  void TearDown() override { metrics::reset_for_tests(); }

  ParsedMetrics written() {
    write_file("metrics.prom", metrics::exposition_text());
    ParsedMetrics m = parse_metrics_file("metrics.prom");
    EXPECT_TRUE(m.parsed) << m.complaint << "\n" << metrics::exposition_text();
    return m;
  }

  ScratchDir dir_;
};

TEST_F(MetricsTest, EveryFamilyIsThereWithItsTypeAndZerosBeforeAnyEvent) {
  const ParsedMetrics m = written();
  const std::map<std::string, std::string> types = {
      {"vexakord_requests", "counter"},
      {"vexakord_request_duration_seconds", "histogram"},
      {"vexakord_node_exchanges", "counter"},
      {"vexakord_connections_refused", "counter"},
      {"vexakord_held_requests", "gauge"},
      {"vexakord_open_connections", "gauge"},
      {"vexakord_journal_appends", "counter"},
      {"vexakord_journal_flush_duration_seconds", "histogram"},
      {"vexakord_index_memory_bytes", "gauge"},
      {"vexakord_start_time_seconds", "gauge"},
      {"vexakord_build_info", "gauge"},
  };
  EXPECT_EQ(m.types, types);
  for (const char* result : {"accepted", "refused", "silent", "unreachable"})
    EXPECT_EQ(m.at(std::string("vexakord_node_exchanges_total{result=") + result + "}"), 0);
  for (const char* reason : {"CALLERS", "CALLER_LIMIT", "descriptors", "held_cap"})
    EXPECT_EQ(m.at(std::string("vexakord_connections_refused_total{reason=") + reason + "}"), 0);
  EXPECT_EQ(m.at("vexakord_index_memory_bytes{}"), 0);
  EXPECT_EQ(m.at("vexakord_held_requests{}"), 0);
}

TEST_F(MetricsTest, CountsTimesAndGaugesComeBackAsTheyWereFed) {
  for (int i = 0; i < 3; ++i)
    metrics::counter(metrics::kRequests, "op", "check_user", "outcome", "done").add();
  metrics::counter(metrics::kRequests, "op", "check_user", "outcome", "no_user").add(2);
  metrics::count(metrics::kConnectionsRefused, "reason", "CALLERS");
  metrics::Histogram& h = metrics::histogram(metrics::kRequestSeconds, "op", "probe");
  for (double s : {0.00001, 0.0003, 0.0003, 0.7, 100.0}) h.observe(s);
  double held = 4;
  metrics::Gauge gauge = metrics::gauge(metrics::kHeldRequests, [&] { return held; });
  metrics::set_constant(metrics::kBuildInfo, 1, "version", "1.0.0");

  ParsedMetrics m = written();
  EXPECT_EQ(m.at("vexakord_requests_total{op=check_user,outcome=done}"), 3);
  EXPECT_EQ(m.at("vexakord_requests_total{op=check_user,outcome=no_user}"), 2);
  EXPECT_EQ(m.at("vexakord_connections_refused_total{reason=CALLERS}"), 1);
  EXPECT_EQ(m.at("vexakord_held_requests{}"), 4);
  EXPECT_EQ(m.at("vexakord_build_info{version=1.0.0}"), 1);
  // Buckets count what lies at or below their bound.
  const struct {
    const char* le;
    double count;
  } buckets[] = {{"0.00005", 1}, {"0.00025", 1}, {"0.0005", 3}, {"0.5", 3},
                 {"1", 4},       {"30", 4},      {"+Inf", 5}};
  for (const auto& b : buckets)
    EXPECT_EQ(m.at(std::string("vexakord_request_duration_seconds_bucket{le=") + b.le +
                   ",op=probe}"),
              b.count)
        << b.le;
  EXPECT_EQ(m.at("vexakord_request_duration_seconds_count{op=probe}"), 5);
  EXPECT_NEAR(m.at("vexakord_request_duration_seconds_sum{op=probe}"), 100.70061, 1e-9);

  // A gauge whose owner is gone reads 0 again.
  held = 9;
  gauge = metrics::Gauge();
  EXPECT_EQ(written().at("vexakord_held_requests{}"), 0);
}

TEST_F(MetricsTest, LabelValuesAreEscaped) {
  metrics::counter(metrics::kRequests, "op", "a\"b\\c\nd", "outcome", "done").add();
  // As the parser script prints them: backslashes doubled, the line feed as backslash and n.
  EXPECT_EQ(written().at("vexakord_requests_total{op=a\"b\\\\c\\nd,outcome=done}"), 1);
}

TEST_F(MetricsTest, FileIsReplacedWholeAndLeftAsItWasWhenItCannotBeWritten) {
  EventLoop loop;
  metrics::count(metrics::kJournalAppends);
  MetricsFile file(loop, "vexakord.prom");  // written at once
  EXPECT_EQ(parse_metrics_file("vexakord.prom").at("vexakord_journal_appends_total{}"), 1);

  metrics::count(metrics::kJournalAppends);
  for (long nth = 1;; ++nth) {
    SCOPED_TRACE(nth);
    set_write_fault({nth, ENOSPC, true});
    ::testing::internal::CaptureStderr();
    const bool ok = file.write();
    const std::string told = ::testing::internal::GetCapturedStderr();
    const bool hit = write_fault_hit();
    set_write_fault({});
    if (!hit) {
      EXPECT_TRUE(ok);
      break;
    }
    EXPECT_FALSE(ok);
    EXPECT_FALSE(exists("vexakord.prom.tmp"));
    // Only the first failure of a run of them is told; the file keeps its last whole text.
    EXPECT_EQ(told.empty(), nth > 1) << told;
    EXPECT_EQ(parse_metrics_file("vexakord.prom").at("vexakord_journal_appends_total{}"), 1);
  }
  EXPECT_EQ(parse_metrics_file("vexakord.prom").at("vexakord_journal_appends_total{}"), 2);

  // A folder that is not there: told, and tried again at the next turn.
  MetricsFile lost(loop, "no-such-folder/vexakord.prom", 10);
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(lost.write());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");  // told once, at its first write
}

TEST_F(MetricsTest, FileIsWrittenAgainEveryInterval) {
  EventLoop loop;
  MetricsFile file(loop, "vexakord.prom", 20);
  metrics::count(metrics::kJournalAppends);
  const std::int64_t until = monotonic_ms() + 2000;
  while (monotonic_ms() < until &&
         parse_metrics_file("vexakord.prom").at("vexakord_journal_appends_total{}") != 1)
    loop.run_once(50);
  EXPECT_EQ(parse_metrics_file("vexakord.prom").at("vexakord_journal_appends_total{}"), 1);
}

}  // namespace
}  // namespace kord::testing

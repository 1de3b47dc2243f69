#pragma once
// The server's metrics, written in the text format that Prometheus reads (node_exporter's
// textfile collector, or anything that reads that format): counters bumped where things
// happen, histograms of times, gauges read through a callback when the text is made. One
// registry for the process, on the loop's one thread: no locks.
//
// Plugging an event in is one line:
//   metrics::count(metrics::kConnectionsRefused, "reason", "held_cap");
//   metrics::Gauge held_ = metrics::gauge(metrics::kHeldRequests, [this] { return held(); });

#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace kord::metrics {

enum class Kind { counter, gauge, histogram };

// A family of series: its name, its type and its HELP text. The families are declared once, in
// metrics.cc, so that every name is in one table.
struct Family {
  std::string_view name;
  Kind kind;
  std::string_view help;
};

extern const Family kRequests;           // vexakord_requests_total{op,outcome}
extern const Family kRequestSeconds;     // vexakord_request_duration_seconds{op}
extern const Family kNodeExchanges;      // vexakord_node_exchanges_total{result}
extern const Family kConnectionsRefused; // vexakord_connections_refused_total{reason}
extern const Family kHeldRequests;       // vexakord_held_requests
extern const Family kOpenConnections;    // vexakord_open_connections
extern const Family kJournalAppends;     // vexakord_journal_appends_total
extern const Family kJournalFlushSeconds;  // vexakord_journal_flush_duration_seconds
extern const Family kIndexMemory;        // vexakord_index_memory_bytes
extern const Family kStartTime;          // vexakord_start_time_seconds
extern const Family kBuildInfo;          // vexakord_build_info{version}

class Counter {
 public:
  void add(std::uint64_t n = 1) { value_ += n; }
  std::uint64_t value() const { return value_; }

 private:
  std::uint64_t value_ = 0;
};

class Histogram {
 public:
  // Upper bounds in seconds: from a probe answered at once to a block that waited for its nodes.
  static constexpr double kBucketBounds[] = {0.00005, 0.0001, 0.00025, 0.0005, 0.001, 0.0025,
                                             0.005,   0.01,   0.025,   0.05,   0.1,   0.25,
                                             0.5,     1,      2.5,     5,      10,    30};
  static constexpr std::size_t kBucketCount = std::size(kBucketBounds);

  void observe(double seconds);
  // Observations at or below kBucketBounds[i]; i == kBucketCount: all of them.
  std::uint64_t at_or_below(std::size_t i) const;
  double sum() const { return sum_; }
  std::uint64_t count() const { return count_; }

 private:
  std::uint64_t per_bucket_[kBucketCount + 1] = {};  // the last: above every bound
  double sum_ = 0;
  std::uint64_t count_ = 0;
};

// A gauge's callback, registered for as long as this handle lives.
class Gauge {
 public:
  Gauge() = default;
  ~Gauge();
  Gauge(Gauge&& other) noexcept;
  Gauge& operator=(Gauge&& other) noexcept;
  Gauge(const Gauge&) = delete;
  Gauge& operator=(const Gauge&) = delete;

 private:
  friend Gauge gauge(const Family&, std::function<double()>);
  explicit Gauge(std::uint64_t id) : id_(id) {}
  std::uint64_t id_ = 0;
};

// The series of family with one label (none when label is empty), made at the first call: a
// reference that stays valid for the process's life. Label values are escaped when written.
Counter& counter(const Family& family, std::string_view label = {}, std::string_view value = {});
Counter& counter(const Family& family, std::string_view label1, std::string_view value1,
                 std::string_view label2, std::string_view value2);
Histogram& histogram(const Family& family, std::string_view label = {},
                     std::string_view value = {});

// Shorthands for an event: one more in the series.
inline void count(const Family& family, std::string_view label = {},
                  std::string_view value = {}) {
  counter(family, label, value).add();
}

// The family's value is what read answers when the text is made; a gauge family with no
// callback registered reads 0. The last registered callback of a family is the one read.
[[nodiscard]] Gauge gauge(const Family& family, std::function<double()> read);
// A gauge with a fixed value, such as the start time or the build information (1).
void set_constant(const Family& family, double value, std::string_view label = {},
                  std::string_view label_value = {});

// Times from its making to its end into a histogram.
class Timing {
 public:
  explicit Timing(Histogram& into);
  ~Timing();
  Timing(const Timing&) = delete;
  Timing& operator=(const Timing&) = delete;

 private:
  Histogram& into_;
  std::int64_t start_ns_;
};

// Nanoseconds of the monotonic clock.
std::int64_t monotonic_ns();

// Every family, HELP and TYPE lines first, in the order of declaration.
std::string exposition_text();

// Every counter and histogram back to 0 (for tests that count from zero).
void reset_for_tests();

}  // namespace kord::metrics

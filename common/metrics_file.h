#pragma once
// The metrics text kept in a file for a collector to read (node_exporter's textfile collector
// reads every *.prom in its directory): replaced whole at every write, so that a reader never
// sees half of it.

#include <cstdint>
#include <string>

#include "common/event_loop.h"

namespace kord {

inline constexpr std::int64_t kMetricsIntervalMs = 15000;

class MetricsFile {
 public:
  // Writes path at once and every interval_ms on loop from then on.
  MetricsFile(EventLoop& loop, std::string path, std::int64_t interval_ms = kMetricsIntervalMs);
  ~MetricsFile();
  MetricsFile(const MetricsFile&) = delete;
  MetricsFile& operator=(const MetricsFile&) = delete;

  // Replaces the file with the metrics now. False when it cannot be written: the old file is
  // left whole, and the first failure of a run of them is told on standard error.
  [[nodiscard]] bool write();

 private:
  void schedule();

  EventLoop& loop_;
  std::string path_;
  std::int64_t interval_ms_;
  EventLoop::Timer timer_;
  bool failing_ = false;
};

}  // namespace kord

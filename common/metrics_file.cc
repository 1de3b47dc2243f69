#include "common/metrics_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "common/metrics.h"
#include "common/sys_io.h"

namespace kord {

MetricsFile::MetricsFile(EventLoop& loop, std::string path, std::int64_t interval_ms)
    : loop_(loop), path_(std::move(path)), interval_ms_(interval_ms) {
  (void)write();  // a failure has been told; the next turn tries again
  schedule();
}

MetricsFile::~MetricsFile() { loop_.cancel(timer_); }

void MetricsFile::schedule() {
  timer_ = loop_.after(interval_ms_, [this] {
    timer_ = {};
    (void)write();
    schedule();
  });
}

bool MetricsFile::write() {
  // Metrics hold counts and times, no personal data: readable by the collector's account.
  if (replace_file_atomically(path_, metrics::exposition_text(), 0644)) {
    failing_ = false;
    return true;
  }
  if (!failing_)
    std::fprintf(stderr, "cannot write the metrics to %s: %s\n", path_.c_str(),
                 std::strerror(errno));
  failing_ = true;
  return false;
}

}  // namespace kord

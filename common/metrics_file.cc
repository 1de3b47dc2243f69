#include "common/metrics_file.h"

#include <fcntl.h>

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

namespace {

// A new file renamed over the old one, so that a reader sees one whole text or the other. Not
// flushed to disk: the loop would wait for the disk every 15 s, and what a crash loses here is
// rewritten 15 s after the next start.
bool replace_unflushed(const std::string& path, std::string_view content) {
  const std::string tmp = path + ".tmp";
  // Metrics hold counts and times, no personal data: readable by the collector's account.
  UniqueFd fd = open_file(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (!fd) return false;
  if (!write_full(fd.get(), content.data(), content.size()) || fd.close() != 0 ||
      !rename_file(tmp, path)) {
    const int err = errno;
    // The failure that matters is the one reported; a leftover .tmp is replaced next time.
    (void)remove_file(tmp);
    errno = err;
    return false;
  }
  return true;
}

}  // namespace

bool MetricsFile::write() {
  if (replace_unflushed(path_, metrics::exposition_text())) {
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

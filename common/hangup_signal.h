#pragma once
// SIGHUP taken on a server's loop, so that logrotate's postrotate line makes it reopen its
// files: the signal is blocked for the process and read from a descriptor the loop watches.

#include <functional>

#include "common/event_loop.h"
#include "common/unique_fd.h"

namespace kord {

class HangupSignal {
 public:
  // on_hangup runs on the loop once for every SIGHUP (signals that come together count once).
  HangupSignal(EventLoop& loop, std::function<void()> on_hangup);
  ~HangupSignal();
  HangupSignal(const HangupSignal&) = delete;
  HangupSignal& operator=(const HangupSignal&) = delete;
  // False when the signal could not be taken on the loop; it then ends the process as before.
  bool ready() const { return fd_.valid(); }

 private:
  EventLoop& loop_;
  UniqueFd fd_;
  std::function<void()> on_hangup_;
};

}  // namespace kord

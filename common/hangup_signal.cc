/*
 * Turns a blocked SIGHUP into a readable descriptor on the event loop; the handler captures this,
 * so the loop must outlive the object.
 */
#include "common/hangup_signal.h"

#include <signal.h>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>

namespace kord {
namespace {

sigset_t hangup_set() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGHUP);
  return set;
}

}  // namespace

HangupSignal::HangupSignal(EventLoop& loop, std::function<void()> on_hangup)
    : loop_(loop), on_hangup_(std::move(on_hangup)) {
  const sigset_t set = hangup_set();
  // Blocking comes first: an unblocked SIGHUP would take its default action instead of waiting for
  // the descriptor.
  if (sigprocmask(SIG_BLOCK, &set, nullptr) != 0) return;
  fd_.reset(::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC));
  if (fd_ && loop_.watch(fd_.get(), EPOLLIN, [this](std::uint32_t) {
        signalfd_siginfo info;
        bool came = false;
        // Drains the descriptor, then reports once.
        while (::read(fd_.get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info))
          came = true;
        if (came) on_hangup_();
      }))
    return;
  // Without a watch the block is undone, or SIGHUP would stay pending unseen.
  fd_.reset();
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
}

// The signal stays blocked: one that came meanwhile must not end the process now.
HangupSignal::~HangupSignal() {
  if (fd_) loop_.unwatch(fd_.get());
}

}  // namespace kord

#include "common/event_loop.h"

#include <poll.h>
#include <time.h>

#include <cerrno>

namespace kord {

std::int64_t monotonic_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

EventLoop::EventLoop() : epoll_fd_(epoll_create1(EPOLL_CLOEXEC)) {
  if (!epoll_fd_) setup_error_ = errno;
}

bool EventLoop::watch(int fd, std::uint32_t events, Handler handler) {
  if (fd < 0) return false;
  if (!epoll_fd_) {
    errno = setup_error_;
    return false;
  }
  if (static_cast<std::size_t>(fd) >= watches_.size())
    watches_.resize(static_cast<std::size_t>(fd) + 64);
  Watch& w = watches_[static_cast<std::size_t>(fd)];
  const std::uint32_t serial = ++next_serial_;
  epoll_event ev{};
  ev.events = events;
  ev.data.u64 = static_cast<std::uint64_t>(serial) << 32 | static_cast<std::uint32_t>(fd);
  if (epoll_ctl(epoll_fd_.get(), EPOLL_CTL_ADD, fd, &ev) == -1) return false;
  w.active = true;
  w.serial = serial;
  w.handler = std::move(handler);
  return true;
}

void EventLoop::unwatch(int fd) {
  if (fd < 0 || static_cast<std::size_t>(fd) >= watches_.size()) return;
  Watch& w = watches_[static_cast<std::size_t>(fd)];
  w.active = false;
  w.serial = 0;
  // The handler stays until the descriptor is watched again: it may be the one running now.
}

EventLoop::Timer EventLoop::after(std::int64_t delay_ms, Task task) {
  // The clock counts whole milliseconds: a timer due at the count now plus its delay could run up
  // to a millisecond early, so a delayed one is due one count later.
  Timer t{monotonic_ms() + (delay_ms > 0 ? delay_ms + 1 : 0), next_timer_++};
  timers_.emplace(std::pair{t.due_ms, t.id}, std::move(task));
  return t;
}

void EventLoop::cancel(Timer& timer) {
  if (timer.id != 0) timers_.erase({timer.due_ms, timer.id});
  timer = Timer{};
}

void EventLoop::run_due_timers() {
  // Only the timers due now: one that a task sets for 0 ms runs at the next turn, after the
  // descriptors have had theirs.
  const std::int64_t now = monotonic_ms();
  const std::uint64_t last_id = next_timer_;
  while (!timers_.empty()) {
    auto first = timers_.begin();
    if (first->first.first > now) break;
    if (first->first.second >= last_id) break;  // set by a task of this round
    Task task = std::move(first->second);
    timers_.erase(first);
    task();
  }
}

void EventLoop::run_once(int timeout_ms) {
  if (!timers_.empty()) {
    std::int64_t left = timers_.begin()->first.first - monotonic_ms();
    if (left < 0) left = 0;
    if (timeout_ms < 0 || left < timeout_ms) timeout_ms = static_cast<int>(left);
  }
  // A loop without its epoll instance only waits for its timers.
  int n = epoll_fd_ ? epoll_wait(epoll_fd_.get(), events_, kMaxEvents, timeout_ms)
                    : poll(nullptr, 0, timeout_ms);
  if (n < 0) n = 0;  // interrupted: the caller simply waits again
  for (int i = 0; i < n; ++i) {
    const std::uint64_t data = events_[i].data.u64;
    const auto fd = static_cast<std::size_t>(data & 0xffffffffu);
    const auto serial = static_cast<std::uint32_t>(data >> 32);
    if (fd >= watches_.size()) continue;
    const Watch& w = watches_[fd];
    if (!w.active || w.serial != serial) continue;  // forgotten, or a later use of the number
    // A copy runs: the handler may forget its descriptor, and a later one may take its place.
    Handler handler = w.handler;
    handler(events_[i].events);
  }
  if (!timers_.empty()) run_due_timers();
}

}  // namespace kord

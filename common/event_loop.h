#pragma once
// One thread's epoll loop: descriptors watched with a handler each, and timers. The servers'
// connections, and the outgoing connections a program opens while it serves them, all run on
// it, so that nothing the program waits for holds up anything else. No threads, no locks.

#include <sys/epoll.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <utility>
#include <vector>

#include "common/unique_fd.h"

namespace kord {

// Milliseconds of the monotonic clock.
std::int64_t monotonic_ms();

class EventLoop {
 public:
  using Handler = std::function<void(std::uint32_t events)>;
  using Task = std::function<void()>;
  // A timer as after() made it; a default one names no timer.
  struct Timer {
    std::int64_t due_ms = 0;
    std::uint64_t id = 0;
  };

  // Creates the epoll instance. When the system refuses one, ready() answers false and
  // setup_error() tells why; such a loop watches nothing and runs only its timers.
  EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  bool ready() const { return epoll_fd_.valid(); }
  int setup_error() const { return setup_error_; }  // errno of the failed epoll_create1

  // Watches fd for events (EPOLLIN, EPOLLOUT, EPOLLET...); handler runs with what was reported.
  // False, errno set, when the kernel refuses the watch.
  [[nodiscard]] bool watch(int fd, std::uint32_t events, Handler handler);
  // Forgets fd: events already fetched for it are dropped. The caller closes fd right after,
  // which takes it out of the epoll set.
  void unwatch(int fd);

  // Runs task once delay_ms have passed (0: at the end of this turn of the loop).
  Timer after(std::int64_t delay_ms, Task task);
  // A timer that has run or was cancelled is no longer known: cancelling it again does nothing.
  void cancel(Timer& timer);

  // Waits for readiness at most timeout_ms (-1: as long as it takes), or until the next timer is
  // due, then runs the handlers of what was reported and the timers that are due.
  void run_once(int timeout_ms);

  // Asked by whoever cannot get a descriptor (EMFILE, ENFILE): the owner of the loop may free
  // one, for example by closing an idle connection. True when one was freed.
  void set_descriptor_relief(std::function<bool()> relief) { relief_ = std::move(relief); }
  bool relieve_descriptor_shortage() { return relief_ && relief_(); }

 private:
  static constexpr int kMaxEvents = 64;
  struct Watch {
    bool active = false;
    // Tells the descriptor's uses apart, so that a stale event is dropped.
    std::uint32_t serial = 0;
    Handler handler;
  };

  void run_due_timers();

  UniqueFd epoll_fd_;
  int setup_error_ = 0;
  std::vector<Watch> watches_;  // indexed by descriptor
  std::uint32_t next_serial_ = 0;
  std::map<std::pair<std::int64_t, std::uint64_t>, Task> timers_;
  std::uint64_t next_timer_ = 1;
  std::function<bool()> relief_;
  epoll_event events_[kMaxEvents];
};

}  // namespace kord

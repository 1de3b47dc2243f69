#pragma once
// Local registry nodes for the tests, on 127.0.0.1 only: the real talo_node program started on a
// free port (and stopped by its pid), and a node inside the test for the misbehaving cases.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/server_frame.h"
#include "common/unique_fd.h"
#include "proto/scrambler.h"
#include "tests/support/frame_client.h"
#include "tests/support/loopback_listener.h"
#include "tests/support/scratch.h"

namespace kord::testing {

inline std::string key_schedule_file() { return std::string(KORD_SOURCE_DIR) + "/config/keyschedule.config"; }

// The same key schedule in this process as in the nodes it starts.
inline void use_shared_key_schedule() {
  std::string problem;
  ASSERT_TRUE(load_key_schedule(key_schedule_file(), &problem)) << problem;
}

// The real talo_node on a free port of 127.0.0.1.
class TaloNode {
 public:
  explicit TaloNode(const std::string& journal, bool refuse = false) {
    // A port that was free a moment ago may be taken by another test's program in between: a
    // node that ends at once (it could not listen) is started again on another port.
    for (int attempt = 0; attempt < 5; ++attempt) {
      port_ = free_port();
      std::vector<std::string> args = {built_program("node", "talo_node"), "--port",
                                       std::to_string(port_), "--keys", key_schedule_file(),
                                       "--journal", journal};
      if (refuse) args.push_back("--refuse");
      pid_ = fork();
      if (pid_ == 0) {
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        int null_fd = ::open("/dev/null", O_WRONLY);
        if (null_fd >= 0) dup2(null_fd, STDOUT_FILENO);
        execv(argv[0], argv.data());
        _exit(127);
      }
      // Ready once it answers the probe (at most about 15 s, for a loaded machine).
      for (int i = 0; i < 750; ++i) {
        if (ready()) return;
        if (waitpid(pid_, nullptr, WNOHANG) == pid_) break;  // ended: the port was taken
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      if (waitpid(pid_, nullptr, WNOHANG) == 0) return;  // running but silent: let ready() tell
      pid_ = -1;
    }
  }
  ~TaloNode() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  TaloNode(const TaloNode&) = delete;
  TaloNode& operator=(const TaloNode&) = delete;

  int port() const { return port_; }
  bool ready() const {
    return ask_loopback(port_, "TEST=H00&") == "REPLY=talo_node&";
  }

 private:
  int port_ = 0;
  pid_t pid_ = -1;
};

// A node inside the test: it accepts on a free port and behaves as it is told, recording the
// request texts it received. It serves one connection after another; with a delay it answers
// each that long after the request came.
class FakeNode {
 public:
  enum class Behaviour {
    plain_not_understood,  // the plain 12-byte "I love you." frame
    close_without_answer,  // reads the request, closes
    short_answer,          // 100 bytes, then closes
    scrambled_text,        // the reply text given, scrambled
    silent,                // reads the request and never answers, the connection held open
  };

  explicit FakeNode(Behaviour b, std::string reply_text = "",
                    std::chrono::milliseconds delay = std::chrono::milliseconds(0))
      : behaviour_(b), reply_(std::move(reply_text)), delay_(delay) {
    listener_ = listen_on_loopback(8, &port_);
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeNode() {
    stop_ = true;
    thread_.join();
  }
  int port() const { return port_; }
  std::vector<std::string> received() {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
  }
  // Ends the delay of the answers now waiting and of every answer after them: a test that must
  // do its work while the node holds its answer lets it go when that work is done, not by time.
  void release() { released_ = true; }
  // Waits until n requests have come (at most timeout); true when they have.
  bool wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (received().size() < n) {
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

 private:
  // Sleeps for the delay, or less when the node is being stopped or released.
  void pause() {
    const auto until = std::chrono::steady_clock::now() + delay_;
    while (!stop_ && !released_ && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  void serve() {
    while (!stop_) {
      pollfd p{listener_.get(), POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      UniqueFd c(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!c) continue;
      std::uint8_t frame[FRAME_SIZE];
      std::size_t got = 0;
      while (got < FRAME_SIZE) {
        ssize_t r = ::recv(c.get(), frame + got, FRAME_SIZE - got, 0);
        if (r <= 0) break;
        got += static_cast<std::size_t>(r);
      }
      if (got < FRAME_SIZE) continue;
      char text[PLAIN_SIZE + 1];
      decodeV1(frame, text);
      {
        std::lock_guard<std::mutex> lock(mutex_);
        received_.emplace_back(text);
      }
      pause();
      std::uint8_t out[FRAME_SIZE] = {};
      switch (behaviour_) {
        case Behaviour::plain_not_understood:
          std::memcpy(out, "I love you.", 12);
          ::send(c.get(), out, FRAME_SIZE, MSG_NOSIGNAL);
          break;
        case Behaviour::close_without_answer:
          break;
        case Behaviour::short_answer:
          ::send(c.get(), out, 100, MSG_NOSIGNAL);
          break;
        case Behaviour::scrambled_text:
          codeV1(reply_, out);
          ::send(c.get(), out, FRAME_SIZE, MSG_NOSIGNAL);
          break;
        case Behaviour::silent:
          held_.push_back(std::move(c));
          break;
      }
    }
  }

  Behaviour behaviour_;
  std::string reply_;
  std::chrono::milliseconds delay_;
  std::vector<UniqueFd> held_;  // silent: the connections it never answers
  UniqueFd listener_;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<bool> released_{false};
  std::mutex mutex_;
  std::vector<std::string> received_;
  std::thread thread_;
};

}  // namespace kord::testing

#pragma once
// Helpers for tests that run the built programs: start one in a directory with its output in a
// file, stop it by its process id, talk to a server over loopback, run a program on a terminal.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kord::testing {

inline std::vector<char*> c_argv(const std::vector<std::string>& argv) {
  std::vector<char*> v;
  for (const auto& a : argv) v.push_back(const_cast<char*>(a.c_str()));
  v.push_back(nullptr);
  return v;
}

// Starts argv in dir (the current directory when empty), standard input from /dev/null, standard
// output and error into output_file. Returns the child's pid, or -1.
inline pid_t start_program(const std::vector<std::string>& argv, const std::string& dir,
                           const std::string& output_file) {
  auto args = c_argv(argv);
  pid_t pid = fork();
  if (pid != 0) return pid;
  if (!dir.empty() && chdir(dir.c_str()) != 0) _exit(126);
  int in = open("/dev/null", O_RDONLY);
  int out = open(output_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (in < 0 || out < 0) _exit(126);
  dup2(in, 0);
  dup2(out, 1);
  dup2(out, 2);
  execv(args[0], args.data());
  _exit(127);
}

// The exit status of a child that ends within timeout, or nullopt (it is then still running).
inline std::optional<int> wait_exit(pid_t pid, std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (r < 0) return -1;
    if (std::chrono::steady_clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Ends a child the test started: SIGTERM, then SIGKILL if it lingers.
inline void stop_program(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  if (!wait_exit(pid, std::chrono::seconds(3))) {
    kill(pid, SIGKILL);
    wait_exit(pid, std::chrono::seconds(3));
  }
}

// A connected loopback socket, bound first to source (e.g. "127.0.0.2") when given; -1 if none.
inline int connect_loopback(int port, const char* source = nullptr) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  timeval tv{2, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (source) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, source, &local.sin_addr);
    if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      close(fd);
      return -1;
    }
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Sends request (whatever its length), reads until the server closes. nullopt: no connection.
inline std::optional<std::vector<std::uint8_t>> exchange_frame(int port,
                                                         const std::vector<std::uint8_t>& request,
                                                         const char* source = nullptr) {
  int fd = connect_loopback(port, source);
  if (fd < 0) return std::nullopt;
  if (!request.empty() && send(fd, request.data(), request.size(), MSG_NOSIGNAL) < 0) {
    close(fd);
    return std::nullopt;
  }
  std::vector<std::uint8_t> reply;
  std::uint8_t chunk[2048];
  for (;;) {
    ssize_t r = recv(fd, chunk, sizeof chunk, 0);
    if (r <= 0) break;
    reply.insert(reply.end(), chunk, chunk + r);
  }
  close(fd);
  return reply;
}

// True once something accepts connections on the loopback port (polled for at most timeout).
inline bool wait_for_port(int port, std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    int fd = connect_loopback(port);
    if (fd >= 0) {
      close(fd);
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// A program run on a pseudo-terminal: the test reads what it prints and types keys.
class TerminalSession {
 public:
  // argv[0] is a path. Runs in the current directory with the current environment.
  explicit TerminalSession(const std::vector<std::string>& argv) {
    auto args = c_argv(argv);
    pid_ = forkpty(&master_, nullptr, nullptr, nullptr);
    if (pid_ == 0) {
      execv(args[0], args.data());
      _exit(127);
    }
  }
  ~TerminalSession() {
    if (pid_ > 0 && !status_) stop_program(pid_);
    if (master_ >= 0) close(master_);
  }
  TerminalSession(const TerminalSession&) = delete;
  TerminalSession& operator=(const TerminalSession&) = delete;

  bool started() const { return pid_ > 0 && master_ >= 0; }

  // Reads until the output so far contains text (true) or timeout passes or the program ends.
  bool wait_for(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (output_.find(text, seen_) == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !read_some(static_cast<int>(left.count()))) return false;
    }
    seen_ = output_.find(text, seen_) + text.size();
    return true;
  }

  // Types keys once the program has switched its terminal to reading without echo and without
  // waiting for a line (what a key-at-a-time reader does); false if it did not within timeout.
  bool type_key(const std::string& keys, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      termios t{};
      if (tcgetattr(master_, &t) == 0 && !(t.c_lflag & (ICANON | ECHO))) break;
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return write(master_, keys.data(), keys.size()) == static_cast<ssize_t>(keys.size());
  }

  // Reads the rest of the output and the exit status (nullopt if it did not end in time).
  std::optional<int> finish(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
      if (!read_some(50)) {
        if (!status_) status_ = wait_exit(pid_, std::chrono::milliseconds(0));
        if (status_) {
          while (read_some(0)) {
          }
          return status_;
        }
      }
    }
    return status_;
  }

  const std::string& output() const { return output_; }
  // The output as the program wrote it: the terminal's carriage returns taken out.
  std::string plain_output() const {
    std::string s;
    for (char c : output_)
      if (c != '\r') s.push_back(c);
    return s;
  }

 private:
  // false on time-out or end of output.
  bool read_some(int timeout_ms) {
    pollfd p{master_, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) return false;
    char buf[1024];
    ssize_t r = read(master_, buf, sizeof buf);
    if (r <= 0) return false;  // EIO once the program has closed the terminal
    output_.append(buf, static_cast<std::size_t>(r));
    return true;
  }

  pid_t pid_ = -1;
  int master_ = -1;
  std::string output_;
  std::size_t seen_ = 0;
  std::optional<int> status_;
};

}  // namespace kord::testing

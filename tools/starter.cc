#include "tools/starter.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <thread>

#include "common/field_string.h"
#include "common/sys_io.h"
#include "proto/frame.h"
#include "proto/frame_exchange.h"
#include "proto/scrambler.h"

extern char** environ;

namespace kord::starter {
namespace {

constexpr int kPollMs = 50;
constexpr int kProbeMs = 1000;
// The tail of the server's output shown in a report; a test-mode trace can be long.
constexpr std::size_t kShownOutput = 8192;

using Clock = std::chrono::steady_clock;

int ms_left(Clock::time_point until) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

std::optional<std::string> link_target(const std::string& path) {
  char buf[PATH_MAX];
  ssize_t n = readlink(path.c_str(), buf, sizeof buf);
  if (n < 0 || static_cast<std::size_t>(n) >= sizeof buf) return std::nullopt;
  return std::string(buf, static_cast<std::size_t>(n));
}

std::optional<std::string> real_path(const char* path) {
  char buf[PATH_MAX];
  if (!realpath(path, buf)) return std::nullopt;
  return std::string(buf);
}

// A program file replaced while it runs shows as "path (deleted)".
std::string_view program_name(std::string_view exe) {
  constexpr std::string_view deleted = " (deleted)";
  if (exe.size() > deleted.size() && exe.substr(exe.size() - deleted.size()) == deleted)
    exe.remove_suffix(deleted.size());
  auto slash = exe.rfind('/');
  return slash == std::string_view::npos ? exe : exe.substr(slash + 1);
}

bool is_zombie(pid_t pid) {
  std::string stat;
  if (!read_file("/proc/" + std::to_string(pid) + "/stat", stat)) return true;
  auto close_paren = stat.rfind(')');
  return close_paren == std::string::npos || close_paren + 2 >= stat.size() ||
         stat[close_paren + 2] == 'Z';
}

// The server's output so far, its last kShownOutput bytes at most.
std::string server_output() {
  std::string out;
  if (!read_file(kOutputFile, out)) return "(no output file)\n";
  if (out.empty()) return "(nothing)\n";
  if (out.size() > kShownOutput) out = "...\n" + out.substr(out.size() - kShownOutput);
  if (out.back() != '\n') out.push_back('\n');
  return out;
}

void report_failure(const std::string& what) {
  std::printf(" vexaKORD did not start: %s\n --- output of vexaKORD (%s) ---\n%s --- end ---\n",
              what.c_str(), kOutputFile, server_output().c_str());
}

// The server's output file, emptied, root's and 0600 whatever it was before: in test mode the
// server traces requests, personal numbers included, and O_CREAT's mode counts only for a new
// file. A descriptor, or -1 with the reason in problem.
UniqueFd open_output_file(std::string* problem) {
  UniqueFd fd = open_file(kOutputFile, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (!fd || ::fchown(fd.get(), 0, 0) != 0 || ::fchmod(fd.get(), 0600) != 0) {
    *problem = errno_text(kOutputFile, errno);
    return UniqueFd();
  }
  return fd;
}

// Starts the server in its own session: standard input from /dev/null, standard output and
// error into output (kOutputFile). Returns its pid, or -1.
pid_t spawn_server(const UniqueFd& output, std::string* problem) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, output.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, output.get(), STDERR_FILENO);
  // Nothing of the caller's stays open in the server: a pipe it held would never see its end.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int s : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE, SIGCHLD}) sigaddset(&defaults, s);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK |
                                      POSIX_SPAWN_SETSIGDEF);
  char* argv[] = {const_cast<char*>(kServerProgram), nullptr};
  pid_t pid = -1;
  int rc = posix_spawn(&pid, kServerProgram, &actions, &attr, argv, environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    *problem = errno_text(kServerProgram, rc);
    return -1;
  }
  return pid;
}

// Exit text of a child that has ended, or nullopt while it runs.
std::optional<std::string> ended(pid_t pid) {
  int status = 0;
  pid_t r = waitpid(pid, &status, WNOHANG);
  if (r == 0) return std::nullopt;
  if (r < 0) return std::string("it could not be watched: ") + std::strerror(errno);
  if (WIFEXITED(status)) return "it ended with exit status " + std::to_string(WEXITSTATUS(status));
  return "it was ended by signal " + std::to_string(WTERMSIG(status)) + " (" +
         strsignal(WTERMSIG(status)) + ")";
}

void stop_server(pid_t pid) {
  kill(pid, SIGTERM);
  for (int i = 0; i < 20; ++i) {
    if (ended(pid)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

}  // namespace

KordSettings read_server_settings() {
  KordSettings server;
  // What the server refuses it prints itself, at its start.
  read_kord_settings(kKordConfigFile, server);
  return server;
}

namespace {

std::string local_address(const std::string& listen_address) {
  if (listen_address.empty() || listen_address == "0.0.0.0") return "127.0.0.1";
  return listen_address;
}

}  // namespace

std::string probe_address(const KordSettings& server) {
  return local_address(server.listen_address);
}

bool tls_port_taken(const KordSettings& server) {
  if (server.tls_port == 0) return false;
  FramePeer peer;
  if (!ipv4_peer(local_address(server.tls_listen_address), server.tls_port, &peer)) return false;
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // A local connection is taken or refused at once.
  return fd && ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&peer.to), peer.to_length) == 0;
}

pid_t find_running_server(const std::string& dir) {
  DIR* proc = opendir("/proc");
  if (!proc) return 0;
  pid_t found = 0;
  const pid_t self = getpid();
  while (dirent* entry = readdir(proc)) {
    if (!all_digits(entry->d_name, 10)) continue;
    pid_t pid = static_cast<pid_t>(atoi_like(entry->d_name));
    if (pid == self) continue;
    const std::string base = std::string("/proc/") + entry->d_name;
    auto cwd = link_target(base + "/cwd");
    if (!cwd || *cwd != dir) continue;
    auto exe = link_target(base + "/exe");
    if (!exe || program_name(*exe) != kServerName || is_zombie(pid)) continue;
    found = pid;
    break;
  }
  closedir(proc);
  return found;
}

bool probe(const std::string& address, int port, int timeout_ms) {
  FramePeer peer;
  if (!ipv4_peer(address, port, &peer)) return false;
  // From the address it goes to, so that the caller the server sees is known beforehand.
  peer.from = peer.to;
  reinterpret_cast<sockaddr_in*>(&peer.from)->sin_port = 0;
  peer.from_length = peer.to_length;
  std::uint8_t frame[FRAME_SIZE];
  codeV1(kProbeRequest, frame);
  if (!exchange_frames(peer, frame, FRAME_SIZE, frame, timeout_ms).replied()) return false;
  char text[PLAIN_SIZE + 1];
  decodeV1(frame, text);
  return kCentralProbeReply == text;
}

int run() {
  if (getuid() != 0) {
    std::printf("\n Login as root!\n\n");
    return 1;
  }
  auto here = real_path(".");
  if (!here) {
    std::printf(" Cannot tell the working directory: %s\n", std::strerror(errno));
    return 1;
  }
  if (pid_t running = find_running_server(*here)) {
    std::printf(" vexaKORD is already running from %s (pid %d)\n", here->c_str(),
                static_cast<int>(running));
    return 0;
  }
  if (access(kServerProgram, X_OK) != 0) {
    std::printf(" Cannot start %s: %s\n", kServerProgram, std::strerror(errno));
    return 1;
  }
  std::string problem;
  if (!load_key_schedule(kKeyScheduleFile, &problem)) {
    std::printf(" Cannot probe vexaKORD: %s\n", problem.c_str());
    return 1;
  }
  const KordSettings server = read_server_settings();
  const int port = server.port_central;
  const std::string address = probe_address(server);
  // A server that lets starter's probe in can be told from one that never came up.
  auto probe_from = parse_ipv4_address(address);
  if (!server.callers.empty() && !(probe_from && any_contains(server.callers, *probe_from))) {
    std::printf(
        " CALLERS in %s leaves out %s, from where starter asks the server whether it "
        "runs: add %s to CALLERS\n",
        kKordConfigFile, address.c_str(), address.c_str());
    return 1;
  }
  // Another directory's server answering on this port would pass for ours.
  if (probe(address, port, kProbeMs)) {
    std::printf(" Port %d is already served by a vexaKORD of another directory\n", port);
    return 1;
  }
  // The server binds its TLS port before it answers on the plain one: a TLS port in use would
  // end it, so say so now.
  if (tls_port_taken(server)) {
    std::printf(" TLS_PORT %d is already in use\n", server.tls_port);
    return 1;
  }

  UniqueFd output = open_output_file(&problem);
  if (!output) {
    std::printf(" Cannot open %s\n", problem.c_str());
    return 1;
  }
  std::fflush(stdout);
  pid_t pid = spawn_server(output, &problem);
  output.reset();
  if (pid < 0) {
    std::printf(" Cannot start %s\n", problem.c_str());
    return 1;
  }
  const auto until = Clock::now() + std::chrono::milliseconds(kStartLimitMs);
  for (;;) {
    if (auto why = ended(pid)) {
      report_failure(*why);
      return 1;
    }
    if (probe(address, port, std::min(kProbeMs, std::max(ms_left(until), 1)))) {
      // The answer must be this server's, not that of one still leaving the port.
      if (auto why = ended(pid)) {
        report_failure(*why);
        return 1;
      }
      std::printf(" vexaKORD started from %s, pid %d\n", here->c_str(), static_cast<int>(pid));
      return 0;
    }
    if (ms_left(until) == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min(kPollMs, ms_left(until))));
  }
  // A server that cannot be reached is no use and would block the next start.
  stop_server(pid);
  report_failure("it did not answer on port " + std::to_string(port) + " within " +
                 std::to_string(kStartLimitMs / 1000) + " s, and was stopped");
  return 1;
}

}  // namespace kord::starter

#include "common/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "common/sys_io.h"
#include "common/unique_fd.h"

extern char** environ;

namespace kord {
namespace {

struct SpawnActions {
  posix_spawn_file_actions_t actions;
  SpawnActions() { posix_spawn_file_actions_init(&actions); }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&actions); }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
};

// The servers ignore SIGPIPE, and an ignored signal stays ignored across exec: the programs they
// run get it back at its default, so that a broken pipe ends them as it ends any program. The
// same for the mask: vexaKORD blocks SIGHUP to take it from its loop.
struct SpawnAttributes {
  posix_spawnattr_t attr;
  SpawnAttributes() {
    posix_spawnattr_init(&attr);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  }
  ~SpawnAttributes() { posix_spawnattr_destroy(&attr); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
};

}  // namespace

std::string find_on_path(const std::string& name) {
  if (name.empty() || name.find('/') != std::string::npos) return {};
  const char* path = std::getenv("PATH");
  // execvp's own default when PATH is not set.
  std::string_view dirs = path ? path : "/bin:/usr/bin";
  while (true) {
    const std::size_t colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    if (dir.empty()) dir = ".";  // an empty entry is the working directory
    std::string candidate;
    candidate.reserve(dir.size() + 1 + name.size());
    candidate.append(dir).append("/").append(name);
    struct stat st;
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0)
      return candidate;
    if (colon == std::string_view::npos) return {};
    dirs.remove_prefix(colon + 1);
  }
}

ProgramResult run_program(const std::vector<std::string>& argv, const RunOptions& options) {
  ProgramResult result;
  if (argv.empty()) return result;

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  UniqueFd read_end, write_end;
  if (options.capture_output) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return result;
    read_end.reset(fds[0]);
    write_end.reset(fds[1]);
  }

  SpawnActions sa;
  if (options.stdin_from_dev_null)
    posix_spawn_file_actions_addopen(&sa.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (options.capture_output) posix_spawn_file_actions_adddup2(&sa.actions, write_end.get(), 1);

  SpawnAttributes attributes;
  pid_t pid;
  if (int rc = posix_spawnp(&pid, args[0], &sa.actions, &attributes.attr, args.data(), environ);
      rc != 0) {
    result.start_error = rc;
    return result;
  }
  result.started = true;
  write_end.reset();

  if (options.capture_output) {
    // Read to its end whatever its length, so that the program never waits on a full pipe;
    // only the first output_limit bytes are kept. A short read is the end of the output.
    char chunk[4096];
    for (;;) {
      const ssize_t r = read_full(read_end.get(), chunk, sizeof chunk);
      if (r <= 0) break;
      std::size_t room = options.output_limit - std::min(options.output_limit, result.output.size());
      result.output.append(chunk, std::min(room, static_cast<std::size_t>(r)));
      if (static_cast<std::size_t>(r) < sizeof chunk) break;
    }
  }

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return result;
  }
  result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

void run_passing_output(const std::vector<std::string>& argv) {
  std::fflush(stdout);
  RunOptions pass_output;
  pass_output.capture_output = false;
  ProgramResult r = run_program(argv, pass_output);
  // What a shell would have said, so that a missing program does not pass unnoticed.
  if (!r.started && !argv.empty())
    std::fprintf(stderr, "%s: %s\n", argv[0].c_str(), std::strerror(r.start_error));
}

}  // namespace kord

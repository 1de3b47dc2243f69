#pragma once
// Running another program with an argument vector: never through a shell, so no text taken from
// a file or a request can change what runs.

#include <cstddef>
#include <string>
#include <vector>

namespace kord {

struct ProgramResult {
  bool started = false;   // false: the program could not be started (not found, not executable)
  int start_error = 0;    // errno of the failed start
  int exit_status = -1;   // exit status, or -1 when it ended by a signal
  std::string output;     // its standard output, when captured (at most output_limit bytes kept)
  bool succeeded() const { return started && exit_status == 0; }
};

struct RunOptions {
  bool capture_output = true;         // else standard output is the caller's
  std::size_t output_limit = 1 << 20;  // bytes kept; the rest is read and dropped
  bool stdin_from_dev_null = true;
};

// Starts argv[0] (looked up on PATH when it holds no "/"), waits for it to end.
// Standard error stays the caller's.
ProgramResult run_program(const std::vector<std::string>& argv, const RunOptions& options = {});

// The full path of name as execvp would find it on PATH (an executable regular file), or empty
// when there is none. Looked up directly, without a shell.
std::string find_on_path(const std::string& name);

// For the installation tools: runs argv with its output on ours (stdout flushed first so the
// two stay in order) and does not look at the result.
void run_passing_output(const std::vector<std::string>& argv);

}  // namespace kord

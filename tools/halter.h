#pragma once
// halter: stops every running vexaRIDA and waits, one second at a time for at most ten seconds,
// until none is listed any more.

#include <string>
#include <vector>

namespace kord::halt {

inline constexpr int kMostWaits = 10;

// 1 when the command printed anything, 0 when it printed nothing or could not be started.
int chk_pid_server(const std::vector<std::string>& command);

// The whole program; its exit status (always 0).
int run();

}  // namespace kord::halt

#pragma once
// What a command that must tell local registry nodes hands to the server's loop: its notices,
// and the rest of its work once the nodes have answered. The loop's side that carries them is
// central/service/node_notices.h.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "central/commands/command_context.h"
#include "central/store/record_keys.h"

namespace kord {

// One interval for the whole of one exchange, connection, request and reply together: 10
// seconds and 100 microseconds, rounded up to the loop's milliseconds.
inline constexpr std::int64_t kNodeTimeoutSeconds = 10;
inline constexpr std::int64_t kNodeTimeoutMicroseconds = 100;
inline constexpr std::int64_t kNodeExchangeLimitMs =
    kNodeTimeoutSeconds * 1000 + (kNodeTimeoutMicroseconds + 999) / 1000;

// One notice to a local node.
struct Notice {
  std::string address;
  int port = 0;
  std::string text;
};

// True when the node took the notice: a reply came (result 0) and it does not say "refused".
inline bool notice_accepted(int result, std::string_view reply) {
  return result == 0 && reply.find("refused") == std::string_view::npos;
}

// What a command that must tell local nodes leaves to do: its notices, and the rest of the
// command once the nodes have answered (accepted as NoticeRound gives it), which writes the
// reply and returns the command's result.
struct NodeTelling {
  std::string_view op;  // the command, as its table row names it
  std::vector<Notice> notices;
  std::function<int(const std::vector<bool>& accepted, std::string& reply)> finish;
  RecordKeys keys;  // records it holds besides those its request's fields name
};

// A command's first part: it answers kTellsNodes when it has left notices in telling, and
// otherwise its result, its reply written.
using TellingHandler = int (*)(const CommandContext& context, std::string_view request,
                               std::string& reply, NodeTelling& telling);
inline constexpr int kTellsNodes = 2;

}  // namespace kord

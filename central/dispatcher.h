#pragma once
// The command table of vexaKORD and the dispatcher that answers the probe and calls the one
// handler a request's OP names.

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace kord {

// Every handler reads the request's fields before it writes its reply (at most 511
// characters). It returns 0 after a done reply and -1 after a refusal.
using CommandHandler = int (*)(std::string_view request, std::string& reply,
                               std::string_view caller_address);

struct Command {
  std::string_view op;
  CommandHandler handler;
  bool gets_caller_address;  // only the commands that check where a request comes from
};

inline constexpr std::size_t kCommandCount = 22;
extern const std::array<Command, kCommandCount> kCommands;

inline constexpr std::string_view kProbeReply = "REPLY=vexaKORD&";
inline constexpr std::string_view kNotUnderstood = "I love you.";
inline constexpr std::size_t kMaxTestOrOp = 79;

// The row whose OP value equals op as a whole text, case-sensitive; nullptr when none does.
const Command* find_command(std::string_view op);

// 1 after the probe, -2 when no command matched (reply "I love you."), else the handler's result.
int analizator(std::string_view request, std::string& reply, std::string_view caller_address);

}  // namespace kord

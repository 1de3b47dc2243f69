#pragma once
// The command table of vexaKORD and the dispatcher that answers the probe and calls the one
// handler a request's OP names.

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "central/commands/command_context.h"
#include "central/commands/node_telling.h"
#include "central/store/record_keys.h"
#include "common/kord_settings.h"
#include "proto/frame.h"

namespace kord {

// Every handler reads the request's fields before it writes its reply (at most 511
// characters). It returns 0 after a done reply and -1 after a refusal.
using CommandHandler = int (*)(const CommandContext& context, std::string_view request,
                               std::string& reply);

// Which records a command reads or writes, for the order of requests (see request_keys).
enum class Touches {
  nothing,    // no record file: the version, the configuration, a fresh identifier pair
  by_fields,  // the records its NIP, REGON, PESEL, UID32 and UIDP fields name, or none named
  all,        // every record: the local restore
};

struct Command {
  std::string_view op;
  CommandHandler handler;    // the command; nullptr for the commands that tell local nodes
  bool gets_caller_address;  // only the commands that check where a request comes from get it
                             // in their context
  Touches touches;
  // The commands that tell local nodes: the part before the notices, which leaves them and
  // the rest of the command to the server's loop (central/service/node_notices.h).
  TellingHandler tells = nullptr;
};

inline constexpr std::size_t kCommandCount = 22;
extern const std::array<Command, kCommandCount> kCommands;


// The row whose OP value equals op as a whole text, case-sensitive; nullptr when none does.
const Command* find_command(std::string_view op);

// 1 after the probe (reply kCentralProbeReply), -2 when no command matched (reply
// kNotUnderstood, "I love you."), else the handler's result. The handler is given settings, the
// server's, in its context. A command that must tell local nodes answers kTellsNodes and leaves
// its notices and the rest of its work in telling, for the server's loop to carry out.
[[nodiscard]] int dispatch(const KordSettings& settings, std::string_view request,
                           std::string& reply, std::string_view caller_address,
                           NodeTelling& telling);

// The records a request touches, from its OP and the values of its NIP, REGON and PESEL fields
// (the PESEL area) and its UID32 and UIDP fields (the UID32 area). Nothing for the probe and a
// request that names no command.
RecordKeys request_keys(std::string_view request);
// The same, each company number (NIP, REGON) resolved to its company as well: the UID32 of every
// line of its company file in areas, whose node file and address file the request may reach.
RecordKeys request_keys(const StorageAreas& areas, std::string_view request);

}  // namespace kord

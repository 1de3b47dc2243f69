#pragma once
// The 22 command handlers, one per command, grouped in one file per command family.
// Signature: see CommandHandler in central/dispatcher.h. The two commands that tell local nodes
// have a first part as well (TellingHandler, central/node_notices.h) for the server's loop.

#include <string>
#include <string_view>

#include "central/commands/command_context.h"
#include "central/commands/node_telling.h"

namespace kord {

#define KORD_HANDLER(name) \
  [[nodiscard]] int name(const CommandContext& context, std::string_view request, std::string& reply)

// start_codes.cc
KORD_HANDLER(start_code);          // "get_start_code"
KORD_HANDLER(chk_start_code);      // "chk_scode"
KORD_HANDLER(get_UID64);           // "get_UID64"
KORD_HANDLER(get_special_pesel);   // "get_special_pesel"
// departments.cc
KORD_HANDLER(add_department);
KORD_HANDLER(get_dep_data);
// department_blocking.cc
[[nodiscard]] int block_department(const CommandContext& context, std::string_view request,
                                   std::string& reply, NodeTelling& telling);
// users.cc
KORD_HANDLER(add_usr);
KORD_HANDLER(check_user);
// user_blocking.cc
[[nodiscard]] int block_user_by_central_admin(const CommandContext& context,
                                              std::string_view request, std::string& reply,
                                              NodeTelling& telling);
KORD_HANDLER(block_user);
// objects.cc
KORD_HANDLER(add_pesel_obj);
KORD_HANDLER(get_nlines_pesel);
KORD_HANDLER(get_line_pesel_obj);
// nodes.cc
KORD_HANDLER(get_node);
KORD_HANDLER(add_ip_node);
// config_commands.cc
KORD_HANDLER(versionKORD);
KORD_HANDLER(get_kord_config);
KORD_HANDLER(chg_kord_config);
// restore.cc
KORD_HANDLER(restore_files_local);
// admin_log.cc
KORD_HANDLER(log_adm);
KORD_HANDLER(get_last_log);

#undef KORD_HANDLER

}  // namespace kord

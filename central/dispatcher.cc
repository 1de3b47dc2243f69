#include "central/dispatcher.h"

#include "central/commands.h"
#include "central/store.h"
#include "common/field_string.h"

namespace kord {

// In the order the OP value is compared; values are compared whole, so the order never changes
// which handler runs.
const std::array<Command, kCommandCount> kCommands = {{
    {"get_start_code", start_code, true},
    {"chk_scode", chk_start_code, false},
    {"get_UID64", get_UID64, false},
    {"get_special_pesel", get_special_pesel, false},
    {"add_department", add_department, false},
    {"block_department", block_department, false},
    {"get_dep_data", get_dep_data, false},
    {"add_usr", add_usr, false},
    {"check_user", check_user, false},
    {"block_user_by_central_admin", block_user_by_central_admin, false},
    {"block_user", block_user, false},
    {"add_pesel_obj", add_pesel_obj, false},
    {"get_nlines_pesel", get_nlines_pesel, false},
    {"get_line_pesel_obj", get_line_pesel_obj, false},
    {"get_node", get_node, false},
    {"add_ip_node", add_ip_node, false},
    {"versionKORD", versionKORD, false},
    {"restore_files_local", restore_files_local, true},
    {"get_kord_config", get_kord_config, false},
    {"chg_kord_config", chg_kord_config, true},
    {"log_adm", log_adm, false},
    {"get_last_log", get_last_log, false},
}};

const Command* find_command(std::string_view op) {
  if (op.size() > kMaxTestOrOp) return nullptr;
  for (const Command& c : kCommands)
    if (c.op == op) return &c;
  return nullptr;
}

int analizator(std::string_view request, std::string& reply, std::string_view caller_address) {
  // A text of three characters or fewer carries no fields. A TEST or OP value longer than its
  // field names no command.
  auto test = find_value(request, "TEST");
  if (test && *test == "H00") {
    reply.assign(kProbeReply);
    return 1;
  }
  if (!test || test->size() <= kMaxTestOrOp) {
    auto op = find_value(request, "OP");
    if (const Command* c = op ? find_command(*op) : nullptr) {
      CommandScope scope(c->op);  // names the command in the log lines of system failures
      return c->handler(request, reply, c->gets_caller_address ? caller_address : "");
    }
  }
  reply.assign(kNotUnderstood);
  return -2;
}

}  // namespace kord

#include "central/commands/dispatcher.h"

#include "central/commands/commands.h"
#include "central/store/store.h"
#include "common/field_string.h"
#include "common/line_reads.h"

namespace kord {

// In the order the OP value is compared; values are compared whole, so the order never changes
// which handler runs.
const std::array<Command, kCommandCount> kCommands = {{
    {"get_start_code", start_code, true, Touches::by_fields},
    {"chk_scode", chk_start_code, false, Touches::by_fields},
    {"get_UID64", get_UID64, false, Touches::nothing},
    {"get_special_pesel", get_special_pesel, false, Touches::by_fields},
    {"add_department", add_department, false, Touches::by_fields},
    {"block_department", nullptr, false, Touches::by_fields, block_department},
    {"get_dep_data", get_dep_data, false, Touches::by_fields},
    {"add_usr", add_usr, false, Touches::by_fields},
    {"check_user", check_user, false, Touches::by_fields},
    {"block_user_by_central_admin", nullptr, false, Touches::by_fields,
     block_user_by_central_admin},
    {"block_user", block_user, false, Touches::by_fields},
    {"add_pesel_obj", add_pesel_obj, false, Touches::by_fields},
    {"get_nlines_pesel", get_nlines_pesel, false, Touches::by_fields},
    {"get_line_pesel_obj", get_line_pesel_obj, false, Touches::by_fields},
    {"get_node", get_node, false, Touches::by_fields},
    {"add_ip_node", add_ip_node, false, Touches::by_fields},
    {"versionKORD", versionKORD, false, Touches::nothing},
    {"restore_files_local", restore_files_local, true, Touches::all},
    {"get_kord_config", get_kord_config, false, Touches::nothing},
    {"chg_kord_config", chg_kord_config, true, Touches::nothing},
    {"log_adm", log_adm, false, Touches::by_fields},
    {"get_last_log", get_last_log, false, Touches::by_fields},
}};

const Command* find_command(std::string_view op) {
  if (op.size() > kMaxTestOrOp) return nullptr;
  for (const Command& c : kCommands)
    if (c.op == op) return &c;
  return nullptr;
}

namespace {

// The row a request's OP names, or nullptr for the probe and a request that names no command.
// A text of three characters or fewer carries no fields. A TEST or OP value longer than its
// field names no command.
const Command* command_of(std::string_view request, bool& probe) {
  auto test = find_value(request, "TEST");
  probe = test && *test == "H00";
  if (probe || (test && test->size() > kMaxTestOrOp)) return nullptr;
  auto op = find_value(request, "OP");
  return op ? find_command(*op) : nullptr;
}

}  // namespace

int dispatch(const KordSettings& settings, std::string_view request, std::string& reply,
             std::string_view caller_address, NodeTelling& telling) {
  bool probe = false;
  const Command* c = command_of(request, probe);
  if (probe) {
    reply.assign(kCentralProbeReply);
    return 1;
  }
  if (c == nullptr) {
    reply.assign(kNotUnderstood);
    return -2;
  }
  CommandScope scope(c->op);  // names the command in the log lines of system failures
  const CommandContext context{settings, c->gets_caller_address ? caller_address : ""};
  if (c->tells == nullptr) return c->handler(context, request, reply);
  telling.op = c->op;
  // What it files before telling its nodes stands whatever they answer: its record is written
  // once the reply is known.
  RequestRecordScope no_record(nullptr);
  return c->tells(context, request, reply, telling);
}

RecordKeys request_keys(std::string_view request) {
  RecordKeys keys;
  bool probe = false;
  const Command* c = command_of(request, probe);
  if (c == nullptr || c->touches == Touches::nothing) return keys;
  keys.any = true;
  keys.every = c->touches == Touches::all;
  for (std::string_view field : {"NIP", "REGON", "PESEL"})
    if (auto v = find_value(request, field)) keys.add_pesel_area(*v);
  for (std::string_view field : {"UID32", "UIDP"})
    if (auto v = find_value(request, field)) keys.add_uid32_area(*v);
  return keys;
}

RecordKeys request_keys(const StorageAreas& areas, std::string_view request) {
  RecordKeys keys = request_keys(request);
  if (!keys.any || keys.every) return keys;
  for (std::string_view field : {"NIP", "REGON"}) {
    auto number = find_value(request, field);
    std::string path, content;
    if (!number || !working_path(areas, RecordKind::company, *number, path) ||
        !read_records(path, content))
      continue;
    LineReads lines(content);
    while (auto line = lines.next())
      if (auto uid32 = find_value(*line, "UID32")) keys.add_uid32_area(*uid32);
  }
  return keys;
}

}  // namespace kord

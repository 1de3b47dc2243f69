#include "central/commands/users.h"

#include "central/commands/commands.h"
#include "central/store/identifiers.h"
#include "central/store/record_files.h"
#include "central/commands/replies.h"
#include "central/store/storage.h"
#include "central/store/store.h"
#include "common/field_string.h"

namespace kord {
namespace {

constexpr std::string_view kAddUsr = "add_usr";
constexpr std::string_view kCheckUser = "check_user";

// A stored line gives a person's state only when it names his pair and his own number.
bool usable_state(const UserFields& stored, std::string_view pesel) {
  return stored.uidp != kNoValueMark && stored.euidp != kNoValueMark && stored.pesel == pesel;
}

}  // namespace

// An add_usr request holds the fields of a user line, those every line holds required.
int strip_user_string(std::string_view text, UserFields& f) {
  const bool fits = read_record(RecordKind::user, text, f);
  if (!fits) return 0;
  const RecordKindRow& row = row_of(RecordKind::user);
  for (const FieldSlot& slot : row.fields.first(row.required))
    if (!has_value(text, slot.key)) return 0;
  return check_form_pesel(f.pesel) == 1 ? 1 : 0;
}

namespace {

FileLookup person_lookup(const StorageAreas& areas, std::string_view pesel) {
  std::string path;
  if (!working_path(areas, RecordKind::person, pesel, path)) return {};
  return read_last_record(path);
}

}  // namespace

PersonFileRead check_user_pesel(const StorageAreas& areas, std::string_view pesel,
                                std::string& out) {
  out.assign(kNoValueMark);
  const FileLookup last = person_lookup(areas, pesel);
  if (!last.readable) return PersonFileRead::unreadable;
  if (last.record) out.assign(*last.record);
  return PersonFileRead::read;
}

bool save_user_to_structures(Change& change, std::string_view line) {
  // "null" never names a user: such a line would be filed under no one.
  if (field_or_null(line, "UIDP") == kNoValueMark || field_or_null(line, "PESEL") == kNoValueMark)
    return change.reject(Step::file_of(RecordKind::user), {}, 0);
  return file_records(change, {{RecordKind::user, line}, {RecordKind::person, line}});
}

UserCheck check_user_in_uid32base(const StorageAreas& areas, std::string_view uid32,
                                  std::string_view euid, std::string_view uidp,
                                  std::string_view euidp) {
  std::string path;
  if (!working_path(areas, RecordKind::user, uidp, path)) return UserCheck::blocked_node;
  const FileLookup user_line = read_last_record(path);
  if (!user_line.readable || !user_line.record) return UserCheck::blocked_node;
  // The user's line read once for its department and both pairs.
  static constexpr std::string_view kUserKeys[] = {"DEP", "UIDP", "EUIDP", "UID32", "EUID"};
  std::optional<std::string_view> user[std::size(kUserKeys)];
  find_values(*user_line.record, kUserKeys, user);
  const auto& [dep, user_uidp, user_euidp, user_uid32, user_euid] = user;
  if (!dep) return UserCheck::blocked_node;

  // The department's pair is checked against the latest record of the user's own department:
  // another department's record says nothing about whether this one was blocked.
  if (!working_path(areas, RecordKind::node, uid32, path)) return UserCheck::blocked_node;
  const FileLookup node = read_last_record_with(path, "DEP", *dep);
  if (!node.readable || !node.record || !field_equals(*node.record, "UID32", uid32) ||
      !field_equals(*node.record, "EUID", euid))
    return UserCheck::blocked_node;

  // The user's own pair decides when both are stale.
  if (user_uidp != uidp || user_euidp != euidp) return UserCheck::blocked_user;
  if (user_uid32 != uid32 || user_euid != euid) return UserCheck::blocked_node;
  return UserCheck::current;
}

int add_usr(const CommandContext& context, std::string_view request, std::string& reply) {
  UserFields f;
  if (!strip_user_string(request, f)) return reply_refused(reply, kAddUsr, "incorrect_qvector");

  const std::string_view refusal = f.stat == "admin" ? "no_file[1]" : "no_file[2]";
  // A person file that is there but cannot be read (logged by the read) may hold the person's
  // pair: a fresh one is never drawn in its place.
  const FileLookup person = person_lookup(context.areas(), f.pesel);
  if (person.there_but_unreadable()) return reply_refused(reply, kAddUsr, refusal);
  const std::string stored_line = person.record.value_or(std::string(kNoValueMark));
  UserFields stored;
  bool known = stored_line != kNoValueMark;
  if (known) {
    strip_user_string(stored_line, stored);
    known = usable_state(stored, f.pesel);
  }
  if (known) {
    f.uid32 = stored.uid32;
    f.euid = stored.euid;
    f.uidp = stored.uidp;
    f.euidp = stored.euidp;
    f.dep = stored.dep;
    f.name = stored.name;
  } else {
    // A new person, or a person file that gives no state: a fresh pair of his own.
    f.euidp.clear();
    if (gen_UID64T(f.uidp, f.euidp) != 0)
      return reply_verbatim(reply, "RE=add_usr&STATUS=refused&gen_error&", -1);
  }

  const bool admin = f.stat == "admin";
  if (admin) {
    f.range = "11111111";
    if (f.act == kNoValueMark) f.act = "A";
  } else {
    f.stat = "user";
  }

  std::string line;
  if (!build_record(RecordKind::user, f, line) || !done_reply_fits(kAddUsr, line))
    return reply_refused(reply, kAddUsr, "incorrect_qvector");
  // Every step refuses alike.
  Change change(context.settings);
  if (!save_user_to_structures(change, line) || !change.commit())
    return reply_refused(reply, kAddUsr, refusal, change.error());
  return reply_done(reply, kAddUsr, line);
}

int check_user(const CommandContext& context, std::string_view request, std::string& reply) {
  const auto uid32 = request_field(request, "UID32", kValueWidth);
  const auto euid = request_field(request, "EUID", kValueWidth);
  const auto uidp = request_field(request, "UIDP", kValueWidth);
  const auto euidp = request_field(request, "EUIDP", kValueWidth);
  if (!uid32 || !euid || !uidp || !euidp)
    return reply_refused(reply, kCheckUser, "incorrect_qvector");
  switch (check_user_in_uid32base(context.areas(), *uid32, *euid, *uidp, *euidp)) {
    case UserCheck::current:
      return reply_done(reply, kCheckUser);
    case UserCheck::blocked_user:
      return reply_refused(reply, kCheckUser, "blocked_user");
    case UserCheck::blocked_node:
      break;
  }
  return reply_refused(reply, kCheckUser, "blocked_node");
}

}  // namespace kord

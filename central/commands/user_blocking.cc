/*
 * Files a new EUIDP for a user, so that a pair still carrying the old one no longer matches his
 * latest line. The administrator's path reads the person's last line, keeps its other fields,
 * draws a fresh EUIDP, commits the new line and only then prepares a notice for the department's
 * node. The plain path files the line its request describes, without reading the stored state or
 * telling a node. Both build the line with the same helper and file it through one Change.
 */
#include "central/commands/user_blocking.h"

#include "central/commands/commands.h"
#include "central/store/identifiers.h"
#include "central/commands/nodes.h"
#include "central/store/record_files.h"
#include "central/commands/replies.h"
#include "central/store/storage.h"
#include "central/store/store.h"
#include "central/commands/users.h"
#include "common/field_string.h"

namespace kord {
namespace {

constexpr std::string_view kByAdmin = "block_user_by_central_admin";
constexpr std::string_view kBlockUser = "block_user";

}  // namespace

PersonFileRead read_user_from_pesel(const StorageAreas& areas, std::string_view pesel,
                                    std::string& out) {
  // Cleared first, so a failed read never leaves an earlier caller's line in out.
  out.clear();
  std::string path;
  if (!working_path(areas, RecordKind::person, pesel, path)) return PersonFileRead::unreadable;
  const FileLookup last = read_last_record(path);
  if (!last.readable) return PersonFileRead::unreadable;
  // The last read of a file's whole lines is always followed by its line feed.
  if (last.record) out.assign(*last.record).append("\n");
  return PersonFileRead::read;
}

bool user_block_notice(const StorageAreas& areas, std::string_view uid32, std::string_view dep,
                       std::string_view pesel, std::string_view euidp, Notice& notice) {
  std::string path;
  if (dep == kNoValueMark || !working_path(areas, RecordKind::node, uid32, path)) return false;
  // The file of one uid32 can hold records of several departments, so the last line alone won't
  // do: with DEP=A&PUID=5000& followed by DEP=B&PUID=6000&, dep A must give 5000.
  const FileLookup last = read_last_record_with(path, "DEP", dep);
  if (!last.readable || !last.record) return false;
  auto puid = find_value(*last.record, "PUID");
  if (!puid) return false;
  // The port is set before the address is read, so after a false return the notice may be half
  // filled and must not be sent.
  notice.port = atoi_like(*puid);
  if (!read_node_address(areas, uid32, notice.address, true)) return false;
  notice.text = "OP=block_user_by_KORD&PESEL=";
  notice.text.append(pesel).append("&EUIDP=").append(euidp).append("&");
  return notice.port != 0;
}

int block_user_by_central_admin(const CommandContext& context, std::string_view request,
                                std::string& reply, NodeTelling& telling) {
  std::string pesel;
  if (!request_value(request, "PESEL", kValueWidth, pesel))
    return reply_refused(reply, kByAdmin, "incorrect_qvector[1]");
  std::string stored_line;
  if (read_user_from_pesel(context.areas(), pesel, stored_line) != PersonFileRead::read)
    return reply_refused(reply, kByAdmin, "no_file");
  UserFields stored;
  strip_user_string(strip_line_feed(stored_line), stored);
  // The parse result above is ignored; this comparison is what stops a line that names another
  // person from being rewritten.
  if (stored.pesel != pesel) return reply_refused(reply, kByAdmin, "incorrect_qvector[2]");

  // Only the EUID of the pair is used; drawn against the old EUIDP, it always differs from it.
  std::string unused_uid32, new_euidp = stored.euidp;
  if (gen_UID64T(unused_uid32, new_euidp) != 0)
    return reply_verbatim(reply, "RE==block_user_by_central_admin&STATUS=refused&gen_error&", -1);

  std::string line;
  if (!create_user_small_string(stored.uid32, stored.euid, stored.uidp, new_euidp, stored.pesel,
                                stored.dep, stored.name, stored.stat, line))
    return reply_refused(reply, kByAdmin, "no_file");
  // The new state is on file before the node is told: a block stands at the centre whatever
  // the node answers.
  Change change(context.settings);
  // The commit is tried only when the line was accepted into the change.
  if (!save_user_to_structures(change, line, "no_file") || !change.commit())
    return reply_refused(reply, kByAdmin, change.error());
  Notice notice;
  // A refusal from here on does not undo the block: the new EUIDP is already committed, and only
  // the telling failed.
  if (!user_block_notice(context.areas(), stored.uid32, stored.dep, pesel, new_euidp, notice))
    return reply_refused(reply, kByAdmin, "no_connect_TALO");

  telling.notices.push_back(std::move(notice));
  // The user's files and his department's, until the node has answered.
  telling.keys.add_pesel_area(pesel);
  telling.keys.add_uid32_area(stored.uidp);
  telling.keys.add_uid32_area(stored.uid32);
  // Runs after this function has returned, so it captures nothing. One notice was queued, so its
  // answer is accepted[0]; the empty check keeps that index valid.
  telling.finish = [](const std::vector<bool>& accepted, std::string& answer) {
    if (accepted.empty() || !accepted[0]) return reply_refused(answer, kByAdmin, "no_connect_TALO");
    return reply_done(answer, kByAdmin);
  };
  // The reply is still unwritten here; finish supplies it.
  return kTellsNodes;
}

int block_user(const CommandContext& context, std::string_view request, std::string& reply) {
  UserFields f;
  std::string line;
  // The order matters: the parse fills f, which the builder then reads.
  if (!strip_user_string(request, f) ||
      !create_user_small_string(f.uid32, f.euid, f.uidp, f.euidp, f.pesel, f.dep, f.name, f.stat,
                                line))
    return reply_refused(reply, kBlockUser, "incorrect_qvector");
  Change change(context.settings);
  if (!save_user_to_structures(change, line, "no_file") || !change.commit())
    return reply_refused(reply, kBlockUser, change.error());
  return reply_done(reply, kBlockUser);
}

}  // namespace kord

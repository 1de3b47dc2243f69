// Objects attached to a person: one line per object in the person's "pesel.obj", each also
// journalled in LIST for the local restore.

#include <optional>
#include <string>

#include <cerrno>

#include "central/commands/commands.h"
#include "central/store/identifiers.h"
#include "central/commands/replies.h"
#include "central/store/storage.h"
#include "central/store/store.h"
#include "common/field_string.h"
#include "common/line_reads.h"
#include "common/sys_io.h"

namespace kord {
namespace {

constexpr std::string_view kNoLines = "RE=get_nlines_pesel&NLINES=0&";

bool object_file(const StorageAreas& areas, std::string_view pesel, std::string& path) {
  return working_path(areas, RecordKind::object, pesel, path);
}

enum class ObjectOnFile { present, absent, unreadable };

// An object file that is there but cannot be read is no empty one: the line may stand in it.
ObjectOnFile check_line_in_file_obj(const std::string& path, std::string_view line) {
  std::string content;
  if (!read_records(path, content))
    return errno == ENOENT || errno == ENOTDIR ? ObjectOnFile::absent : ObjectOnFile::unreadable;
  LineReads pieces(content, kObjectPresenceRead);
  while (auto piece = pieces.next())
    if (*piece == line) return ObjectOnFile::present;
  return ObjectOnFile::absent;
}

// True when the line is stored or was already there; false after a failed change.
bool save_pesel_obj(Change& change, std::string_view pesel, std::string_view line) {
  std::string path;
  if (!object_file(change.areas(), pesel, path)) return change.reject("no_file", {}, 0);
  switch (check_line_in_file_obj(path, line)) {
    case ObjectOnFile::present:
      return true;
    case ObjectOnFile::unreadable:
      // Logged by the read; refused without a second line.
      return change.reject("no_file", path, errno, true);
    case ObjectOnFile::absent:
      break;
  }
  return file_records(change, {{RecordKind::object, line, "no_file"}});
}

// Calls fn(number, line) for each line of the person's object file, numbered from 1, until fn
// returns false. false when there is no object file to read.
template <typename Fn>
bool for_each_object_line(const StorageAreas& areas, std::string_view pesel, Fn fn) {
  std::string path, content;
  if (!object_file(areas, pesel, path) || !read_records(path, content)) return false;
  int number = 0;
  LineReads pieces(content, kObjectNumberedRead);
  while (auto piece = pieces.next())
    if (!fn(++number, *piece)) break;
  return true;
}

int get_nlines_obj(const StorageAreas& areas, std::string_view pesel) {
  int count = 0;
  for_each_object_line(areas, pesel, [&](int number, std::string_view) {
    count = number;
    return true;
  });
  return count;
}

int read_obj_pesel_line(const StorageAreas& areas, std::string_view pesel, int n,
                        std::string& out) {
  bool found = false;
  for_each_object_line(areas, pesel, [&](int number, std::string_view line) {
    if (number < n) return true;
    out.assign(line);
    found = true;
    return false;
  });
  return found ? 0 : -1;
}

}  // namespace

int add_pesel_obj(const CommandContext& context, std::string_view request, std::string& reply) {
  constexpr std::string_view op = "add_pesel_obj";
  auto pesel = request_field(request, "PESEL", kObjectPeselWidth);
  auto uid32 = request_field(request, "UID32", kObjectUid32Width);
  auto dep = request_field(request, "DEP", kObjectDepWidth);
  if (!pesel || !uid32 || !dep) return reply_refused(reply, op, "incorrect_qvector");
  if (check_form_pesel(*pesel) != 1) return reply_refused(reply, op, "incorrect_pesel");

  const std::string line = "PESEL=" + *pesel + "&UID32=" + *uid32 + "&DEP=" + *dep + "&";
  Change change(context.settings);
  if (!save_pesel_obj(change, *pesel, line) || !change.commit())
    return reply_refused(reply, op, change.error());
  return reply_done(reply, op);
}

int get_nlines_pesel(const CommandContext& context, std::string_view request, std::string& reply) {
  auto pesel = request_field(request, "PESEL", kObjectReadPeselWidth);
  if (!pesel || pesel->size() != kNumberLength) return reply_verbatim(reply, kNoLines, -1);
  const int count = get_nlines_obj(context.areas(), *pesel);
  if (count == 0) return reply_verbatim(reply, kNoLines, -1);
  return reply_verbatim(reply, "RE=get_nlines_pesel&NLINES=" + std::to_string(count) + "&", 0);
}

int get_line_pesel_obj(const CommandContext& context, std::string_view request,
                       std::string& reply) {
  constexpr std::string_view op = "get_line_pesel_obj";
  auto pesel = request_field(request, "PESEL", kObjectReadPeselWidth);
  auto nline = request_field(request, "NLINE", kObjectNlineWidth);
  if (!pesel || !nline || pesel->size() != kNumberLength)
    return reply_refused(reply, op, "incorrect_qvector");
  const int n = atoi_like(*nline);
  if (n <= 0) return reply_refused(reply, op, "wrong_nline[1]");
  std::string line;
  if (read_obj_pesel_line(context.areas(), *pesel, n, line) != 0)
    return reply_refused(reply, op, "wrong_nline[2]");
  // The stored line itself is the whole reply.
  return reply_verbatim(reply, line, 0);
}

}  // namespace kord

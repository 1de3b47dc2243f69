// Objects attached to a person: one line per object in the person's "pesel.obj", each also
// journalled in LIST for the local restore.

#include <optional>
#include <string>

#include "central/commands.h"
#include "central/identifiers.h"
#include "central/replies.h"
#include "central/settings.h"
#include "central/storage.h"
#include "central/store.h"
#include "common/field_string.h"
#include "common/sys_io.h"

namespace kord {
namespace {

// Field widths, terminator excluded. A longer value is refused, never cut.
constexpr std::size_t kAddPeselMax = 47;
constexpr std::size_t kDepMax = 47;
constexpr std::size_t kNlineMax = 47;
constexpr std::size_t kUid32Max = 39;
constexpr std::size_t kReadPeselMax = 39;

// Presence tests read the object file in 511-character reads, counting and numbered reading in
// 255-character reads (an object line of up to 254 characters is one line).
constexpr std::size_t kPresenceRead = 512;
constexpr std::size_t kNumberedRead = 256;

constexpr std::string_view kNoLines = "RE=get_nlines_pesel&NLINES=0&";

bool object_file(std::string_view pesel, std::string& path) {
  return working_path(RecordKind::object, pesel, path);
}

int check_line_in_file_obj(const std::string& path, std::string_view line) {
  std::string content;
  if (!read_records(path, content)) return 0;
  bool found = false;
  for_each_read(content, kPresenceRead, [&](std::string_view piece) {
    if (strip_line_feed(piece) == line) found = true;
  });
  return found ? 1 : 0;
}

// True when the line is stored or was already there; false after a failed change.
bool save_pesel_obj(Change& change, std::string_view pesel, std::string_view line) {
  std::string path;
  if (!object_file(pesel, path)) return change.reject("no_file", {}, 0);
  if (check_line_in_file_obj(path, line) == 1) return true;
  return file_records(change, {{RecordKind::object, line, "no_file"}});
}

// Calls fn(number, line) for each line of the person's object file, numbered from 1, until fn
// returns false. false when there is no object file to read.
template <typename Fn>
bool for_each_object_line(std::string_view pesel, Fn fn) {
  std::string path, content;
  if (!object_file(pesel, path) || !read_records(path, content)) return false;
  int number = 0;
  bool more = true;
  for_each_read(content, kNumberedRead, [&](std::string_view piece) {
    if (more) more = fn(++number, strip_line_feed(piece));
  });
  return true;
}

int get_nlines_obj(std::string_view pesel) {
  int count = 0;
  for_each_object_line(pesel, [&](int number, std::string_view) {
    count = number;
    return true;
  });
  return count;
}

int read_obj_pesel_line(std::string_view pesel, int n, std::string& out) {
  bool found = false;
  for_each_object_line(pesel, [&](int number, std::string_view line) {
    if (number < n) return true;
    out.assign(line);
    found = true;
    return false;
  });
  return found ? 0 : -1;
}

}  // namespace

int add_pesel_obj(std::string_view request, std::string& reply, std::string_view) {
  constexpr std::string_view op = "add_pesel_obj";
  auto pesel = request_field(request, "PESEL", kAddPeselMax);
  auto uid32 = request_field(request, "UID32", kUid32Max);
  auto dep = request_field(request, "DEP", kDepMax);
  if (!pesel || !uid32 || !dep) return reply_refused(reply, op, "incorrect_qvector");
  if (check_form_pesel(*pesel) != 1) return reply_refused(reply, op, "incorrect_pesel");

  const std::string line = "PESEL=" + *pesel + "&UID32=" + *uid32 + "&DEP=" + *dep + "&";
  Change change(sync_journals());
  if (!save_pesel_obj(change, *pesel, line) || !change.commit())
    return reply_refused(reply, op, change.error());
  return reply_done(reply, op);
}

int get_nlines_pesel(std::string_view request, std::string& reply, std::string_view) {
  auto pesel = request_field(request, "PESEL", kReadPeselMax);
  if (!pesel || pesel->size() != kNumberLength) return reply_text(reply, kNoLines, -1);
  const int count = get_nlines_obj(*pesel);
  if (count == 0) return reply_text(reply, kNoLines, -1);
  return reply_text(reply, "RE=get_nlines_pesel&NLINES=" + std::to_string(count) + "&", 0);
}

int get_line_pesel_obj(std::string_view request, std::string& reply, std::string_view) {
  constexpr std::string_view op = "get_line_pesel_obj";
  auto pesel = request_field(request, "PESEL", kReadPeselMax);
  auto nline = request_field(request, "NLINE", kNlineMax);
  if (!pesel || !nline || pesel->size() != kNumberLength)
    return reply_refused(reply, op, "incorrect_qvector");
  const int n = atoi_like(*nline);
  if (n <= 0) return reply_refused(reply, op, "wrong_nline[1]");
  std::string line;
  if (read_obj_pesel_line(*pesel, n, line) != 0) return reply_refused(reply, op, "wrong_nline[2]");
  // The stored line itself is the whole reply.
  return reply_text(reply, line, 0);
}

}  // namespace kord

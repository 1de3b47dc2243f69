#include "central/commands/start_codes.h"

#include <cerrno>

#include "central/commands/commands.h"
#include "central/store/identifiers.h"
#include "central/commands/replies.h"
#include "central/store/storage.h"
#include "central/store/store.h"
#include "common/field_string.h"
#include "common/installation.h"
#include "common/line_reads.h"
#include "common/process.h"
#include "common/sys_io.h"

namespace kord {
namespace {

constexpr std::string_view kNoStartCode = "RE=get_start_code&CODE=null&";
constexpr std::string_view kCodeValid = "RE=chk_scode&STAT=done&";
constexpr std::string_view kCodeNotValid = "RE=chk_scode&STAT=null&";
constexpr std::string_view kNoUid64 = "RE=create_uid64&STATUS=refused&";
constexpr std::string_view kPresenceOnly = "null";
constexpr std::string_view kCheckValidDate = "CHECK-VALID-DATA";

// "CODE=" code "&" and, with a VDATE, "VDATE=" date "&".
constexpr std::size_t kStartCodeLineFixed = 5 + kStartCodeLength + 1;
constexpr std::size_t kVdateFieldFixed = 6 + 1;

// How much of the counter program's answer counts.
constexpr std::size_t kCounterAnswerMax = 19;

StartCodeSource code_source = gen_start_code;

// The first line of a program's output without its line break, at most max characters.
std::string first_line(std::string_view output, std::size_t max) {
  std::string_view line = LineReads(output).next().value_or(std::string_view());
  if (line.size() > max) line = line.substr(0, max);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return std::string(line);
}

}  // namespace

StartCodeSource set_start_code_source(StartCodeSource source) {
  StartCodeSource previous = code_source;
  code_source = source ? source : gen_start_code;
  return previous;
}

DateCheck valid_date(std::string_view date) {
  std::string stamp;
  if (date_stamp(stamp) != 0) return DateCheck::no_clock;
  // "DATE=YYYYMMDD-hh:mm:ss&"
  std::string_view day = std::string_view(stamp).substr(5);
  day = day.substr(0, day.find('-'));
  const int today = atoi_like(day);
  const int given = atoi_like(date);
  return given >= today ? DateCheck::today_or_later : DateCheck::earlier;
}

CodeLookup check_line_in_file(const std::string& path, std::string_view code,
                              std::string_view mode) {
  std::string content;
  if (!read_records(path, content))
    return errno == ENOENT || errno == ENOTDIR ? CodeLookup::not_on_file : CodeLookup::unreadable;
  LineReads pieces(content, kMaxStartCodeLine);
  while (auto piece = pieces.next()) {
    auto stored = find_value(*piece, "CODE");
    if (!stored || *stored != code) continue;
    // Only the first line with the code counts.
    if (mode == kPresenceOnly) return CodeLookup::on_file;
    auto vdate = find_value(*piece, "VDATE");
    return !vdate || *vdate == kNotFoundMark || *vdate == kNoValueMark ||
                   valid_date(*vdate) == DateCheck::today_or_later
               ? CodeLookup::on_file
               : CodeLookup::not_on_file;
  }
  return CodeLookup::not_on_file;
}

int start_code(const CommandContext& context, std::string_view request, std::string& reply) {
  if (filtr_lan_ip(context.caller_address, "null") == 0)
    return reply_verbatim(reply, kNoStartCode, -1);

  // The request is read whole before the reply is written over it.
  auto vdate = find_value(request, "VDATE");
  std::string vdate_field;
  if (vdate && *vdate != kNotFoundMark) {
    // A date that would make the line longer than scode.q is read back is refused, never cut.
    if (kStartCodeLineFixed + kVdateFieldFixed + vdate->size() > kMaxStartCodeLine)
      return reply_verbatim(reply, kNoStartCode, -1);
    vdate_field.assign("VDATE=").append(*vdate).append("&");
  }

  std::string code;
  bool fresh = false;
  for (int draw = 0; draw < kMaxStartCodeDraws && !fresh; ++draw) {
    std::string path;
    if (code_source(code) != 0 ||
        !working_path(context.areas(), RecordKind::start_code, code, path))
      return reply_verbatim(reply, kNoStartCode, -1);
    const CodeLookup on_file = check_line_in_file(path, code, kPresenceOnly);
    // A leaf that cannot be read may hold the code: it is never issued twice.
    if (on_file == CodeLookup::unreadable) return reply_verbatim(reply, kNoStartCode, -1);
    fresh = on_file == CodeLookup::not_on_file;
  }
  if (!fresh) return reply_verbatim(reply, kNoStartCode, -1);

  std::string line = "CODE=" + code + "&" + vdate_field;
  Change change(context.settings);
  if (!file_records(change, {{RecordKind::start_code, line, "no_file"}}) || !change.commit()) {
    log_store_error(change.error());
    return reply_verbatim(reply, kNoStartCode, -1);
  }
  return reply_verbatim(reply, "RE=get_start_code&" + line, 0);
}

int chk_start_code(const CommandContext& context, std::string_view request, std::string& reply) {
  auto code = find_value(request, "CODE");
  std::string path;
  if (!code || *code == kNotFoundMark ||
      !working_path(context.areas(), RecordKind::start_code, *code, path))
    return reply_verbatim(reply, kCodeNotValid, -1);
  if (check_line_in_file(path, *code, kCheckValidDate) != CodeLookup::on_file)
    return reply_verbatim(reply, kCodeNotValid, -1);
  return reply_verbatim(reply, kCodeValid, 0);
}

int get_UID64(const CommandContext&, std::string_view, std::string& reply) {
  std::string uid32, euid;
  if (gen_UID64T(uid32, euid) != 0) return reply_verbatim(reply, kNoUid64, -1);
  return reply_verbatim(reply, "OP=get_UID64&UID32=" + uid32 + "&EUID=" + euid + "&", 0);
}

int get_special_pesel(const CommandContext& context, std::string_view, std::string& reply) {
  constexpr std::string_view op = "get_special_pesel";
  RunOptions options;
  options.output_limit = 4096;
  ProgramResult counter = run_program({kCounterProgram}, options);
  if (!counter.started)
    return reply_refused(reply, op, StoreError{"no_file[1]", kCounterProgram, counter.start_error});

  // An answer that cannot stand as a field value is no number either: an "&", a carriage
  // return or a NUL would cut the reply's PESEL field short.
  constexpr std::string_view kNotInAValue{"&\r\0", 3};
  std::string number = first_line(counter.output, kCounterAnswerMax);
  if (number.empty() || number == kNoValueMark ||
      number.find_first_of(kNotInAValue) != std::string::npos)
    return reply_refused(reply, op, "no_reply");

  // Back the counter file up into LIST, where the local restore takes it from. The copy is
  // done here, not by a program, so it can never fail to start (no_copy[1]); a copy that fails,
  // at its source or at its target, is no_copy[2]. The target is replaced atomically, so a failed
  // backup never leaves a torn one behind.
  const std::string counter_file = std::string(kStorageDir) + "/" + kCounterFile;
  const std::string copy = context.areas().list_base + "/" + kCounterFile;
  std::string content;
  if (!read_regular_file(counter_file, content))
    return reply_refused(reply, op, StoreError{"no_copy[2]", counter_file, errno});
  if (!replace_file_atomically(copy, content))
    return reply_refused(reply, op, StoreError{"no_copy[2]", copy, errno});

  return reply_done(reply, op, "PESEL=" + number + "&");
}

}  // namespace kord

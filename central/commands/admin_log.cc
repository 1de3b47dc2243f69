// The administrative log: DISK/log.q, one 60-byte slot per administrator's personal number,
// holding the nick name and time of the latest logged action. A slot is overwritten in place;
// new numbers are appended, so slots keep the order of first logging.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>

#include "central/commands/commands.h"
#include "central/store/identifiers.h"
#include "central/commands/replies.h"
#include "central/store/storage.h"
#include "central/store/store.h"
#include "common/field_string.h"
#include "common/installation.h"
#include "common/sys_io.h"

namespace kord {
namespace {

// A slot's text is followed by one NUL and then kSlotFill up to the slot's end; a text of 60
// characters or more fills the slot and is cut there, without a NUL. A request value longer
// than its width is refused with the command's first incorrect_qvector code, never cut.

std::string log_path() { return std::string(kStorageDir) + "/" + kLogFile; }

std::string make_slot(std::string_view pesel, std::string_view nick) {
  std::string entry = "PESEL=" + std::string(pesel) + "&NICK=" + std::string(nick) + "&";
  std::string stamp;
  if (date_stamp(stamp) == 0) entry += stamp;
  std::string slot(kLogSlotSize, kSlotFill);
  entry.push_back('\0');
  entry.copy(slot.data(), std::min(entry.size(), kLogSlotSize));
  return slot;
}

// The slot's text: up to its NUL, or all of it when it has none.
std::string_view slot_text(std::string_view slot) { return slot.substr(0, slot.find('\0')); }

// Writes the number's slot over its own or after the last whole one, as part of change: a torn
// tail left by an interrupted write is overwritten instead of shifting every later slot off its
// 60-byte boundary. False when the log cannot be written.
bool log_file(Change& change, std::string_view pesel, std::string_view nick) {
  const std::string slot = make_slot(pesel, nick);
  return change.put_slot(
      Step::other_file(), log_path(), slot,
      [pesel](std::string_view stored) {
        auto number = find_value(slot_text(stored), "PESEL");
        return number && *number == pesel;
      },
      true);  // a lasting record: with SYNC=1, done waits until it is on the disk
}

// The first slot whose key field equals value; out is "null" when none does. -1 when the log
// cannot be read.
int read_log_file(const std::string& path, std::string_view key, std::string_view value,
                  std::string& out) {
  std::string content;
  if (!read_file(path, content)) return -1;
  out.assign(kNoValueMark);
  if (value == kNoValueMark) return 0;  // "null" names no one to search for
  for (std::size_t i = 0; i + kLogSlotSize <= content.size(); i += kLogSlotSize) {
    std::string_view text = slot_text(std::string_view(content).substr(i, kLogSlotSize));
    // Drop a cut-off date stamp: everything after the last "&".
    auto last_amp = text.rfind('&');
    text = last_amp == std::string_view::npos ? std::string_view() : text.substr(0, last_amp + 1);
    auto stored = find_value(text, key);
    if (stored && *stored == value) {
      out.assign(text);
      return 0;
    }
  }
  return 0;
}

}  // namespace

int log_adm(const CommandContext& context, std::string_view request, std::string& reply) {
  constexpr std::string_view op = "log_adm";
  auto pesel = request_field(request, "PESEL", kLogFieldWidth);
  auto nick = request_field(request, "NICK", kLogFieldWidth);
  if (!pesel || !nick) return reply_refused(reply, op, "incorrect_qvector[1]");
  if (nick->size() > kNickWidth) return reply_refused(reply, op, "incorrect_qvector[2]");
  if (pesel->size() != kNumberLength) return reply_refused(reply, op, "incorrect_qvector[3]");
  if (check_form_pesel(*pesel) != 1) return reply_refused(reply, op, "incorrect_qvector[4]");
  Change change(context.settings);
  if (!log_file(change, *pesel, *nick) || !change.commit())
    return reply_refused(reply, op, "no_log", change.error());
  return reply_done(reply, op);
}

int get_last_log(const CommandContext&, std::string_view request, std::string& reply) {
  constexpr std::string_view op = "get_last_log";
  auto pesel = request_field(request, "PESEL", kLogSearchPeselWidth);
  if (!pesel) return reply_refused(reply, op, "incorrect_qvector[1]");
  std::string_view key = "PESEL";
  std::string value(*pesel);
  if (*pesel == kNoValueMark) {
    auto nick = request_field(request, "NICK", kLogSearchNickWidth);
    if (!nick) return reply_refused(reply, op, "incorrect_qvector[2]");
    key = "NICK";
    value = *nick;
  }
  std::string entry;
  if (read_log_file(log_path(), key, value, entry) != 0)
    return reply_refused(reply, op, "no_file");
  return reply_done(reply, op, entry == kNoValueMark ? std::string() : entry);
}

}  // namespace kord

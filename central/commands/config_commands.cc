// The version file and the configuration file, read and changed while the server runs. A
// changed port takes effect at the next start.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "central/commands/commands.h"
#include "central/store/identifiers.h"
#include "central/commands/replies.h"
#include "central/store/storage_layout.h"
#include "central/store/store.h"
#include "common/field_string.h"
#include "common/installation.h"
#include "common/kord_settings.h"
#include "common/line_reads.h"
#include "common/sys_io.h"

namespace kord {
namespace {

constexpr std::string_view kPortKey = "PORT_CENTRAL";

constexpr std::size_t kPortDigitsMax = 5;
constexpr int kPortMax = 65535;

constexpr std::string_view kPortReplyHead = "RE=get_kord_config&PORTKORD=";
constexpr std::string_view kNoVersion = "RE=versionKORD&VER=null&SYS=null&CP=no_file&";
constexpr std::string_view kNoConfig = "RE=get_kord_config&IPKORD=null&PORTKORD=null&CP=no_file&";
constexpr std::string_view kNoConfigToRead =
    "RE=get_kord_config&IPKORD=null&PORTKORD=null&CP=no_file[1]&";
constexpr std::string_view kNoConfigToWrite =
    "RE=get_kord_config&IPKORD=null&PORTKORD=null&CP=no_file[2]&";

bool is_port_number(std::string_view text) {
  if (!all_digits(text, kPortDigitsMax)) return false;
  const int value = atoi_like(text);
  return value >= 1 && value <= kPortMax;
}

// The rewritten configuration: every line naming the port key, a comment too, becomes the new
// port's line; every line, whole, is ended by a line feed.
std::string rewrite_config(std::string_view content, std::string_view port) {
  std::string out;
  out.reserve(content.size() + 32);
  LineReads lines(content);
  while (auto line = lines.next()) {
    if (line->find(kPortKey) != std::string_view::npos)
      out.append(kPortKey).append("=").append(port).append("&");
    else
      out.append(*line);
    out.push_back('\n');
  }
  return out;
}

}  // namespace

int versionKORD(const CommandContext&, std::string_view, std::string& reply) {
  std::string content;
  if (!read_file(kVersionFile, content)) return reply_verbatim(reply, kNoVersion, -1);
  // A line the file lacks reads "null".
  std::string lines[2] = {std::string(kNoValueMark), std::string(kNoValueMark)};
  LineReads reads(content);
  for (std::string& line : lines)
    if (auto read = reads.next()) line.assign(read->substr(0, kVersionLineMax));
  return reply_verbatim(reply, "RE=versionKORD&VER=" + lines[0] + "&SYS=" + lines[1] + "&", 0);
}

int get_kord_config(const CommandContext&, std::string_view, std::string& reply) {
  // The start-up reader itself decides, so the answer is the port the server takes at its next
  // start: the last line, not a comment, whose value is readable.
  KordSettings next_start;
  if (read_kord_settings(kKordConfigFile, next_start) != 0)
    return reply_verbatim(reply, kNoConfig, -1);
  std::string value = next_start.port_central_text.value_or(std::string(kNoValueMark));
  // A value no reply can carry is not a port either.
  if (kPortReplyHead.size() + value.size() + 1 > kMaxReplyText) value.assign(kNoValueMark);
  return reply_verbatim(reply, std::string(kPortReplyHead) + value + "&", 0);
}

int chg_kord_config(const CommandContext& context, std::string_view request, std::string& reply) {
  constexpr std::string_view op = "chg_kord_config";
  if (filtr_lan_ip(context.caller_address, "null") == 0)
    return reply_refused(reply, op, "wrong_lan_ip");
  auto port = find_value(request, "PORTKORD");
  if (!port || !is_port_number(*port)) return reply_refused(reply, op, "incorrect_qvector");
  const std::string new_port(*port);

  std::string content;
  if (!read_regular_file(kKordConfigFile, content)) {
    log_store_error(op, StoreError{"no_file[1]", kKordConfigFile, errno});
    return reply_verbatim(reply, kNoConfigToRead, -1);
  }
  struct stat st;
  const mode_t mode = ::stat(kKordConfigFile, &st) == 0 ? (st.st_mode & 07777) : 0644;
  // Replaced through the temporary file, so that there is always a whole configuration under
  // its name.
  if (!replace_file_atomically(kKordConfigFile, rewrite_config(content, new_port), mode,
                               kKordConfigTempFile)) {
    log_store_error(op, StoreError{"no_file[2]", kKordConfigTempFile, errno});
    return reply_verbatim(reply, kNoConfigToWrite, -1);
  }
  return reply_done(reply, op);
}

}  // namespace kord

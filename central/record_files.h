#pragma once
// Reading and appending the registry's record files. Lines are read back the way they were
// always read, in reads of at most 511 characters; the last line (or the last line of a subject)
// is the current record, earlier lines are history.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "common/field_string.h"

namespace kord {

// Widths of request and record values: every value 39 characters, NAME 255.
inline constexpr std::size_t kValueWidth = 39;
inline constexpr std::size_t kNameWidth = 255;
// A record line is read in pieces of at most this many characters, its line feed included.
inline constexpr std::size_t kRecordRead = 511;

// The reads of content in file order, each without its line feed.
class RecordReads {
 public:
  explicit RecordReads(std::string_view content) : rest_(content) {}
  // The next read, or nullopt at the end.
  std::optional<std::string_view> next();

 private:
  std::string_view rest_;
};

// The last read of content without its line feed; nullopt when the file holds no line.
std::optional<std::string_view> last_record(std::string_view content);

// True when line has the field key and its value is exactly value. A missing field never equals.
bool field_equals(std::string_view line, std::string_view key, std::string_view value);

// The last read whose field key equals value; nullopt when none does.
std::optional<std::string_view> last_record_with(std::string_view content, std::string_view key,
                                                 std::string_view value);

// The value of key in line, or "null" when the field is absent or longer than width.
std::string field_or_null(std::string_view line, std::string_view key,
                          std::size_t width = kValueWidth);

// A request value the command needs: true when key is present (a value spelled "NULL" counts as
// absent, as the reader cannot tell them apart) and its value fits width.
bool request_value(std::string_view text, std::string_view key, std::size_t width,
                   std::string& out);

// A value for a record: out reads "null" when the field is absent, spelled "NULL" or longer than
// width. False only for an over-long value.
bool take_value(std::string_view text, std::string_view key, std::size_t width, std::string& out);
// True when key is present with a value other than "NULL".
bool has_value(std::string_view text, std::string_view key);

// True when "RE=<op>&STATUS=done&" and data fit one reply.
bool done_reply_fits(std::string_view op, std::string_view data);

}  // namespace kord

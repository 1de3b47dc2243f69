#pragma once
// Field strings: key "=" value "&", one after another, no quoting. Requests, replies, stored
// records and configuration lines all use this form.

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kord {

// "NULL": what select_value leaves in its output for a field it did not find (absent,
// unreadable or too long). A value spelled so in a request or a configuration line is taken for
// a field not given.
inline constexpr std::string_view kNotFoundMark = "NULL";
// "null": what writers put in records, replies and settings where there is no value; a value
// read back as "null" names nothing.
inline constexpr std::string_view kNoValueMark = "null";

// The TEST and OP values of both servers' requests are read up to this many characters; a longer
// one names no command.
inline constexpr std::size_t kMaxTestOrOp = 79;

inline constexpr int kFieldFound = 0;
inline constexpr int kFieldMissing = -1;
// The value is there but longer than the caller's field; out then reads "NULL".
inline constexpr int kFieldTooLong = -3;

// The value of key, as a view into text. A key counts only where a field starts: at the start of
// the text or right after an "&", so that a value holding "NIP=..." or a longer key ending in
// the name ("EUIDP" for "UIDP") is never taken for the field. The first such field decides.
// nullopt when the text has three characters or fewer, the field is absent, it has no closing
// "&", or its value holds a line feed or carriage return.
std::optional<std::string_view> find_value(std::string_view text, std::string_view key);

// The values of several keys in one pass over text: values[i] is what find_value(text, keys[i])
// answers. For a request read for many fields at once (the audit record's subjects). The keys
// are field names: one that holds "=" or "&" names no field here (values[i] stays nullopt).
void find_values(std::string_view text, std::span<const std::string_view> keys,
                 std::span<std::optional<std::string_view>> values);

// The shared reader: 0 with the value in out, or -1 with "NULL" in out. A text of three
// characters or fewer returns -1 and leaves out exactly as it was.
int select_value(std::string_view text, std::string_view key, std::string& out);

// The same with a field width: a value longer than max_len characters is not copied; out reads
// "NULL" and the result is kFieldTooLong.
int select_value(std::string_view text, std::string_view key, std::string& out,
                 std::size_t max_len);

// A request field within its width: the value, a view into text, or nullopt when it is absent,
// unreadable, spelled "NULL" or longer than max_len characters.
std::optional<std::string_view> request_field(std::string_view text, std::string_view key,
                                         std::size_t max_len);

// Decimal conversion as atoi does it: leading blanks and a sign, digits up to the first
// non-digit, 0 when there are none. Clamped to the int range instead of overflowing.
int atoi_like(std::string_view text);

// True when text holds one to `digits` decimal digits and nothing else.
bool all_digits(std::string_view text, std::size_t max_digits = std::string_view::npos);

// True when text holds a line feed or a carriage return: such a text is no value and no line.
bool holds_line_break(std::string_view text);

// The piece without its trailing line feed.
std::string_view strip_line_feed(std::string_view piece);

// A configuration line is read in pieces of at most this many characters, its line feed counted.
inline constexpr std::size_t kConfigLineRead = 999;

// Configuration line rules shared by every start-up reader: the file is read in pieces of at most
// kConfigLineRead characters; each piece that does not begin with "#" is handed to apply_line
// (without its line feed). Returns 0, or -1 when the file cannot be opened (nothing is applied
// then).
[[nodiscard]] int read_config_lines(const std::string& path,
                                    const std::function<void(std::string_view line)>& apply_line);

// Applies one key of a configuration line: when the line contains the key's name anywhere and
// its value is readable, set receives the value. Returns true when it did.
bool apply_config_key(std::string_view line, std::string_view key,
                      const std::function<void(std::string_view value)>& set);

// The TEST rule: every line that contains "TEST" sets the mode, 1 only for the value "1".
void apply_test_key(std::string_view line, int& test_mode);

}  // namespace kord

#include "common/field_string.h"

#include <algorithm>
#include <bit>
#include <climits>
#include <cstdint>
#include <cstring>

#include "common/line_reads.h"
#include "common/sys_io.h"

namespace kord {
namespace {

enum class Lookup { short_text, missing, found };

// Whether the field at pos is key's: "key=" starts it.
bool field_of(std::string_view text, std::size_t pos, std::string_view key) {
  const std::size_t k = key.size();
  return text.size() - pos > k && text[pos + k] == '=' &&
         std::memcmp(text.data() + pos, key.data(), k) == 0;
}

// The value that begins at start and ends at the next "&"; missing when a line break comes
// first or no "&" closes it.
Lookup value_from(std::string_view text, std::size_t start, std::string_view& value) {
  if (start >= text.size()) return Lookup::missing;
  const char* p = text.data() + start;
  const std::size_t rest = text.size() - start;
  const void* amp = std::memchr(p, '&', rest);
  if (amp == nullptr) return Lookup::missing;  // no closing "&"
  const std::size_t length = static_cast<std::size_t>(static_cast<const char*>(amp) - p);
  const std::string_view found(p, length);
  if (holds_line_break(found)) return Lookup::missing;
  value = found;
  return Lookup::found;
}

// The start of the field after the one at pos (past the text's end when none). memchr, not a
// loop of compares: a request is read for several fields, and a stored line for its key.
std::size_t next_field(std::string_view text, std::size_t pos) {
  if (pos >= text.size()) return text.size() + 1;
  const void* amp = std::memchr(text.data() + pos, '&', text.size() - pos);
  if (amp == nullptr) return text.size() + 1;
  return static_cast<std::size_t>(static_cast<const char*>(amp) - text.data()) + 1;
}

// The first field that is key's. A field starts at the text's start or right after an "&", so
// the key's first occurrence found there, followed by "=", is that field: the search hops from
// occurrence to occurrence, not from field to field.
Lookup lookup(std::string_view text, std::string_view key, std::string_view& value) {
  if (text.size() <= 3) return Lookup::short_text;
  const std::size_t k = key.size();
  if (k == 0) {  // the field that starts with "=": from field start to field start
    for (std::size_t pos = 0; pos < text.size(); pos = next_field(text, pos))
      if (field_of(text, pos, key)) return value_from(text, pos + 1, value);
    return Lookup::missing;
  }
  // Most texts begin with the field asked for most (OP, TEST, a stored line's UID32).
  if (field_of(text, 0, key)) return value_from(text, k + 1, value);
  for (std::size_t pos = text.find(key, 1); pos != std::string_view::npos;
       pos = text.find(key, pos + 1)) {
    if ((pos == 0 || text[pos - 1] == '&') && pos + k < text.size() && text[pos + k] == '=')
      return value_from(text, pos + k + 1, value);
  }
  return Lookup::missing;
}

// A field name as find_values meets it: the text from a field's start to its first "=".
constexpr std::size_t kNamedKeyMax = 16;

// The length of the name of the field [pos, end); npos when it holds no "=" or its name is longer
// than any plain key.
std::size_t name_length(std::string_view text, std::size_t pos, std::size_t end) {
  end = std::min(end, pos + kNamedKeyMax);
  for (std::size_t i = pos; i < end; ++i)
    if (text[i] == '=') return i - pos;
  return std::string_view::npos;
}

bool same_name(std::string_view key, const char* name) {
  for (std::size_t i = 0; i < key.size(); ++i)
    if (key[i] != name[i]) return false;
  return true;
}

}  // namespace

std::optional<std::string_view> find_value(std::string_view text, std::string_view key) {
  std::string_view v;
  if (lookup(text, key, v) != Lookup::found) return std::nullopt;
  return v;
}

void find_values(std::string_view text, std::span<const std::string_view> keys,
                 std::span<std::optional<std::string_view>> values) {
  const std::size_t count = std::min(keys.size(), values.size());
  for (std::size_t i = 0; i < count; ++i) values[i].reset();
  if (text.size() <= 3) return;
  // Each key is decided by the first field that is its own, as in lookup. The keys wait by
  // their length (bit i: keys[i]), so that a field's name is compared with those of its own
  // length alone; a longer key is looked up alone after the pass.
  const std::size_t tracked = std::min<std::size_t>(count, 64);
  std::uint64_t by_length[kNamedKeyMax] = {};
  std::uint64_t long_keys = 0;
  for (std::size_t i = 0; i < tracked; ++i) {
    if (keys[i].size() < kNamedKeyMax)
      by_length[keys[i].size()] |= std::uint64_t{1} << i;
    else
      long_keys |= std::uint64_t{1} << i;
  }
  std::uint64_t undecided = tracked == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << tracked) - 1;
  // A text without line breaks has none in any value: each value then needs no look of its own.
  const bool breaks = holds_line_break(text);
  undecided &= ~long_keys;
  for (std::size_t pos = 0; pos < text.size() && undecided != 0;) {
    // The field [pos, end), closed by the "&" at end unless there is none.
    const void* amp = std::memchr(text.data() + pos, '&', text.size() - pos);
    const std::size_t end =
        amp ? static_cast<std::size_t>(static_cast<const char*>(amp) - text.data()) : text.size();
    const std::size_t n = name_length(text, pos, end);
    if (n != std::string_view::npos) {
      for (std::uint64_t waiting = by_length[n] & undecided; waiting != 0; waiting &= waiting - 1) {
        const std::size_t i = static_cast<std::size_t>(std::countr_zero(waiting));
        if (!same_name(keys[i], text.data() + pos)) continue;
        undecided &= ~(std::uint64_t{1} << i);
        const std::string_view value = text.substr(pos + n + 1, end - pos - n - 1);
        if (amp && (!breaks || !holds_line_break(value))) values[i] = value;
      }
    }
    pos = end + 1;
  }
  // Long keys and keys past the 64th, never expected, are looked up one by one.
  for (std::uint64_t waiting = long_keys; waiting != 0; waiting &= waiting - 1) {
    const std::size_t i = static_cast<std::size_t>(std::countr_zero(waiting));
    values[i] = find_value(text, keys[i]);
  }
  for (std::size_t i = 64; i < count; ++i) values[i] = find_value(text, keys[i]);
}

int select_value(std::string_view text, std::string_view key, std::string& out) {
  return select_value(text, key, out, std::string_view::npos);
}

int select_value(std::string_view text, std::string_view key, std::string& out,
                 std::size_t max_len) {
  std::string_view v;
  switch (lookup(text, key, v)) {
    case Lookup::short_text:
      return kFieldMissing;
    case Lookup::missing:
      out.assign(kNotFoundMark);
      return kFieldMissing;
    case Lookup::found:
      break;
  }
  if (v.size() > max_len) {
    out.assign(kNotFoundMark);
    return kFieldTooLong;
  }
  out.assign(v);
  return kFieldFound;
}

std::optional<std::string_view> request_field(std::string_view text, std::string_view key,
                                              std::size_t max_len) {
  auto v = find_value(text, key);
  if (!v || v->size() > max_len || *v == kNotFoundMark) return std::nullopt;
  return v;
}

int atoi_like(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  long long v = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    v = v * 10 + (text[i] - '0');
    if (v > static_cast<long long>(INT_MAX) + 1) v = static_cast<long long>(INT_MAX) + 1;
  }
  if (negative) v = -v;
  if (v > INT_MAX) v = INT_MAX;
  if (v < INT_MIN) v = INT_MIN;
  return static_cast<int>(v);
}

bool all_digits(std::string_view text, std::size_t max_digits) {
  if (text.empty() || text.size() > max_digits) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

bool holds_line_break(std::string_view text) {
  // memchr twice, not find_first_of, which tests each byte against the set in a call of its own.
  if (text.empty()) return false;
  return std::memchr(text.data(), '\n', text.size()) != nullptr ||
         std::memchr(text.data(), '\r', text.size()) != nullptr;
}

std::string_view strip_line_feed(std::string_view piece) {
  if (!piece.empty() && piece.back() == '\n') piece.remove_suffix(1);
  return piece;
}

int read_config_lines(const std::string& path,
                      const std::function<void(std::string_view line)>& apply_line) {
  std::string content;
  if (!read_file(path, content)) return -1;
  LineReads lines(content, kConfigLineRead);
  while (auto line = lines.next())
    if (line->empty() || (*line)[0] != '#') apply_line(*line);
  return 0;
}

bool apply_config_key(std::string_view line, std::string_view key,
                      const std::function<void(std::string_view value)>& set) {
  if (line.find(key) == std::string_view::npos) return false;
  auto value = find_value(line, key);
  if (!value || *value == kNotFoundMark) return false;
  set(*value);
  return true;
}

void apply_test_key(std::string_view line, int& test_mode) {
  if (line.find("TEST") == std::string_view::npos) return;
  auto value = find_value(line, "TEST");
  test_mode = value && *value == "1" ? 1 : 0;
}

}  // namespace kord

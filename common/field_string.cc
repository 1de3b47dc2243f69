#include "common/field_string.h"

#include <climits>
#include <cstring>

#include "common/line_reads.h"
#include "common/sys_io.h"

namespace kord {
namespace {

enum class Lookup { short_text, missing, found };

// One pass over the text, no library call per field: stored lines are read many times per
// request.
Lookup lookup(std::string_view text, std::string_view key, std::string_view& value) {
  if (text.size() <= 3) return Lookup::short_text;
  const char* p = text.data();
  const std::size_t n = text.size(), k = key.size();
  std::size_t pos = 0;  // always the start of a field
  while (pos < n) {
    if (n - pos > k && p[pos + k] == '=' && std::memcmp(p + pos, key.data(), k) == 0) {
      const std::size_t start = pos + k + 1;
      std::size_t i = start;
      for (; i < n && p[i] != '&'; ++i)
        if (p[i] == '\n' || p[i] == '\r') return Lookup::missing;
      if (i == n) return Lookup::missing;  // no closing "&"
      value = text.substr(start, i - start);
      return Lookup::found;
    }
    while (pos < n && p[pos] != '&') ++pos;
    ++pos;
  }
  return Lookup::missing;
}

}  // namespace

std::optional<std::string_view> find_value(std::string_view text, std::string_view key) {
  std::string_view v;
  if (lookup(text, key, v) != Lookup::found) return std::nullopt;
  return v;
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

std::optional<std::string> request_field(std::string_view text, std::string_view key,
                                         std::size_t max_len) {
  auto v = find_value(text, key);
  if (!v || v->size() > max_len || *v == kNotFoundMark) return std::nullopt;
  return std::string(*v);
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

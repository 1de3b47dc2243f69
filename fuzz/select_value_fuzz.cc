// The field reader against a plain statement of its rule, on arbitrary texts: a key counts only
// where a field starts (the start of the text or right after an "&"), the first such field
// decides, its value runs to the next "&" and must hold no line break; texts of three characters
// or fewer leave the output alone. Any difference aborts.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "common/field_string.h"

namespace {

// Real keys, including pairs where one name ends another ("UIDP" in "EUIDP", "DATE" in "VDATE").
constexpr std::string_view kKeys[] = {"OP",   "TEST",  "UID32", "UIDP", "EUIDP", "EUID",
                                      "DATE", "VDATE", "NIP",   "DEP",  "NAME",  "A"};
constexpr std::string_view kKeyAlphabet = "AEOPT_1";

std::optional<std::string_view> expected_value(std::string_view text, std::string_view key,
                                               bool& short_text) {
  short_text = text.size() <= 3;
  if (short_text) return std::nullopt;
  for (std::size_t p = 0; p < text.size(); ++p) {
    if (p > 0 && text[p - 1] != '&') continue;
    if (text.size() - p <= key.size() || text.compare(p, key.size(), key) != 0 ||
        text[p + key.size()] != '=')
      continue;
    const std::size_t begin = p + key.size() + 1;
    const std::size_t amp = text.find('&', begin);
    if (amp == std::string_view::npos) return std::nullopt;
    std::string_view value = text.substr(begin, amp - begin);
    if (value.find('\n') != std::string_view::npos || value.find('\r') != std::string_view::npos)
      return std::nullopt;
    return value;
  }
  return std::nullopt;
}

[[noreturn]] void differs(const char* what, std::string_view text, std::string_view key) {
  std::fprintf(stderr, "%s: key \"%.*s\", text of %zu bytes\n", what, static_cast<int>(key.size()),
               key.data(), text.size());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  // Byte 0 picks the key: a real one, or a short name from a small alphabet (so that it occurs);
  // byte 1 the field width for the bounded read; the rest is the text.
  std::string key;
  const std::uint8_t pick = data[0];
  if (pick < 128) {
    key = kKeys[pick % std::size(kKeys)];
  } else {
    for (unsigned n = pick % 4, v = pick; n > 0; --n, v /= 7) key += kKeyAlphabet[v % 7];
  }
  const std::size_t width = data[1] % 64;
  const std::string_view text(reinterpret_cast<const char*>(data + 2), size - 2);

  bool short_text = false;
  const std::optional<std::string_view> expected = expected_value(text, key, short_text);

  const std::optional<std::string_view> found = kord::find_value(text, key);
  if (found.has_value() != expected.has_value() || (found && *found != *expected))
    differs("find_value", text, key);

  std::string out = "untouched";
  const int result = kord::select_value(text, key, out);
  if (short_text) {
    if (result != kord::kFieldMissing || out != "untouched") differs("short text", text, key);
  } else if (expected) {
    if (result != kord::kFieldFound || out != *expected) differs("select_value", text, key);
  } else if (result != kord::kFieldMissing || out != kord::kNotFoundMark) {
    differs("missing field", text, key);
  }

  std::string bounded = "untouched";
  const int bounded_result = kord::select_value(text, key, bounded, width);
  if (short_text) {
    if (bounded_result != kord::kFieldMissing || bounded != "untouched")
      differs("short text, bounded", text, key);
  } else if (expected && expected->size() <= width) {
    if (bounded_result != kord::kFieldFound || bounded != *expected) differs("bounded", text, key);
  } else if (expected) {
    if (bounded_result != kord::kFieldTooLong || bounded != kord::kNotFoundMark)
      differs("too long", text, key);
  } else if (bounded_result != kord::kFieldMissing || bounded != kord::kNotFoundMark) {
    differs("missing field, bounded", text, key);
  }
  return 0;
}

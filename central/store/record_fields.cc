#include "central/store/record_fields.h"

#include <array>
#include <cstring>
#include <optional>
#include <utility>

#include "central/store/record_files.h"
#include "central/store/storage.h"
#include "common/field_string.h"

namespace kord {

namespace {

// Layouts up to this many fields are read from the text in one pass.
constexpr std::size_t kOnePassFields = 32;

}  // namespace

bool take_values(std::string_view text, FieldLayout layout, RecordFields& fields,
                 std::span<std::optional<std::string_view>> found) {
  const bool found_asked = found.size() >= layout.size();
  bool fits = true;
  if (layout.size() > kOnePassFields) {
    for (std::size_t i = 0; i < layout.size(); ++i) {
      const std::optional<std::string_view> value = find_value(text, layout[i].key);
      if (found_asked) found[i] = value;
      fits &= take_found_value(value, layout[i].width, fields.*layout[i].member);
    }
    return fits;
  }
  std::array<std::string_view, kOnePassFields> keys;
  std::array<std::optional<std::string_view>, kOnePassFields> own;
  const auto values = (found_asked ? found : std::span(own)).first(layout.size());
  for (std::size_t i = 0; i < layout.size(); ++i) keys[i] = layout[i].key;
  find_values(text, std::span(keys).first(layout.size()), values);
  for (std::size_t i = 0; i < layout.size(); ++i)
    fits &= take_found_value(values[i], layout[i].width, fields.*layout[i].member);
  return fits;
}

bool build_line(FieldLayout layout, const RecordFields& fields, bool stamped, std::string& out) {
  // Written into a buffer of the longest line, one copy a piece, not appended piece by piece.
  char line[kMaxRecordLine + 1];
  std::size_t size = 0;
  auto put = [&](std::string_view piece) {
    if (piece.size() > sizeof line - size) return false;
    std::memcpy(line + size, piece.data(), piece.size());
    size += piece.size();
    return true;
  };
  bool fits = true;
  for (const FieldSlot& slot : layout) {
    fits = fits && put(slot.key) && put("=") && put(fields.*slot.member) && put("&");
    if (!fits) break;
  }
  if (fits) {
    constexpr std::size_t kStampRoom = 32;  // "DATE=YYYYMMDD-hh:mm:ss&"
    out.reserve(size + kStampRoom);
    out.assign(line, size);
    if (stamped) (void)append_date_stamp(out);  // left out when the clock cannot be read
  }
  if (!fits || out.size() > kMaxRecordLine) {
    out.clear();
    return false;
  }
  return true;
}

}  // namespace kord

#include "central/store/record_fields.h"

#include <array>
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

bool take_values(std::string_view text, FieldLayout layout, RecordFields& fields) {
  bool fits = true;
  if (layout.size() > kOnePassFields) {
    for (const FieldSlot& slot : layout)
      fits &= take_value(text, slot.key, slot.width, fields.*slot.member);
    return fits;
  }
  std::array<std::string_view, kOnePassFields> keys;
  std::array<std::optional<std::string_view>, kOnePassFields> values;
  for (std::size_t i = 0; i < layout.size(); ++i) keys[i] = layout[i].key;
  find_values(text, std::span(keys).first(layout.size()), std::span(values).first(layout.size()));
  for (std::size_t i = 0; i < layout.size(); ++i)
    fits &= take_found_value(values[i], layout[i].width, fields.*layout[i].member);
  return fits;
}

bool build_line(FieldLayout layout, const RecordFields& fields, bool stamped, std::string& out) {
  std::string line;
  line.reserve(kMaxRecordLine + 1);
  for (const FieldSlot& slot : layout) {
    line.append(slot.key);
    line += '=';
    line.append(fields.*slot.member);
    line += '&';
  }
  if (stamped) (void)append_date_stamp(line);  // left out when the clock cannot be read
  if (line.size() > kMaxRecordLine) {
    out.clear();
    return false;
  }
  out = std::move(line);
  return true;
}

}  // namespace kord

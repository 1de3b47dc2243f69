#include "central/store/record_fields.h"

#include <utility>

#include "central/store/record_files.h"
#include "central/store/storage.h"

namespace kord {

bool take_values(std::string_view text, FieldLayout layout, RecordFields& fields) {
  bool fits = true;
  for (const FieldSlot& slot : layout)
    fits &= take_value(text, slot.key, slot.width, fields.*slot.member);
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
  std::string stamp;
  if (stamped && date_stamp(stamp) == 0) line += stamp;
  if (line.size() > kMaxRecordLine) {
    out.clear();
    return false;
  }
  out = std::move(line);
  return true;
}

}  // namespace kord

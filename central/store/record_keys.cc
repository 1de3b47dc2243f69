/*
 * Gathers a request's keys without duplicates and tests two such sets for a common one, the two
 * flags deciding before any key is compared.
 */
#include "central/store/record_keys.h"

#include <algorithm>

#include "common/field_string.h"

namespace kord {
namespace {

void add_key(std::vector<std::string>& keys, char area, std::string_view value) {
  // "null" and an empty value name no record.
  if (value.empty() || value == kNoValueMark) return;
  // The area letter keeps equal values apart: 123 becomes "P123" or "U123".
  std::string key(1, area);
  key.append(value);
  if (std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(std::move(key));
}

}  // namespace

void RecordKeys::add_pesel_area(std::string_view number) {
  // Set even when add_key drops the value; with no keys, the set then overlaps only through every.
  any = true;
  add_key(keys, 'P', number);
}

void RecordKeys::add_uid32_area(std::string_view id) {
  any = true;
  add_key(keys, 'U', id);
}

void RecordKeys::add(const RecordKeys& other) {
  any = any || other.any;
  every = every || other.every;
  for (const std::string& k : other.keys)
    if (std::find(keys.begin(), keys.end(), k) == keys.end()) keys.push_back(k);
}

bool RecordKeys::overlaps(const RecordKeys& other) const {
  // Comes first, so every without any overlaps nothing.
  if (!any || !other.any) return false;
  if (every || other.every) return true;
  for (const std::string& k : keys)
    if (std::find(other.keys.begin(), other.keys.end(), k) != other.keys.end()) return true;
  return false;
}

}  // namespace kord

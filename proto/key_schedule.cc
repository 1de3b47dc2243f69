// The key-schedule settings: read once from keyschedule.config, checked before use, because two
// ends that disagree on them cannot read each other's frames and a weak set of values (two dates
// with one key, a key number that wraps) would quietly weaken every frame.

#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>
#include <string_view>

#include "common/field_string.h"
#include "proto/scrambler.h"

namespace kord {
namespace {

__extension__ typedef __int128 Int128;

// The largest value of w1*D + w3*M over all dates, and the smallest.
std::int64_t max_day_part(const KeySchedule& s) { return s.w1 * 366 + s.w3 * 11; }
std::int64_t min_day_part(const KeySchedule& s) { return s.w1 * 1; }

struct KeyField {
  const char* name;
  std::uint64_t limit;  // larger values are refused before any arithmetic on them
};

// In the order they are read and reported.
constexpr KeyField kKeyFields[] = {
    {"KEY_FACTOR", std::numeric_limits<std::int32_t>::max()},
    {"KEY_W1", std::numeric_limits<std::int32_t>::max()},
    {"KEY_W2", std::numeric_limits<std::int32_t>::max()},
    {"KEY_W3", std::numeric_limits<std::int32_t>::max()},
    {"KEY_FALLBACK", std::numeric_limits<std::int32_t>::max()},
    {"KEY_POWER", 10},
    {"KEY_MODULUS", std::numeric_limits<std::uint64_t>::max()},
};
constexpr std::size_t kKeyFieldCount = sizeof kKeyFields / sizeof kKeyFields[0];

void store(KeySchedule& s, std::size_t field, std::uint64_t v) {
  switch (field) {
    case 0: s.factor = static_cast<std::int64_t>(v); break;
    case 1: s.w1 = static_cast<std::int64_t>(v); break;
    case 2: s.w2 = static_cast<std::int64_t>(v); break;
    case 3: s.w3 = static_cast<std::int64_t>(v); break;
    case 4: s.fallback = static_cast<std::int64_t>(v); break;
    case 5: s.power = static_cast<int>(v); break;
    default: s.modulus = v; break;
  }
}

std::string field_text(std::string_view name, std::string_view value) {
  return std::string(name) + "=" + std::string(value);
}

}  // namespace

bool key_schedule_usable(const KeySchedule& s, std::string* problem) {
  auto refuse = [&](std::string why) {
    if (problem) *problem = std::move(why);
    return false;
  };
  constexpr std::int64_t kInt32Max = std::numeric_limits<std::int32_t>::max();
  if (s.factor < 1 || s.w1 < 1 || s.w2 < 1 || s.w3 < 1)
    return refuse("KEY_FACTOR, KEY_W1, KEY_W2 and KEY_W3 must be positive whole numbers");
  if (s.factor > kInt32Max || s.w1 > kInt32Max || s.w2 > kInt32Max || s.w3 > kInt32Max)
    return refuse("key numbers overflow 32 bits: a weight or the factor exceeds 2147483647");
  if (s.power < 2 || s.power > 10)
    return refuse("KEY_POWER=" + std::to_string(s.power) + " is outside 2..10");
  if (s.modulus < (std::uint64_t{1} << 47) || s.modulus >= (std::uint64_t{1} << 48))
    return refuse("KEY_MODULUS=" + std::to_string(s.modulus) +
                  " is not a 48-bit number (140737488355328..281474976710655)");
  // Within a year the day of the year alone tells dates apart; across years the year's weight
  // must outrun everything the day and month add, or two dates share one key.
  if (s.w2 <= max_day_part(s) - min_day_part(s))
    return refuse("KEY_W2=" + std::to_string(s.w2) +
                  " is too small: dates of different years would share a key number (it must "
                  "exceed 365*KEY_W1 + 11*KEY_W3 = " +
                  std::to_string(max_day_part(s) - min_day_part(s)) + ")");
  // Every factor below 2^31 and weights below 2^31: the product stays far inside 128 bits.
  const Int128 largest =
      static_cast<Int128>(s.factor) * (s.w2 * static_cast<Int128>(kLastKeyYear) + max_day_part(s));
  if (largest > kInt32Max)
    return refuse("key numbers overflow 32 bits: the last day of " +
                  std::to_string(kLastKeyYear) + " would give more than 2147483647");
  // 0 and 1 are fixed points of the key generator: the whole day key would be one byte.
  if (s.fallback < 2 || s.fallback > kInt32Max)
    return refuse("KEY_FALLBACK=" + std::to_string(s.fallback) + " is not in 2..2147483647");
  if (s.fallback % s.factor == 0) {
    // Any day-part a date might add (months and days taken independently, which is stricter
    // than the calendar).
    const std::int64_t inner = s.fallback / s.factor;
    for (int month = 0; month <= 11; ++month) {
      for (int day = 1; day <= 366; ++day) {
        std::int64_t rest = inner - s.w1 * day - s.w3 * month;
        if (rest <= 0 || rest % s.w2 != 0) continue;
        std::int64_t year = rest / s.w2;
        if (year >= kFirstKeyYear && year <= kLastKeyYear)
          return refuse("KEY_FALLBACK=" + std::to_string(s.fallback) +
                        " is the key number of a date in " + std::to_string(year));
      }
    }
  }
  return true;
}

bool load_key_schedule(const std::string& path, std::string* problem) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0 && errno == ENOENT) {
    std::fprintf(stderr, "warning: %s not found, using the built-in key schedule\n", path.c_str());
    set_key_schedule(KeySchedule{});
    return true;
  }

  KeySchedule loaded;
  std::string first_problem;
  auto apply_line = [&](std::string_view line) {
    for (std::size_t f = 0; f < kKeyFieldCount; ++f) {
      const KeyField& field = kKeyFields[f];
      apply_config_key(line, field.name, [&](std::string_view value) {
        std::uint64_t v = 0;
        auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
        if (!all_digits(value) || ec != std::errc() || end != value.data() + value.size()) {
          if (first_problem.empty())
            first_problem = field_text(field.name, value) + " is not a decimal number";
          return;
        }
        if (v > field.limit) {
          if (first_problem.empty())
            first_problem = field_text(field.name, value) + (f == 5 ? " is outside 2..10"
                                                                : " does not fit in 32 bits");
          return;
        }
        store(loaded, f, v);
      });
    }
  };
  if (read_config_lines(path, apply_line) != 0) {
    if (problem) *problem = path + ": cannot be read";
    return false;
  }
  if (first_problem.empty()) key_schedule_usable(loaded, &first_problem);
  if (!first_problem.empty()) {
    if (problem) *problem = path + ": " + first_problem;
    return false;
  }
  set_key_schedule(loaded);
  return true;
}

}  // namespace kord

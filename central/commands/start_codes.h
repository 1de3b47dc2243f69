#pragma once
// Start codes: issued to local callers, filed in the START area, checked by anyone.

#include <cstddef>
#include <string>
#include <string_view>

namespace kord {

// Draws of a new code before the issue gives up because every draw was already on file.
inline constexpr int kMaxStartCodeDraws = 100;

enum class CodeLookup {
  on_file,     // a line with the code, valid as mode asks
  not_on_file, // no such line (or no file), or its VDATE has passed
  unreadable,  // the file is there but cannot be read (logged): nothing can be said
};
// on_file when the file holds a line whose CODE equals code and, unless mode is "null", that
// line's VDATE (absent or "null": never expires) is today or later. Only the first line with
// that CODE is looked at.
[[nodiscard]] CodeLookup check_line_in_file(const std::string& path, std::string_view code,
                                            std::string_view mode);

// Whether the leading digits of date (YYYYMMDD) name today or a later day, an earlier one, or
// cannot be told for want of the clock.
enum class DateCheck { today_or_later, earlier, no_clock };
[[nodiscard]] DateCheck valid_date(std::string_view date);

// Where "get_start_code" takes its codes from (gen_start_code unless replaced). Returns the source
// that was in place, so that a test replaying known codes can put it back.
using StartCodeSource = int (*)(std::string& out);
StartCodeSource set_start_code_source(StartCodeSource source);

}  // namespace kord

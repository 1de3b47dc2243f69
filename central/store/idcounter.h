#pragma once
// The counter of special personal numbers ("RS" and nine digits). Its file holds the last
// number handed out; a number is recorded there, atomically, before it is printed, so that no
// number is ever handed out twice, whatever stops the program.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kord {

inline constexpr std::uint32_t kLastSpecialNumber = 999'999'999;
inline constexpr std::string_view kSpecialPrefix = "RS";

// The last number handed out, from the counter file's content: one to nine digits and at most
// one closing line feed. nullopt for anything else (the file is then refused, not repaired).
[[nodiscard]] std::optional<std::uint32_t> parse_counter(std::string_view content);
// The counter file's content for a last number: nine digits and a line feed.
std::string format_counter(std::uint32_t last);

struct CounterAnswer {
  std::string printed;    // "RS" + nine digits, or "null"
  std::string complaint;  // why it is "null", for standard error; empty when a number came
};

// Takes the number after the one recorded in counter_path and records it. A missing file counts
// as no number handed out yet. "null" when the counter is exhausted, its file is corrupt or
// cannot be read, or the new number cannot be recorded. Runs are serialised by a lock on the
// file's directory, so two counters started together never print the same number.
CounterAnswer next_special_number(const std::string& counter_path);

}  // namespace kord

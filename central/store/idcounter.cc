/*
 * Hands out consecutive numbers from a counter kept in a small text file. next_special_number
 * holds an exclusive lock on the file's directory while it reads the last number through
 * parse_counter, adds one and writes it back in format_counter's form; only then does it return
 * the printed text. A failed step leaves through refuse, with the null mark and a reason.
 */
#include "central/store/idcounter.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <cstdio>

#include "common/field_string.h"
#include "common/sys_io.h"

namespace kord {
namespace {

constexpr std::size_t kCounterDigits = 9;

CounterAnswer refuse(std::string complaint) {
  return CounterAnswer{std::string(kNoValueMark), std::move(complaint)};
}

std::string directory_of(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

std::optional<std::uint32_t> parse_counter(std::string_view content) {
  if (!content.empty() && content.back() == '\n') content.remove_suffix(1);
  // Nine digits reach 999,999,999 at most, so the sum below cannot overflow 32 bits.
  if (!all_digits(content, kCounterDigits)) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : content) value = value * 10 + static_cast<std::uint32_t>(c - '0');
  return value;
}

std::string format_counter(std::uint32_t last) {
  char text[kCounterDigits + 2];
  std::snprintf(text, sizeof text, "%09u\n", static_cast<unsigned>(last));
  return text;
}

CounterAnswer next_special_number(const std::string& counter_path) {
  // The lock lives on the directory: the file itself is replaced by every run.
  UniqueFd dir = open_file(directory_of(counter_path), O_RDONLY | O_DIRECTORY);
  if (!dir) return refuse(errno_text(directory_of(counter_path), errno));
  int locked;
  do {
    // A signal can interrupt the wait, hence the retry. The lock is held until dir closes at
    // return, so reading and writing count as one step.
    locked = ::flock(dir.get(), LOCK_EX);
  } while (locked != 0 && errno == EINTR);
  if (locked != 0) return refuse(errno_text("lock " + directory_of(counter_path), errno));

  std::uint32_t last = 0;
  std::string content;
  if (read_file(counter_path, content)) {
    auto parsed = parse_counter(content);
    if (!parsed)
      return refuse(counter_path + ": not a counter file (expected the last number handed out)");
    last = *parsed;
  } else if (file_exists(counter_path)) {
    // Counting from zero here would hand out old numbers again. Only a missing file leaves last at
    // 0, which makes the first number RS000000001.
    return refuse(errno_text(counter_path, errno));
  }

  if (last >= kLastSpecialNumber) return refuse(counter_path + ": every number is handed out");
  const std::uint32_t next = last + 1;
  if (!replace_file_atomically(counter_path, format_counter(next)))
    return refuse(errno_text("write " + counter_path, errno));

  std::string printed(kSpecialPrefix);
  printed += format_counter(next);
  printed.pop_back();  // its line feed
  return CounterAnswer{printed, {}};
}

}  // namespace kord

#pragma once
// The identifiers the registry issues (UID32, EUID, start codes) are drawn here, and callers'
// addresses judged; the numbers that come from outside (PESEL, NIP, REGON, special numbers) are
// checked by check_form_pesel (proto/numbers.h), which the local nodes share.

#include <cstddef>
#include <ctime>
#include <string>
#include <string_view>

#include "proto/numbers.h"

namespace kord {

inline constexpr std::size_t kStartCodeLength = 24;
// 1 when the caller's dotted IPv4 address is on a local network (127/8, 10/8, 192.168/16).
// allowed is always "null", which selects that rule.
int filtr_lan_ip(std::string_view address, std::string_view allowed = "null");
// n (at most 64) random characters: mode 1 digits, 2 uppercase, 3 lowercase. 0, or -1. Every
// character of the alphabet is equally likely: a random byte that does not divide evenly by the
// alphabet's size is drawn again.
[[nodiscard]] int true_random_generator(std::string& out, std::size_t n, int mode);
// CLOCK_REALTIME as decimal texts; 0, or -1 with both "NULL".
[[nodiscard]] int read_realtime_clock(std::string& seconds, std::string& nanoseconds);
[[nodiscard]] int gen_UID32_TRUE(std::string& out);
// A new EUID different from the one inout holds on entry; 0, or -1.
[[nodiscard]] int gen_EUID_TRUE(std::string& inout);
[[nodiscard]] int gen_UID64T(std::string& uid32_out, std::string& euid_inout);
[[nodiscard]] int gen_start_code(std::string& out);

// Where the generators read the random source and the clock. Tests replace them to fix a draw
// and to reach the failure paths; a null member means the real one.
struct IdentifierSources {
  int (*random)(void* buffer, std::size_t n) = nullptr;  // as dev_urandom
  int (*realtime)(timespec* ts) = nullptr;               // as clock_gettime(CLOCK_REALTIME)
};
void set_identifier_sources(const IdentifierSources& sources);

}  // namespace kord

#include "central/store/identifiers.h"

#include <time.h>

#include <cerrno>
#include <cstdint>

#include "common/ipv4_network.h"
#include "proto/scrambler.h"

namespace kord {
namespace {

constexpr std::size_t kMaxRandomChars = 64;
constexpr int kEuidDraws = 20;
// Refills of refused bytes one random draw may take: at 22 refused bytes in 256 the chance of
// needing them all is below 1e-60.
constexpr int kMaxRefills = 64;
// Read beyond the characters asked for: with 16 more bytes, 32 letters need a second read about
// once in a billion draws, 64 letters about once in six thousand.
constexpr std::size_t kSpareBytes = 16;

IdentifierSources sources;

}  // namespace

int filtr_lan_ip(std::string_view address, std::string_view allowed) {
  if (allowed != "null") return address == allowed ? 1 : 0;
  // The address as the loop wrote it never has leading zeros; one given otherwise reads as
  // decimal all the same.
  auto a = parse_ipv4_address(address, LeadingZeros::allowed);
  if (!a) return 0;
  const std::uint32_t first = *a >> 24, second = *a >> 16 & 0xff;
  return first == 127 || first == 10 || (first == 192 && second == 168) ? 1 : 0;
}

int true_random_generator(std::string& out, std::size_t n, int mode) {
  char base;
  unsigned modulus;
  switch (mode) {
    case 1: base = '0', modulus = 10; break;
    case 2: base = 'A', modulus = 26; break;
    case 3: base = 'a', modulus = 26; break;
    default: return -1;
  }
  if (n > kMaxRandomChars) return -1;
  // Only the bytes below the largest multiple of the modulus map evenly onto the alphabet (250
  // for digits, 234 for letters); the others are drawn again.
  const unsigned limit = 256 - 256 % modulus;
  char drawn[kMaxRandomChars];
  std::size_t have = 0;
  for (int refill = 0; have < n; ++refill) {
    // A source that keeps giving only refused bytes is broken, not unlucky.
    if (refill == kMaxRefills) return -1;
    // A few bytes to spare make a second read of the source rare; those left over are dropped.
    const std::size_t want = n - have + kSpareBytes;
    std::uint8_t bytes[kMaxRandomChars + kSpareBytes];
    // The scrambler's reader of the kernel source: getrandom, the checked device as fallback.
    if ((sources.random ? sources.random(bytes, want) : dev_urandom(bytes, want)) != 0) return -1;
    for (std::size_t i = 0; i < want && have < n; ++i)
      if (bytes[i] < limit) drawn[have++] = static_cast<char>(base + bytes[i] % modulus);
  }
  out.assign(drawn, n);
  return 0;
}

int read_realtime_clock(std::string& seconds, std::string& nanoseconds) {
  struct timespec ts;
  if ((sources.realtime ? sources.realtime(&ts) : ::clock_gettime(CLOCK_REALTIME, &ts)) != 0) {
    seconds.assign("NULL");
    nanoseconds.assign("NULL");
    return -1;
  }
  seconds = std::to_string(static_cast<long long>(ts.tv_sec));
  nanoseconds = std::to_string(static_cast<long long>(ts.tv_nsec));
  return 0;
}

int gen_UID32_TRUE(std::string& out) {
  std::string random_digits, letters, seconds, nanoseconds;
  if (true_random_generator(random_digits, kIdentifierLength, 1) != 0 ||
      true_random_generator(letters, 3, 2) != 0 || read_realtime_clock(seconds, nanoseconds) != 0) {
    out.assign("NULL");
    return -1;
  }
  const std::string clock = seconds + nanoseconds;
  std::string result = random_digits;
  result.replace(0, 3, letters);
  // The clock's first three digits give way to the letters; random digits fill the rest.
  const std::size_t clock_end = clock.size() < kIdentifierLength ? clock.size() : kIdentifierLength;
  for (std::size_t i = 3; i < clock_end; ++i) result[i] = clock[i];
  out = std::move(result);
  return 0;
}

int gen_EUID_TRUE(std::string& inout) {
  std::string letters;
  for (int draw = 0; draw < kEuidDraws; ++draw) {
    if (true_random_generator(letters, kIdentifierLength, 3) != 0) {
      inout.assign("NULL");
      return -1;
    }
    if (letters != inout) {
      inout = std::move(letters);
      return 0;
    }
  }
  return -1;
}

int gen_UID64T(std::string& uid32_out, std::string& euid_inout) {
  if (gen_UID32_TRUE(uid32_out) != 0) return -1;
  if (gen_EUID_TRUE(euid_inout) != 0) return -1;
  return 0;
}

int gen_start_code(std::string& out) {
  std::string letters;
  if (true_random_generator(letters, 20, 2) != 0) return -1;
  std::string code;
  code.reserve(kStartCodeLength);
  for (int group = 0; group < 5; ++group) {
    if (group > 0) code += '-';
    code.append(letters, static_cast<std::size_t>(group) * 4, 4);
  }
  out = std::move(code);
  return 0;
}

void set_identifier_sources(const IdentifierSources& s) { sources = s; }

}  // namespace kord

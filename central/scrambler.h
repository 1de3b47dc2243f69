#pragma once
// The scrambled frame of vexaKORD: a text of at most 511 characters in 1024 bytes. Even bytes
// carry the text masked with noise, odd bytes the noise masked with a day key that each end
// derives from its local date and the shared key schedule. No key material travels.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/server_frame.h"

namespace kord {

// Key-schedule settings: a secret shared by the central server and the local nodes.
struct KeySchedule {
  std::int64_t factor = 173;           // F
  std::int64_t w1 = 3;                 // weight of the day of the year (1..366)
  std::int64_t w2 = 1201;              // weight of the four-digit year
  std::int64_t w3 = 7;                 // weight of the month (0..11)
  std::int64_t fallback = 1234567891;  // key number used when the clock cannot be read
  int power = 7;                       // E, 2..10
  std::uint64_t modulus = 281474976710597ULL;  // Q, a 48-bit number
};

inline constexpr const char* kKeyScheduleFile = "keyschedule.config";

// Loads the key schedule from path into the scrambler. A missing file keeps the built-in values
// and prints one warning line on standard error; returns true. A file with an unusable value
// returns false with a message in *problem and changes nothing.
bool load_key_schedule(const std::string& path, std::string* problem);
const KeySchedule& key_schedule();
void set_key_schedule(const KeySchedule& schedule);  // tests

// text (cut to 511 characters) into the 1024-byte frame.
void codeV1(std::string_view text, std::uint8_t* frame);
// frame into out[0..511] and a NUL at out[512]; the frame's odd bytes then hold the noise.
void decodeV1(std::uint8_t* frame, char* out);

// Brings the day key up to date for the local date.
void check_key_number();
// Today's key number; 0, or -1 (fallback stored) when the clock cannot be read.
int key_number(std::int32_t* out);
// The key number of a given local date: year (four digits), month 0..11, day of year 1..366.
std::int32_t key_number_for(int year, int month0, int yday1);

void RSA_srand(std::uint32_t seed);
std::int32_t RSA_rand();
// Product of two decimal digit strings, exactly len(a)+len(b) digits.
std::string multiply(std::string_view a, std::string_view b);
// Remainder of a decimal digit string by m; -1 when m is 0.
std::int64_t mod(std::string_view digits, std::int64_t m);

// n bytes (n even) of noise, each 0..254.
void noise_gen(std::uint8_t* buffer, std::size_t n);
std::uint64_t xorshf96();
// n bytes from the kernel's random source; 0, or -1 with errno EIO.
int dev_urandom(void* buffer, std::size_t n);

struct Md5Digest {
  std::uint32_t h0, h1, h2, h3;
};
Md5Digest md5(const void* data, std::size_t length);
// 32 lowercase hexadecimal digits of the MD5 of text into hex, the folded 32-bit seed into seed.
int md5lib(std::string_view text, std::string& hex, std::uint32_t& seed);

// The current day key buffer (512 bytes), for tests.
const std::uint8_t* key_buffer();

}  // namespace kord

#pragma once
// The scrambled frame of vexaKORD: a text of at most 511 characters in 1024 bytes. Even bytes
// carry the text masked with noise, odd bytes the noise masked with a day key that each end
// derives from its local date and the shared key schedule. No key material travels.

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <span>
#include <string>
#include <string_view>

#include "proto/frame.h"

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

// Years for which a date has a key number; a clock outside them counts as unreadable.
inline constexpr int kFirstKeyYear = 1900;
inline constexpr int kLastKeyYear = 9999;

// Loads the key schedule from path into the scrambler. A missing file keeps the built-in values
// and prints one warning line on standard error; returns true. A file that cannot be read or
// holds an unusable value returns false with a message in *problem and changes nothing. Keys
// absent from the file keep their built-in values.
[[nodiscard]] bool load_key_schedule(const std::string& path, std::string* problem);
// True when every date of kFirstKeyYear..kLastKeyYear gets its own positive 32-bit key number,
// the fallback is none of them, E is 2..10 and Q has 48 bits; otherwise false and *problem.
bool key_schedule_usable(const KeySchedule& schedule, std::string* problem);
const KeySchedule& key_schedule();
// Installs a schedule as is (tests); the day key is rebuilt at the next frame.
void set_key_schedule(const KeySchedule& schedule);

// text (up to its first NUL, cut to 511 characters) into the 1024-byte frame.
void codeV1(std::string_view text, std::uint8_t* frame);
// frame into out[0..511] and a NUL at out[512]; the frame's odd bytes then hold the noise.
void decodeV1(std::uint8_t* frame, char* out);

// Brings the day key up to date for the local date.
void check_key_number();
// Today's key number; 0, or -1 (fallback stored) when the clock cannot be read or lies outside
// kFirstKeyYear..kLastKeyYear.
int key_number(std::int32_t* out);
// The key number of a given local date: year (four digits), month 0..11, day of year 1..366.
// The fallback for a year outside kFirstKeyYear..kLastKeyYear.
std::int32_t key_number_for(int year, int month0, int yday1);
// The 512-byte day key of a key number under the current schedule (reseeds the key generator).
void build_key_buffer(std::int32_t key_number, std::uint8_t* out);
// The current day key buffer (512 bytes), and how many times it was built since start-up.
const std::uint8_t* key_buffer();
std::uint64_t key_buffer_builds();

// The key generator: its state set to a seed, and its next value (the state raised to the power
// E modulo Q, which becomes the new state) as a signed 32-bit integer.
void seed_key_generator(std::uint32_t seed);
std::int32_t next_key_value();
// Product of two decimal digit strings, exactly len(a)+len(b) digits ("2" * "3" = "06"). Empty
// when an argument is empty, holds a non-digit, or the product would not fit in 999 digits.
std::string multiply(std::string_view a, std::string_view b);
// Remainder of a decimal digit string by m; -1 when m is 0 or the text holds a non-digit.
std::int64_t mod(std::string_view digits, std::int64_t m);

// n bytes (n even) of noise, each 0..254.
void noise_gen(std::uint8_t* buffer, std::size_t n);
// The noise's vector instructions: AVX2 where the processor has them (the default), or the
// baseline SSE2 alone (true; the tests compare both). The bytes are the same.
void set_noise_baseline_only(bool baseline_only);
// n bytes from the kernel's random source (getrandom); 0, or -1 with errno EIO. Falls back to
// read_random_device("/dev/urandom") only where the system call is unavailable.
[[nodiscard]] int dev_urandom(void* buffer, std::size_t n);
// n bytes from a random character device, which must answer RNDGETENTCNT; 0, or -1 with EIO.
[[nodiscard]] int read_random_device(const char* path, void* buffer, std::size_t n);

// The C library's srand/rand generator (additive feedback, 31 words of state), reimplemented
// without the lock rand() takes at every call: next() gives the outputs that rand() gives after
// srand(seed), in the same order.
class PlatformRandom {
 public:
  explicit PlatformRandom(std::uint32_t seed);
  std::int32_t next() {
    std::int32_t out;
    fill(&out, 1);
    return out;
  }
  void fill(std::int32_t* out, std::size_t count);
  // The state words of the next outputs, at least one and at most count (count > 0): each output
  // is its word shifted right by one. Valid until the next call.
  std::span<const std::uint32_t> take_words(std::size_t count);

 private:
  // r[i] = r[i-31] + r[i-3]: the last 32 words hold both, and are 8 whole vectors of 4 words.
  static constexpr std::size_t kKept = 32;
  // The 344 words before the first output and 256 outputs: one noise block takes one run.
  static constexpr std::size_t kWords = 600;
  void extend();  // keeps the last kKept words at the front and computes the words after them

  alignas(32) std::uint32_t words_[kWords];
  std::size_t next_;  // index in words_ of the next output's word
};

// 32 lowercase hexadecimal digits of the MD5 of text (libcrypto's) into hex, the folded 32-bit
// seed into seed: 0, or -1 when the library cannot digest (both left as they were).
[[nodiscard]] int md5lib(std::string_view text, std::string& hex, std::uint32_t& seed);

// Where the scrambler reads the clock and the random source. Tests replace them to reach the
// fallback paths; a null member means the real one.
struct ScramblerSources {
  std::time_t (*now)() = nullptr;                        // -1 when the clock cannot be read
  int (*random)(void* buffer, std::size_t n) = nullptr;  // as dev_urandom
  int (*realtime)(timespec* ts) = nullptr;               // as clock_gettime(CLOCK_REALTIME)
};
void set_scrambler_sources(const ScramblerSources& sources);

}  // namespace kord

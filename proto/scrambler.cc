#include "proto/scrambler.h"

#include <fcntl.h>
#include <linux/random.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <openssl/evp.h>
#include <pthread.h>
#include <unistd.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cerrno>
#include <pthread.h>

#include <cstring>
#include <string>

#include "common/sys_io.h"
#include "common/unique_fd.h"

namespace kord {
namespace {

__extension__ typedef unsigned __int128 Uint128;
__extension__ typedef __int128 Int128;

// Module state: one instance per process, used from the single server thread only.
KeySchedule schedule;
std::int32_t today_key_number = 0;  // key number last computed
std::int32_t built_key_number = 0;  // key number day_key was built from, once key_built
bool key_built = false;             // no date's number can stand for "never built"
std::uint8_t day_key[PLAIN_SIZE];   // the day key K
std::uint64_t key_builds = 0;
std::uint32_t key_generator_state = 0;
ScramblerSources sources;

// The local date changes at most once between `from` and `until`: at `until`. Reading the
// clock costs a few nanoseconds, breaking it down into a local date far more, so the key number
// is kept for the rest of the day.
struct DayWindow {
  bool valid = false;
  std::time_t from = 0, until = 0;
  std::int32_t key = 0;
} day;

constexpr std::uint32_t kXorshiftY = 362436069;  // Marsaglia's starting values
constexpr std::uint32_t kXorshiftZ = 521288629;
// Added to the time in seconds when neither the random source nor the fine clock answers.
constexpr std::uint32_t kSeed1ClockOffset = 17;
constexpr std::uint32_t kSeed2ClockOffset = 4099;

constexpr std::size_t kTextMax = PLAIN_SIZE - 1;
constexpr std::size_t kProductCapacity = 1000;  // digits of a product, terminator included

std::time_t read_clock() { return sources.now ? sources.now() : std::time(nullptr); }

std::uint32_t load_le32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
         std::uint32_t{p[3]} << 24;
}

inline std::uint64_t xorshift_step(std::uint64_t& a, std::uint64_t& b, std::uint64_t& c) {
  a ^= a << 16;
  a ^= a >> 5;
  a ^= a << 1;
  std::uint64_t t = a;
  a = b;
  b = c;
  c = t ^ a ^ b;
  return c;
}

// The first second of the next local day after `now`, whose date is `local`; now + 1 when the
// time zone makes that uncertain, so that the date is simply looked at again.
std::time_t next_local_midnight(const std::tm& local, std::time_t now) {
  std::tm next = local;
  next.tm_mday += 1;
  next.tm_hour = next.tm_min = next.tm_sec = 0;
  next.tm_isdst = -1;
  const std::time_t midnight = std::mktime(&next);
  if (midnight == static_cast<std::time_t>(-1) || midnight <= now) return now + 1;
  const std::time_t last_second = midnight - 1;
  std::tm before, after;
  if (!localtime_r(&last_second, &before) || !localtime_r(&midnight, &after)) return now + 1;
  auto same_date = [&](const std::tm& t) {
    return t.tm_yday == local.tm_yday && t.tm_year == local.tm_year;
  };
  return same_date(before) && !same_date(after) ? midnight : now + 1;
}

std::uint32_t clock_seed(std::uint32_t offset) {
  timespec ts;
  int rc = sources.realtime ? sources.realtime(&ts) : clock_gettime(CLOCK_REALTIME, &ts);
  if (rc == 0) {
    std::string hex;
    std::uint32_t seed = 0;
    if (md5lib(std::to_string(ts.tv_sec) + std::to_string(ts.tv_nsec), hex, seed) == 0)
      return seed;
  }
  return static_cast<std::uint32_t>(read_clock()) + offset;
}

}  // namespace

int md5lib(std::string_view text, std::string& hex, std::uint32_t& seed) {
  static constexpr char kHexDigits[] = "0123456789abcdef";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &length, EVP_md5(), nullptr) != 1 ||
      length != 16)
    return -1;
  hex.resize(32);
  for (int i = 0; i < 16; ++i) {
    hex[2 * i] = kHexDigits[digest[i] >> 4];
    hex[2 * i + 1] = kHexDigits[digest[i] & 15];
  }
  // The four 8-digit groups of the hexadecimal text, as numbers, folded together.
  std::uint32_t folded = 0;
  for (int g = 0; g < 4; ++g) {
    const unsigned char* p = digest + 4 * g;
    folded ^= std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 |
              std::uint32_t{p[3]};
  }
  seed = folded;
  return 0;
}

// ---- key schedule ----

const KeySchedule& key_schedule() { return schedule; }

void set_key_schedule(const KeySchedule& s) {
  schedule = s;
  key_built = false;
  day.valid = false;
}

void set_scrambler_sources(const ScramblerSources& s) {
  sources = s;
  day.valid = false;
}

std::int32_t key_number_for(int year, int month0, int yday1) {
  if (year < kFirstKeyYear || year > kLastKeyYear)
    return static_cast<std::int32_t>(schedule.fallback);
  Int128 n = static_cast<Int128>(schedule.factor) *
             (static_cast<Int128>(schedule.w1) * yday1 + static_cast<Int128>(schedule.w2) * year +
              static_cast<Int128>(schedule.w3) * month0);
  return static_cast<std::int32_t>(n);
}

int key_number(std::int32_t* out) {
  const std::time_t now = read_clock();
  if (now == static_cast<std::time_t>(-1)) {
    *out = static_cast<std::int32_t>(schedule.fallback);
    return -1;
  }
  if (day.valid && now >= day.from && now < day.until) {
    *out = day.key;
    return 0;
  }
  std::tm local;
  const int year = localtime_r(&now, &local) ? local.tm_year + 1900 : 0;
  if (year < kFirstKeyYear || year > kLastKeyYear) {
    *out = static_cast<std::int32_t>(schedule.fallback);
    return -1;
  }
  *out = key_number_for(year, local.tm_mon, local.tm_yday + 1);
  day = DayWindow{true, now, next_local_midnight(local, now), *out};
  return 0;
}

void seed_key_generator(std::uint32_t seed) { key_generator_state = seed; }

// s^E mod Q by repeated modular products: the same remainder as the exact power reduced once.
std::int32_t next_key_value() {
  const std::uint64_t q = schedule.modulus;
  const Uint128 s = key_generator_state % q;
  Uint128 r = s;
  for (int i = 1; i < schedule.power; ++i) r = r * s % q;
  key_generator_state = static_cast<std::uint32_t>(r);
  return static_cast<std::int32_t>(key_generator_state);
}

void build_key_buffer(std::int32_t number, std::uint8_t* out) {
  seed_key_generator(static_cast<std::uint32_t>(number));
  for (std::size_t i = 0; i < PLAIN_SIZE; ++i) {
    // The remainder keeps r's sign; -1 is stored as 0xFF.
    out[i] = static_cast<std::uint8_t>(next_key_value() % 255);
  }
}

void check_key_number() {
  key_number(&today_key_number);
  if (key_built && today_key_number == built_key_number) return;
  build_key_buffer(today_key_number, day_key);
  built_key_number = today_key_number;
  key_built = true;
  ++key_builds;
}

const std::uint8_t* key_buffer() { return day_key; }
std::uint64_t key_buffer_builds() { return key_builds; }

// ---- decimal arithmetic ----

std::string multiply(std::string_view a, std::string_view b) {
  auto digits = [](std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  if (!digits(a) || !digits(b) || a.size() + b.size() >= kProductCapacity) return {};
  const std::size_t width = a.size() + b.size();
  // Column sums, least significant first; each stays below 9*9*999 + carry.
  std::uint32_t columns[kProductCapacity] = {};
  for (std::size_t j = 0; j < b.size(); ++j) {
    const std::uint32_t db = static_cast<std::uint32_t>(b[b.size() - 1 - j] - '0');
    for (std::size_t i = 0; i < a.size(); ++i)
      columns[i + j] += db * static_cast<std::uint32_t>(a[a.size() - 1 - i] - '0');
  }
  std::string out(width, '0');
  std::uint32_t carry = 0;
  for (std::size_t k = 0; k < width; ++k) {
    const std::uint32_t v = columns[k] + carry;
    out[width - 1 - k] = static_cast<char>('0' + v % 10);
    carry = v / 10;
  }
  return out;
}

std::int64_t mod(std::string_view digits, std::int64_t m) {
  if (m == 0) return -1;
  Int128 v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return -1;
    v = (v * 10 + (c - '0')) % m;
  }
  return static_cast<std::int64_t>(v);
}

// ---- noise ----

PlatformRandom::PlatformRandom(std::uint32_t seed) {
  if (seed == 0) seed = 1;
  tail_[0] = seed;
  // state[i] = 16807 * state[i-1] mod (2^31 - 1), without overflowing 31 bits.
  std::int32_t word = static_cast<std::int32_t>(seed);
  for (std::size_t i = 1; i < 31; ++i) {
    const long hi = word / 127773;
    const long lo = word % 127773;
    word = static_cast<std::int32_t>(16807 * lo - 2836 * hi);
    word += (word >> 31) & 2147483647;  // if negative; without a branch that guesses wrong half the time
    tail_[i] = static_cast<std::uint32_t>(word);
  }
  for (std::size_t i = 31; i < kLag; ++i) tail_[i] = tail_[i - 31];
  std::int32_t discarded[310];  // srand runs the generator ten rounds before the first rand()
  fill(discarded, 310);
}

void PlatformRandom::fill(std::int32_t* out, std::size_t count) {
  constexpr std::size_t kChunk = 255;  // a multiple of 3
  std::uint32_t r[kLag + kChunk];
  while (count > 0) {
    const std::size_t n = std::min(count, kChunk);
    std::memcpy(r, tail_, sizeof tail_);
    // Three values at a time, the last three kept in registers: each new value needs the one
    // three places back, which a wider step would read through a store still in flight.
    std::uint32_t a = r[kLag - 3], b = r[kLag - 2], c = r[kLag - 1];
    std::size_t j = kLag;
    for (; j + 3 <= kLag + n; j += 3) {
      a += r[j - 31];
      b += r[j - 30];
      c += r[j - 29];
      r[j] = a;
      r[j + 1] = b;
      r[j + 2] = c;
      *out++ = static_cast<std::int32_t>(a >> 1);
      *out++ = static_cast<std::int32_t>(b >> 1);
      *out++ = static_cast<std::int32_t>(c >> 1);
    }
    for (; j < kLag + n; ++j) {
      r[j] = r[j - 31] + r[j - 3];
      *out++ = static_cast<std::int32_t>(r[j] >> 1);
    }
    std::memcpy(tail_, r + n, sizeof tail_);
    count -= n;
  }
}

namespace {

int read_random(std::uint8_t* raw, std::size_t n) {
  return sources.random ? sources.random(raw, n) : dev_urandom(raw, n);
}

// One noise block from 8 seed bytes of the kernel source, or from the clock when there are none.
void noise_from_seed(std::uint8_t* buffer, std::size_t n, const std::uint8_t* raw) {
  std::uint32_t seed1, seed2;
  if (raw) {
    seed1 = load_le32(raw);
    seed2 = load_le32(raw + 4);
  } else {
    seed1 = clock_seed(kSeed1ClockOffset);
    seed2 = clock_seed(kSeed2ClockOffset);
  }
  PlatformRandom platform(seed2);
  // The xorshift generator's state lives for one block only.
  std::uint64_t a = seed1, b = kXorshiftY, c = kXorshiftZ;
  constexpr std::size_t kChunk = 256;
  std::int32_t even[kChunk];
  std::size_t i = 0;
  while (i + 1 < n) {
    const std::size_t pairs = std::min(kChunk, (n - i) / 2);
    platform.fill(even, pairs);
    for (std::size_t k = 0; k < pairs; ++k, i += 2) {
      buffer[i] = static_cast<std::uint8_t>(static_cast<std::uint32_t>(even[k]) % 255);  // even[k] >= 0
      buffer[i + 1] = static_cast<std::uint8_t>(xorshift_step(a, b, c) % 255);
    }
  }
}

}  // namespace

void noise_gen(std::uint8_t* buffer, std::size_t n) {
  std::uint8_t raw[8];
  noise_from_seed(buffer, n, read_random(raw, sizeof raw) == 0 ? raw : nullptr);
}

int read_random_device(const char* path, void* buffer, std::size_t n) {
  auto fail = [] {
    errno = EIO;
    return -1;
  };
  UniqueFd fd = open_file(path, O_RDONLY | O_NOFOLLOW);
  if (!fd) return fail();
  if (fcntl(fd.get(), F_SETFD, FD_CLOEXEC) != 0) return fail();
  struct stat st;
  int entropy = 0;
  if (fstat(fd.get(), &st) != 0 || !S_ISCHR(st.st_mode) ||
      ioctl(fd.get(), RNDGETENTCNT, &entropy) != 0)
    return fail();
  // Short only at the device's end, which a random device never reaches.
  if (read_full(fd.get(), buffer, n) != static_cast<ssize_t>(n)) return fail();
  return 0;
}

int dev_urandom(void* buffer, std::size_t n) {
  // Where the system call is missing (old kernel, a filter refusing it) the device is read.
  static bool call_unavailable = false;
  if (!call_unavailable) {
    auto* p = static_cast<std::uint8_t*>(buffer);
    std::size_t have = 0;
    while (have < n) {
      const ssize_t r = getrandom(p + have, n - have, 0);
      if (r > 0) {
        have += static_cast<std::size_t>(r);
      } else if (r < 0 && errno == EINTR) {
        continue;
      } else if (r < 0 && (errno == ENOSYS || errno == EPERM)) {
        call_unavailable = true;
        break;
      } else {
        errno = EIO;
        return -1;
      }
    }
    if (!call_unavailable) return 0;
  }
  return read_random_device("/dev/urandom", buffer, n);
}

// ---- frames ----

namespace {

// The seeds of the frames to come, drawn from the kernel's source for many frames at once: one
// system call per frame was a sixth of what scrambling a frame costs. Each seed serves one frame
// and is wiped once taken. A source put in place of the kernel's (the tests) is asked per frame.
// Each thread has its own pool, so that no two frames, of any threads, share a seed; a child of
// fork starts with an empty one for the same reason.
class FrameSeeds {
 public:
  static constexpr std::size_t kPerFrame = 16;  // two noise blocks, 8 bytes each

  // False when the source cannot give any: the frame's noise then comes from the clock.
  bool take(std::uint8_t (&out)[kPerFrame]);

  void forget() {
    std::memset(pool_, 0, sizeof pool_);
    next_ = sizeof pool_;
  }

 private:
  static constexpr std::size_t kFrames = 32;
  std::uint8_t pool_[kFrames * kPerFrame] = {};
  std::size_t next_ = sizeof pool_;  // nothing drawn yet
};

thread_local FrameSeeds frame_seeds;

bool FrameSeeds::take(std::uint8_t (&out)[kPerFrame]) {
  if (sources.random) return sources.random(out, kPerFrame) == 0;
  static const bool forgotten_in_children = [] {
    return ::pthread_atfork(nullptr, nullptr, [] { frame_seeds.forget(); }) == 0;
  }();
  if (!forgotten_in_children) return dev_urandom(out, kPerFrame) == 0;
  if (next_ == sizeof pool_) {
    if (dev_urandom(pool_, sizeof pool_) != 0) return false;
    next_ = 0;
  }
  std::memcpy(out, pool_ + next_, kPerFrame);
  std::memset(pool_ + next_, 0, kPerFrame);
  next_ += kPerFrame;
  return true;
}

// frame[2i] = plain[i] ^ noise[i], frame[2i+1] = noise[i] ^ key[i].
void interleave(const std::uint8_t* plain, const std::uint8_t* noise, const std::uint8_t* key,
                std::uint8_t* frame) {
#if defined(__SSE2__)
  for (std::size_t i = 0; i + 16 <= PLAIN_SIZE; i += 16) {
    const __m128i n = _mm_loadu_si128(reinterpret_cast<const __m128i*>(noise + i));
    const __m128i even = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(plain + i)), n);
    const __m128i odd = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(key + i)), n);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(frame + 2 * i), _mm_unpacklo_epi8(even, odd));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(frame + 2 * i + 16), _mm_unpackhi_epi8(even, odd));
  }
#else
  for (std::size_t i = 0; i < PLAIN_SIZE; ++i) {
    frame[2 * i] = plain[i] ^ noise[i];
    frame[2 * i + 1] = noise[i] ^ key[i];
  }
#endif
}

// frame[2i+1] ^= key[i] (the noise), out[i] = frame[2i] ^ frame[2i+1] (the plain byte).
void deinterleave(std::uint8_t* frame, const std::uint8_t* key, char* out) {
#if defined(__SSE2__)
  const __m128i low_bytes = _mm_set1_epi16(0x00FF);
  for (std::size_t i = 0; i + 16 <= PLAIN_SIZE; i += 16) {
    const __m128i k = _mm_loadu_si128(reinterpret_cast<const __m128i*>(key + i));
    const __m128i zero = _mm_setzero_si128();
    // The key bytes moved to the odd positions of the two 16-byte halves of the frame.
    __m128i f0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(frame + 2 * i));
    __m128i f1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(frame + 2 * i + 16));
    f0 = _mm_xor_si128(f0, _mm_unpacklo_epi8(zero, k));
    f1 = _mm_xor_si128(f1, _mm_unpackhi_epi8(zero, k));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(frame + 2 * i), f0);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(frame + 2 * i + 16), f1);
    // Each 16-bit lane holds (even, noise): even ^ noise lands in its low byte.
    const __m128i p0 = _mm_and_si128(_mm_xor_si128(f0, _mm_srli_epi16(f0, 8)), low_bytes);
    const __m128i p1 = _mm_and_si128(_mm_xor_si128(f1, _mm_srli_epi16(f1, 8)), low_bytes);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_packus_epi16(p0, p1));
  }
#else
  for (std::size_t i = 0; i < PLAIN_SIZE; ++i) {
    frame[2 * i + 1] ^= key[i];
    out[i] = static_cast<char>(frame[2 * i] ^ frame[2 * i + 1]);
  }
#endif
}

}  // namespace

void codeV1(std::string_view text, std::uint8_t* frame) {
  std::size_t n = std::min(text.size(), kTextMax);
  // An empty view may have no storage at all, and memchr must not be given a null pointer.
  if (const void* nul = n > 0 ? std::memchr(text.data(), 0, n) : nullptr)
    n = static_cast<std::size_t>(static_cast<const char*>(nul) - text.data());
  std::uint8_t plain[PLAIN_SIZE];
  std::uint8_t noise[PLAIN_SIZE];
  // The seeds of both fresh blocks at once.
  std::uint8_t raw[FrameSeeds::kPerFrame];
  const bool seeded = frame_seeds.take(raw);
  noise_from_seed(plain, PLAIN_SIZE, seeded ? raw : nullptr);
  if (n > 0) std::memcpy(plain, text.data(), n);
  plain[n] = 0;
  check_key_number();
  noise_from_seed(noise, PLAIN_SIZE, seeded ? raw + 8 : nullptr);
  interleave(plain, noise, day_key, frame);
}

void decodeV1(std::uint8_t* frame, char* out) {
  check_key_number();
  deinterleave(frame, day_key, out);
  out[PLAIN_SIZE] = '\0';
}

}  // namespace kord

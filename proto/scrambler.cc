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
// AVX2 where the processor has it, asked at run time: the build itself assumes only SSE2.
#if defined(__SSE2__) && defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#define KORD_NOISE_AVX2 1
#include <immintrin.h>
#endif

#include <algorithm>
#include <array>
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

namespace {

constexpr std::uint32_t kMersenne31 = 2147483647;  // 2^31 - 1, the seeding's modulus
constexpr std::uint64_t kSeedMultiplier = 16807;
constexpr std::size_t kSeedWords = 31;
// srand runs the generator ten rounds before the first rand().
constexpr std::size_t kDiscarded = 310;

// p mod (2^31 - 1) for p < 2^62, without a division: 2^31 is 1 modulo 2^31 - 1.
constexpr std::uint32_t mod_mersenne31(std::uint64_t p) {
  p = (p & kMersenne31) + (p >> 31);  // below 2^32
  p = (p & kMersenne31) + (p >> 31);  // at most 2^31
  // 2^31 - 1 and 2^31 wrap to 0 and 1.
  return static_cast<std::uint32_t>((p + ((p + 1) >> 31)) & kMersenne31);
}

// 16807^i mod (2^31 - 1): seed word i is the seed's residue times the i-th, so that no word waits
// for the one before it.
constexpr auto kSeedPowers = [] {
  std::array<std::uint32_t, kSeedWords> powers{};
  std::uint64_t power = 1;
  for (std::uint32_t& p : powers) {
    p = static_cast<std::uint32_t>(power);
    power = mod_mersenne31(power * kSeedMultiplier);
  }
  return powers;
}();

bool noise_baseline_only = false;  // tests: the SSE2 code on a processor with AVX2

#if defined(KORD_NOISE_AVX2)
bool noise_uses_avx2() {
  static const bool available = __builtin_cpu_supports("avx2");
  return available && !noise_baseline_only;
}

// Eight words at a time, as below: r[i+m] is the word three places before i + m % 3, plus the
// words 31 back at m, m-3 and m-6. Both multiples of 8.
[[gnu::target("avx2")]] void additive_words_avx2(std::uint32_t* r, std::size_t from,
                                                 std::size_t to) {
  const __m256i up3 = _mm256_setr_epi32(0, 0, 0, 0, 1, 2, 3, 4);
  const __m256i from_lane3 = _mm256_setr_epi32(0, 0, 0, -1, -1, -1, -1, -1);
  const __m256i last_three = _mm256_setr_epi32(5, 6, 7, 5, 6, 7, 5, 6);
  __m256i previous = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(r + from - 8));
  __m256i older = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(r + from - 32));
  for (std::size_t i = from; i < to; i += 8) {
    const __m256i newer = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(r + i - 24));
    const __m256i back31 =
        _mm256_alignr_epi8(_mm256_permute2x128_si256(older, newer, 0x21), older, 4);
    const __m256i back34 = _mm256_and_si256(_mm256_permutevar8x32_epi32(back31, up3), from_lane3);
    const __m256i back31_34 = _mm256_add_epi32(back31, back34);
    const __m256i lag31 = _mm256_add_epi32(
        back31, _mm256_and_si256(_mm256_permutevar8x32_epi32(back31_34, up3), from_lane3));
    previous = _mm256_add_epi32(_mm256_permutevar8x32_epi32(previous, last_three), lag31);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(r + i), previous);
    older = newer;
  }
}
#endif

// Words [from, to) of r[i] = r[i-31] + r[i-3], from the 32 words before `from`; both multiples
// of 8.
void additive_words(std::uint32_t* r, std::size_t from, std::size_t to) {
#if defined(KORD_NOISE_AVX2)
  if (noise_uses_avx2()) return additive_words_avx2(r, from, to);
#endif
#if defined(__SSE2__)
  // Four words at a time: r[i+3] = r[i] + r[i-28] = r[i-3] + r[i-31] + r[i-28], so a vector needs
  // only the last three words of the one before it. The words 31 back are assembled from two
  // stored vectors, each loaded whole where it was stored.
  auto at = [r](std::size_t i) { return _mm_load_si128(reinterpret_cast<const __m128i*>(r + i)); };
  __m128i previous = at(from - 4);
  for (std::size_t i = from; i < to; i += 4) {
    const __m128i back31 =
        _mm_or_si128(_mm_srli_si128(at(i - 32), 4), _mm_slli_si128(at(i - 28), 12));
    const __m128i lag31 = _mm_add_epi32(back31, _mm_slli_si128(back31, 12));
    const __m128i lag3 = _mm_shuffle_epi32(previous, _MM_SHUFFLE(1, 3, 2, 1));
    previous = _mm_add_epi32(lag3, lag31);
    _mm_store_si128(reinterpret_cast<__m128i*>(r + i), previous);
  }
#else
  for (std::size_t i = from; i < to; ++i) r[i] = r[i - 31] + r[i - 3];
#endif
}

}  // namespace

PlatformRandom::PlatformRandom(std::uint32_t seed) {
  if (seed == 0) seed = 1;
  words_[0] = seed;
  // The C library's state[i] = 16807 * state[i-1] mod (2^31 - 1) starts from the seed as a
  // signed 32-bit word and stays in 0..2^31-2 after it: the residue of 16807^i times the seed.
  const std::int64_t first = static_cast<std::int32_t>(seed);
  const std::uint32_t residue =
      mod_mersenne31(static_cast<std::uint64_t>(first + 2 * std::int64_t{kMersenne31}));
  for (std::size_t i = 1; i < kSeedWords; ++i)
    words_[i] = mod_mersenne31(std::uint64_t{kSeedPowers[i]} * residue);
  for (std::size_t i = kSeedWords; i < 34; ++i) words_[i] = words_[i - kSeedWords];
  for (std::size_t i = 34; i < 40; ++i) words_[i] = words_[i - 31] + words_[i - 3];
  additive_words(words_, 40, kWords);
  next_ = 34 + kDiscarded;
}

void PlatformRandom::extend() {
  std::memcpy(words_, words_ + kWords - kKept, sizeof(std::uint32_t) * kKept);
  additive_words(words_, kKept, kWords);
  next_ = kKept;
}

std::span<const std::uint32_t> PlatformRandom::take_words(std::size_t count) {
  if (next_ == kWords) extend();
  const std::size_t n = std::min(count, kWords - next_);
  const std::span<const std::uint32_t> words(words_ + next_, n);
  next_ += n;
  return words;
}

void PlatformRandom::fill(std::int32_t* out, std::size_t count) {
  while (count > 0) {
    const std::span<const std::uint32_t> words = take_words(count);
    for (std::uint32_t w : words) *out++ = static_cast<std::int32_t>(w >> 1);
    count -= words.size();
  }
}

namespace {

int read_random(std::uint8_t* raw, std::size_t n) {
  return sources.random ? sources.random(raw, n) : dev_urandom(raw, n);
}

// Marsaglia's xorshift with the state of one noise block.
struct Xorshift96 {
  std::uint64_t x, y = kXorshiftY, z = kXorshiftZ;

  constexpr std::uint64_t next() {
    std::uint64_t t = x;
    t ^= t << 16;
    t ^= t >> 5;
    t ^= t << 1;
    // z = t ^ x ^ y with the old y and z: their XOR does not wait for t, which is the long chain.
    const std::uint64_t older = y ^ z;
    x = y;
    y = z;
    z = t ^ older;
    return z;
  }
  constexpr Xorshift96& operator^=(const Xorshift96& other) {
    x ^= other.x;
    y ^= other.y;
    z ^= other.z;
    return *this;
  }
};

#if defined(__SSE2__)
// A 512-byte block's 256 xorshift values run as two lanes of one vector, the second lane 128 values
// ahead, which halves the serial chain.
constexpr std::size_t kLanePairs = 128;

// The xorshift is linear over the bits of its state: the state some values on from (seed, y, z)
// is the one reached from (0, y, z), XOR the ones reached from each set bit of the seed alone;
// here those summed for each nibble of the seed.
struct XorshiftJump {
  Xorshift96 from_constants{0};
  Xorshift96 by_nibble[8][16] = {};
};

constexpr XorshiftJump make_xorshift_jump(std::size_t values) {
  auto advance = [values](Xorshift96 state) {
    for (std::size_t i = 0; i < values; ++i) state.next();
    return state;
  };
  XorshiftJump jump;
  jump.from_constants = advance(Xorshift96{0});
  for (int nibble = 0; nibble < 8; ++nibble)
    for (int bit = 0; bit < 4; ++bit) {
      const Xorshift96 column = advance(Xorshift96{std::uint64_t{1} << (4 * nibble + bit), 0, 0});
      for (int value = 0; value < 16; ++value)
        if (value >> bit & 1) jump.by_nibble[nibble][value] ^= column;
    }
  return jump;
}

constexpr XorshiftJump kXorshiftJump = make_xorshift_jump(kLanePairs);

Xorshift96 xorshift_after(const XorshiftJump& jump, std::uint32_t seed) {
  Xorshift96 state = jump.from_constants;
  for (int nibble = 0; nibble < 8; ++nibble)
    state ^= jump.by_nibble[nibble][seed >> (4 * nibble) & 15];
  return state;
}

// Each 16-bit lane (at most 2040) reduced to 0..255, congruent modulo 255: 256 is 1 modulo 255.
[[gnu::always_inline]] inline __m128i fold_to_byte_range(__m128i v) {
  const __m128i low = _mm_set1_epi16(0x00FF);
  v = _mm_add_epi16(_mm_and_si128(v, low), _mm_srli_epi16(v, 8));  // at most 262
  return _mm_add_epi16(_mm_and_si128(v, low), _mm_srli_epi16(v, 8));
}

// Each 32-bit lane's sum of its four bytes, congruent to it modulo 255; at most 1020.
[[gnu::always_inline]] inline __m128i byte_sums32(__m128i v) {
  const __m128i bytes02 = _mm_set1_epi32(0x00FF00FF);
  v = _mm_add_epi32(_mm_and_si128(v, bytes02), _mm_and_si128(_mm_srli_epi32(v, 8), bytes02));
  return _mm_add_epi32(_mm_and_si128(v, _mm_set1_epi32(0xFFFF)), _mm_srli_epi32(v, 16));
}

// Eight pairs as the 16 bytes even, odd, even, odd...: the outputs of eight words and, in 16-bit
// lanes, eight numbers congruent to the xorshift values (at most 2040), each remainder by 255.
[[gnu::always_inline]] inline void write_eight_pairs(std::uint8_t* out, const std::uint32_t* words,
                                                     __m128i odd) {
  const __m128i w0 = _mm_srli_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(words)), 1);
  const __m128i w1 =
      _mm_srli_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(words + 4)), 1);
  const __m128i even = _mm_packs_epi32(byte_sums32(w0), byte_sums32(w1));
  const __m128i lo = fold_to_byte_range(_mm_unpacklo_epi16(even, odd));
  const __m128i hi = fold_to_byte_range(_mm_unpackhi_epi16(even, odd));
  __m128i bytes = _mm_packus_epi16(lo, hi);
  // 255 is 0 modulo 255; every other byte is its remainder already.
  bytes = _mm_min_epu8(bytes, _mm_sub_epi8(bytes, _mm_set1_epi8(-1)));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), bytes);
}

// The sum of a 64-bit value's eight bytes is congruent to it modulo 255: one per 64-bit lane.
[[gnu::always_inline]] inline __m128i byte_sums64(__m128i v) {
  return _mm_sad_epu8(v, _mm_setzero_si128());
}

// Eight sums of byte_sums64, lane 0 of each into the low 64 bits, lane 1 into the high ones.
[[gnu::always_inline]] inline void gather_sums(const __m128i (&sums)[8], __m128i& lane0,
                                               __m128i& lane1) {
  auto four = [&](int from) {
    return _mm_or_si128(
        _mm_or_si128(sums[from], _mm_slli_epi64(sums[from + 1], 16)),
        _mm_or_si128(_mm_slli_epi64(sums[from + 2], 32), _mm_slli_epi64(sums[from + 3], 48)));
  };
  const __m128i first = four(0), second = four(4);
  lane0 = _mm_unpacklo_epi64(first, second);
  lane1 = _mm_unpackhi_epi64(first, second);
}

// A block of 2 * kLanePairs pairs from its words and the xorshift's seed; chunks of eight pairs
// wholly among the first `skipped` are not written.
void write_block_in_two_lanes(std::uint8_t* out, const std::uint32_t* words, std::size_t skipped,
                              std::uint32_t seed) {
  const Xorshift96 ahead = xorshift_after(kXorshiftJump, seed);
  auto both = [](std::uint64_t lane0, std::uint64_t lane1) {
    return _mm_set_epi64x(static_cast<long long>(lane1), static_cast<long long>(lane0));
  };
  __m128i x = both(seed, ahead.x), y = both(kXorshiftY, ahead.y), z = both(kXorshiftZ, ahead.z);
  for (std::size_t k = 0; k < kLanePairs; k += 8) {
    __m128i sums[8];
    for (__m128i& sum : sums) {
      __m128i t = x;
      t = _mm_xor_si128(t, _mm_slli_epi64(t, 16));
      t = _mm_xor_si128(t, _mm_srli_epi64(t, 5));
      t = _mm_xor_si128(t, _mm_slli_epi64(t, 1));
      const __m128i older = _mm_xor_si128(y, z);
      x = y;
      y = z;
      z = _mm_xor_si128(t, older);
      sum = byte_sums64(z);
    }
    __m128i first, second;
    gather_sums(sums, first, second);
    if (k + 8 > skipped) write_eight_pairs(out + 2 * k, words + k, first);
    if (kLanePairs + k + 8 > skipped)
      write_eight_pairs(out + 2 * (kLanePairs + k), words + kLanePairs + k, second);
  }
}
#endif

#if defined(KORD_NOISE_AVX2)
// With AVX2 the 256 values run as four lanes, 64 values apart.
constexpr std::size_t kQuarterPairs = 64;

// The four lanes' starting states as the vectors x, y and z: lane 0 the seed's own, lanes 1 to 3
// 64, 128 and 192 values on, each the part of the constants XOR one part per nibble of the seed.
struct alignas(32) LaneStarts {
  std::uint64_t x[4], y[4], z[4];
};
struct FourLaneJump {
  LaneStarts from_constants;
  LaneStarts by_nibble[8][16];
};

constexpr FourLaneJump kFourLaneJump = [] {
  const XorshiftJump ahead[3] = {make_xorshift_jump(kQuarterPairs),
                                 make_xorshift_jump(2 * kQuarterPairs),
                                 make_xorshift_jump(3 * kQuarterPairs)};
  FourLaneJump jump{};
  auto set_lane = [](LaneStarts& starts, int lane, const Xorshift96& state) {
    starts.x[lane] = state.x;
    starts.y[lane] = state.y;
    starts.z[lane] = state.z;
  };
  set_lane(jump.from_constants, 0, Xorshift96{0});
  for (int lane = 1; lane < 4; ++lane)
    set_lane(jump.from_constants, lane, ahead[lane - 1].from_constants);
  for (int nibble = 0; nibble < 8; ++nibble)
    for (int value = 0; value < 16; ++value) {
      LaneStarts& starts = jump.by_nibble[nibble][value];
      set_lane(starts, 0, Xorshift96{static_cast<std::uint64_t>(value) << (4 * nibble), 0, 0});
      for (int lane = 1; lane < 4; ++lane)
        set_lane(starts, lane, ahead[lane - 1].by_nibble[nibble][value]);
    }
  return jump;
}();

[[gnu::target("avx2")]] [[gnu::always_inline]] inline __m256i load_lanes(
    const std::uint64_t* lanes) {
  return _mm256_load_si256(reinterpret_cast<const __m256i*>(lanes));
}

[[gnu::target("avx2")]] [[gnu::always_inline]] inline __m256i byte_sums32_avx2(__m256i v) {
  const __m256i bytes02 = _mm256_set1_epi32(0x00FF00FF);
  v = _mm256_add_epi32(_mm256_and_si256(v, bytes02),
                       _mm256_and_si256(_mm256_srli_epi32(v, 8), bytes02));
  return _mm256_add_epi32(_mm256_and_si256(v, _mm256_set1_epi32(0xFFFF)), _mm256_srli_epi32(v, 16));
}

[[gnu::target("avx2")]] [[gnu::always_inline]] inline __m256i fold_to_byte_range_avx2(__m256i v) {
  const __m256i low = _mm256_set1_epi16(0x00FF);
  v = _mm256_add_epi16(_mm256_and_si256(v, low), _mm256_srli_epi16(v, 8));
  return _mm256_add_epi16(_mm256_and_si256(v, low), _mm256_srli_epi16(v, 8));
}

// Two runs of eight pairs, as write_eight_pairs: the first from words_a and the low half of odd
// into out_a, the second from words_b and the high half into out_b.
[[gnu::target("avx2")]] [[gnu::always_inline]] inline void write_two_eight_pairs(
    std::uint8_t* out_a, const std::uint32_t* words_a, std::uint8_t* out_b,
    const std::uint32_t* words_b, __m256i odd) {
  const __m256i a =
      _mm256_srli_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(words_a)), 1);
  const __m256i b =
      _mm256_srli_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(words_b)), 1);
  // The pack works within 128-bit halves; the permutation puts a's eight before b's.
  const __m256i even =
      _mm256_permute4x64_epi64(_mm256_packs_epi32(byte_sums32_avx2(a), byte_sums32_avx2(b)), 0xD8);
  const __m256i lo = fold_to_byte_range_avx2(_mm256_unpacklo_epi16(even, odd));
  const __m256i hi = fold_to_byte_range_avx2(_mm256_unpackhi_epi16(even, odd));
  __m256i bytes = _mm256_packus_epi16(lo, hi);
  bytes = _mm256_min_epu8(bytes, _mm256_sub_epi8(bytes, _mm256_set1_epi8(-1)));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out_a), _mm256_castsi256_si128(bytes));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out_b), _mm256_extracti128_si256(bytes, 1));
}

// A block of 4 * kQuarterPairs pairs from its words and the xorshift's seed, written whole: the
// remainders are shared by the four lanes, so skipping some saves nothing.
[[gnu::target("avx2")]] void write_block_in_four_lanes(std::uint8_t* out,
                                                       const std::uint32_t* words,
                                                       std::uint32_t seed) {
  __m256i x = load_lanes(kFourLaneJump.from_constants.x);
  __m256i y = load_lanes(kFourLaneJump.from_constants.y);
  __m256i z = load_lanes(kFourLaneJump.from_constants.z);
  for (int nibble = 0; nibble < 8; ++nibble) {
    const LaneStarts& part = kFourLaneJump.by_nibble[nibble][seed >> (4 * nibble) & 15];
    x = _mm256_xor_si256(x, load_lanes(part.x));
    y = _mm256_xor_si256(y, load_lanes(part.y));
    z = _mm256_xor_si256(z, load_lanes(part.z));
  }
  const __m256i zero = _mm256_setzero_si256();
  for (std::size_t k = 0; k < kQuarterPairs; k += 8) {
    __m256i sums[8];
    for (__m256i& sum : sums) {
      __m256i t = x;
      t = _mm256_xor_si256(t, _mm256_slli_epi64(t, 16));
      t = _mm256_xor_si256(t, _mm256_srli_epi64(t, 5));
      t = _mm256_xor_si256(t, _mm256_slli_epi64(t, 1));
      const __m256i older = _mm256_xor_si256(y, z);
      x = y;
      y = z;
      z = _mm256_xor_si256(t, older);
      sum = _mm256_sad_epu8(z, zero);
    }
    // Sums of values k..k+3 in the four 16-bit fields of each lane's 64 bits, then k+4..k+7.
    const __m256i first = _mm256_or_si256(
        _mm256_or_si256(sums[0], _mm256_slli_epi64(sums[1], 16)),
        _mm256_or_si256(_mm256_slli_epi64(sums[2], 32), _mm256_slli_epi64(sums[3], 48)));
    const __m256i second = _mm256_or_si256(
        _mm256_or_si256(sums[4], _mm256_slli_epi64(sums[5], 16)),
        _mm256_or_si256(_mm256_slli_epi64(sums[6], 32), _mm256_slli_epi64(sums[7], 48)));
    const __m256i lanes02 = _mm256_unpacklo_epi64(first, second);  // lane 0, then lane 2
    const __m256i lanes13 = _mm256_unpackhi_epi64(first, second);  // lane 1, then lane 3
    for (std::size_t lane = 0; lane < 2; ++lane) {
      const std::size_t a = lane * kQuarterPairs + k, b = a + 2 * kQuarterPairs;
      write_two_eight_pairs(out + 2 * a, words + a, out + 2 * b, words + b,
                            lane == 0 ? lanes02 : lanes13);
    }
  }
}
#endif

// Pairs of a block: out[2k] = (words[k] >> 1) % 255, out[2k+1] = the next xorshift value % 255.
// The first `skipped` pairs only advance the xorshift: the caller writes over them.
void write_pairs(std::uint8_t* out, std::span<const std::uint32_t> words, std::size_t skipped,
                 Xorshift96& xorshift) {
  std::size_t k = 0;
  for (; k < skipped && k < words.size(); ++k) (void)xorshift.next();
#if defined(__SSE2__)
  for (; k + 8 <= words.size(); k += 8) {
    __m128i sums[8];
    for (__m128i& sum : sums)
      sum = byte_sums64(_mm_cvtsi64_si128(static_cast<long long>(xorshift.next())));
    __m128i odd, unused;
    gather_sums(sums, odd, unused);
    write_eight_pairs(out + 2 * k, words.data() + k, odd);
  }
#endif
  for (; k < words.size(); ++k) {
    out[2 * k] = static_cast<std::uint8_t>((words[k] >> 1) % 255);
    out[2 * k + 1] = static_cast<std::uint8_t>(xorshift.next() % 255);
  }
}

// One noise block from 8 seed bytes of the kernel source, or from the clock when there are none.
// Bytes before `first` need not be written: the caller writes over them. A block written over
// whole draws nothing.
void noise_from_seed(std::uint8_t* buffer, std::size_t n, const std::uint8_t* raw,
                     std::size_t first = 0) {
  const std::size_t pairs = n / 2;
  if (first >= 2 * pairs) return;
  std::uint32_t seed1, seed2;
  if (raw) {
    seed1 = load_le32(raw);
    seed2 = load_le32(raw + 4);
  } else {
    seed1 = clock_seed(kSeed1ClockOffset);
    seed2 = clock_seed(kSeed2ClockOffset);
  }
  PlatformRandom platform(seed2);
  const std::size_t skipped = first / 2;
  std::span<const std::uint32_t> words = platform.take_words(pairs);
#if defined(__SSE2__)
  if (words.size() == 2 * kLanePairs && pairs == words.size()) {
#if defined(KORD_NOISE_AVX2)
    if (noise_uses_avx2()) return write_block_in_four_lanes(buffer, words.data(), seed1);
#endif
    write_block_in_two_lanes(buffer, words.data(), skipped, seed1);
    return;
  }
#endif
  Xorshift96 xorshift{seed1};
  for (std::size_t k = 0;;) {
    write_pairs(buffer + 2 * k, words, skipped > k ? skipped - k : 0, xorshift);
    k += words.size();
    if (k == pairs) break;
    words = platform.take_words(pairs - k);
  }
}

}  // namespace

void set_noise_baseline_only(bool baseline_only) { noise_baseline_only = baseline_only; }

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
  // The text and its NUL cover the filler's first n + 1 bytes.
  noise_from_seed(plain, PLAIN_SIZE, seeded ? raw : nullptr, n + 1);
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

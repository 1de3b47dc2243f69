/*
 * Checks the frame scrambler against independent calculations: decimal-string powers for the key
 * generator, the C library's srand and rand with a plain xorshift for the noise, and known digests
 * for MD5. Tests replace the clock and the random source through set_scrambler_sources, and the
 * replacements read globals such as g_now, g_random_counter and g_seed_bytes, which must be set
 * before the call under test. The key schedule, the sources and the choice of noise form outlast a
 * single call, so the ScramblerTest fixture resets them around its tests, and a test without the
 * fixture has to put back what it changes.
 */
#include "proto/scrambler.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/scratch.h"

namespace kord {
namespace {

using Frame = std::vector<std::uint8_t>;
__extension__ typedef unsigned __int128 Uint128;

// ---- controllable clock and random source ----

std::time_t g_now = 0;
std::time_t fake_now() { return g_now; }
std::time_t broken_clock() { return static_cast<std::time_t>(-1); }

std::uint8_t g_random_counter = 0;  // the fake random source yields 0, 1, 2, ... from here
// Wraps from 255 to 0 and carries on across calls, so the bytes a call gets depend on the draws
// before it; a test sets g_random_counter just before the call it wants to predict.
int counting_random(void* buffer, std::size_t n) {
  auto* p = static_cast<std::uint8_t*>(buffer);
  for (std::size_t i = 0; i < n; ++i) p[i] = g_random_counter++;
  return 0;
}
// The 8 seed bytes of one noise block, given by the test.
std::uint8_t g_seed_bytes[8] = {};
// Any other size is refused, so a draw of more than one pair of seeds is not answered with bytes
// the test did not set.
int seed_bytes_source(void* buffer, std::size_t n) {
  if (n != sizeof g_seed_bytes) return -1;
  std::memcpy(buffer, g_seed_bytes, n);
  return 0;
}
int failing_random(void*, std::size_t) {
  errno = EIO;
  return -1;
}

timespec g_realtime{1700000000, 5};
int fixed_realtime(timespec* ts) {
  *ts = g_realtime;
  return 0;
}
int failing_realtime(timespec*) { return -1; }

// A local time by its calendar fields.
std::time_t local_time(int year, int month0, int mday, int hour, int min, int sec) {
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month0;
  t.tm_mday = mday;
  t.tm_hour = hour;
  t.tm_min = min;
  t.tm_sec = sec;
  // -1 leaves it to mktime to find out whether daylight saving applies, so the hour given is the
  // hour on the local clock.
  t.tm_isdst = -1;
  return std::mktime(&t);
}

class ScramblerTest : public ::testing::Test {
 protected:
  // Empty sources are three null pointers, which stand for the built-in clocks and random source.
  // A null in a single place, as in {fake_now, nullptr, nullptr}, leaves that one built in.
  void SetUp() override {
    set_key_schedule(KeySchedule{});
    set_scrambler_sources({});
  }
  // Runs after a failed ASSERT too, so a test that stops halfway in the baseline form does not
  // pass it on to the next.
  void TearDown() override {
    set_key_schedule(KeySchedule{});
    set_scrambler_sources({});
    set_noise_baseline_only(false);
  }

  static Frame code(const std::string& text) {
    Frame frame(FRAME_SIZE);
    codeV1(text, frame.data());
    return frame;
  }
  // Takes the frame by value because decodeV1 writes into the frame it is given; the caller's copy
  // stays as it was and can be decoded or compared again.
  static std::string decode(Frame frame) {
    char out[PLAIN_SIZE + 1];
    decodeV1(frame.data(), out);
    return out;
  }
};

// The noise's two forms, AVX2 where the processor has it and SSE2 alone: the same bytes.
constexpr bool kNoiseForms[] = {false, true};
std::string noise_form(bool baseline_only) {
  return baseline_only ? "baseline vectors" : "widest vectors";
}

// A text of n characters using every byte value but NUL.
std::string varied_text(std::size_t n) {
  std::string s(n, ' ');
  // 37 and 255 share no factor, so i * 37 % 255 runs through 0..254 in 255 steps, and the added 1
  // keeps NUL out: 1, 38, 75 and so on. Texts of 255 characters or more hold each value.
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(1 + (i * 37) % 255);
  return s;
}

// ---- frames ----

TEST_F(ScramblerTest, RoundTripsTextsUpTo511CharactersAndCutsLongerOnes) {
  struct Case {
    std::size_t length;
    std::size_t decoded_length;
  };
  // 511 is the longest text since one of the 512 plain bytes holds the terminator; 512 and 600
  // both come back cut to 511.
  const Case cases[] = {{0, 0}, {1, 1}, {100, 100}, {510, 510}, {511, 511}, {512, 511}, {600, 511}};
  for (const Case& c : cases) {
    const std::string text = varied_text(c.length);
    Frame frame = code(text);
    ASSERT_EQ(frame.size(), FRAME_SIZE);
    EXPECT_EQ(decode(frame), text.substr(0, c.decoded_length)) << "length " << c.length;
  }
  // A text ends at its first NUL.
  EXPECT_EQ(decode(code(std::string("ab\0cd", 5))), "ab");
  // A view with no storage behind it is the empty text.
  Frame frame(FRAME_SIZE);
  codeV1(std::string_view(), frame.data());
  EXPECT_EQ(decode(frame), "");
}

TEST_F(ScramblerTest, TwoScramblesOfOneTextDifferAndBothDecode) {
  const std::string text = "OP=get_node&UID32=QWE17044423150123456789012345678&DEP=12&";
  Frame a = code(text);
  Frame b = code(text);
  EXPECT_NE(a, b);
  EXPECT_EQ(decode(a), text);
  EXPECT_EQ(decode(b), text);
}

TEST_F(ScramblerTest, FramesPastManyDrawsOfSeedsAllDifferAndDecode) {
  // The kernel's source is drawn for many frames at once: no seed may serve two frames, also
  // across the draws.
  const std::string text = "TEST=H00&";
  std::set<Frame> frames;
  for (int i = 0; i < 200; ++i) {
    Frame f = code(text);
    ASSERT_EQ(decode(f), text) << i;
    frames.insert(std::move(f));
  }
  EXPECT_EQ(frames.size(), 200u);
}

TEST_F(ScramblerTest, NoTwoThreadsAndNoParentAndChildShareAFramesSeed) {
  const std::string text = "TEST=H00&";
  // Threads scrambling at once: every frame its own noise, none lost to a shared pool.
  constexpr int kThreads = 8, kEach = 300;
  // Sized before the threads start and not resized after: each thread appends to its own element,
  // so no lock is needed, and reading waits for the joins.
  std::vector<std::vector<Frame>> made(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) made[t].push_back(code(text));
    });
  for (auto& t : threads) t.join();
  std::set<Frame> frames;
  for (const auto& mine : made)
    for (const Frame& f : mine) {
      EXPECT_EQ(decode(f), text);
      frames.insert(f);
    }
  EXPECT_EQ(frames.size(), static_cast<std::size_t>(kThreads * kEach));

  // A child of fork with the parent's pool half used draws its own.
  (void)code(text);
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child leaves through _exit, which skips the exit handlers and the stdio buffers it has
  // copied from the test runner. A frame is small enough for the pipe to take whole, so the write
  // does not wait for the parent.
  if (child == 0) {
    const Frame f = code(text);
    const bool written = ::write(pipe_fds[1], f.data(), f.size()) == static_cast<ssize_t>(f.size());
    ::_exit(written ? 0 : 1);
  }
  ::close(pipe_fds[1]);
  Frame from_child(FRAME_SIZE);
  std::size_t got = 0;
  // A pipe may hand over fewer bytes than asked, hence the loop. End of file can arrive because
  // the parent has closed its own write end; if the child dies early, the read ends and the checks
  // below report it.
  for (ssize_t n; got < from_child.size() &&
                  (n = ::read(pipe_fds[0], from_child.data() + got, from_child.size() - got)) > 0;)
    got += static_cast<std::size_t>(n);
  ::close(pipe_fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_EQ(got, from_child.size());
  // Had the child gone on with its copy of the parent's pool, both would take the same next seeds
  // here and, with the same text and key, make equal frames.
  EXPECT_NE(code(text), from_child);
}

std::vector<std::uint8_t> reference_noise(std::uint32_t seed1, std::uint32_t seed2, std::size_t n);

// Gives the seed read from four successive counter bytes, lowest first: for 40 the bytes 28 29 2A
// 2B hex make 0x2B2A2928. The cast wraps at 256 just as g_random_counter does.
std::uint32_t counter_le32(std::uint8_t first) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<std::uint8_t>(first + i);
  return v;
}

TEST_F(ScramblerTest, DecodeLeavesNoiseInOddBytesAndFillerAfterTheText) {
  // With a predictable random source the frame's seeds are known: its 16 bytes are the filler's
  // two seeds and the noise's two. Lengths around the noise's chunks of 16 bytes and its halves.
  set_scrambler_sources({nullptr, counting_random, nullptr});
  for (bool baseline_only : kNoiseForms)
    for (std::size_t length :
         {0, 1, 9, 14, 15, 16, 17, 31, 254, 255, 256, 257, 270, 500, 509, 510, 511}) {
      SCOPED_TRACE(noise_form(baseline_only));
      set_noise_baseline_only(baseline_only);
      const std::string text = varied_text(length);
      // The start varies with the length and is cut to a byte: length 511 gives 551 - 512 = 39. It
      // is kept in first, since code() advances g_random_counter.
      const std::uint8_t first = static_cast<std::uint8_t>(40 + length);
      g_random_counter = first;
      const Frame frame = code(text);
      const auto filler = reference_noise(counter_le32(first), counter_le32(first + 4), PLAIN_SIZE);
      const auto noise =
          reference_noise(counter_le32(first + 8), counter_le32(first + 12), PLAIN_SIZE);

      Frame received = frame;
      char out[PLAIN_SIZE + 1];
      decodeV1(received.data(), out);
      ASSERT_EQ(std::string(out), text) << "length " << length;
      for (std::size_t i = 0; i < PLAIN_SIZE; ++i) {
        ASSERT_EQ(received[2 * i], frame[2 * i])
            << "length " << length << " even byte " << i << " changed";
        ASSERT_EQ(received[2 * i + 1], noise[i]) << "length " << length << " odd byte " << i;
        // Position length holds the terminating NUL, so the filler can be compared from the next
        // one on.
        if (i > length) {
          ASSERT_EQ(static_cast<std::uint8_t>(out[i]), filler[i])
              << "length " << length << " filler " << i;
        }
      }
      EXPECT_EQ(out[PLAIN_SIZE], '\0');
    }
}

TEST_F(ScramblerTest, ArbitraryFrameReadsAsAtMost512Characters) {
  Frame frame(FRAME_SIZE, 0xA5);
  char out[PLAIN_SIZE + 2];
  out[PLAIN_SIZE + 1] = 'z';
  decodeV1(frame.data(), out);
  EXPECT_LE(std::strlen(out), PLAIN_SIZE);
  EXPECT_EQ(out[PLAIN_SIZE + 1], 'z');  // nothing written past the terminator
}

// ---- day key ----

TEST_F(ScramblerTest, FrameOfAnotherDayDoesNotDecode) {
  set_scrambler_sources({fake_now, nullptr, nullptr});
  const std::string text = "OP=get_kord_config&";

  g_now = local_time(2026, 2, 14, 23, 59, 59);
  Frame before_midnight = code(text);
  Frame same_day = code(text);
  EXPECT_EQ(decode(same_day), text);

  g_now = local_time(2026, 2, 15, 0, 0, 0);
  // 14 March is day 31 + 28 + 14 = 73 of 2026, and month 2 counts from 0, so this is the key
  // number of one second earlier.
  std::int32_t k_before = key_number_for(2026, 2, 73), k_after = 0;
  ASSERT_EQ(key_number(&k_after), 0);
  EXPECT_NE(k_after, k_before);
  EXPECT_NE(decode(before_midnight).substr(0, text.size()), text);

  // The year alone changes too: the same day and month a year later.
  g_now = local_time(2026, 5, 1, 12, 0, 0);
  Frame june_2026 = code(text);
  g_now = local_time(2027, 5, 1, 12, 0, 0);
  EXPECT_NE(decode(june_2026).substr(0, text.size()), text);
}

TEST_F(ScramblerTest, KeyBufferIsBuiltOncePerDate) {
  set_scrambler_sources({fake_now, nullptr, nullptr});
  g_now = local_time(2026, 6, 1, 8, 0, 0);
  const std::string text = "TEST=H00&";
  EXPECT_EQ(decode(code(text)), text);
  const std::uint64_t builds = key_buffer_builds();
  for (int i = 0; i < 5; ++i) {
    g_now += 3600;  // still 2026-07-01, up to 13:00
    EXPECT_EQ(decode(code(text)), text);
  }
  EXPECT_EQ(key_buffer_builds(), builds);
  g_now = local_time(2026, 6, 2, 0, 0, 1);
  EXPECT_EQ(decode(code(text)), text);
  EXPECT_EQ(key_buffer_builds(), builds + 1);
  // A clock put back to the earlier date is noticed as well.
  g_now = local_time(2026, 6, 1, 23, 0, 0);
  EXPECT_EQ(decode(code(text)), text);
  // One date's buffer is kept at a time, so returning to 1 July costs another build.
  EXPECT_EQ(key_buffer_builds(), builds + 2);
}

TEST_F(ScramblerTest, KeyNumberFollowsTheLocalDate) {
  set_scrambler_sources({fake_now, nullptr, nullptr});
  struct Case {
    int year, month0, mday, yday1;
  };
  const Case cases[] = {{2026, 0, 1, 1}, {2026, 11, 31, 365}, {2028, 11, 31, 366}, {2024, 1, 29, 60}};
  for (const Case& c : cases) {
    g_now = local_time(c.year, c.month0, c.mday, 12, 0, 0);
    std::int32_t k = 0;
    ASSERT_EQ(key_number(&k), 0);
    const KeySchedule s;
    EXPECT_EQ(k, s.factor * (s.w1 * c.yday1 + s.w2 * c.year + s.w3 * c.month0)) << c.year;
    EXPECT_EQ(k, key_number_for(c.year, c.month0, c.yday1));
  }
}

TEST_F(ScramblerTest, UnreadableClockUsesTheFallbackAndStillAgrees) {
  set_scrambler_sources({broken_clock, nullptr, nullptr});
  std::int32_t k = 0;
  EXPECT_EQ(key_number(&k), -1);
  EXPECT_EQ(k, KeySchedule{}.fallback);
  const std::string text = "OP=versionKORD&";
  EXPECT_EQ(decode(code(text)), text);

  // A clock beyond the last year with a key number counts as unreadable.
  set_scrambler_sources({fake_now, nullptr, nullptr});
  // 253402300800 is the start of the year 10000 in UTC. 400 days more lead past that leap year
  // into February 10001, so no time zone brings it back into 9999.
  g_now = static_cast<std::time_t>(253402300800LL + 86400 * 400);  // in the year 10001
  EXPECT_EQ(key_number(&k), -1);
  EXPECT_EQ(k, KeySchedule{}.fallback);
}

// Days from 1970-01-01 of a civil date, and back (proleptic Gregorian).
void civil_from_days(long days, int& year, int& month0, int& yday1) {
  // Counts from 1 March of year 0, which puts the leap day at the end of the counted year. Day 0
  // becomes 719468: era 4, day 135080 of the era, year 369 of it, day 306 from 1 March, and so 1
  // January 1970.
  days += 719468;
  const long era = (days >= 0 ? days : days - 146096) / 146097;
  const long doe = days - era * 146097;
  const long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  long y = yoe + era * 400;
  const long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const long mp = (5 * doy + 2) / 153;
  const long m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
  year = static_cast<int>(y);
  month0 = static_cast<int>(m - 1);
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  static const int kMonthStart[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
  const long mday = doy - (153 * mp + 2) / 5 + 1;
  yday1 = static_cast<int>(kMonthStart[m - 1] + (leap && m > 2 ? 1 : 0) + mday);
}

TEST_F(ScramblerTest, BuiltInScheduleGivesEveryDateItsOwnKeyNumber) {
  std::string problem;
  EXPECT_TRUE(key_schedule_usable(KeySchedule{}, &problem)) << problem;
  // 1900-01-01 is day -25567; 9999-12-31 is day 2932896.
  std::vector<std::int32_t> numbers;
  numbers.reserve(2932896 + 25568);
  for (long d = -25567; d <= 2932896; ++d) {
    int year, month0, yday1;
    civil_from_days(d, year, month0, yday1);
    ASSERT_TRUE(year >= kFirstKeyYear && year <= kLastKeyYear) << d;
    const std::int32_t k = key_number_for(year, month0, yday1);
    ASSERT_GT(k, 0);
    numbers.push_back(k);
  }
  // Strictly increasing with the date: distinct, and no later date falls back onto an earlier one.
  EXPECT_TRUE(std::adjacent_find(numbers.begin(), numbers.end(),
                                 [](std::int32_t a, std::int32_t b) { return a >= b; }) ==
              numbers.end());
  // binary_search needs the order checked just above. A fallback equal to some date's number would
  // make an unreadable clock pass for that date.
  EXPECT_FALSE(std::binary_search(numbers.begin(), numbers.end(),
                                  static_cast<std::int32_t>(KeySchedule{}.fallback)));
}

// ---- key generator ----

// The key generator as decimal strings: the exact power with multiply, then mod.
std::uint32_t decimal_key_step(std::uint32_t seed, const KeySchedule& s) {
  const std::string base = std::to_string(seed);
  std::string product = base;
  // product starts as the first power, so power - 1 multiplications follow. The decimal strings
  // stay exact where a power of a 32-bit seed no longer fits a machine word; the low 32 bits of
  // the remainder are the next seed.
  for (int i = 1; i < s.power; ++i) product = multiply(product, base);
  const std::int64_t r = mod(product, static_cast<std::int64_t>(s.modulus));
  return static_cast<std::uint32_t>(r);
}

TEST_F(ScramblerTest, KeyGeneratorAgreesWithDecimalArithmetic) {
  KeySchedule other;
  other.power = 10;
  // Just above 2^47 = 140737488355328, at the low end of the 48-bit moduli, and paired with power
  // 10, one below the 11 that a schedule file is refused for.
  other.modulus = 140737488355333ULL;
  KeySchedule small_power;
  small_power.power = 2;
  std::mt19937 gen(7);
  for (const KeySchedule& s : {KeySchedule{}, other, small_power}) {
    set_key_schedule(s);
    for (int trial = 0; trial < 40; ++trial) {
      std::uint32_t seed = trial < 3 ? std::uint32_t{0xFFFFFFFFu} - trial : gen();
      seed_key_generator(seed);
      std::uint32_t expected = seed;
      for (int step = 0; step < 64; ++step) {
        expected = decimal_key_step(expected, s);
        ASSERT_EQ(static_cast<std::uint32_t>(next_key_value()), expected)
            << "seed " << seed << " step " << step << " power " << s.power;
      }
    }
  }
}

TEST_F(ScramblerTest, KeyBufferIsTheSignedRemainderOfTheGeneratorOutputs) {
  for (std::int32_t number : {key_number_for(2026, 0, 1), std::int32_t{1234567891}, std::int32_t{2}}) {
    std::uint8_t buffer[PLAIN_SIZE];
    build_key_buffer(number, buffer);
    std::uint32_t state = static_cast<std::uint32_t>(number);
    bool negative_seen = false;
    for (std::size_t i = 0; i < PLAIN_SIZE; ++i) {
      state = decimal_key_step(state, KeySchedule{});
      const std::int32_t r = static_cast<std::int32_t>(state);
      negative_seen |= r < 0;
      // The remainder takes the sign of the output. For state 0xFFFFFFFF, read as -1, it is -1 and
      // the byte is 255, while an unsigned remainder would be 0, so the signed reading changes the
      // key.
      const int remainder = r % 255;  // -254..254
      ASSERT_EQ(buffer[i], static_cast<std::uint8_t>(remainder)) << i;
    }
    EXPECT_TRUE(negative_seen);
  }
}

TEST(DecimalArithmetic, MultiplyAndMod) {
  struct Product {
    const char* a;
    const char* b;
    const char* product;
  };
  // The product has as many digits as both factors together, leading zeros kept: 2 * 3 is 06 and
  // 007 * 3 is 0021. An empty factor, or one with a sign or a letter, gives an empty string.
  const Product products[] = {
      {"2", "3", "06"},
      {"0", "0", "00"},
      {"99", "99", "9801"},
      {"007", "3", "0021"},
      {"123456789", "987654321", "121932631112635269"},
      {"4294967295", "4294967295", "18446744065119617025"},
      {"", "3", ""},
      {"2", "", ""},
      {"2a", "3", ""},
      {"-2", "3", ""},
  };
  for (const auto& p : products) EXPECT_EQ(multiply(p.a, p.b), p.product) << p.a << "*" << p.b;
  // The product must fit in 999 digits.
  EXPECT_EQ(multiply(std::string(499, '9'), std::string(500, '9')).size(), 999u);
  EXPECT_EQ(multiply(std::string(500, '9'), std::string(500, '9')), "");

  EXPECT_EQ(mod("000064", 10), 4);
  EXPECT_EQ(mod("64", 0), -1);
  EXPECT_EQ(mod("", 7), 0);
  EXPECT_EQ(mod("12x", 7), -1);
  EXPECT_EQ(mod("18446744065119617025", 281474976710597LL), 18446744065119617025ULL % 281474976710597ULL);
  // The expected value rebuilds twenty-six nines as 14 nines * 10^12 + 12 nines in 128 bits. With
  // the modulus 2^63 - 1 a remainder times ten can exceed 64 bits, so this covers the widest
  // intermediate values.
  EXPECT_EQ(mod("99999999999999999999999999", 9223372036854775807LL),
            static_cast<std::int64_t>(
                ((static_cast<Uint128>(99999999999999ULL) * 1000000000000ULL) + 999999999999ULL) %
                9223372036854775807ULL));
}

TEST(DecimalArithmetic, ProductsAgreeWithMachineArithmetic) {
  std::mt19937_64 gen(11);
  for (int i = 0; i < 500; ++i) {
    // Shifting by 0 to 39 varies the length of a, and a 64-bit by 32-bit product needs up to 96
    // bits, hence Uint128.
    const std::uint64_t a = gen() >> (gen() % 40), b = gen() >> 32;
    const Uint128 exact = static_cast<Uint128>(a) * b;
    const std::uint64_t m = (gen() >> 17) + 1;
    const std::string p = multiply(std::to_string(a), std::to_string(b));
    ASSERT_EQ(p.size(), std::to_string(a).size() + std::to_string(b).size());
    ASSERT_EQ(static_cast<std::uint64_t>(mod(p, static_cast<std::int64_t>(m))),
              static_cast<std::uint64_t>(exact % m))
        << a << "*" << b;
  }
}

// ---- noise ----

// The noise block the algorithm prescribes, from the real srand/rand and a plain xorshift.
std::vector<std::uint8_t> reference_noise(std::uint32_t seed1, std::uint32_t seed2, std::size_t n) {
  // rand has one state for the process, so nothing else may call it between this and the end of
  // the loop.
  std::srand(seed2);
  // The three words are 64 bits wide and are not cut to 32, so bits shifted past bit 31 stay in
  // play; 32-bit words would give other noise. With seed1 = 0 the first odd byte is (362436069 ^
  // 521288629) % 255 = 81.
  std::uint64_t x = seed1, y = 362436069, z = 521288629;
  std::vector<std::uint8_t> out(n);
  // Even bytes come from rand, odd ones from the xorshift. With an odd n the condition stops
  // before the last byte, which stays 0.
  for (std::size_t i = 0; i + 1 < n; i += 2) {
    out[i] = static_cast<std::uint8_t>(std::rand() % 255);
    x ^= x << 16;
    x ^= x >> 5;
    x ^= x << 1;
    const std::uint64_t t = x;
    x = y;
    y = z;
    z = t ^ x ^ y;
    out[i + 1] = static_cast<std::uint8_t>(z % 255);
  }
  return out;
}

// Seeds at the edges of the seeding's arithmetic (0, the modulus 2^31 - 1 and its neighbours,
// seeds read as negative 32-bit words) and random ones.
std::vector<std::uint32_t> generator_seeds() {
  std::vector<std::uint32_t> seeds = {0,           1,           2,           12345,
                                      127773,      127774,      16807,       2147483645u,
                                      2147483646u, 2147483647u, 2147483648u, 2147483649u,
                                      3000000000u, 4294967294u, 4294967295u};
  for (int bit = 0; bit < 32; ++bit) seeds.push_back(std::uint32_t{1} << bit);
  std::mt19937 gen(3);
  for (int i = 0; i < 200; ++i) seeds.push_back(gen());
  return seeds;
}

TEST(PlatformRandomTest, GivesTheOutputsOfSrandAndRand) {
  for (bool baseline_only : kNoiseForms)
    for (std::uint32_t seed : generator_seeds()) {
      SCOPED_TRACE(noise_form(baseline_only));
      set_noise_baseline_only(baseline_only);
      PlatformRandom mine(seed);
      std::srand(seed);
      // In pieces of different sizes, across several refills of the generator's words.
      std::vector<std::int32_t> block(2500);
      // Outputs 0-299 and 300-556 come from fill, 557-699 from next and the rest from take_words,
      // so the three ways of reading must share one position in the sequence.
      mine.fill(block.data(), 300);
      mine.fill(block.data() + 300, 257);
      for (std::size_t i = 557; i < 700; ++i) block[i] = mine.next();
      for (std::size_t i = 700; i < block.size();) {
        // take_words may give fewer than asked, so the loop repeats; an empty piece would keep it
        // from ending. Its words are raw, and shifted right by one they are the outputs of rand.
        const auto words = mine.take_words(block.size() - i);
        ASSERT_FALSE(words.empty());
        for (std::uint32_t w : words) block[i++] = static_cast<std::int32_t>(w >> 1);
      }
      for (std::size_t i = 0; i < block.size(); ++i)
        ASSERT_EQ(block[i], std::rand()) << "seed " << seed << " output " << i;
    }
  set_noise_baseline_only(false);
}

TEST_F(ScramblerTest, NoiseOfAnyEvenLengthIsTheReferenceBlock) {
  // 512 is the frame's block; other lengths take the general path, up to several refills of the
  // platform generator. An odd length leaves its last byte as it was.
  set_scrambler_sources({nullptr, seed_bytes_source, nullptr});
  const std::size_t lengths[] = {0,   2,   14,  16,  18,  30,   254,  256,
                                 258, 510, 512, 513, 514, 1024, 1200, 3000};
  std::mt19937 gen(7);
  for (bool baseline_only : kNoiseForms)
    for (std::size_t n : lengths) {
      SCOPED_TRACE(noise_form(baseline_only));
      set_noise_baseline_only(baseline_only);
      for (int round = 0; round < 40; ++round) {
        const std::uint32_t seed1 = gen(), seed2 = gen();
        for (int i = 0; i < 4; ++i) {
          g_seed_bytes[i] = static_cast<std::uint8_t>(seed1 >> (8 * i));
          g_seed_bytes[4 + i] = static_cast<std::uint8_t>(seed2 >> (8 * i));
        }
        // Zeros match the last byte that reference_noise leaves for the odd length 513.
        std::vector<std::uint8_t> block(n, 0);
        noise_gen(block.data(), block.size());
        ASSERT_EQ(block, reference_noise(seed1, seed2, n))
            << "n " << n << " seeds " << seed1 << " " << seed2;
      }
    }
}

TEST_F(ScramblerTest, NoiseFollowsTheSeedsOfTheRandomSource) {
  set_scrambler_sources({nullptr, counting_random, nullptr});
  g_random_counter = 0xF0;  // bytes F0..F7: seed1 = 0xF3F2F1F0, seed2 = 0xF7F6F5F4
  std::vector<std::uint8_t> block(PLAIN_SIZE);
  noise_gen(block.data(), block.size());
  EXPECT_EQ(block, reference_noise(0xF3F2F1F0u, 0xF7F6F5F4u, PLAIN_SIZE));
}

TEST_F(ScramblerTest, NoiseNeverHolds255AndCoversEveryOtherValue) {
  std::vector<int> seen(256, 0);
  // 200 blocks of 512 bytes give about 400 hits for each of the 255 values, so a value missed by
  // chance is out of the question in practice.
  for (int block = 0; block < 200; ++block) {
    std::uint8_t buffer[PLAIN_SIZE];
    noise_gen(buffer, PLAIN_SIZE);
    for (std::uint8_t b : buffer) ++seen[b];
  }
  EXPECT_EQ(seen[255], 0);
  for (int v = 0; v < 255; ++v) EXPECT_GT(seen[v], 0) << v;
}

TEST_F(ScramblerTest, WithoutRandomSourceNoiseComesFromTheClock) {
  set_scrambler_sources({nullptr, failing_random, fixed_realtime});
  g_realtime = {1700000000, 5};
  std::string hex;
  std::uint32_t seed = 0;
  // The seconds and nanoseconds are joined as unpadded decimals, 1700000000 and 5, and the MD5
  // seed of that text serves as both noise seeds.
  ASSERT_EQ(md5lib("17000000005", hex, seed), 0);
  std::vector<std::uint8_t> block(PLAIN_SIZE);
  noise_gen(block.data(), block.size());
  EXPECT_EQ(block, reference_noise(seed, seed, PLAIN_SIZE));

  g_realtime = {1700000001, 999999999};
  const std::string text = varied_text(300);
  EXPECT_EQ(decode(code(text)), text);

  // Neither the random source nor the fine clock: seconds and two offsets, still decodable.
  set_scrambler_sources({nullptr, failing_random, failing_realtime});
  noise_gen(block.data(), block.size());
  EXPECT_TRUE(std::none_of(block.begin(), block.end(), [](std::uint8_t b) { return b == 255; }));
  EXPECT_EQ(decode(code(text)), text);
}

TEST(RandomSource, FillsTheBufferFromTheKernel) {
  std::uint8_t a[64] = {}, b[64] = {};
  ASSERT_EQ(dev_urandom(a, sizeof a), 0);
  ASSERT_EQ(dev_urandom(b, sizeof b), 0);
  EXPECT_NE(std::memcmp(a, b, sizeof a), 0);
  EXPECT_EQ(read_random_device("/dev/urandom", a, sizeof a), 0);
  EXPECT_NE(std::memcmp(a, b, sizeof a), 0);
}

TEST(RandomSource, DeviceMustBeARandomCharacterDevice) {
  testing::ScratchDir dir;
  testing::write_file("plain_file", std::string(64, 'x'));
  ASSERT_EQ(symlink("/dev/urandom", "link_to_urandom"), 0);
  // Null and zero are character devices too, so the type alone does not admit a path, and the link
  // is refused although its target is accepted directly. A missing file also reports EIO, not
  // ENOENT.
  for (const char* path : {"/dev/null", "/dev/zero", "plain_file", "link_to_urandom", "missing"}) {
    std::uint8_t buffer[16];
    errno = 0;
    EXPECT_EQ(read_random_device(path, buffer, sizeof buffer), -1) << path;
    EXPECT_EQ(errno, EIO) << path;
  }
}

// ---- MD5 ----

std::string repeat(const std::string& piece, int times) {
  std::string s;
  for (int i = 0; i < times; ++i) s += piece;
  return s;
}

TEST(Md5, KnownDigests) {
  struct Case {
    std::string text;
    const char* hex;
  };
  // Padding adds one byte and an 8-byte length: 55 + 1 + 8 = 64 fills one block, while 56 needs a
  // second. 119 and 120 repeat this at the end of the second block.
  const Case cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {repeat("1234567890", 8), "57edf4a22be3c955ac49da2e2107b67a"},
      // Lengths around the padding boundaries.
      {std::string(55, 'x'), "04364420e25c512fd958a70738aa8f72"},
      {std::string(56, 'x'), "668a72d5ba17f08e62dabcafad6db14b"},
      {std::string(63, 'x'), "7dc2ca208106a2f703567bdff99d8981"},
      {std::string(64, 'x'), "c1bb4f81d892b2d57947682aeb252456"},
      {std::string(119, 'x'), "ab347a5f68c8a443cfcddc633f12c24f"},
      {std::string(120, 'x'), "fb98667f98096de92620b64f46e1c5b5"},
  };
  for (const auto& c : cases) {
    std::string hex = "unset";
    std::uint32_t seed = 0;
    EXPECT_EQ(md5lib(c.text, hex, seed), 0);
    EXPECT_EQ(hex, c.hex) << c.text.size() << " bytes";
  }
}

TEST(Md5, SeedOfAbcFoldsTheFourGroups) {
  std::string hex;
  std::uint32_t seed = 0;
  ASSERT_EQ(md5lib("abc", hex, seed), 0);
  EXPECT_EQ(seed, 0x52A45F27u);  // 90015098 ^ 3cd24fb0 ^ d6963f7d ^ 28e17f72
}

// ---- key schedule file ----

class KeyScheduleFileTest : public ScramblerTest {
 protected:
  testing::ScratchDir dir_;
};

TEST_F(KeyScheduleFileTest, MissingFileKeepsBuiltInValuesWithOneWarning) {
  // Another schedule is put in place first, so the last check shows that the load restores the
  // built-in values rather than leaving the current ones.
  KeySchedule odd;
  odd.power = 3;
  set_key_schedule(odd);
  std::string problem;
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(load_key_schedule(kKeyScheduleFile, &problem));
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_NE(err.find("keyschedule.config"), std::string::npos) << err;
  EXPECT_EQ(key_schedule().power, KeySchedule{}.power);
}

TEST_F(KeyScheduleFileTest, ShippedFileHoldsTheBuiltInValues) {
  std::string problem;
  ASSERT_TRUE(load_key_schedule(std::string(KORD_SOURCE_DIR) + "/config/keyschedule.config", &problem))
      << problem;
  const KeySchedule& s = key_schedule();
  const KeySchedule d;
  EXPECT_EQ(s.factor, d.factor);
  EXPECT_EQ(s.w1, d.w1);
  EXPECT_EQ(s.w2, d.w2);
  EXPECT_EQ(s.w3, d.w3);
  EXPECT_EQ(s.fallback, d.fallback);
  EXPECT_EQ(s.power, d.power);
  EXPECT_EQ(s.modulus, d.modulus);
}

TEST_F(KeyScheduleFileTest, GoodFileIsLoadedAndChangesTheKey) {
  set_scrambler_sources({fake_now, nullptr, nullptr});
  g_now = local_time(2026, 3, 10, 12, 0, 0);
  std::uint8_t built_in[PLAIN_SIZE];
  check_key_number();
  // The copy is needed because key_buffer is read again after the new schedule is in place.
  std::memcpy(built_in, key_buffer(), PLAIN_SIZE);

  testing::write_file(kKeyScheduleFile,
                      "# another schedule\n"
                      "KEY_FACTOR=101&KEY_W1=2&\n"
                      "KEY_W2=800&\n"
                      "KEY_W3=5&\n"
                      "#KEY_W3=6&\n"
                      "KEY_FALLBACK=77&\n"
                      "KEY_POWER=5&\n"
                      "KEY_MODULUS=200000000000003&\n",
                      0600);
  std::string problem;
  ASSERT_TRUE(load_key_schedule(kKeyScheduleFile, &problem)) << problem;
  const KeySchedule& s = key_schedule();
  EXPECT_EQ(s.factor, 101);
  EXPECT_EQ(s.w1, 2);
  EXPECT_EQ(s.w2, 800);
  EXPECT_EQ(s.w3, 5);
  EXPECT_EQ(s.fallback, 77);
  EXPECT_EQ(s.power, 5);
  EXPECT_EQ(s.modulus, 200000000000003ULL);
  // The date is the same as before, so the rebuild must follow from the changed schedule.
  check_key_number();
  EXPECT_NE(std::memcmp(built_in, key_buffer(), PLAIN_SIZE), 0);

  // A key left out keeps its built-in value.
  testing::write_file(kKeyScheduleFile, "KEY_POWER=4&\n", 0600);
  // The factor goes back to the built-in value, not to the 101 loaded before: a load starts from
  // the defaults.
  ASSERT_TRUE(load_key_schedule(kKeyScheduleFile, &problem)) << problem;
  EXPECT_EQ(key_schedule().power, 4);
  EXPECT_EQ(key_schedule().factor, KeySchedule{}.factor);
}

TEST_F(KeyScheduleFileTest, UnusableValuesAreRefusedAndChangeNothing) {
  const std::string date_key = std::to_string(key_number_for(2026, 0, 1));
  struct Case {
    std::string line;
    const char* named;  // what the message must mention
  };
  // 200 * 1201 * 9999 = 2401759800 is above 2^31 - 1 = 2147483647. 4294967296 is 2^32, which cut
  // to 32 bits would be 0.
  const Case cases[] = {
      {"KEY_POWER=1&", "KEY_POWER"},
      {"KEY_POWER=11&", "KEY_POWER"},
      {"KEY_POWER=0&", "KEY_POWER"},
      {"KEY_POWER=7x&", "KEY_POWER"},
      {"KEY_POWER=&", "KEY_POWER"},
      {"KEY_POWER=-7&", "KEY_POWER"},
      {"KEY_MODULUS=140737488355327&", "KEY_MODULUS"},  // 47 bits
      {"KEY_MODULUS=281474976710656&", "KEY_MODULUS"},  // 49 bits
      {"KEY_MODULUS=99999999999999999999999&", "KEY_MODULUS"},
      {"KEY_FACTOR=200&", "32 bits"},  // 200 * 1201 * 9999 overflows
      {"KEY_W2=99999999&", "32 bits"},
      {"KEY_FACTOR=4294967296&", "32 bits"},
      {"KEY_FACTOR=0&", "KEY_FACTOR"},
      {"KEY_W3=0&", "KEY_W3"},
      {"KEY_W2=1172&", "KEY_W2"},  // 365*3 + 11*7: two years would share a number
      {"KEY_FALLBACK=" + date_key + "&", "KEY_FALLBACK"},
      {"KEY_FALLBACK=0&", "KEY_FALLBACK"},
      {"KEY_FALLBACK=1&", "KEY_FALLBACK"},
      {"KEY_FALLBACK=2147483648&", "KEY_FALLBACK"},
  };
  KeySchedule before;
  before.power = 3;
  for (const Case& c : cases) {
    set_key_schedule(before);
    testing::write_file(kKeyScheduleFile, c.line + "\n", 0600);
    std::string problem;
    EXPECT_FALSE(load_key_schedule(kKeyScheduleFile, &problem)) << c.line;
    EXPECT_NE(problem.find(c.named), std::string::npos) << c.line << " -> " << problem;
    EXPECT_EQ(key_schedule().power, 3) << c.line;
  }
  // The smallest year weight that keeps the years apart is accepted.
  testing::write_file(kKeyScheduleFile, "KEY_W2=1173&\n", 0600);
  std::string problem;
  EXPECT_TRUE(load_key_schedule(kKeyScheduleFile, &problem)) << problem;
}

TEST_F(KeyScheduleFileTest, FileThatCannotBeReadIsRefused) {
  // A directory under the file's name exists but cannot be read as a file, so it must be refused,
  // unlike a missing file, which is accepted with the built-in values.
  ASSERT_EQ(mkdir(kKeyScheduleFile, 0700), 0);
  std::string problem;
  EXPECT_FALSE(load_key_schedule(kKeyScheduleFile, &problem));
  EXPECT_NE(problem.find("keyschedule.config"), std::string::npos) << problem;
}

}  // namespace
}  // namespace kord

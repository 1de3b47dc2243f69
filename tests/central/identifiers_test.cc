#include "central/store/identifiers.h"

#include <gtest/gtest.h>
#include <time.h>

#include <cstdint>
#include <ctime>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "proto/scrambler.h"

namespace kord {
namespace {

struct FormCase {
  const char* id;
  int valid;
};

TEST(FiltrLanIp, CountsOnlyTheLocalNetworksAsLocal) {
  const FormCase cases[] = {
      {"127.0.0.1", 1},    {"127.255.3.4", 1},  {"10.1.2.3", 1},      {"10.0.0.0", 1},
      {"192.168.0.7", 1},  {"192.168.255.255", 1},
      {"110.1.2.3", 0},    {"100.64.0.1", 0},   {"8.8.8.8", 0},       {"192.0.2.1", 0},
      {"192.169.0.1", 0},  {"1192.168.0.1", 0}, {"172.16.0.1", 0},    {"localhost", 0},
      {"", 0},             {"10", 0},           {"10.", 0},           {"10.1.2", 0},
      {"127.0.0.1.5", 0},  {"127.0.0.256", 0},  {"127..0.1", 0},      {"10.1.2.3 ", 0},
      {"0a000001", 0},     {"::1", 0},          {"127.0.0.-1", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(filtr_lan_ip(c.id, "null"), c.valid) << c.id;
}

TEST(TrueRandomGenerator, GivesTheAskedAlphabetAndLength) {
  struct ModeCase {
    int mode;
    char lo, hi;
  };
  for (ModeCase m : {ModeCase{1, '0', '9'}, ModeCase{2, 'A', 'Z'}, ModeCase{3, 'a', 'z'}}) {
    std::set<char> seen;
    for (int draw = 0; draw < 200; ++draw) {
      std::string out;
      ASSERT_EQ(true_random_generator(out, 64, m.mode), 0);
      ASSERT_EQ(out.size(), 64u);
      for (char c : out) {
        ASSERT_GE(c, m.lo);
        ASSERT_LE(c, m.hi);
        seen.insert(c);
      }
    }
    // 12,800 draws: every character of the alphabet comes up.
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(m.hi - m.lo + 1)) << "mode " << m.mode;
  }
}

TEST(TrueRandomGenerator, RefusesWhatItCannotGive) {
  std::string out = "kept";
  EXPECT_EQ(true_random_generator(out, 65, 1), -1);
  EXPECT_EQ(true_random_generator(out, 4, 0), -1);
  EXPECT_EQ(true_random_generator(out, 4, 4), -1);
  EXPECT_EQ(out, "kept");
  EXPECT_EQ(true_random_generator(out, 0, 2), 0);
  EXPECT_EQ(out, "");
}

// The clock timer reads; time() lags it by up to a tick at a second's turn.
long long realtime_seconds() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return ts.tv_sec;
}

TEST(Timer, ReadsTheRealTimeClockWithoutLeadingZeros) {
  std::string s, ns;
  const long long before = realtime_seconds();
  ASSERT_EQ(read_realtime_clock(s, ns), 0);
  const long long after = realtime_seconds();
  EXPECT_GE(std::stoll(s), before);
  EXPECT_LE(std::stoll(s), after);
  EXPECT_EQ(std::to_string(std::stoll(s)), s);
  EXPECT_EQ(std::to_string(std::stoll(ns)), ns);
  EXPECT_LT(std::stoll(ns), 1000000000LL);
}

TEST(GenUid32, ThreeLettersTheClockAndRandomFillerOverManyDraws) {
  const std::regex form("[A-Z]{3}[0-9]{29}");
  std::set<std::string> issued;
  for (int draw = 0; draw < 2000; ++draw) {
    const long long before = realtime_seconds();
    std::string uid;
    ASSERT_EQ(gen_UID32_TRUE(uid), 0);
    const long long after = realtime_seconds();
    ASSERT_TRUE(std::regex_match(uid, form)) << uid;
    // Characters 4 to 10 are the last seven digits of the seconds.
    const std::string b = std::to_string(before), a = std::to_string(after);
    const std::string clock = uid.substr(3, 7);
    ASSERT_TRUE(clock == b.substr(3, 7) || clock == a.substr(3, 7)) << uid;
    issued.insert(uid);
  }
  EXPECT_EQ(issued.size(), 2000u);
}

TEST(GenEuid, ThirtyTwoSmallLettersDifferentFromTheOldOne) {
  const std::regex form("[a-z]{32}");
  std::string euid;  // none yet
  std::set<std::string> issued;
  for (int draw = 0; draw < 2000; ++draw) {
    const std::string previous = euid;
    ASSERT_EQ(gen_EUID_TRUE(euid), 0);
    ASSERT_TRUE(std::regex_match(euid, form)) << euid;
    ASSERT_NE(euid, previous);
    issued.insert(euid);
  }
  EXPECT_EQ(issued.size(), 2000u);
}

TEST(GenUid64, IssuesBothMembersOfThePair) {
  std::string uid32, euid = "abcdefghijklmnopqrstuvwxyzabcdef";
  ASSERT_EQ(gen_UID64T(uid32, euid), 0);
  EXPECT_TRUE(std::regex_match(uid32, std::regex("[A-Z]{3}[0-9]{29}"))) << uid32;
  EXPECT_TRUE(std::regex_match(euid, std::regex("[a-z]{32}"))) << euid;
  EXPECT_NE(euid, "abcdefghijklmnopqrstuvwxyzabcdef");
}

TEST(GenStartCode, FiveGroupsOfFourCapitalsOverManyDraws) {
  const std::regex form("[A-Z]{4}-[A-Z]{4}-[A-Z]{4}-[A-Z]{4}-[A-Z]{4}");
  std::set<std::string> issued;
  for (int draw = 0; draw < 2000; ++draw) {
    std::string code, other;
    ASSERT_EQ(gen_start_code(code), 0);
    ASSERT_EQ(code.size(), kStartCodeLength);
    ASSERT_TRUE(std::regex_match(code, form)) << code;
    ASSERT_EQ(gen_start_code(other), 0);
    ASSERT_TRUE(std::regex_match(other, form)) << other;
    issued.insert(code);
    issued.insert(other);
  }
  EXPECT_EQ(issued.size(), 4000u);
}

// Draws and clock readings fixed by the test: call k of the random source gives the bytes
// byte_of(k, i); the clock reads `clock_now` (or fails).
struct FixedSources {
  static inline int calls = 0;
  static inline bool random_fails = false;
  static inline std::uint8_t (*byte_of)(int call, std::size_t i) = nullptr;
  static inline bool clock_fails = false;
  static inline timespec clock_now{};

  static int random(void* buffer, std::size_t n) {
    const int call = calls++;
    if (random_fails) return -1;
    auto* p = static_cast<std::uint8_t*>(buffer);
    for (std::size_t i = 0; i < n; ++i) p[i] = byte_of(call, i);
    return 0;
  }
  static int realtime(timespec* ts) {
    if (clock_fails) return -1;
    *ts = clock_now;
    return 0;
  }
};

class FixedDraws : public ::testing::Test {
 protected:
  FixedDraws() {
    FixedSources::calls = 0;
    FixedSources::random_fails = false;
    FixedSources::clock_fails = false;
    FixedSources::byte_of = [](int, std::size_t i) { return static_cast<std::uint8_t>(i); };
    set_identifier_sources({FixedSources::random, FixedSources::realtime});
  }
  ~FixedDraws() override { set_identifier_sources({}); }
};

TEST_F(FixedDraws, Uid32IsLettersThenTheClockWithoutItsFirstThreeDigitsThenFiller) {
  // The 32 digits are drawn first (byte i gives digit i % 10), then the three letters (A, B, C).
  const std::string filler = "01234567890123456789012345678901";
  struct Case {
    long long seconds;
    long nanoseconds;
    std::string uid;
  } cases[] = {
      {1700000000, 123456789, "ABC" "0000000123456789" + filler.substr(19)},
      {1700000000, 99999999, "ABC" "000000099999999" + filler.substr(18)},
      {1700000000, 5, "ABC" "00000005" + filler.substr(11)},
      {1700000000, 0, "ABC" "00000000" + filler.substr(11)},
      {1234567890, 1000, "ABC" "45678901000" + filler.substr(14)},
  };
  for (const auto& c : cases) {
    FixedSources::clock_now = {static_cast<std::time_t>(c.seconds), c.nanoseconds};
    std::string uid;
    ASSERT_EQ(gen_UID32_TRUE(uid), 0) << c.nanoseconds;
    EXPECT_EQ(uid.size(), kIdentifierLength);
    EXPECT_EQ(uid, c.uid) << c.nanoseconds;
  }
}

TEST_F(FixedDraws, EuidDrawsTwentyTimesAtMost) {
  // Every draw gives 32 times "a" unless byte_of says otherwise.
  FixedSources::byte_of = [](int, std::size_t) { return std::uint8_t{0}; };
  const std::string all_a(32, 'a');
  std::string euid = all_a;
  EXPECT_EQ(gen_EUID_TRUE(euid), -1);
  EXPECT_EQ(euid, all_a);
  EXPECT_EQ(FixedSources::calls, 20);

  // The twentieth draw is the first to differ.
  FixedSources::calls = 0;
  FixedSources::byte_of = [](int call, std::size_t) { return std::uint8_t(call == 19 ? 1 : 0); };
  EXPECT_EQ(gen_EUID_TRUE(euid), 0);
  EXPECT_EQ(euid, std::string(32, 'b'));
  EXPECT_EQ(FixedSources::calls, 20);

  // A first draw that differs is taken at once.
  FixedSources::calls = 0;
  FixedSources::byte_of = [](int, std::size_t i) { return static_cast<std::uint8_t>(i + 220); };
  euid.clear();
  EXPECT_EQ(gen_EUID_TRUE(euid), 0);
  // A read asks for what is missing and 16 bytes more. 220 % 26 = 12: of the first 48 bytes,
  // 220 to 233 give m to z, 234 to 255 are drawn again, and 0 to 11 give a to l; the second read
  // starts at 220 once more for the last six.
  EXPECT_EQ(euid, "mnopqrstuvwxyz" "abcdefghijkl" "mnopqr");
  EXPECT_EQ(FixedSources::calls, 2);
}

TEST_F(FixedDraws, BytesThatDoNotDivideEvenlyAreDrawnAgain) {
  // Call k of the source gives the bytes of row k, then 255 (refused for every alphabet) for the
  // 16 bytes a read takes to spare.
  static std::vector<std::vector<std::uint8_t>> rows;
  FixedSources::byte_of = [](int call, std::size_t i) {
    const auto& row = rows[static_cast<std::size_t>(call) % rows.size()];
    return i < row.size() ? row[i] : std::uint8_t{255};
  };
  struct Case {
    const char* name;
    int mode;
    std::size_t n;
    std::vector<std::vector<std::uint8_t>> rows;
    std::string out;
    int calls;
  } cases[] = {
      {"digits: 249 is the last even byte", 1, 4, {{249, 0, 9, 10}}, "9090", 1},
      {"digits: 250 to 255 drawn again", 1, 4, {{250, 1, 255, 2}, {3, 4}}, "1234", 2},
      {"capitals: 233 is the last even byte", 2, 3, {{233, 0, 25}}, "ZAZ", 1},
      {"capitals: 234 to 255 drawn again", 2, 3, {{234, 26, 255}, {240, 27}, {51}}, "ABZ", 3},
      {"small letters alike", 3, 2, {{234, 233}, {0}}, "za", 2},
      {"a whole draw refused", 1, 2, {{250, 251}, {5, 6}}, "56", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rows = c.rows;
    FixedSources::calls = 0;
    std::string out;
    ASSERT_EQ(true_random_generator(out, c.n, c.mode), 0);
    EXPECT_EQ(out, c.out);
    EXPECT_EQ(FixedSources::calls, c.calls);
  }
}

TEST_F(FixedDraws, SourceThatGivesOnlyRefusedBytesIsAFailure) {
  FixedSources::byte_of = [](int, std::size_t) { return std::uint8_t{255}; };
  std::string out = "kept", uid = "old", euid = "old", code = "old";
  EXPECT_EQ(true_random_generator(out, 8, 2), -1);
  EXPECT_EQ(out, "kept");
  EXPECT_EQ(FixedSources::calls, 64) << "a bounded number of refills";
  EXPECT_EQ(gen_UID32_TRUE(uid), -1);
  EXPECT_EQ(uid, "NULL");
  EXPECT_EQ(gen_EUID_TRUE(euid), -1);
  EXPECT_EQ(euid, "NULL");
  EXPECT_EQ(gen_start_code(code), -1);
}

// Every byte the generator took from the kernel source, in order.
struct RecordingSource {
  static inline std::vector<std::uint8_t> bytes;
  static int random(void* buffer, std::size_t n) {
    if (dev_urandom(buffer, n) != 0) return -1;
    const auto* p = static_cast<const std::uint8_t*>(buffer);
    bytes.insert(bytes.end(), p, p + n);
    return 0;
  }
};

// Pearson's statistic of counts against equal shares.
double chi_square(const std::vector<long>& counts) {
  long total = 0;
  for (long c : counts) total += c;
  const double expected = static_cast<double>(total) / static_cast<double>(counts.size());
  double s = 0;
  for (long c : counts) {
    const double d = static_cast<double>(c) - expected;
    s += d * d / expected;
  }
  return s;
}

TEST(TrueRandomGenerator, EveryCharacterComesUpEquallyOften) {
  // Bounds that an even draw exceeds once in a million runs (9 and 25 degrees of freedom). The
  // old mapping of every byte by its remainder gives digits 0 to 5 and letters A to V one chance
  // in 256 more: over a million draws its statistic comes to about 375 for digits and 1370 for
  // letters, far beyond them. The same bytes are counted both ways, so the test shows that the
  // bound tells the two apart.
  struct Case {
    int mode;
    char base;
    unsigned modulus;
    double bound;
  } cases[] = {{1, '0', 10, 44.81}, {2, 'A', 26, 73.89}, {3, 'a', 26, 73.89}};
  constexpr long kDraws = 1'000'000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    RecordingSource::bytes.clear();
    RecordingSource::bytes.reserve(kDraws + kDraws / 8);
    set_identifier_sources({RecordingSource::random, nullptr});
    std::vector<long> counts(c.modulus, 0);
    std::string out;
    for (long drawn = 0; drawn < kDraws; drawn += 64) {
      ASSERT_EQ(true_random_generator(out, 64, c.mode), 0);
      for (char ch : out) {
        const int k = ch - c.base;
        ASSERT_TRUE(k >= 0 && k < static_cast<int>(c.modulus)) << ch;
        ++counts[static_cast<std::size_t>(k)];
      }
    }
    set_identifier_sources({});

    std::vector<long> by_remainder(c.modulus, 0);
    for (std::uint8_t b : RecordingSource::bytes) ++by_remainder[b % c.modulus];
    const double even = chi_square(counts), biased = chi_square(by_remainder);
    EXPECT_LT(even, c.bound) << "biased: " << biased;
    EXPECT_GT(biased, c.bound) << "the bound would not have caught the old mapping; even: " << even;
  }
}

TEST_F(FixedDraws, FailingSourcesLeaveNullAndReportFailure) {
  FixedSources::random_fails = true;
  std::string uid = "old", euid = "old", code = "old", out = "old";
  EXPECT_EQ(gen_UID32_TRUE(uid), -1);
  EXPECT_EQ(uid, "NULL");
  EXPECT_EQ(gen_EUID_TRUE(euid), -1);
  EXPECT_EQ(euid, "NULL");
  EXPECT_EQ(gen_start_code(code), -1);
  EXPECT_EQ(gen_start_code(code), -1);
  EXPECT_EQ(true_random_generator(out, 4, 1), -1);

  // The pair stops at its first member: the EUID it was given stays.
  uid = "old", euid = "previous";
  EXPECT_EQ(gen_UID64T(uid, euid), -1);
  EXPECT_EQ(uid, "NULL");
  EXPECT_EQ(euid, "previous");

  FixedSources::random_fails = false;
  FixedSources::clock_fails = true;
  std::string s = "s", ns = "ns";
  EXPECT_EQ(read_realtime_clock(s, ns), -1);
  EXPECT_EQ(s, "NULL");
  EXPECT_EQ(ns, "NULL");
  uid = "old";
  EXPECT_EQ(gen_UID32_TRUE(uid), -1);
  EXPECT_EQ(uid, "NULL");
  EXPECT_EQ(gen_UID64T(uid, euid), -1);
  EXPECT_EQ(euid, "previous");
}

}  // namespace
}  // namespace kord

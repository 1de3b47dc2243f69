// The forms and check digits of the personal and company numbers.

#include "proto/numbers.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace kord {
namespace {

struct NumberCase {
  const char* id;
  int valid;
};

TEST(CheckFormPesel, ChecksEveryFormAndItsDigit) {
  // The digit traced for 1234567890: 1+6+21+36+5+18+49+72+9+0 = 217, and (10 - 7) mod 10 = 3, so a
  // final 3 passes and a 4 fails. RN100000050 covers a REGON whose weighted sum 43 leaves
  // remainder 10 modulo 11, which is taken as the digit 0.
  const NumberCase cases[] = {
      // PESEL
      {"12345678903", 1},
      {"12345678904", 0},
      {"44051401359", 1},
      {"44051401358", 0},
      {"00000000000", 1},
      {"1234567890A", 0},
      {"1234567890", 0},
      {"123456789033", 0},
      {" 2345678903", 0},
      // NIP
      {"N1111111111", 1},
      {"N5260250274", 1},
      {"N5260250275", 0},
      {"N0000000000", 0},
      {"N111111111a", 0},
      {"n1111111111", 0},
      {"N111111111", 0},
      // REGON
      {"RN123456785", 1},
      {"RN123456786", 0},
      {"RN100000050", 1},
      {"RN10000005X", 0},
      {"RN12345678", 0},
      // special numbers
      {"RS123456789", 1},
      {"RS000000000", 1},
      {"RS12345678X", 0},
      {"RX123456789", 0},
      {"RS1234567890", 0},
      {"", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(check_form_pesel(c.id), c.valid) << c.id;
}

TEST(CheckFormPesel, NipWithRemainderTenNeverFits) {
  // 6+10+21+8+15+24+35+48+63 = 230, remainder 10: no last digit can fit.
  for (char last = '0'; last <= '9'; ++last) {
    // Nine fixed digits, with the tenth tried through all ten values, so the refusal is due to the
    // remainder and not to one wrong digit.
    std::string id = "N123456789";
    id += last;
    EXPECT_EQ(check_form_pesel(id), 0) << id;
  }
}

TEST(CheckFormPesel, PeselAgreesWithThePublishedRule) {
  // The published rule: weights 1 3 7 9 1 3 7 9 1 3, check digit (10 - sum mod 10) mod 10.
  static constexpr int kPublished[] = {1, 3, 7, 9, 1, 3, 7, 9, 1, 3};
  // The fixed seed makes a failure repeatable from run to run.
  std::mt19937 rng(12345);
  std::uniform_int_distribution<int> d(0, 9);
  for (int n = 0; n < 5000; ++n) {
    std::string id;
    int s = 0;
    for (int i = 0; i < 10; ++i) {
      int v = d(rng);
      id += static_cast<char>('0' + v);
      s += kPublished[i] * v;
    }
    // The outer mod 10 turns 10 into 0 when the sum is a multiple of ten.
    const int check = (10 - s % 10) % 10;
    for (int last = 0; last < 10; ++last) {
      std::string full = id + static_cast<char>('0' + last);
      ASSERT_EQ(check_form_pesel(full), last == check ? 1 : 0) << full;
    }
  }
}

}  // namespace
}  // namespace kord

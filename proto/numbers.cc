/*
 * Checks the form of an eleven-character identifier: the prefix selects a company number's check,
 * and a text without one is tested as a PESEL. The checksum helpers confirm length and digits
 * before doing arithmetic on the characters.
 */
#include "proto/numbers.h"

#include "common/field_string.h"

namespace kord {
namespace {

int digit(char c) { return c - '0'; }

// Weighted sum of the first weights.size() digits of text (all known to be digits).
template <std::size_t N>
int weighted_sum(std::string_view digits, const int (&weights)[N]) {
  int s = 0;
  for (std::size_t i = 0; i < N; ++i) s += weights[i] * digit(digits[i]);
  return s;
}

bool valid_nip(std::string_view d) {  // ten digits
  static constexpr int kWeights[] = {6, 5, 7, 2, 3, 4, 5, 6, 7};
  if (d.size() != 10 || !all_digits(d)) return false;
  // A remainder of 10 equals no single digit, so such a number is refused, unlike in valid_regon.
  return weighted_sum(d, kWeights) % 11 == digit(d[9]);
}

bool valid_regon(std::string_view d) {  // nine digits
  static constexpr int kWeights[] = {8, 9, 2, 3, 4, 5, 6, 7};
  if (d.size() != 9 || !all_digits(d)) return false;
  int c = weighted_sum(d, kWeights) % 11;
  if (c == 10) c = 0;
  return c == digit(d[8]);
}

bool valid_pesel(std::string_view d) {  // eleven digits
  static constexpr int kWeights[] = {9, 7, 3, 1, 9, 7, 3, 1, 9, 7};
  if (d.size() != 11 || !all_digits(d)) return false;
  return weighted_sum(d, kWeights) % 10 == digit(d[10]);
}

}  // namespace

int check_form_pesel(std::string_view id) {
  // The all-zero number needs its own refusal: its sum is 0, which matches its last digit in
  // valid_nip.
  if (id.size() != kNumberLength || id == "N0000000000") return 0;
  if (id[0] == 'N') return valid_nip(id.substr(1)) ? 1 : 0;
  if (id.substr(0, 2) == "RN") return valid_regon(id.substr(2)) ? 1 : 0;
  if (id.substr(0, 2) == "RS") return all_digits(id.substr(2)) ? 1 : 0;
  return valid_pesel(id) ? 1 : 0;
}

}  // namespace kord

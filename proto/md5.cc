// MD5 (RFC 1321), used to turn clock readings into noise seeds when no random source answers.

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "proto/scrambler.h"

namespace kord {
namespace {

constexpr std::uint32_t kSine[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613,
    0xfd469501, 0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193,
    0xa679438e, 0x49b40821, 0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d,
    0x02441453, 0xd8a1e681, 0xe7d3fbc8, 0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed,
    0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a, 0xfffa3942, 0x8771f681, 0x6d9d6122,
    0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70, 0x289b7ec6, 0xeaa127fa,
    0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665, 0xf4292244,
    0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb,
    0xeb86d391};

// All shifts lie in 4..23, so rotate_left is never given 0 or 32; at 0 its right shift by 32 would
// be undefined.
constexpr int kShift[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                            5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                            4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                            6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};

std::uint32_t rotate_left(std::uint32_t v, int s) { return (v << s) | (v >> (32 - s)); }

std::uint32_t load_le32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
         std::uint32_t{p[3]} << 24;
}

// Mixes one 64-byte block into h. The state carries over from block to block, so blocks must be
// passed in message order.
void md5_block(Md5Digest& h, const std::uint8_t* block) {
  std::uint32_t m[16];
  for (int i = 0; i < 16; ++i) m[i] = load_le32(block + 4 * i);
  std::uint32_t a = h.h0, b = h.h1, c = h.h2, d = h.h3;
  for (int i = 0; i < 64; ++i) {
    std::uint32_t f;
    int g;
    if (i < 16) {
      // A bitwise choice: where b has a 1 the bit comes from c, elsewhere from d.
      f = (b & c) | (~b & d);
      g = i;
    } else if (i < 32) {
      f = (d & b) | (~d & c);
      // An odd multiplier modulo 16 visits each message word once in these sixteen steps: i = 16
      // gives 81 % 16 = 1, i = 17 gives 86 % 16 = 6.
      g = (5 * i + 1) % 16;
    } else if (i < 48) {
      f = b ^ c ^ d;
      g = (3 * i + 5) % 16;
    } else {
      f = c ^ (b | ~d);
      g = (7 * i) % 16;
    }
    // Worked out before the registers shift, because it needs the old a and b. The additions wrap
    // modulo 2^32 by design.
    std::uint32_t next_b = b + rotate_left(a + f + kSine[i] + m[g], kShift[i]);
    a = d;
    d = c;
    c = b;
    b = next_b;
  }
  h.h0 += a;
  h.h1 += b;
  h.h2 += c;
  h.h3 += d;
}

}  // namespace

Md5Digest md5(const void* data, std::size_t length) {
  Md5Digest h{0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  // For 130 bytes whole is 128, and the last 2 go through the padded tail.
  std::size_t whole = length - length % 64;
  for (std::size_t off = 0; off < whole; off += 64) md5_block(h, bytes + off);

  // The tail, 0x80, zeros to 56 mod 64, then the length in bits, little-endian.
  std::uint8_t tail[128] = {};
  std::size_t rest = length - whole;
  // With no data the pointer may be null, which memcpy must not be given even for zero bytes.
  if (rest > 0) std::memcpy(tail, bytes + whole, rest);
  tail[rest] = 0x80;
  // The 0x80 byte and the 8 length bytes need 9 bytes: a rest of 55 just fills one block, 56 needs
  // a second.
  std::size_t tail_size = rest < 56 ? 64 : 128;
  std::uint64_t bits = static_cast<std::uint64_t>(length) * 8;
  for (int i = 0; i < 8; ++i) tail[tail_size - 8 + i] = static_cast<std::uint8_t>(bits >> (8 * i));
  for (std::size_t off = 0; off < tail_size; off += 64) md5_block(h, tail + off);
  return h;
}

int md5lib(std::string_view text, std::string& hex, std::uint32_t& seed) {
  static constexpr char kHexDigits[] = "0123456789abcdef";
  Md5Digest h = md5(text.data(), text.size());
  const std::uint32_t words[4] = {h.h0, h.h1, h.h2, h.h3};
  std::uint8_t digest[16];
  // Digest bytes are each word's lowest byte first: 0x67452301 becomes 01 23 45 67.
  for (int w = 0; w < 4; ++w)
    for (int b = 0; b < 4; ++b) digest[4 * w + b] = static_cast<std::uint8_t>(words[w] >> (8 * b));

  hex.resize(32);
  for (int i = 0; i < 16; ++i) {
    hex[2 * i] = kHexDigits[digest[i] >> 4];
    hex[2 * i + 1] = kHexDigits[digest[i] & 15];
  }
  // The four 8-digit groups of the hexadecimal text, as numbers, folded together.
  std::uint32_t folded = 0;
  for (int g = 0; g < 4; ++g) {
    const std::uint8_t* p = digest + 4 * g;
    // Highest byte first, unlike load_le32, to match how the hex text reads: bytes 01 23 45 67
    // print as "01234567" and count as 0x01234567.
    folded ^= std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 |
              std::uint32_t{p[3]};
  }
  seed = folded;
  // Nothing here can fail; clock_seed uses the seed only when this returns 0.
  return 0;
}

}  // namespace kord

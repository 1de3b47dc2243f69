/*
 * Writes and recognises the one plain answer, its text followed by a NUL.
 */
#include "proto/frame.h"

#include <cstring>

namespace kord {

static_assert(kNotUnderstoodBytes == 12);

void write_not_understood(std::uint8_t* frame) {
  std::memcpy(frame, kNotUnderstood.data(), kNotUnderstood.size());
  frame[kNotUnderstood.size()] = 0;
}

// The size test comes first, so a short frame is not read past its end.
bool is_not_understood(const std::uint8_t* frame, std::size_t size) {
  return size >= kNotUnderstoodBytes &&
         std::memcmp(frame, kNotUnderstood.data(), kNotUnderstood.size()) == 0 &&
         frame[kNotUnderstood.size()] == 0;
}

}  // namespace kord

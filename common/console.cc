/*
 * Writes by length through stdio's buffer, so text needs no terminating zero.
 */
#include "common/console.h"

#include <cstdio>

namespace kord {

void say(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace kord

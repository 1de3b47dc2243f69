#pragma once
// Console output as an operator watches it: each text written and flushed at once, so that it
// keeps its place among the output of the programs a start-up runs beside it.

#include <string_view>

namespace kord {

// Writes text on standard output as it is (no line feed added) and flushes it.
void say(std::string_view text);

}  // namespace kord

#include "common/line_reads.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kord {
namespace {

std::vector<std::string> reads_of(std::string_view text, std::size_t piece_max) {
  std::vector<std::string> out;
  LineReads reads(text, piece_max);
  while (auto r = reads.next()) out.emplace_back(*r);
  return out;
}

using Reads = std::vector<std::string>;

TEST(LineReads, EndAtALineFeedOrAtTheirLengthAsALineBufferReadsThem) {
  constexpr std::size_t kWhole = LineReads::kWholeLines;
  const struct {
    const char* name;
    std::string text;
    std::size_t piece_max;
    Reads want;
  } cases[] = {
      {"whole lines", "ab\ncd\n", kWhole, {"ab", "cd"}},
      {"last line without a line feed", "ab\ncd", kWhole, {"ab", "cd"}},
      {"empty lines count", "\n\nx\n", kWhole, {"", "", "x"}},
      {"empty text has none", "", kWhole, {}},
      // A piece of 3 counts the line feed: "cdefg" comes as "cde" and "fg".
      {"long line in pieces", "ab\ncdefg\n\nh", 3, {"ab", "cde", "fg", "", "h"}},
      // A line that fills its piece exactly leaves its line feed as a read of its own.
      {"line feed after a full piece", "abc\nd\n", 3, {"abc", "", "d"}},
      {"line that fits with its line feed", "ab\n", 3, {"ab"}},
      {"no room is one character", "abc", 0, {"a", "b", "c"}},
  };
  for (const auto& c : cases) EXPECT_EQ(reads_of(c.text, c.piece_max), c.want) << c.name;
}

}  // namespace
}  // namespace kord

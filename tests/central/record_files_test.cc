// The record file helpers: the one-pass field reader against the shared reader, reads of record
// lines.

#include "central/record_files.h"

#include <gtest/gtest.h>

#include <string>

#include "common/field_string.h"
#include "tests/support/scratch.h"

namespace kord::testing {
namespace {

TEST(RequestValues, WidthsAndMissingValues) {
  std::string out;
  const std::string text = "OP=x&DEP=" + std::string(39, 'd') + "&NAME=NULL&LONG=" +
                           std::string(40, 'l') + "&";
  EXPECT_TRUE(request_value(text, "DEP", 39, out));
  EXPECT_FALSE(request_value(text, "DEP", 38, out));
  EXPECT_EQ(out, "NULL");
  EXPECT_FALSE(request_value(text, "NAME", 39, out));
  EXPECT_FALSE(request_value(text, "NONE", 39, out));
  EXPECT_TRUE(take_value(text, "NAME", 39, out));
  EXPECT_EQ(out, "null");
  EXPECT_TRUE(take_value(text, "NONE", 39, out));
  EXPECT_EQ(out, "null");
  EXPECT_FALSE(take_value(text, "LONG", 39, out));
  EXPECT_EQ(out, "null");
  EXPECT_TRUE(has_value(text, "DEP"));
  EXPECT_FALSE(has_value(text, "NAME"));
}

TEST(RecordReads, PiecesOf511CharactersAndTheLastLine) {
  const std::string long_line(600, 'a');
  const std::string content = "first\n" + long_line + "\nlast\n";
  RecordReads reads(content);
  EXPECT_EQ(reads.next().value(), "first");
  EXPECT_EQ(reads.next().value(), std::string(511, 'a'));
  EXPECT_EQ(reads.next().value(), std::string(89, 'a'));
  EXPECT_EQ(reads.next().value(), "last");
  EXPECT_FALSE(reads.next());
  EXPECT_EQ(last_record(content).value(), "last");
  EXPECT_EQ(last_record("no line feed").value(), "no line feed");
  EXPECT_FALSE(last_record(""));
  EXPECT_EQ(last_record_with("DEP=1&X=1&\nDEP=12&\nDEP=1&X=2&\n", "DEP", "1").value(),
            "DEP=1&X=2&");
  EXPECT_FALSE(last_record_with("DEP=12&\nX=DEP=1&\n", "DEP", "1"));
}

}  // namespace
}  // namespace kord::testing

// The record file helpers: the one-pass field reader against the shared reader, reads of record
// lines, appends that make their directory only when it is missing.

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

TEST(ReadRecordFile, SmallAndLargeFiles) {
  ScratchDir dir;
  std::string big;
  for (int i = 0; i < 5000; ++i) big += "line " + std::to_string(i) + "\n";
  write_file("big", big);
  write_file("empty", "");
  std::string content = "stale";
  ASSERT_TRUE(read_record_file("big", content));
  EXPECT_EQ(content, big);
  ASSERT_TRUE(read_record_file("empty", content));
  EXPECT_EQ(content, "");
  EXPECT_FALSE(read_record_file("missing", content));
}

TEST(AppendRecord, MakesTheDirectoryOnlyWhenMissing) {
  ScratchDir dir;
  int made = 0;
  auto make = [&] {
    ++made;
    return make_leaf_directory("leaf/file");
  };
  EXPECT_EQ(append_record("leaf/file", "one", make), 0);
  EXPECT_EQ(append_record("leaf/file", "two", make), 0);
  EXPECT_EQ(made, 1);
  EXPECT_EQ(read_file_or_empty("leaf/file"), "one\ntwo\n");
  // Only the last level is made.
  EXPECT_EQ(append_record("a/b/file", "x", [] { return make_leaf_directory("a/b/file"); }), -1);
  EXPECT_FALSE(exists("a"));
}

}  // namespace
}  // namespace kord::testing

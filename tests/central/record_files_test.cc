// The record file helpers: the one-pass field reader against the shared reader, reads of record
// lines forwards, and the same reads of a file from its end.

#include "central/record_files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "central/store.h"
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

// ---------------------------------------------------------------------------------------------
// Reading from the end gives what reading forwards gives, on every layout of a file.

// Lines of other departments and of D7, the one looked up; each line tells which it is.
std::string other(int i) { return "UID32=AAA1&EUID=e" + std::to_string(i) + "&DEP=D8&N=" + std::to_string(i) + "&\n"; }
std::string mine(const std::string& tag) { return "UID32=AAA1&EUID=x&DEP=D7&N=" + tag + "&\n"; }
std::string others(int from, int count) {
  std::string s;
  for (int i = from; i < from + count; ++i) s += other(i);
  return s;
}
// A line of n characters before its line feed, not of D7.
std::string line_of(std::size_t n) { return std::string(n, 'z') + "\n"; }

struct FileCase {
  const char* name;
  std::string content;
};

void PrintTo(const FileCase& c, std::ostream* os) { *os << c.name; }

std::vector<FileCase> file_cases() {
  const std::string long_other = "X=" + std::string(9000, 'l') + "&DEP=D8&\n";
  // A long line whose second read starts with D7's field: read forwards, that read is a record
  // of D7 by itself.
  const std::string d7_in_second_read = "X=" + std::string(509, 'p') + "DEP=D7&N=piece&\n";
  return {
      {"empty file", ""},
      {"only a torn line", "UID32=AAA1&EUID=x&DEP=D7&N=torn&"},
      {"only line feeds", "\n\n\n"},
      {"one line of D7", mine("only")},
      {"one line of another department", other(1)},
      {"many lines, D7 at the end", others(0, 300) + mine("end")},
      {"many lines, D7 at the start", mine("start") + others(0, 300)},
      {"many lines, D7 in the middle", others(0, 150) + mine("middle") + others(150, 150)},
      {"many lines, D7 nowhere", others(0, 300)},
      {"D7 at the start, in the middle and at the end",
       mine("1") + others(0, 100) + mine("2") + others(100, 100) + mine("3")},
      {"a line longer than the block after D7", others(0, 50) + mine("before") + long_other},
      {"a line longer than the block before D7", long_other + mine("after") + others(0, 3)},
      {"a file of one line longer than the block", long_other},
      {"D7 in the second read of a long line", others(0, 20) + d7_in_second_read + others(20, 5)},
      {"lines at the edges of a read",
       line_of(509) + line_of(510) + line_of(511) + line_of(512) + line_of(1021) + line_of(1022) +
           line_of(0) + line_of(1533) + mine("edge") + line_of(511)},
      {"an empty last line", mine("before empty") + "\n"},
      {"a torn tail after D7", others(0, 40) + mine("whole") + "UID32=AAA1&EUID=x&DEP=D7&N=torn&"},
      {"a torn tail longer than the block",
       mine("whole") + others(0, 10) + "DEP=D7&N=torn&" + std::string(10000, 't')},
      {"a torn tail that is a line feed short of a line", mine("whole") + mine("torn").substr(0, 30)},
  };
}

std::vector<std::string> forward_reads(std::string_view content) {
  std::vector<std::string> reads;
  RecordReads r(whole_lines(content));
  while (auto piece = r.next()) reads.emplace_back(*piece);
  return reads;
}

std::optional<std::string> copy(std::optional<std::string_view> v) {
  return v ? std::optional<std::string>(std::string(*v)) : std::nullopt;
}

class FromTheEnd : public ::testing::TestWithParam<FileCase> {
 protected:
  ScratchDir dir_;
  std::string path_ = dir_ / "records";
  void SetUp() override { write_file(path_, GetParam().content); }
};

TEST_P(FromTheEnd, EveryReadLastFirstAtAnyBlockSize) {
  std::vector<std::string> expected = forward_reads(GetParam().content);
  std::reverse(expected.begin(), expected.end());
  for (std::size_t block : {std::size_t{1}, std::size_t{3}, std::size_t{511}, std::size_t{512},
                            RecordsFromEnd::kBlock}) {
    SCOPED_TRACE("block " + std::to_string(block));
    RecordsFromEnd reads(path_, block);
    ASSERT_TRUE(reads.opened());
    std::vector<std::string> got;
    while (auto piece = reads.previous()) got.emplace_back(*piece);
    EXPECT_FALSE(reads.failed());
    EXPECT_EQ(got, expected);
    EXPECT_FALSE(reads.previous()) << "the start of the file stays the start";
    EXPECT_LE(reads.bytes_read(), GetParam().content.size());
  }
}

TEST_P(FromTheEnd, LastRecordAndLastRecordOfADepartmentAsForwards) {
  const std::string content = GetParam().content;
  const std::string_view whole = whole_lines(content);
  const FileLookup last = read_last_record(path_);
  EXPECT_TRUE(last.readable);
  EXPECT_EQ(last.record, copy(last_record(whole)));
  for (const char* dep : {"D7", "D8", "D9"}) {
    SCOPED_TRACE(dep);
    const FileLookup found = read_last_record_with(path_, "DEP", dep);
    EXPECT_TRUE(found.readable);
    EXPECT_EQ(found.record, copy(last_record_with(whole, "DEP", dep)));
  }
}

INSTANTIATE_TEST_SUITE_P(Files, FromTheEnd, ::testing::ValuesIn(file_cases()),
                         [](const ::testing::TestParamInfo<FileCase>& info) {
                           std::string name;
                           for (char c : std::string(info.param.name))
                             if (std::isalnum(static_cast<unsigned char>(c))) name += c;
                           return name;
                         });

TEST(FromTheEndCost, ALookupReadsAsFarAsItsAnswerNotTheHistory) {
  ScratchDir dir;
  const std::string path = dir / "history";
  // 20,000 lines of history (about 700 KB), D7's record four lines from the end.
  const std::string history = others(0, 20000);
  write_file(path, history + mine("recent") + others(20000, 3));
  const std::uint64_t size = history.size() + mine("recent").size() + others(20000, 3).size();

  const std::uint64_t before = RecordsFromEnd::total_bytes_read();
  EXPECT_EQ(read_last_record(path).record, other(20002).substr(0, other(20002).size() - 1));
  EXPECT_EQ(read_last_record_with(path, "DEP", "D7").record, "UID32=AAA1&EUID=x&DEP=D7&N=recent&");
  EXPECT_LE(RecordsFromEnd::total_bytes_read() - before, 2 * RecordsFromEnd::kBlock);

  // A department the file does not hold is known to be absent only at the file's start.
  RecordsFromEnd reads(path);
  while (reads.previous()) {
  }
  EXPECT_EQ(reads.bytes_read(), size);
  EXPECT_FALSE(read_last_record_with(path, "DEP", "D9").record);
}

TEST(FromTheEndCost, ALongLineIsReadOnceNotOnceABlock) {
  ScratchDir dir;
  const std::string path = dir / "long";
  const std::string line(1 << 20, 'w');
  write_file(path, line + "\n" + mine("after"));
  RecordsFromEnd reads(path);
  std::size_t pieces = 0;
  while (reads.previous()) ++pieces;
  EXPECT_EQ(pieces, 1 + (line.size() + 1 + kRecordRead - 1) / kRecordRead);
  EXPECT_EQ(reads.bytes_read(), line.size() + 1 + mine("after").size());
}

TEST(FromTheEndFailures, MissingFileAndUnreadableFileAreNotReadable) {
  ScratchDir dir;
  EXPECT_FALSE(RecordsFromEnd(dir / "missing").opened());
  const FileLookup missing = read_last_record(dir / "missing");
  EXPECT_FALSE(missing.readable);
  EXPECT_FALSE(missing.record);
  // A directory opens but cannot be read: as unreadable as a read that fails with EIO.
  make_dirs(dir / "a_directory");
  RecordsFromEnd reads(dir / "a_directory");
  EXPECT_TRUE(reads.opened());
  EXPECT_FALSE(reads.previous());
  EXPECT_TRUE(reads.failed());
  EXPECT_FALSE(read_last_record(dir / "a_directory").readable);
  EXPECT_FALSE(read_last_record_with(dir / "a_directory", "DEP", "D7").readable);
  // An empty file is readable and holds no record.
  write_file(dir / "empty", "");
  const FileLookup empty = read_last_record(dir / "empty");
  EXPECT_TRUE(empty.readable);
  EXPECT_FALSE(empty.record);
}

}  // namespace
}  // namespace kord::testing

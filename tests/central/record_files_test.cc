// The record file helpers: the one-pass field reader against the shared reader, reads of record
// lines forwards, and the same reads of a file from its end.

#include "central/store/record_files.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "central/store/record_index.h"
#include "central/store/store.h"
#include "common/field_string.h"
#include "common/sys_io.h"
#include "tests/support/index_cap.h"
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

// Every lookup of path answers what the forward rule gives of the file's content now, or of
// as_if (the file with lines held for it).
void expect_lookups_as_forwards(const std::string& path,
                                const std::optional<std::string>& as_if = std::nullopt) {
  const std::string content = as_if ? *as_if : read_file_or_empty(path);
  const std::string_view whole = whole_lines(content);
  for (const char* dep : {"D7", "D8", "D9"}) {
    SCOPED_TRACE(dep);
    const FileLookup found = read_last_record_with(path, "DEP", dep);
    EXPECT_TRUE(found.readable);
    EXPECT_EQ(found.record, copy(last_record_with(whole, "DEP", dep)));
  }
  const FileLookup last = read_last_record(path);
  EXPECT_TRUE(last.readable);
  EXPECT_EQ(last.record, copy(last_record(whole)));
  RecordReads forwards(whole);
  EXPECT_EQ(read_first_record(path).record, copy(forwards.next()));
}

// A line as the store takes it: without its line feed.
std::string record(const std::string& line) { return line.substr(0, line.size() - 1); }

// One append through the store, as a registering command makes it.
bool store_append(const std::string& path, const std::string& line) {
  const StorageAreas areas;
  Change change(areas, false);
  return change.append(Step::other_file(), path, line, MakeDirs::none, false) && change.commit();
}

// A file changed behind the store's back. Its times are set a second on, as a later change
// leaves them (a change within one tick of the clock that keeps the size is not seen: the index
// trusts size and times as far as the file system keeps them).
void change_outside(const std::string& path, const std::string& content) {
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  write_file(path, content);
  struct timespec times[2] = {st.st_atim, st.st_mtim};
  times[1].tv_sec += 1;
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// The same bytes in a new file renamed over path: another inode.
void replace_outside(const std::string& path, const std::string& content) {
  write_file(path + ".new", content);
  ASSERT_EQ(::rename((path + ".new").c_str(), path.c_str()), 0);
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
  for (std::size_t cap : {std::size_t{0}, RecordIndex::kDefaultMemory}) {
    SCOPED_TRACE(cap == 0 ? "read from the end" : "from the index");
    IndexCap index(cap);
    const std::uint64_t scans = record_index().scans();
    expect_lookups_as_forwards(path_);
    expect_lookups_as_forwards(path_);  // the second time from the index built by the first
    EXPECT_EQ(record_index().scans() - scans, cap == 0 ? 0u : 1u);
  }
}

TEST_P(FromTheEnd, TheIndexFollowsAppendsAndOutsideChanges) {
  IndexCap index(RecordIndex::kDefaultMemory);
  const std::uint64_t scans = record_index().scans();
  expect_lookups_as_forwards(path_);
  // Appends through the store grow the index: no scan, and a torn tail is cut before them.
  for (const std::string& line : {record(mine("appended")), record(other(900)),
                                  "X=" + std::string(300, 'k') + "&DEP=D7&N=kept-by-place&"}) {
    ASSERT_TRUE(store_append(path_, line));
    expect_lookups_as_forwards(path_);
  }
  EXPECT_EQ(record_index().scans() - scans, 1u);

  struct Outside {
    const char* name;
    std::function<void(const std::string& content)> change;
  };
  const Outside changes[] = {
      {"same size, other bytes",
       [&](std::string content) {
         std::replace(content.begin(), content.end(), '7', '9');
         change_outside(path_, content);
       }},
      {"another inode", [&](const std::string& content) { replace_outside(path_, content + mine("new")); }},
      {"a truncation",
       [&](const std::string& content) { ASSERT_EQ(::truncate(path_.c_str(), content.size() / 2), 0); }},
      {"a torn tail", [&](const std::string& content) { change_outside(path_, content + "DEP=D8&N=torn&"); }},
      {"a store append over the torn tail", [&](const std::string&) { ASSERT_TRUE(store_append(path_, record(mine("over")))); }},
  };
  for (const Outside& c : changes) {
    SCOPED_TRACE(c.name);
    c.change(read_file_or_empty(path_));
    expect_lookups_as_forwards(path_);
  }
}

// Lines held for the round's one write: the index answers with them before they are in the
// file, the write puts each there once, and a file changed by other hands meanwhile gets none
// of them (the request gives up, to be carried out again). A file with a torn tail is never
// held for: its tail must be cut first.
TEST_P(FromTheEnd, HeldLinesAnswerBeforeTheWriteAndReachTheFileOnce) {
  IndexCap index(RecordIndex::kDefaultMemory);
  expect_lookups_as_forwards(path_);
  const std::string before = read_file_or_empty(path_);
  const bool torn = whole_lines(before).size() != before.size();
  const StorageAreas areas;
  std::string expected = before;
  {
    HoldScope hold(true);
    for (const std::string& line : {record(mine("held")), record(other(901)),
                                    "X=" + std::string(300, 'h') + "&DEP=D7&N=held-whole&"}) {
      Change change(areas, false);
      const bool held = change.append(Step::other_file(), path_, line, MakeDirs::none, false) &&
                        change.commit();
      EXPECT_EQ(held, !torn);
      EXPECT_EQ(hold_abandoned(), torn);
      if (torn) break;
      expected += line + "\n";
      EXPECT_EQ(read_file_or_empty(path_), before) << "nothing written before the round's end";
      expect_lookups_as_forwards(path_, expected);
    }
  }
  const std::uint64_t scans = record_index().scans();
  ASSERT_TRUE(write_held_changes(false));
  EXPECT_EQ(read_file_or_empty(path_), expected);
  expect_lookups_as_forwards(path_);
  EXPECT_EQ(record_index().scans(), scans) << "the index knew the lines";
  if (torn) return;

  // Changed by hand while a line is held for it: the lookup gives up, the write finds the file
  // changed and undoes itself, and the hand-made change stays alone.
  {
    HoldScope hold(true);
    Change change(areas, false);
    ASSERT_TRUE(change.append(Step::other_file(), path_, record(mine("lost")), MakeDirs::none,
                              false) &&
                change.commit());
    change_outside(path_, expected + mine("by hand"));
    EXPECT_TRUE(read_last_record_with(path_, "DEP", "D7").readable);
    EXPECT_TRUE(hold_abandoned());
  }
  EXPECT_FALSE(write_held_changes(false));
  EXPECT_EQ(read_file_or_empty(path_), expected + mine("by hand"));
  expect_lookups_as_forwards(path_);
}

INSTANTIATE_TEST_SUITE_P(Files, FromTheEnd, ::testing::ValuesIn(file_cases()),
                         [](const ::testing::TestParamInfo<FileCase>& info) {
                           std::string name;
                           for (char c : std::string(info.param.name))
                             if (std::isalnum(static_cast<unsigned char>(c))) name += c;
                           return name;
                         });

TEST(FromTheEndCost, ALookupReadsAsFarAsItsAnswerNotTheHistory) {
  IndexCap no_index(0);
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

// Random sequences of appends through the store (some failing part-way and undone), outside
// changes of every kind and lookups, over two files and under a cap that evicts: after every
// step every lookup answers what the forward rule gives of the file as it stands.
TEST(RecordIndexSequences, EveryLookupAgreesWithTheForwardRuleAfterEveryStep) {
  ScratchDir dir;
  const std::string paths[] = {dir / "one", dir / "two"};
  const char* deps[] = {"D7", "D8", "D9", "D10"};
  for (unsigned seed = 1; seed <= 12; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    auto pick = [&](std::size_t n) { return static_cast<std::size_t>(random() % n); };
    // Small enough for one file's index to push the other's out, on every second seed.
    IndexCap index(seed % 2 == 0 ? std::size_t{1500} : RecordIndex::kDefaultMemory);
    for (const std::string& path : paths) write_file(path, mine("first"));
    for (int step = 0; step < 60; ++step) {
      const std::string& path = paths[pick(2)];
      const std::string line = "UID32=AAA1&EUID=e" + std::to_string(step) + "&DEP=" +
                               deps[pick(4)] + "&N=" + std::string(pick(3) == 0 ? 400 : 3, 'n') +
                               "&";
      const std::string content = read_file_or_empty(path);
      switch (pick(8)) {
        case 0:
        case 1:
          ASSERT_TRUE(store_append(path, line));
          break;
        case 2: {
          // The nth change of a file fails (the open, the cut of a torn tail, the write, or a
          // part of it); the change is undone.
          set_write_fault({.nth = static_cast<long>(1 + pick(3)), .partial = pick(2) == 0});
          const bool stored = store_append(path, line);
          const bool failed = write_fault_hit();
          set_write_fault({});
          EXPECT_NE(stored, failed);
          break;
        }
        case 3:
          change_outside(path, content + line + "\n");
          break;
        case 4:
          change_outside(path, content + line.substr(0, pick(line.size())));  // a torn tail
          break;
        case 5:
          ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(pick(content.size() + 1))), 0);
          break;
        case 6: {
          std::string other_bytes = content;
          std::replace(other_bytes.begin(), other_bytes.end(), '7', '9');
          change_outside(path, other_bytes);
          break;
        }
        case 7:
          replace_outside(path, content + line + "\n");
          break;
      }
      for (const std::string& p : paths) {
        SCOPED_TRACE("step " + std::to_string(step) + " " + p);
        expect_lookups_as_forwards(p);
      }
      ASSERT_LE(record_index().memory_bytes(), record_index().memory_cap());
    }
  }
}

TEST(RecordIndexMemory, GrowsWithDistinctKeysNotWithHistory) {
  ScratchDir dir;
  IndexCap index(RecordIndex::kDefaultMemory);
  auto memory_of = [&](const std::string& content) {
    record_index().clear();
    write_file(dir / "file", content);
    EXPECT_TRUE(read_last_record_with(dir / "file", "DEP", "D7").readable);
    return record_index().memory_bytes();
  };
  std::string history, distinct;
  for (int i = 0; i < 10000; ++i) {
    history += mine(std::to_string(i));
    distinct += "UID32=AAA1&DEP=K" + std::to_string(i) + "&\n";
  }
  const std::size_t one_line = memory_of(mine("9999"));
  EXPECT_LE(memory_of(history), one_line + 64);  // the strings' capacities may differ a little
  EXPECT_GT(memory_of(distinct), one_line + 10000 * 40);
  EXPECT_LT(memory_of(distinct), one_line + 10000 * 200);
}

TEST(RecordIndexMemory, BeyondTheCapTheLeastRecentlyUsedFilesReadFromTheEnd) {
  ScratchDir dir;
  // Files of many departments each, so that an index takes far more than a file's name.
  const std::string departments = [] {
    std::string s;
    for (int i = 0; i < 200; ++i) s += "UID32=AAA1&DEP=K" + std::to_string(i) + "&\n";
    return s;
  }();
  std::size_t one_file = 0;
  {
    IndexCap index(RecordIndex::kDefaultMemory);
    write_file(dir / "f0", departments + mine("0"));
    EXPECT_TRUE(read_last_record_with(dir / "f0", "DEP", "D7").record);
    one_file = record_index().memory_bytes();
  }
  IndexCap index(3 * one_file + one_file / 2);
  std::vector<std::string> paths;
  for (int i = 0; i < 10; ++i) {
    paths.push_back(dir / ("f" + std::to_string(i)));
    write_file(paths.back(), departments + mine(std::to_string(i)));
    EXPECT_EQ(read_last_record_with(paths.back(), "DEP", "D7").record,
              record(mine(std::to_string(i))));
    EXPECT_LE(record_index().memory_bytes(), record_index().memory_cap());
  }
  EXPECT_EQ(record_index().files_indexed(), 3u);
  // The evicted files are read from the end, not scanned again; the indexed ones answer from
  // memory.
  const std::uint64_t scans = record_index().scans();
  const std::uint64_t read_before = RecordsFromEnd::total_bytes_read();
  for (int i = 0; i < 10; ++i) expect_lookups_as_forwards(paths[static_cast<std::size_t>(i)]);
  EXPECT_EQ(record_index().scans(), scans);
  EXPECT_GT(RecordsFromEnd::total_bytes_read(), read_before);
  const std::uint64_t read_indexed = RecordsFromEnd::total_bytes_read();
  expect_lookups_as_forwards(paths.back());
  EXPECT_EQ(RecordsFromEnd::total_bytes_read(), read_indexed);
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

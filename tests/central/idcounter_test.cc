// The special-number counter: its file format, its refusals, and the program itself.

#include "central/store/idcounter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/process.h"
#include "tests/support/scratch.h"

namespace kord {
namespace {

using ::kord::testing::ScratchDir;
using ::kord::testing::exists;
using ::kord::testing::make_dirs;
using ::kord::testing::read_file_or_empty;
using ::kord::testing::write_file;
using ::testing::HasSubstr;

// The content stands for the whole file. An empty last means the text must be refused, which
// differs from 0, a valid recorded number.
struct ParseCase {
  const char* content;
  std::optional<std::uint32_t> last;
};

// Nine digits are the limit, so 999999999 still fits a 32-bit value, while the ten digits of
// 1234567890 are refused. The line feed may be absent, but a second one is an error.
TEST(ParseCounter, AcceptsOnlyDigitsAndOneLineFeed) {
  const ParseCase cases[] = {
      {"000000007\n", 7},   {"7", 7},          {"0\n", 0},
      {"999999999\n", kLastSpecialNumber},     {"", std::nullopt},
      {"\n", std::nullopt}, {"abc\n", std::nullopt},
      {"12a\n", std::nullopt},                 {"-1\n", std::nullopt},
      {" 12\n", std::nullopt},                 {"12\n\n", std::nullopt},
      {"1234567890\n", std::nullopt},          {"RS000000007\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    EXPECT_EQ(parse_counter(c.content), c.last);
  }
  EXPECT_EQ(format_counter(7), "000000007\n");
  EXPECT_EQ(parse_counter(format_counter(kLastSpecialNumber)), kLastSpecialNumber);
}

// Members are constructed before the constructor body runs, so dir_ is in place when DISK is made.
class CounterTest : public ::testing::Test {
 protected:
  CounterTest() { make_dirs("DISK"); }
  const std::string path = "DISK/rs_last_number.txt";
  ScratchDir dir_;
};

TEST_F(CounterTest, MissingFileStartsAtOneAndEveryRunRecordsItsNumber) {
  EXPECT_EQ(next_special_number(path).printed, "RS000000001");
  EXPECT_EQ(read_file_or_empty(path), "000000001\n");
  CounterAnswer second = next_special_number(path);
  EXPECT_EQ(second.printed, "RS000000002");
  EXPECT_TRUE(second.complaint.empty());
  EXPECT_EQ(read_file_or_empty(path), "000000002\n");
  // A successful run must leave no temporary file behind.
  EXPECT_FALSE(exists(path + ".tmp"));
}

TEST_F(CounterTest, ContinuesFromTheRecordedNumberUpToTheLast) {
  // One step below the limit: this run records 999999999, and the next has nothing left to give.
  // The file keeps the last number, so it does not wrap round to numbers already issued.
  write_file(path, "999999998\n");
  EXPECT_EQ(next_special_number(path).printed, "RS999999999");
  CounterAnswer exhausted = next_special_number(path);
  EXPECT_EQ(exhausted.printed, "null");
  EXPECT_FALSE(exhausted.complaint.empty());
  EXPECT_EQ(read_file_or_empty(path), "999999999\n");
}

TEST_F(CounterTest, CorruptFileIsRefusedAndLeftAsItWas) {
  // An empty file is refused, unlike a missing one, which starts at 1. Restarting on a truncated
  // file would issue old numbers again.
  for (const char* content : {"", "twelve\n", "12 \n", "1234567890\n"}) {
    SCOPED_TRACE(content);
    write_file(path, content);
    CounterAnswer answer = next_special_number(path);
    EXPECT_EQ(answer.printed, "null");
    EXPECT_THAT(answer.complaint, HasSubstr("rs_last_number.txt"));
    EXPECT_EQ(read_file_or_empty(path), content);
  }
}

TEST_F(CounterTest, UnwritableCounterPrintsNull) {
  // No storage root at all.
  EXPECT_EQ(next_special_number("NODISK/rs_last_number.txt").printed, "null");
  // The temporary file of the atomic replace cannot be created: the old number stays.
  write_file(path, "000000004\n");
  // A directory with the temporary file's name blocks its creation, whatever rights the test runs
  // with.
  make_dirs(path + ".tmp");
  EXPECT_EQ(next_special_number(path).printed, "null");
  EXPECT_EQ(read_file_or_empty(path), "000000004\n");
  // The counter file is not a file.
  testing::remove_tree(path);
  // Clears the earlier obstacle, so that only the directory at path itself can cause the next
  // refusal.
  testing::remove_tree(path + ".tmp");
  make_dirs(path);
  EXPECT_EQ(next_special_number(path).printed, "null");
}

// Runs the built program without a path argument, so it must find the same counter file as path by
// itself.
class CounterProgramTest : public CounterTest {
 protected:
  CounterProgramTest() : program(testing::built_program("central", "idcounter")) {}
  const std::string program;
};

TEST_F(CounterProgramTest, PrintsOneLineAndComplainsOnStandardError) {
  ASSERT_TRUE(exists(program)) << "build the idcounter target first";
  ProgramResult first = run_program({program});
  EXPECT_EQ(first.output, "RS000000001\n");
  EXPECT_EQ(first.exit_status, 0);

  write_file(path, "corrupt\n");
  // The shell here only redirects the error stream of the program under test into a file.
  ProgramResult refused = run_program({"/bin/sh", "-c", "\"$0\" 2>err.txt", program});
  // The refusal still prints one line on standard output. The shell exits with the status of its
  // last command, so the program's failure shows through it.
  EXPECT_EQ(refused.output, "null\n");
  EXPECT_NE(refused.exit_status, 0);
  EXPECT_THAT(read_file_or_empty("err.txt"), HasSubstr("idcounter: DISK/rs_last_number.txt"));
  EXPECT_EQ(read_file_or_empty(path), "corrupt\n");
}

TEST_F(CounterProgramTest, CountersRunTogetherNeverPrintTheSameNumber) {
  ASSERT_TRUE(exists(program)) << "build the idcounter target first";
  constexpr int kThreads = 4, kRuns = 10;
  // Sized before the threads start: each thread appends only to its own inner list, so no lock is
  // needed.
  std::vector<std::vector<std::string>> printed(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRuns; ++i) printed[t].push_back(run_program({program}).output);
    });
  // The lists may be read only after every thread has ended.
  for (auto& th : threads) th.join();

  std::set<std::string> numbers;
  for (const auto& list : printed) numbers.insert(list.begin(), list.end());
  // The set drops duplicates, so 40 entries from 4 times 10 runs mean that no output came twice.
  ASSERT_EQ(numbers.size(), static_cast<std::size_t>(kThreads * kRuns));
  EXPECT_EQ(*numbers.begin(), "RS000000001\n");
  // Zero padding makes text order match number order. With 40 different entries, a first of 1 and
  // a last of 40 leave no gap, and a "null" would sort after every RS number and show up here.
  EXPECT_EQ(*numbers.rbegin(), "RS000000040\n");
  EXPECT_EQ(read_file_or_empty(path), "000000040\n");
}

}  // namespace
}  // namespace kord

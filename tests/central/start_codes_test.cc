// Start codes, identifier pairs and special numbers, through the dispatcher.

#include "central/commands/start_codes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "central/store/identifiers.h"
#include "tests/support/storage_fixture.h"

namespace kord {
namespace {

using ::kord::testing::StorageTest;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// The whole refusal, with no VDATE field even when the request carried one, so the tests compare
// complete replies and not beginnings.
const std::string kNoCode = "RE=get_start_code&CODE=null&";
const std::string kValid = "RE=chk_scode&STAT=done&";
// One answer covers an expired, shortened, malformed, empty or absent code; the reply does not
// tell the caller which it was.
const std::string kNotValid = "RE=chk_scode&STAT=null&";

// Shifts tm_mday and lets mktime carry the result over month and year ends: on 1 March, -1 gives
// day 0, which mktime turns into the last day of February.
std::string day_text(int days_from_today) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  tm.tm_mday += days_from_today;
  tm.tm_hour = 12;  // away from any daylight-saving edge
  std::mktime(&tm);
  // Eight digits and the terminating NUL fit well within 16.
  char text[16];
  std::strftime(text, sizeof text, "%Y%m%d", &tm);
  return text;
}

// The code of a done reply: "RE=get_start_code&CODE=<code>&...".
std::string code_of(const std::string& reply) {
  const std::string head = "RE=get_start_code&CODE=";
  // rfind with position 0 tests the beginning only. A reply of another shape gives "", but a
  // refusal passes this test and yields "null&", five characters, which is why callers compare the
  // size with kStartCodeLength before they use the code.
  if (reply.rfind(head, 0) != 0) return "";
  return reply.substr(head.size(), kStartCodeLength);
}

// The first three letters choose the directories, so ABCD-... lies in DISK/START/A/B/C/scode.q and
// codes that share those letters share a file. The code must have at least three characters.
std::string leaf_file(const std::string& code) {
  return std::string("DISK/START/") + code[0] + "/" + code[1] + "/" + code[2] + "/scode.q";
}

// Every regular file below DISK.
std::set<std::string> files_below_disk() {
  // An ordered set makes two snapshots comparable, whatever order the directory iterator delivers
  // the entries in.
  std::set<std::string> files;
  for (const auto& e : std::filesystem::recursive_directory_iterator("DISK"))
    if (e.is_regular_file()) files.insert(e.path().string());
  return files;
}

// Adds only a suite name to the storage fixture, and a base from which ScriptedStartCodeTest
// derives.
class StartCodeTest : public StorageTest {};

struct CallerCase {
  const char* address;
  bool accepted;
};

TEST_F(StartCodeTest, OnlyLocalCallersGetACode) {
  const CallerCase cases[] = {
      {"192.168.1.5", true}, {"127.0.0.1", true}, {"10.1.2.3", true},
      {"8.8.8.8", false},    {"192.0.2.1", false}, {"110.1.2.3", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    std::string reply = call("OP=get_start_code&", c.address);
    if (!c.accepted) {
      EXPECT_EQ(reply, kNoCode);
      EXPECT_EQ(last_outcome(), RequestOutcome::refused);
      continue;
    }
    // Five groups of four letters and four dashes make 24 characters. The pattern ends right after
    // the code because the request named no date.
    EXPECT_THAT(reply,
                MatchesRegex("RE=get_start_code&CODE=[A-Z]{4}-[A-Z]{4}-[A-Z]{4}-[A-Z]{4}-[A-Z]{4}&"));
    EXPECT_EQ(last_outcome(), RequestOutcome::done);
    const std::string code = code_of(reply);
    // A substring is enough here, since two of the issued codes could fall into the same leaf
    // file.
    EXPECT_THAT(read(leaf_file(code)), HasSubstr("CODE=" + code + "&\n"));
  }
  // Refused callers leave no trace in the journal: exactly the three issued codes are there.
  EXPECT_EQ(testing::lines_of(read("DISK/LIST/list_start_base.q")).size(), 3u);
}

TEST_F(StartCodeTest, IssuedLineIsStoredAndJournalledAsReplied) {
  std::string reply = call("OP=get_start_code&VDATE=20991231&", "192.168.1.5");
  ASSERT_THAT(reply, MatchesRegex("RE=get_start_code&CODE=[-A-Z]{24}&VDATE=20991231&"));
  // Without its head the reply is "CODE=...&VDATE=20991231&", which is exactly the text expected
  // on disk before the line feed.
  const std::string line = reply.substr(std::string("RE=get_start_code&").size());
  // Full equality holds in both files because this test issues a single code into fresh storage.
  EXPECT_EQ(read(leaf_file(code_of(reply))), line + "\n");
  EXPECT_EQ(read("DISK/LIST/list_start_base.q"), line + "\n");
}

struct ValidityCase {
  std::string request_tail;  // after OP=get_start_code&
  std::string expected_check;
};

TEST_F(StartCodeTest, CheckHonoursTheLastDayOfValidity) {
  // The date names the last valid day, inclusive: yesterday is refused, today and tomorrow pass.
  const ValidityCase cases[] = {
      {"VDATE=" + day_text(-1) + "&", kNotValid},
      {"VDATE=" + day_text(0) + "&", kValid},
      {"VDATE=" + day_text(1) + "&", kValid},
      {"VDATE=20991231&", kValid},
      {"VDATE=null&", kValid},  // never expires
      {"", kValid},             // no date: never expires
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request_tail);
    // A code is issued even with yesterday's date; the date matters only when the code is checked.
    std::string code = code_of(call("OP=get_start_code&" + c.request_tail, "192.168.1.5"));
    ASSERT_EQ(code.size(), kStartCodeLength);
    EXPECT_EQ(call("OP=chk_scode&CODE=" + code + "&"), c.expected_check);
    EXPECT_EQ(last_outcome(),
              c.expected_check == kValid ? RequestOutcome::done : RequestOutcome::refused);
    // A check changes nothing: it answers the same the second time.
    EXPECT_EQ(call("OP=chk_scode&CODE=" + code + "&"), c.expected_check);
  }
}

TEST_F(StartCodeTest, OnlyTheWholeCodeMatches) {
  std::string code = code_of(call("OP=get_start_code&", "127.0.0.1"));
  ASSERT_EQ(code.size(), kStartCodeLength);
  // Three letters are enough to find the leaf file but not the code; 23 and 25 characters miss by
  // one on either side. The "../" case keeps the length of 24 and puts dots and a slash where the
  // directory letters are taken from.
  const std::string requests[] = {
      "OP=chk_scode&CODE=" + code.substr(0, 3) + "&",
      "OP=chk_scode&CODE=" + code.substr(0, 23) + "&",
      "OP=chk_scode&CODE=" + code + "A&",
      "OP=chk_scode&CODE=&",
      "OP=chk_scode&CODE=../" + code.substr(3) + "&",
      "OP=chk_scode&",
  };
  for (const auto& r : requests) {
    SCOPED_TRACE(r);
    EXPECT_EQ(call(r), kNotValid);
  }
  // Shows that the refusals above came from the request texts: the code itself is on file and
  // valid.
  EXPECT_EQ(call("OP=chk_scode&CODE=" + code + "&"), kValid);
}

TEST_F(StartCodeTest, FirstLineOfACodeDecidesItsValidity) {
  // A code is never filed twice by the server; should a file hold it twice, the first line counts.
  plant("DISK/START/A/B/C/scode.q",
        "CODE=ABCD-EFGH-IJKL-MNOP-QRST&VDATE=20000101&\nCODE=ABCD-EFGH-IJKL-MNOP-QRST&\n");
  // The first line expired in 2000 and the second has no date, so taking the second, or either of
  // them, would answer done.
  EXPECT_EQ(call("OP=chk_scode&CODE=ABCD-EFGH-IJKL-MNOP-QRST&"), kNotValid);
}

TEST_F(StartCodeTest, TwoIssuesNeverGiveTheSameCode) {
  std::set<std::string> codes;
  for (int i = 0; i < 20; ++i) codes.insert(code_of(call("OP=get_start_code&", "10.0.0.1")));
  // The set drops repeats, so 20 entries mean 20 different codes.
  EXPECT_EQ(codes.size(), 20u);
  EXPECT_FALSE(codes.count(""));
}

TEST_F(StartCodeTest, OverLongDateIsRefusedNotCut) {
  // "CODE=" + 24 + "&VDATE=" + date + "&" is 37 + the date: 218 characters fill a 255-char line.
  const std::string longest = "20991231" + std::string(210, 'x');
  std::string reply = call("OP=get_start_code&VDATE=" + longest + "&", "127.0.0.1");
  std::string code = code_of(reply);
  ASSERT_EQ(code.size(), kStartCodeLength) << reply;
  EXPECT_EQ(read(leaf_file(code)).size(), 256u);  // the line and its line feed
  // The check reads the full-length line back, and the fillers after the date do not make the code
  // invalid.
  EXPECT_EQ(call("OP=chk_scode&CODE=" + code + "&"), kValid);

  // One character more would need 256, so nothing is issued, and the journal still holds only the
  // first line.
  EXPECT_EQ(call("OP=get_start_code&VDATE=" + longest + "y&", "127.0.0.1"), kNoCode);
  EXPECT_EQ(testing::lines_of(read("DISK/LIST/list_start_base.q")).size(), 1u);
}

// Replays a fixed list of codes, then fails.
std::vector<std::string> scripted_codes;
// Index of the next code to hand out; a failed draw leaves it where it is.
std::size_t scripted_next = 0;
// Counts failed draws too, so a test sees how often the server asked.
int scripted_draws = 0;
// A source fills out and returns 0, or returns -1 when it has no code. The script lives in globals
// because a plain function has no other place to keep it between calls.
int scripted_source(std::string& out) {
  ++scripted_draws;
  if (scripted_next >= scripted_codes.size()) return -1;
  out = scripted_codes[scripted_next++];
  return 0;
}
// Never runs out and never varies, so only the server's own limit can end the drawing.
int same_code_source(std::string& out) {
  ++scripted_draws;
  out = "QRST-AAAA-BBBB-CCCC-DDDD";
  return 0;
}

class ScriptedStartCodeTest : public StartCodeTest {
 protected:
  // The globals outlive a test, whereas the fixture is built anew for each one, so the reset
  // belongs in the constructor.
  ScriptedStartCodeTest() {
    scripted_codes.clear();
    scripted_next = 0;
    scripted_draws = 0;
  }
  // Takes the scripted source out again, even after a failed assertion, so that it does not serve
  // later tests in this process.
  ~ScriptedStartCodeTest() override { set_start_code_source(nullptr); }
};

TEST_F(ScriptedStartCodeTest, CodeAlreadyOnFileIsDrawnAgain) {
  const std::string taken = "QRST-AAAA-BBBB-CCCC-DDDD";
  plant("DISK/START/Q/R/S/scode.q", "CODE=" + taken + "&\n");
  // Both codes begin with QRS and therefore meet in one leaf file; the first draw collides, the
  // second is free, which makes two draws.
  scripted_codes = {taken, "QRSX-EEEE-FFFF-GGGG-HHHH"};
  set_start_code_source(scripted_source);

  EXPECT_EQ(call("OP=get_start_code&", "192.168.1.5"),
            "RE=get_start_code&CODE=QRSX-EEEE-FFFF-GGGG-HHHH&");
  EXPECT_EQ(scripted_draws, 2);
  // The new line is appended and the one already there stays. The journal has the new code alone,
  // since the planted one was never issued.
  EXPECT_EQ(read("DISK/START/Q/R/S/scode.q"),
            "CODE=" + taken + "&\nCODE=QRSX-EEEE-FFFF-GGGG-HHHH&\n");
  EXPECT_EQ(read("DISK/LIST/list_start_base.q"), "CODE=QRSX-EEEE-FFFF-GGGG-HHHH&\n");
}

TEST_F(ScriptedStartCodeTest, GivesUpAfterAHundredDrawsOnFile) {
  plant("DISK/START/Q/R/S/scode.q", "CODE=QRST-AAAA-BBBB-CCCC-DDDD&\n");
  set_start_code_source(same_code_source);
  EXPECT_EQ(call("OP=get_start_code&", "127.0.0.1"), kNoCode);
  // The server stops at the limit, and neither the leaf file nor the journal has changed by then.
  EXPECT_EQ(scripted_draws, kMaxStartCodeDraws);
  EXPECT_EQ(read("DISK/START/Q/R/S/scode.q"), "CODE=QRST-AAAA-BBBB-CCCC-DDDD&\n");
  EXPECT_FALSE(testing::exists("DISK/LIST/list_start_base.q"));
}

TEST_F(ScriptedStartCodeTest, FailedDrawOrUnwritableLeafRefuses) {
  set_start_code_source(scripted_source);  // no codes: the first draw fails
  EXPECT_EQ(call("OP=get_start_code&", "127.0.0.1"), kNoCode);

  scripted_codes = {"ZZZZ-AAAA-BBBB-CCCC-DDDD"};
  scripted_next = 0;
  // Without its directory the leaf file for ZZZ cannot be created. The journal must stay absent,
  // or it would name a code that was never stored.
  testing::remove_tree("DISK/START/Z/Z/Z");
  EXPECT_EQ(call("OP=get_start_code&", "127.0.0.1"), kNoCode);
  EXPECT_FALSE(testing::exists("DISK/LIST/list_start_base.q"));
}

TEST_F(StorageTest, GetUid64GivesFreshPairsAndStoresNothing) {
  const std::set<std::string> before = files_below_disk();
  // UID32 is 3 capitals and 29 digits, EUID 32 small letters, so both are 32 long. This reply
  // begins with OP=, unlike the RE= replies above.
  const std::regex form("OP=get_UID64&UID32=([A-Z]{3}[0-9]{29})&EUID=([a-z]{32})&");
  std::smatch first, second;
  // Kept in named strings because the smatch results point into them and are read after the
  // matches.
  const std::string a = call("OP=get_UID64&");
  const std::string b = call("OP=get_UID64&");
  ASSERT_TRUE(std::regex_match(a, first, form)) << a;
  ASSERT_TRUE(std::regex_match(b, second, form)) << b;
  EXPECT_NE(first[1], second[1]);
  EXPECT_NE(first[2], second[2]);
  EXPECT_EQ(last_outcome(), RequestOutcome::done);
  EXPECT_EQ(files_below_disk(), before);
}

// get_special_pesel runs BIN/idcounter from the working directory; the tests put a stand-in
// script there, or the real counter.
class SpecialPeselTest : public StorageTest {
 protected:
  // Mode 0755 matters: the server executes the file itself, and the shebang line then picks the
  // shell.
  void counter_script(const std::string& body) {
    testing::write_file("BIN/idcounter", "#!/bin/sh\n" + body, 0755);
  }
};

struct SpecialCase {
  const char* what;
  std::string script;
  std::string reply;
  bool backed_up;
};

TEST_F(SpecialPeselTest, RepliesByWhatTheCounterAndTheBackupDid) {
  // Plays the counter's own saving of its last number, the file the server copies to DISK/LIST
  // after a usable answer.
  const std::string writes = "echo 000000007 > DISK/rs_last_number.txt\n";
  const SpecialCase cases[] = {
      {"number", writes + "echo RS000000007\n",
       "RE=get_special_pesel&STATUS=done&PESEL=RS000000007&", true},
      {"number without line feed", writes + "printf RS000000007\n",
       "RE=get_special_pesel&STATUS=done&PESEL=RS000000007&", true},
      {"first line counts", writes + "echo RS000000007; echo RS000000008\n",
       "RE=get_special_pesel&STATUS=done&PESEL=RS000000007&", true},
      {"null", writes + "echo null\n", "RE=get_special_pesel&STATUS=refused&CP=no_reply&", false},
      {"nothing", writes, "RE=get_special_pesel&STATUS=refused&CP=no_reply&", false},
      {"empty line", writes + "echo\n", "RE=get_special_pesel&STATUS=refused&CP=no_reply&",
       false},
      {"not a field value", writes + "echo 'RS1&PESEL=RS2'\n",
       "RE=get_special_pesel&STATUS=refused&CP=no_reply&", false},
      // A carriage return or a NUL inside the answer would cut the reply's PESEL field short.
      {"carriage return inside", writes + "printf 'RS0000\\r00007\\n'\n",
       "RE=get_special_pesel&STATUS=refused&CP=no_reply&", false},
      {"NUL inside", writes + "printf 'RS0000\\000X00007\\n'\n",
       "RE=get_special_pesel&STATUS=refused&CP=no_reply&", false},
      // The copy ran and failed: there was nothing to copy.
      {"no counter file to copy", "echo RS000000007\n",
       "RE=get_special_pesel&STATUS=refused&CP=no_copy[2]&", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Both files go before each case; otherwise the number left by an earlier case would give "no
    // counter file to copy" something to copy, and an old backup would pass for a new one.
    testing::remove_tree("DISK/rs_last_number.txt");
    testing::remove_tree("DISK/LIST/rs_last_number.txt");
    counter_script(c.script);
    EXPECT_EQ(call("OP=get_special_pesel&"), c.reply);
    EXPECT_EQ(last_outcome(),
              c.backed_up ? RequestOutcome::done : RequestOutcome::refused);
    // After an unusable answer the counter file exists but no backup is made, so the backup
    // follows only a good number.
    EXPECT_EQ(testing::exists("DISK/LIST/rs_last_number.txt"), c.backed_up);
    if (c.backed_up) {
      EXPECT_EQ(read("DISK/LIST/rs_last_number.txt"), "000000007\n");
    }
  }
}

TEST_F(SpecialPeselTest, BackupThatCannotBeWrittenAnswersNoCopy2) {
  counter_script("echo 000000003 > DISK/rs_last_number.txt\necho RS000000003\n");
  plant("DISK/LIST/rs_last_number.txt", "000000002\n");
  // A directory under the temporary name stops even root from creating the file there, which
  // permissions alone would not.
  testing::make_dirs("DISK/LIST/rs_last_number.txt.tmp");  // the atomic replace cannot begin
  EXPECT_EQ(call("OP=get_special_pesel&"), "RE=get_special_pesel&STATUS=refused&CP=no_copy[2]&");
  // The earlier backup stays whole.
  EXPECT_EQ(read("DISK/LIST/rs_last_number.txt"), "000000002\n");
}

TEST_F(SpecialPeselTest, CounterThatCannotBeStartedAnswersNoFile1) {
  EXPECT_EQ(call("OP=get_special_pesel&"), "RE=get_special_pesel&STATUS=refused&CP=no_file[1]&");
  // With no execute bit set, the start fails for root as well, and the answer equals that for a
  // missing program.
  testing::write_file("BIN/idcounter", "#!/bin/sh\necho RS000000001\n", 0644);  // not executable
  EXPECT_EQ(call("OP=get_special_pesel&"), "RE=get_special_pesel&STATUS=refused&CP=no_file[1]&");
}

TEST_F(SpecialPeselTest, RealCounterHandsOutTheNextNumberAndIsBackedUp) {
  const std::string program = testing::built_program("central", "idcounter");
  ASSERT_TRUE(testing::exists(program)) << "build the idcounter target first";
  testing::make_dirs("BIN");
  // The command looks for the program below the working directory, so the built counter has to be
  // copied there.
  std::filesystem::copy_file(program, "BIN/idcounter");

  // With no counter file yet, counting begins at 1; the second call continues from the stored
  // number.
  EXPECT_EQ(call("OP=get_special_pesel&"), "RE=get_special_pesel&STATUS=done&PESEL=RS000000001&");
  EXPECT_EQ(call("OP=get_special_pesel&"), "RE=get_special_pesel&STATUS=done&PESEL=RS000000002&");
  EXPECT_EQ(read("DISK/rs_last_number.txt"), "000000002\n");
  EXPECT_EQ(read("DISK/LIST/rs_last_number.txt"), "000000002\n");

  // The counter gives no number from an unreadable file, and the backup keeps the last good one,
  // 2.
  plant("DISK/rs_last_number.txt", "garbage\n");
  EXPECT_EQ(call("OP=get_special_pesel&"), "RE=get_special_pesel&STATUS=refused&CP=no_reply&");
  EXPECT_EQ(read("DISK/LIST/rs_last_number.txt"), "000000002\n");
}

}  // namespace
}  // namespace kord

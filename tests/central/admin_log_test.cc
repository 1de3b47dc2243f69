// The administrative log: one 60-byte slot per personal number in DISK/log.q.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "tests/support/storage_fixture.h"

namespace kord {
namespace {

using ::kord::testing::StorageTest;
using ::testing::MatchesRegex;

// Sends log_adm and get_last_log requests as text and checks the replies, the recorded outcomes
// and the raw bytes of the log file. Replies built from the constants below are compared exactly,
// or by regular expression where a date stamp is involved. Tests that look at the file rely on
// slot arithmetic: an entry takes 47 characters plus the nick, in a slot of 60.
const std::string kLog = "DISK/log.q";
// Both numbers must carry a valid PESEL check digit, or log_adm refuses them. Here the weighted
// sum of the first ten digits is 217, which ends in 7, so the last digit is 10 - 7 = 3.
const std::string kAdmin1 = "12345678903";
const std::string kAdmin2 = "44051401359";
const std::string kDoneLog = "RE=log_adm&STATUS=done&";
const std::string kDoneGet = "RE=get_last_log&STATUS=done&";
// A regular expression, since the time of logging is not known beforehand; it stands for 23
// characters. Use it with MatchesRegex, not in an exact comparison.
const std::string kStamp = "DATE=[0-9]{8}-[0-9]{2}:[0-9]{2}:[0-9]{2}&";

// Checks nothing, so the refusal tests can pass numbers and nicks of the wrong length through it.
std::string log_request(const std::string& pesel, const std::string& nick) {
  return "OP=log_adm&PESEL=" + pesel + "&NICK=" + nick + "&";
}
std::string refused(const std::string& op, const std::string& code) {
  return "RE=" + op + "&STATUS=refused&CP=" + code + "&";
}

class AdminLogTest : public StorageTest {};

TEST_F(AdminLogTest, OneSlotPerPersonalNumberInOrderOfFirstLogging) {
  ASSERT_EQ(call(log_request(kAdmin1, "first")), kDoneLog);
  EXPECT_EQ(last_outcome(), RequestOutcome::done);
  ASSERT_EQ(call(log_request(kAdmin2, "other")), kDoneLog);
  ASSERT_EQ(call(log_request(kAdmin1, "second")), kDoneLog);

  const std::string log = read(kLog);
  ASSERT_EQ(log.size(), 120u);
  // Slot 1 was overwritten in place with the latest entry; slot 2 is untouched.
  const std::string slot1 = log.substr(0, 60), slot2 = log.substr(60);
  const std::string text1 = slot1.substr(0, slot1.find('\0'));
  // This text is 47 + 6 = 53 characters, which leaves one NUL and six "0" characters to fill the
  // slot.
  EXPECT_THAT(text1, MatchesRegex("PESEL=" + kAdmin1 + "&NICK=second&" + kStamp));
  // The text, one NUL, then "0" up to the slot's end.
  EXPECT_EQ(slot1.substr(text1.size()), std::string(1, '\0') + std::string(59 - text1.size(), '0'));
  EXPECT_EQ(slot2.rfind("PESEL=" + kAdmin2 + "&NICK=other&", 0), 0u);

  EXPECT_THAT(call("OP=get_last_log&PESEL=" + kAdmin1 + "&"),
              MatchesRegex(kDoneGet + "PESEL=" + kAdmin1 + "&NICK=second&" + kStamp));
}

// With a nick of 12 the entry is 59 characters and its NUL still fits. With 13 it fills all 60,
// and with 14 it would need 61, so the date stamp no longer fits whole.
TEST_F(AdminLogTest, NickLengthsAndWhatIsReadBack) {
  struct {
    std::size_t nick_length;
    bool complete;  // read back with its date stamp
    bool nul_in_slot;
  } cases[] = {
      {12, true, true}, {13, true, false}, {14, false, false}, {20, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.nick_length);
    // Each length starts without a log, so the slot read below was written by this case alone.
    testing::remove_tree(kLog);
    const std::string nick(c.nick_length, 'n');
    ASSERT_EQ(call(log_request(kAdmin1, nick)), kDoneLog);
    const std::string slot = read(kLog);
    ASSERT_EQ(slot.size(), 60u);
    EXPECT_EQ(slot.find('\0') != std::string::npos, c.nul_in_slot);

    const std::string entry = "PESEL=" + kAdmin1 + "&NICK=" + nick + "&";
    // MatchesRegex must match the whole reply, so for the longer nicks this also proves that no
    // piece of a cut date stamp is returned.
    const std::string expected = c.complete ? kDoneGet + entry + kStamp : kDoneGet + entry;
    EXPECT_THAT(call("OP=get_last_log&PESEL=" + kAdmin1 + "&"), MatchesRegex(expected));
    EXPECT_THAT(call("OP=get_last_log&PESEL=null&NICK=" + nick + "&"), MatchesRegex(expected));
  }
  // One character above the longest nick accepted in the table.
  EXPECT_EQ(call(log_request(kAdmin1, std::string(21, 'n'))),
            refused("log_adm", "incorrect_qvector[2]"));
}

// The codes tell the failures apart: [1] a field missing or of 80 characters, [2] a nick too long,
// [3] a number not 11 characters long, [4] 11 characters that are no valid number. The lengths of
// 79 and 80 pin the border between [1] and the later checks.
TEST_F(AdminLogTest, LogAdmRefusals) {
  struct {
    std::string request, code;
  } cases[] = {
      {"OP=log_adm&NICK=nick&", "incorrect_qvector[1]"},
      {"OP=log_adm&PESEL=" + kAdmin1 + "&", "incorrect_qvector[1]"},
      {log_request(kAdmin1, std::string(80, 'n')), "incorrect_qvector[1]"},  // over the field
      {log_request(std::string(80, '1'), "nick"), "incorrect_qvector[1]"},
      {log_request(kAdmin1, std::string(79, 'n')), "incorrect_qvector[2]"},
      {log_request("1234567890", "nick"), "incorrect_qvector[3]"},
      {log_request("123456789030", "nick"), "incorrect_qvector[3]"},
      {log_request(std::string(79, '1'), "nick"), "incorrect_qvector[3]"},
      {log_request("12345678904", "nick"), "incorrect_qvector[4]"},
      {log_request("12/45678903", "nick"), "incorrect_qvector[4]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    EXPECT_EQ(call(c.request), refused("log_adm", c.code));
    EXPECT_EQ(last_outcome(), RequestOutcome::refused);
  }
  // A refused request must not even create the file.
  EXPECT_FALSE(testing::exists(kLog));
}

// The larger number is logged first, so the expected answer can come only from slot order, not
// from the order of the numbers or from the latest entry.
TEST_F(AdminLogTest, SearchByNickFindsTheFirstLogged) {
  ASSERT_EQ(call(log_request(kAdmin2, "shared")), kDoneLog);
  ASSERT_EQ(call(log_request(kAdmin1, "shared")), kDoneLog);
  EXPECT_THAT(call("OP=get_last_log&PESEL=null&NICK=shared&"),
              MatchesRegex(kDoneGet + "PESEL=" + kAdmin2 + "&NICK=shared&" + kStamp));
  // Searching by number does not look at NICK.
  EXPECT_THAT(call("OP=get_last_log&PESEL=" + kAdmin1 + "&NICK=other&"),
              MatchesRegex(kDoneGet + "PESEL=" + kAdmin1 + "&NICK=shared&" + kStamp));
}

TEST_F(AdminLogTest, GetLastLogAnswers) {
  // Must come before the first log_adm: without a file the request is refused, while with a file a
  // search that finds nothing is still done.
  EXPECT_EQ(call("OP=get_last_log&PESEL=" + kAdmin1 + "&"), refused("get_last_log", "no_file"));
  ASSERT_EQ(call(log_request(kAdmin1, "nick")), kDoneLog);
  struct {
    std::string request, reply;
  } cases[] = {
      {"OP=get_last_log&PESEL=" + kAdmin2 + "&", kDoneGet},  // no slot: done alone
      {"OP=get_last_log&PESEL=null&NICK=nobody&", kDoneGet},
      {"OP=get_last_log&PESEL=null&NICK=null&", kDoneGet},  // "null" names no one
      {"OP=get_last_log&PESEL=1234&", kDoneGet},            // not validated, only compared
      {"OP=get_last_log&NICK=nick&", refused("get_last_log", "incorrect_qvector[1]")},
      {"OP=get_last_log&PESEL=" + std::string(48, '1') + "&",
       refused("get_last_log", "incorrect_qvector[1]")},
      {"OP=get_last_log&PESEL=null&", refused("get_last_log", "incorrect_qvector[2]")},
      {"OP=get_last_log&PESEL=null&NICK=" + std::string(256, 'n') + "&",
       refused("get_last_log", "incorrect_qvector[2]")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    EXPECT_EQ(call(c.request), c.reply);
    EXPECT_EQ(last_outcome(),
              c.reply == kDoneGet ? RequestOutcome::done : RequestOutcome::refused);
  }
}

TEST_F(AdminLogTest, UnwritableLogIsNoLog) {
  // A directory cannot be opened for writing even by root, whom permission bits would not stop.
  testing::make_dirs(kLog);  // a directory where the log belongs
  EXPECT_EQ(call(log_request(kAdmin1, "nick")), refused("log_adm", "no_log"));
}

TEST_F(AdminLogTest, TornTailIsOverwrittenNotAppendedAfter) {
  ASSERT_EQ(call(log_request(kAdmin1, "nick")), kDoneLog);
  // The fragment is 13 bytes, so the file is now 73 bytes long. The next entry must start at byte
  // 60; appended at 73 it would lie off the slot boundaries and the size would not be 120.
  plant(kLog, read(kLog) + "PESEL=4405140");  // a slot cut short by an interrupted write
  ASSERT_EQ(call(log_request(kAdmin2, "next")), kDoneLog);
  const std::string log = read(kLog);
  ASSERT_EQ(log.size(), 120u);
  EXPECT_EQ(log.substr(60).rfind("PESEL=" + kAdmin2 + "&NICK=next&", 0), 0u);
  EXPECT_THAT(call("OP=get_last_log&PESEL=" + kAdmin2 + "&"),
              MatchesRegex(kDoneGet + "PESEL=" + kAdmin2 + "&NICK=next&" + kStamp));
}

}  // namespace
}  // namespace kord

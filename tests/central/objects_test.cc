// Objects attached to a person: add, count, read by number.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "tests/support/storage_fixture.h"

namespace kord {
namespace {

using ::kord::testing::StorageTest;
using ::kord::testing::exists;
using ::kord::testing::lines_of;

// Drives the commands that attach objects to a person, count them and read one by number, all as
// request texts through call(). An accepted add puts the same line into the person's own file and
// into a journal shared by all persons, and a repeated one changes neither. Numbers in
// get_line_pesel_obj count the lines of the person's file from 1. Adding checks the number
// strictly, while the reading commands take looser input and simply find nothing; the tests pin
// down which refusal code each case gets.
const std::string kPesel = "12345678903";  // check digit fits
// The path is the number cut into pairs with its last digit alone: 12/34/56/78/90/3.
const std::string kObjectFile = "DISK/PESEL/12/34/56/78/90/3/pesel.obj";
const std::string kJournal = "DISK/LIST/list_pesel_obj.q";
const std::string kUid = "KQX17044423150123456789012345678";

const std::string kDone = "RE=add_pesel_obj&STATUS=done&";
const std::string kNoLines = "RE=get_nlines_pesel&NLINES=0&";

// Nothing is checked or escaped here, so the tests can pass malformed values through it.
std::string add(const std::string& pesel, const std::string& uid, const std::string& dep) {
  return "OP=add_pesel_obj&PESEL=" + pesel + "&UID32=" + uid + "&DEP=" + dep + "&";
}
// The stored form of an object, without its line feed. It is also the whole reply to a successful
// get_line_pesel_obj, which carries no RE= or STATUS field.
std::string object_line(const std::string& dep) {
  return "PESEL=" + kPesel + "&UID32=" + kUid + "&DEP=" + dep + "&";
}
std::string refused(const std::string& op, const std::string& code) {
  return "RE=" + op + "&STATUS=refused&CP=" + code + "&";
}

class ObjectsTest : public StorageTest {};

TEST_F(ObjectsTest, SameObjectTwiceIsStoredOnce) {
  EXPECT_EQ(call(add(kPesel, kUid, "D7")), kDone);
  EXPECT_EQ(last_outcome(), RequestOutcome::done);
  // The repeat is answered as done, not refused, so a client may send the same add again without
  // harm.
  EXPECT_EQ(call(add(kPesel, kUid, "D7")), kDone);
  EXPECT_EQ(read(kObjectFile), object_line("D7") + "\n");
  EXPECT_EQ(read(kJournal), object_line("D7") + "\n");
  EXPECT_EQ(call("OP=get_nlines_pesel&PESEL=" + kPesel + "&"), "RE=get_nlines_pesel&NLINES=1&");
}

TEST_F(ObjectsTest, ObjectsDifferingInDepAreTwoNumberedLines) {
  ASSERT_EQ(call(add(kPesel, kUid, "D7")), kDone);
  ASSERT_EQ(call(add(kPesel, kUid, "D8")), kDone);
  EXPECT_EQ(read(kObjectFile), object_line("D7") + "\n" + object_line("D8") + "\n");
  // Equal only because a single person has objects in this test; the journal collects the lines of
  // everyone.
  EXPECT_EQ(read(kJournal), read(kObjectFile));
  EXPECT_EQ(call("OP=get_nlines_pesel&PESEL=" + kPesel + "&"), "RE=get_nlines_pesel&NLINES=2&");
  EXPECT_EQ(last_outcome(), RequestOutcome::done);

  // Two codes are told apart: wrong_nline[1] for a number that converts to zero or less,
  // wrong_nline[2] for one past the last line. 99999999999 does not fit in 32 bits and must count
  // as past the end, not wrap round to some other line.
  struct {
    std::string nline, reply;
  } cases[] = {
      {"1", object_line("D7")},
      {"2", object_line("D8")},
      {" 2", object_line("D8")},   // leading blank, as the decimal conversion takes it
      {"2x", object_line("D8")},   // conversion stops at the first non-digit
      {"0", refused("get_line_pesel_obj", "wrong_nline[1]")},
      {"-3", refused("get_line_pesel_obj", "wrong_nline[1]")},
      {"abc", refused("get_line_pesel_obj", "wrong_nline[1]")},
      {"", refused("get_line_pesel_obj", "wrong_nline[1]")},
      {"3", refused("get_line_pesel_obj", "wrong_nline[2]")},  // one past the end
      {"99999999999", refused("get_line_pesel_obj", "wrong_nline[2]")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.nline);
    EXPECT_EQ(call("OP=get_line_pesel_obj&PESEL=" + kPesel + "&NLINE=" + c.nline + "&"),
              c.reply);
    // The expected outcome follows from the reply: a line that was found starts with PESEL=, a
    // refusal with RE=.
    EXPECT_EQ(last_outcome(),
              c.reply.rfind("PESEL=", 0) == 0 ? RequestOutcome::done : RequestOutcome::refused);
  }
}

TEST_F(ObjectsTest, AddRefusesMissingAndMalformedFields) {
  // For 1234567890 the weights 1, 3, 7, 9, repeated, sum to 217, so the check digit is 10 - 7 = 3
  // and 12345678904 is refused. The last case is 48 characters long and gets incorrect_qvector,
  // not incorrect_pesel: the width is judged before the number.
  struct {
    std::string request, code;
  } cases[] = {
      {"OP=add_pesel_obj&UID32=" + kUid + "&DEP=D7&", "incorrect_qvector"},
      {"OP=add_pesel_obj&PESEL=" + kPesel + "&DEP=D7&", "incorrect_qvector"},
      {"OP=add_pesel_obj&PESEL=" + kPesel + "&UID32=" + kUid + "&", "incorrect_qvector"},
      {"OP=add_pesel_obj&PESEL=" + kPesel + "&UID32=" + kUid + "&DEP=D7", "incorrect_qvector"},
      {add("12345678904", kUid, "D7"), "incorrect_pesel"},  // check digit does not fit
      {add("1234567890", kUid, "D7"), "incorrect_pesel"},
      {add("12/45678903", kUid, "D7"), "incorrect_pesel"},
      {add("1234.678903", kUid, "D7"), "incorrect_pesel"},
      // Values over their field widths are refused, never cut.
      {add(kPesel, kUid, std::string(48, 'D')), "incorrect_qvector"},
      {add(kPesel, std::string(40, 'U'), "D7"), "incorrect_qvector"},
      {add(kPesel + std::string(37, '0'), kUid, "D7"), "incorrect_qvector"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    EXPECT_EQ(call(c.request), refused("add_pesel_obj", c.code));
    EXPECT_EQ(last_outcome(), RequestOutcome::refused);
  }
  // Neither journal nor directory may appear: the fields are all judged before anything is
  // created.
  EXPECT_FALSE(exists(kJournal));
  EXPECT_FALSE(exists("DISK/PESEL/12"));
}

TEST_F(ObjectsTest, ValuesAtTheirFieldWidthsAreStoredWhole) {
  // One character more in either value is refused in the test above. The line comes to 116
  // characters, so it is read back in one piece.
  const std::string dep(47, 'D'), uid(39, 'U');
  EXPECT_EQ(call(add(kPesel, uid, dep)), kDone);
  const std::string line = "PESEL=" + kPesel + "&UID32=" + uid + "&DEP=" + dep + "&";
  EXPECT_EQ(read(kObjectFile), line + "\n");
  EXPECT_EQ(call("OP=get_line_pesel_obj&PESEL=" + kPesel + "&NLINE=1&"), line);
}

TEST_F(ObjectsTest, ReadingCommandsFindNothingWhereNoPathIsFormed) {
  // kPesel does own an object, so a number wrongly led to its directory would show a count of 1.
  // 12345678904 differs from it in the last digit only.
  ASSERT_EQ(call(add(kPesel, kUid, "D7")), kDone);
  struct {
    std::string pesel, nlines, line;
  } cases[] = {
      // No objects, a wrong check digit (accepted for reading), "/" and "." in the number.
      {"44051401359", kNoLines, refused("get_line_pesel_obj", "wrong_nline[2]")},
      {"12345678904", kNoLines, refused("get_line_pesel_obj", "wrong_nline[2]")},
      {"12/45678903", kNoLines, refused("get_line_pesel_obj", "wrong_nline[2]")},
      {"1234.678903", kNoLines, refused("get_line_pesel_obj", "wrong_nline[2]")},
      {"../../../..", kNoLines, refused("get_line_pesel_obj", "wrong_nline[2]")},
      // Wrong length, or over the field width.
      {"1234567890", kNoLines, refused("get_line_pesel_obj", "incorrect_qvector")},
      {"123456789030", kNoLines, refused("get_line_pesel_obj", "incorrect_qvector")},
      {std::string(40, '1'), kNoLines, refused("get_line_pesel_obj", "incorrect_qvector")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pesel);
    // Counting has no refusal for these: whatever is wrong with the number, the answer is zero
    // lines. Reading a line does distinguish them. An 11-character number without a file,
    // "../../../.." included, has no such line, while another length is a bad request.
    EXPECT_EQ(call("OP=get_nlines_pesel&PESEL=" + c.pesel + "&"), c.nlines);
    EXPECT_EQ(call("OP=get_line_pesel_obj&PESEL=" + c.pesel + "&NLINE=1&"), c.line);
  }
  EXPECT_EQ(call("OP=get_nlines_pesel&"), kNoLines);
  EXPECT_EQ(call("OP=get_line_pesel_obj&PESEL=" + kPesel + "&"),
            refused("get_line_pesel_obj", "incorrect_qvector"));
  EXPECT_EQ(call("OP=get_line_pesel_obj&NLINE=1&"),
            refused("get_line_pesel_obj", "incorrect_qvector"));
  EXPECT_EQ(call("OP=get_line_pesel_obj&PESEL=" + kPesel + "&NLINE=" + std::string(48, '1') + "&"),
            refused("get_line_pesel_obj", "incorrect_qvector"));
}

TEST_F(ObjectsTest, SpecialAndCompanyNumbersOwnObjectsToo) {
  EXPECT_EQ(call(add("RS000000001", kUid, "D1")), kDone);
  // Both have 11 characters like a PESEL but start with letters; the adding command accepts them
  // although it refuses other malformed numbers.
  EXPECT_EQ(call(add("N1111111111", kUid, "D1")), kDone);
  EXPECT_EQ(read("DISK/PESEL/RS/00/00/00/00/1/pesel.obj"),
            "PESEL=RS000000001&UID32=" + kUid + "&DEP=D1&\n");
  EXPECT_EQ(call("OP=get_nlines_pesel&PESEL=N1111111111&"), "RE=get_nlines_pesel&NLINES=1&");
  // One journal line for each of the two owners, although their objects lie in separate files.
  EXPECT_EQ(lines_of(read(kJournal)).size(), 2u);
}

TEST_F(ObjectsTest, UnwritableObjectFileIsNoFileAndNotJournalled) {
  // The file cannot be opened for writing while a directory has its name. The journal must then
  // stay untouched, or it would list an object that was never stored.
  testing::make_dirs(kObjectFile);  // a directory where the file belongs
  EXPECT_EQ(call(add(kPesel, kUid, "D7")), refused("add_pesel_obj", "no_file"));
  EXPECT_FALSE(exists(kJournal));
}

TEST_F(ObjectsTest, LongStoredLinesAreCountedInReadsOf255) {
  // A planted line of 300 characters is two reads, and so two numbered lines.
  const std::string long_line(300, 'x');
  // Planted directly, since the field widths keep an added line far shorter. The count is 1 + 2 =
  // 3: the 300 characters split into 255 and 45, which then answer to numbers 2 and 3. Counting
  // and reading must split alike, or the numbers would not match the count.
  plant(kObjectFile, object_line("D1") + "\n" + long_line + "\n");
  EXPECT_EQ(call("OP=get_nlines_pesel&PESEL=" + kPesel + "&"), "RE=get_nlines_pesel&NLINES=3&");
  EXPECT_EQ(call("OP=get_line_pesel_obj&PESEL=" + kPesel + "&NLINE=2&"), long_line.substr(0, 255));
  EXPECT_EQ(call("OP=get_line_pesel_obj&PESEL=" + kPesel + "&NLINE=3&"), long_line.substr(255));
}

}  // namespace
}  // namespace kord

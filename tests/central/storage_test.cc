/*
 * Checks the rules that turn identifiers into storage paths, format date stamps, and build and
 * read record lines. The path tests use a scratch directory and cover both the paths produced and
 * the identifiers refused, while the record tests work on strings in memory. RecordFields carries
 * the values between builder and reader, and tables of field slots give the keys, their order and
 * their widths. The last test compares reading a whole layout at once with reading its fields one
 * by one.
 */
#include "central/store/storage.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <random>
#include <ctime>
#include <regex>
#include <string>

#include "central/store/record_fields.h"
#include "central/store/record_files.h"
#include "central/store/store.h"
#include "common/kord_settings.h"
#include "tests/support/scratch.h"

namespace kord {
namespace {

using testing::ScratchDir;
using testing::exists;
using testing::make_dirs;
using testing::read_file_or_empty;

mode_t mode_of(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// A scratch working directory with the four areas, but only one letter path (Q/W/E) in the
// UID32 and START trees.
class StorageLayout : public ::testing::Test {
 protected:
  // The mask is set before the directories are made, so their modes do not depend on the caller's.
  StorageLayout() {
    old_mask_ = ::umask(022);
    make_dirs("DISK/PESEL");
    make_dirs("DISK/LIST");
    make_dirs("DISK/UID32BASE/Q/W/E");
    make_dirs("DISK/START/Q/W/E");
  }
  ~StorageLayout() override { ::umask(old_mask_); }
  ScratchDir dir_;
  mode_t old_mask_;
  // Left at its defaults, which is where the DISK/... paths expected below come from.
  StorageAreas areas_;
};

// Eleven characters split into five pairs and a single one: 12345678903 becomes 12/34/56/78/90/3.
// Most refused identifiers also have eleven characters, so their length cannot be what rules them
// out; "..345678903", for instance, would otherwise have ".." as its first level.
TEST_F(StorageLayout, PeselPathsFollowTheTwoCharacterLevels) {
  struct Case {
    const char* id;
    const char* path;  // nullptr: no path
  } cases[] = {
      {"12345678903", "DISK/PESEL/12/34/56/78/90/3/"},
      {"N1111111111", "DISK/PESEL/N1/11/11/11/11/1/"},
      {"RS123456789", "DISK/PESEL/RS/12/34/56/78/9/"},
      {"1234567890", nullptr},
      {"123456789033", nullptr},
      {"12/../45678", nullptr},
      {"..345678903", nullptr},
      {"1234567890/", nullptr},
      {"12345.78903", nullptr},
      {"1234567890 ", nullptr},
      {"1234567890\xc3", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    // The old text makes it visible whether a refusal leaves a path in out. The content after a
    // refusal is not fixed, but it must hold no slash.
    std::string out = "old";
    const int r = make_path_pesel(areas_, c.id, out);
    if (c.path) {
      EXPECT_EQ(r, 0) << c.id;
      EXPECT_EQ(out, c.path) << c.id;
    } else {
      EXPECT_EQ(r, -1) << c.id;
      EXPECT_EQ(out.find('/'), std::string::npos) << c.id << " gave " << out;
      EXPECT_EQ(make_dir_pesel(areas_, c.id), -1) << c.id;
    }
  }
  // Changing the base moves the whole path and leaves the split into levels as it was.
  StorageAreas other;
  other.pesel_base = "DISK/OTHER";
  std::string out;
  ASSERT_EQ(make_path_pesel(other, "12345678903", out), 0);
  EXPECT_EQ(out, "DISK/OTHER/12/34/56/78/90/3/");
}

TEST_F(StorageLayout, MakeDirPeselCreatesSixLevelsAndCanBeRepeated) {
  ASSERT_EQ(make_dir_pesel(areas_, "12345678903"), 0);
  // Each level is checked, not just the last, because every one of them is made by this call.
  for (const char* level : {"DISK/PESEL/12", "DISK/PESEL/12/34", "DISK/PESEL/12/34/56",
                            "DISK/PESEL/12/34/56/78", "DISK/PESEL/12/34/56/78/90",
                            "DISK/PESEL/12/34/56/78/90/3"})
    EXPECT_EQ(mode_of(level), 040755 & 07777) << level;
  // A file in the last directory shows that repeating the call keeps the contents.
  testing::write_file("DISK/PESEL/12/34/56/78/90/3/pesel.usr", "x\n");
  EXPECT_EQ(make_dir_pesel(areas_, "12345678903"), 0);
  EXPECT_EQ(read_file_or_empty("DISK/PESEL/12/34/56/78/90/3/pesel.usr"), "x\n");
  // A second number sharing the first levels.
  EXPECT_EQ(make_dir_pesel(areas_, "12345678911"), 0);
  // 12345678911 shares 12/34/56/78 with the first number and branches off at 91/1, so existing
  // upper levels must be accepted.
  EXPECT_TRUE(exists("DISK/PESEL/12/34/56/78/91/1"));
}

TEST_F(StorageLayout, Uid32AndStartPathsComeFromTheFirstThreeCharacters) {
  EXPECT_EQ(first_three_levels("QWE12345"), "/Q/W/E/");
  std::string out;
  // The UID32 path ends in the identifier itself without a slash, whereas the START path stops at
  // the letter levels with one, so codes with the same three first letters share a directory.
  ASSERT_TRUE(uid32_dir(areas_, "QWE1234567890123456789012345678", out));
  EXPECT_EQ(out, "DISK/UID32BASE/Q/W/E/QWE1234567890123456789012345678");
  ASSERT_TRUE(start_leaf(areas_, "QWER-ABCD-EFGH-IJKL-MNOP", out));
  EXPECT_EQ(out, "DISK/START/Q/W/E/");

  // The whole identifier becomes a directory name, so a bad character counts even after the third
  // one, as in "QWE-1".
  for (const char* bad : {"QW", "", "QWE/../x", "../QWE", "QWE-1", "Q.E123", "QWE 12", "..."}) {
    std::string o = "old";
    EXPECT_FALSE(uid32_dir(areas_, bad, o)) << bad;
    EXPECT_EQ(o.find('/'), std::string::npos) << bad;
  }
  // These fail within the first three characters or are too short. Hyphens further on belong to a
  // start code and are accepted above.
  for (const char* bad : {"QW", "", "../x", "Q/E-", "Q.W", "..A"}) {
    std::string o = "old";
    EXPECT_FALSE(start_leaf(areas_, bad, o)) << bad;
    EXPECT_EQ(o.find('/'), std::string::npos) << bad;
  }
}

TEST(PathSafe, OnlyAsciiLettersAndDigits) {
  EXPECT_TRUE(path_safe("AZaz09"));
  for (const char* bad : {"", ".", "..", "a/b", "a-b", "a b", "a\\b", "\xc4\x85", "a\nb"})
    EXPECT_FALSE(path_safe(bad)) << bad;
  // The explicit length of 4 keeps the zero byte and the "c" in view. Built from the pointer
  // alone, the view would end at "ab" and be accepted.
  EXPECT_FALSE(path_safe(std::string_view("ab\0c", 4)));
}

// Below an area's base, each directory level must be empty or made of letters and digits. The last
// part is judged differently: a file name may contain a dot, but may not be empty, "." or "..".
TEST(StaysInArea, OnlyIdentifierLevelsAndAFileName) {
  StorageAreas areas;
  areas.pesel_base = "D/PESEL";
  areas.uid32base = "D/UID32BASE";
  areas.list_base = "D/LIST";
  const std::pair<const char*, bool> cases[] = {
      {"D/PESEL/12/34/56/78/90/3/pesel.usr", true},
      {"D/UID32BASE/Q/W/E/QWE123/uid32.dep", true},
      {"D/LIST/pesel.list", true},
      {"D/PESEL//12/pesel.usr", true},        // an empty level leads nowhere
      {"D/PESEL/12/../pesel.usr", false},
      {"D/PESEL/12/.x/pesel.usr", false},
      {"D/PESEL/1-2/pesel.usr", false},
      {"D/PESEL/12\n/pesel.usr", false},
      {"D/PESEL/12/34/", false},              // no file name
      {"D/PESEL/12/..", false},
      {"D/PESEL/12/.", false},
      {"D/UID32BASE/Q/W/E/QWE 1/uid32.dep", false},
      {"D/OTHER/../../etc/passwd", true},     // outside every area: not judged here
  };
  for (const auto& [path, stays] : cases) EXPECT_EQ(stays_in_area(areas, path), stays) << path;
}

// Stamps are in local time, so the zone is fixed to UTC for these tests and the process's own
// setting is restored afterwards.
class FixedZone : public ::testing::Test {
 protected:
  FixedZone() {
    const char* tz = std::getenv("TZ");
    // An unset TZ and an empty one mean different things, so the flag remembers which it was. The
    // value is copied because setenv may invalidate the pointer from getenv.
    had_tz_ = tz != nullptr;
    if (tz) old_tz_ = tz;
    setenv("TZ", "UTC0", 1);
    // The C library need not notice a changed TZ until tzset is called.
    tzset();
  }
  ~FixedZone() override {
    if (had_tz_)
      setenv("TZ", old_tz_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }
  static std::time_t local(int y, int mo, int d, int h, int mi, int s) {
    struct tm t {};
    // struct tm counts years from 1900 and months from 0: January 2024 is year 124, month 0.
    t.tm_year = y - 1900;
    t.tm_mon = mo - 1;
    t.tm_mday = d;
    t.tm_hour = h;
    t.tm_min = mi;
    t.tm_sec = s;
    // A negative value lets mktime work out whether daylight saving applies.
    t.tm_isdst = -1;
    return std::mktime(&t);
  }
  bool had_tz_ = false;
  std::string old_tz_;
};

// The first case has a single digit in each field after the year, so a missing zero anywhere
// changes the text. The current time cannot be predicted, so for date_stamp just the shape is
// matched.
TEST_F(FixedZone, DateStampIsZeroPadded) {
  struct Case {
    int y, mo, d, h, mi, s;
    const char* stamp;
  } cases[] = {
      {2024, 1, 5, 7, 8, 9, "DATE=20240105-07:08:09&"},
      {2023, 12, 31, 23, 59, 59, "DATE=20231231-23:59:59&"},
      {2000, 2, 29, 0, 0, 0, "DATE=20000229-00:00:00&"},
      {2024, 10, 15, 12, 30, 5, "DATE=20241015-12:30:05&"},
  };
  for (const auto& c : cases) {
    std::string out = "old";
    ASSERT_EQ(date_stamp_for(local(c.y, c.mo, c.d, c.h, c.mi, c.s), out), 0);
    EXPECT_EQ(out, c.stamp);
  }
  std::string now;
  ASSERT_EQ(date_stamp(now), 0);
  EXPECT_TRUE(std::regex_match(now, std::regex("DATE=[0-9]{8}-[0-9]{2}:[0-9]{2}:[0-9]{2}&")))
      << now;
}

// Nearly every field has its own letter or digit, so values under the wrong key show up in the
// line. Fields used by users alone stay empty.
RecordFields department(std::string name) {
  RecordFields f;
  f.uid32 = "U", f.euid = "E", f.name = std::move(name), f.dep = "D", f.nip = "N", f.regon = "R";
  f.puid = "P", f.portp = "1", f.portq = "2", f.nodes = "3";
  return f;
}

TEST(RecordBuilders, KeysInOrderValuesVerbatimStampLast) {
  const std::regex stamp("DATE=[0-9]{8}-[0-9]{2}:[0-9]{2}:[0-9]{2}&");
  RecordFields company = department("Firma");
  // "null" is an ordinary value to the builder and is written out as it stands.
  company.dep = "D1", company.nip = "N1111111111", company.regon = "null";
  RecordFields user;
  user.uid32 = "U", user.euid = "E", user.uidp = "UP", user.euidp = "EP";
  user.pesel = "12345678903", user.dep = "D", user.name = "Jan", user.stat = "1";
  user.range = "2", user.act = "3";
  // RANGE and ACT are still set in this copy, yet the person line in its required form must end at
  // STAT=0 before the stamp.
  RecordFields blocked = user;
  blocked.stat = "0";
  std::string a, b, c, d, e;
  struct Case {
    bool ok;
    // A reference to the string that the builder fills. Braced initializers run left to right, so
    // the build has happened before the case is used.
    const std::string& line;
    std::string fields;
  };
  const Case cases[] = {
      {build_record(RecordKind::company, company, a), a,
       "UID32=U&EUID=E&NAME=Firma&DEP=D1&NIP=N1111111111&REGON=null&"},
      {build_record(RecordKind::node, department("F"), b), b,
       "UID32=U&EUID=E&NAME=F&DEP=D&PUID=P&PORTP=1&PORTQ=2&NODES=3&"},
      {build_line(kDepartmentFields, department("F"), true, c), c,
       "UID32=U&EUID=E&NAME=F&DEP=D&NIP=N&REGON=R&PUID=P&PORTP=1&PORTQ=2&NODES=3&"},
      {build_record(RecordKind::user, user, d), d,
       "UID32=U&EUID=E&UIDP=UP&EUIDP=EP&PESEL=12345678903&DEP=D&NAME=Jan&STAT=1&RANGE=2&ACT=3&"},
      {build_record(RecordKind::person, blocked, e, LineForm::required), e,
       "UID32=U&EUID=E&UIDP=UP&EUIDP=EP&PESEL=12345678903&DEP=D&NAME=Jan&STAT=0&"},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(c.ok) << c.fields;
    // substr throws when its start lies past the end, so a line that is too short has to stop the
    // test here.
    ASSERT_GE(c.line.size(), c.fields.size()) << c.line;
    EXPECT_EQ(c.line.substr(0, c.fields.size()), c.fields);
    EXPECT_TRUE(std::regex_match(c.line.substr(c.fields.size()), stamp)) << c.line;
  }
}

// The lines without a stamp: an object's, a start code's (with its date or without), an address
// slot's text.
TEST(RecordBuilders, UnstampedKindsEndWithTheirLastField) {
  RecordFields f;
  f.pesel = "12345678903", f.uid32 = "ABC", f.dep = "D", f.code = "QWER", f.vdate = "20270101";
  f.ipaddr = "10.0.0.1";
  struct Case {
    RecordKind kind;
    LineForm form;
    std::string line;
  };
  // Comparing the full line also proves that no stamp follows. The date is set for both start code
  // cases, so its absence from the second comes from the form, not from a missing value.
  const Case cases[] = {
      {RecordKind::object, LineForm::full, "PESEL=12345678903&UID32=ABC&DEP=D&"},
      {RecordKind::start_code, LineForm::full, "CODE=QWER&VDATE=20270101&"},
      {RecordKind::start_code, LineForm::required, "CODE=QWER&"},
      {RecordKind::address, LineForm::full, "UID32=ABC&IPADDR=10.0.0.1&"},
  };
  for (const Case& c : cases) {
    std::string line;
    EXPECT_TRUE(build_record(c.kind, f, line, c.form));
    EXPECT_EQ(line, c.line);
  }
}

// Every kind's line is read back by the layout it was built by: the writer and the reader of a
// record cannot drift apart.
TEST(RecordBuilders, EveryKindReadsBackTheLineItBuilds) {
  RecordFields f;
  // The fields get V1 to V19, all different, so two swapped fields cannot read back as equal. A
  // field added to RecordFields needs a place in this list.
  std::size_t n = 0;
  for (std::string RecordFields::*member :
       {&RecordFields::uid32, &RecordFields::euid, &RecordFields::uidp, &RecordFields::euidp,
        &RecordFields::pesel, &RecordFields::dep, &RecordFields::name, &RecordFields::stat,
        &RecordFields::range, &RecordFields::act, &RecordFields::nip, &RecordFields::regon,
        &RecordFields::puid, &RecordFields::portp, &RecordFields::portq, &RecordFields::nodes,
        &RecordFields::code, &RecordFields::vdate, &RecordFields::ipaddr})
    f.*member = "V" + std::to_string(++n);
  // Going through the table covers a new kind without a change here.
  for (const RecordKindRow& row : record_kinds()) {
    std::string line;
    ASSERT_TRUE(build_record(row.kind, f, line)) << row.name;
    RecordFields read;
    EXPECT_TRUE(read_record(row.kind, line, read)) << row.name;
    // With no fields, the loop below would compare nothing and the kind would pass unchecked.
    ASSERT_FALSE(row.fields.empty()) << row.name;
    for (const FieldSlot& slot : row.fields) EXPECT_EQ(read.*slot.member, f.*slot.member) << line;
  }
}

TEST(RecordBuilders, ALineOverTheLimitIsReported) {
  std::string out = "old";
  // Fields and stamp: "UID32=&EUID=&NAME=&DEP=&NIP=&REGON=&" is 36, the stamp 23.
  const std::size_t room = kMaxRecordLine - 36 - 23;
  RecordFields f;
  // The other fields stay empty, so the name alone fills the room and the line comes out at
  // exactly the limit, which is still allowed. One more character must be refused.
  f.name.assign(room, 'n');
  EXPECT_TRUE(build_record(RecordKind::company, f, out));
  EXPECT_EQ(out.size(), kMaxRecordLine);
  f.name.push_back('n');
  EXPECT_FALSE(build_record(RecordKind::company, f, out));
  // A refused line leaves nothing behind, not even a shortened one.
  EXPECT_TRUE(out.empty());
  RecordFields user = department(std::string(500, 'n'));
  EXPECT_FALSE(build_record(RecordKind::user, user, out));
  RecordFields reply = department("N");
  // The keys and signs take 63 characters, the nine short values 9, this one 490 and the stamp 23:
  // 585 in all.
  reply.puid.assign(490, 'p');
  EXPECT_FALSE(build_line(kDepartmentFields, reply, true, out));
}

// A layout's fields are read from a text in one pass; each must come out as reading it alone
// gives it: the first field of its key, "null" for a missing, unreadable or "NULL" value, and an
// over-long one reported and left "null" (a key twice in a layout, with two widths, too).
TEST(RecordReaders, OnePassReadsEachFieldAsAloneOnEveryText) {
  // The keys overlap on purpose: "A" begins "AB", "B" ends it, and "A" stands twice. For "A=xxx&"
  // the slot of width 2 is left "null" and makes the result false, while the slot of width 5 reads
  // "xxx".
  constexpr FieldSlot kLayout[] = {{"A", 2, &RecordFields::uid32},
                                   {"AB", 3, &RecordFields::euid},
                                   {"B", 1, &RecordFields::name},
                                   {"A", 5, &RecordFields::dep}};
  // So few pieces make keys, separators and broken fields meet often in short texts.
  const std::string_view pieces[] = {"A", "B", "=", "&", "\n", "x", "NULL"};
  // A fixed seed gives the same texts on each run, so a failure can be repeated.
  std::mt19937 rng(2024);
  for (int round = 0; round < 50000; ++round) {
    std::string text;
    // Between 0 and 11 pieces are joined, so the empty text occurs as well.
    for (int i = static_cast<int>(rng() % 12); i > 0; --i) text += pieces[rng() % std::size(pieces)];
    RecordFields together, alone;
    // Gathered with &=, which does not short-circuit: each field is read even after one did not
    // fit. With && the later fields would stay unread and the comparison would fail.
    bool alone_fits = true;
    for (const FieldSlot& slot : kLayout)
      alone_fits &= take_value(text, slot.key, slot.width, alone.*slot.member);
    ASSERT_EQ(take_values(text, kLayout, together), alone_fits) << "[" << text << "]";
    for (const FieldSlot& slot : kLayout)
      ASSERT_EQ(together.*slot.member, alone.*slot.member) << "[" << text << "] " << slot.key;
  }
}

}  // namespace
}  // namespace kord

#include "central/store/storage.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <regex>
#include <string>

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
  StorageAreas areas_;
};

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
  StorageAreas other;
  other.pesel_base = "DISK/OTHER";
  std::string out;
  ASSERT_EQ(make_path_pesel(other, "12345678903", out), 0);
  EXPECT_EQ(out, "DISK/OTHER/12/34/56/78/90/3/");
}

TEST_F(StorageLayout, MakeDirPeselCreatesSixLevelsAndCanBeRepeated) {
  ASSERT_EQ(make_dir_pesel(areas_, "12345678903"), 0);
  for (const char* level : {"DISK/PESEL/12", "DISK/PESEL/12/34", "DISK/PESEL/12/34/56",
                            "DISK/PESEL/12/34/56/78", "DISK/PESEL/12/34/56/78/90",
                            "DISK/PESEL/12/34/56/78/90/3"})
    EXPECT_EQ(mode_of(level), 040755 & 07777) << level;
  testing::write_file("DISK/PESEL/12/34/56/78/90/3/pesel.usr", "x\n");
  EXPECT_EQ(make_dir_pesel(areas_, "12345678903"), 0);
  EXPECT_EQ(read_file_or_empty("DISK/PESEL/12/34/56/78/90/3/pesel.usr"), "x\n");
  // A second number sharing the first levels.
  EXPECT_EQ(make_dir_pesel(areas_, "12345678911"), 0);
  EXPECT_TRUE(exists("DISK/PESEL/12/34/56/78/91/1"));
}

TEST_F(StorageLayout, Uid32AndStartPathsComeFromTheFirstThreeCharacters) {
  EXPECT_EQ(first_three_levels("QWE12345"), "/Q/W/E/");
  std::string out;
  ASSERT_TRUE(uid32_dir(areas_, "QWE1234567890123456789012345678", out));
  EXPECT_EQ(out, "DISK/UID32BASE/Q/W/E/QWE1234567890123456789012345678");
  ASSERT_TRUE(start_leaf(areas_, "QWER-ABCD-EFGH-IJKL-MNOP", out));
  EXPECT_EQ(out, "DISK/START/Q/W/E/");

  for (const char* bad : {"QW", "", "QWE/../x", "../QWE", "QWE-1", "Q.E123", "QWE 12", "..."}) {
    std::string o = "old";
    EXPECT_FALSE(uid32_dir(areas_, bad, o)) << bad;
    EXPECT_EQ(o.find('/'), std::string::npos) << bad;
  }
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
  EXPECT_FALSE(path_safe(std::string_view("ab\0c", 4)));
}

class FixedZone : public ::testing::Test {
 protected:
  FixedZone() {
    const char* tz = std::getenv("TZ");
    had_tz_ = tz != nullptr;
    if (tz) old_tz_ = tz;
    setenv("TZ", "UTC0", 1);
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
    t.tm_year = y - 1900;
    t.tm_mon = mo - 1;
    t.tm_mday = d;
    t.tm_hour = h;
    t.tm_min = mi;
    t.tm_sec = s;
    t.tm_isdst = -1;
    return std::mktime(&t);
  }
  bool had_tz_ = false;
  std::string old_tz_;
};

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

TEST(RecordBuilders, KeysInOrderValuesVerbatimStampLast) {
  const std::regex stamp("DATE=[0-9]{8}-[0-9]{2}:[0-9]{2}:[0-9]{2}&");
  std::string a, b, c, d, e;
  struct Case {
    bool ok;
    const std::string& line;
    std::string fields;
  };
  const Case cases[] = {
      {create_dep_string("U", "E", "Firma", "D1", "N1111111111", "null", a), a,
       "UID32=U&EUID=E&NAME=Firma&DEP=D1&NIP=N1111111111&REGON=null&"},
      {create_dep_string_uid32base("U", "E", "F", "D", "P", "1", "2", "3", b), b,
       "UID32=U&EUID=E&NAME=F&DEP=D&PUID=P&PORTP=1&PORTQ=2&NODES=3&"},
      {create_dep_string_full("U", "E", "F", "D", "N", "R", "P", "1", "2", "3", c), c,
       "UID32=U&EUID=E&NAME=F&DEP=D&NIP=N&REGON=R&PUID=P&PORTP=1&PORTQ=2&NODES=3&"},
      {create_user_qstring_full("U", "E", "UP", "EP", "12345678903", "D", "Jan", "1", "2", "3",
                                d),
       d, "UID32=U&EUID=E&UIDP=UP&EUIDP=EP&PESEL=12345678903&DEP=D&NAME=Jan&STAT=1&RANGE=2&ACT=3&"},
      {create_user_small_string("U", "E", "UP", "EP", "12345678903", "D", "Jan", "0", e), e,
       "UID32=U&EUID=E&UIDP=UP&EUIDP=EP&PESEL=12345678903&DEP=D&NAME=Jan&STAT=0&"},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(c.ok) << c.fields;
    ASSERT_GE(c.line.size(), c.fields.size()) << c.line;
    EXPECT_EQ(c.line.substr(0, c.fields.size()), c.fields);
    EXPECT_TRUE(std::regex_match(c.line.substr(c.fields.size()), stamp)) << c.line;
  }
}

TEST(RecordBuilders, ALineOverTheLimitIsReported) {
  std::string out = "old";
  // Fields and stamp: "UID32=&EUID=&NAME=&DEP=&NIP=&REGON=&" is 36, the stamp 23.
  const std::size_t room = kMaxRecordLine - 36 - 23;
  EXPECT_TRUE(create_dep_string("", "", std::string(room, 'n'), "", "", "", out));
  EXPECT_EQ(out.size(), kMaxRecordLine);
  EXPECT_FALSE(create_dep_string("", "", std::string(room + 1, 'n'), "", "", "", out));
  EXPECT_TRUE(out.empty());
  EXPECT_FALSE(create_user_qstring_full("U", "E", "UP", "EP", "P", "D", std::string(500, 'n'),
                                        "1", "2", "3", out));
  EXPECT_FALSE(create_dep_string_full("U", "E", "N", "D", "N", "R", std::string(490, 'p'), "1",
                                      "2", "3", out));
}

}  // namespace
}  // namespace kord

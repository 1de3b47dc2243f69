#include "central/storage_setup.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "tests/support/scratch.h"

namespace kord {
namespace {

using testing::ScratchDir;
using testing::exists;
using testing::read_file_or_empty;
using testing::write_file;

mode_t mode_of(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Names in a directory, "." and ".." left out.
std::size_t entries(const std::string& dir) {
  std::size_t n = 0;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d))
      if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") ++n;
    closedir(d);
  }
  return n;
}

class LetterTree : public ::testing::Test {
 protected:
  LetterTree() : old_mask_(::umask(022)) {}
  ~LetterTree() override { ::umask(old_mask_); }
  ScratchDir dir_;
  mode_t old_mask_;
};

TEST_F(LetterTree, HasThreeLevelsOfTwentySixLetters) {
  ASSERT_TRUE(create_letter_tree("DISK/UID32BASE"));
  EXPECT_EQ(entries("DISK/UID32BASE"), 26u);
  std::size_t second = 0, third = 0;
  for (char a = 'A'; a <= 'Z'; ++a) {
    const std::string l1 = std::string("DISK/UID32BASE/") + a;
    second += entries(l1);
    for (char b = 'A'; b <= 'Z'; ++b) third += entries(l1 + "/" + b);
  }
  EXPECT_EQ(second, 676u);
  EXPECT_EQ(third, 17576u);
  for (const char* p : {"DISK", "DISK/UID32BASE", "DISK/UID32BASE/A", "DISK/UID32BASE/Q/R",
                        "DISK/UID32BASE/Z/Z/Z", "DISK/UID32BASE/A/M/Q"})
    EXPECT_EQ(mode_of(p), 0755u) << p;
}

TEST_F(LetterTree, RunningAgainKeepsWhatIsThere) {
  ASSERT_TRUE(create_letter_tree("DISK/START"));
  write_file("DISK/START/Q/W/E/scode.q", "CODE=QWER&\n");
  write_file("DISK/START/loose", "x");
  ASSERT_TRUE(create_letter_tree("DISK/START"));
  EXPECT_EQ(read_file_or_empty("DISK/START/Q/W/E/scode.q"), "CODE=QWER&\n");
  EXPECT_TRUE(exists("DISK/START/loose"));
  EXPECT_EQ(entries("DISK/START/Q/W"), 26u);
}

TEST_F(LetterTree, AFileWhereALetterBelongsIsReported) {
  write_file("DISK/START/M", "not a directory");
  EXPECT_FALSE(create_letter_tree("DISK/START"));
  // The rest of the tree is still made.
  EXPECT_TRUE(exists("DISK/START/N/Z/Z"));
}

TEST_F(LetterTree, MarkerHoldsTheAreaNameAndIsRenewed) {
  ASSERT_TRUE(write_area_marker("DISK/UID32BASE", "UID32BASE"));
  EXPECT_EQ(read_file_or_empty("DISK/UID32BASE/name"), "UID32BASE\n");
  write_file("DISK/START/name", "something else entirely\n");
  ASSERT_TRUE(write_area_marker("DISK/START", "START"));
  EXPECT_EQ(read_file_or_empty("DISK/START/name"), "START\n");
  EXPECT_EQ(mode_of("DISK/START/name") & 0022, 0u);
}

TEST_F(LetterTree, AreaDirectoryAndItsParentsAreMade) {
  ASSERT_TRUE(make_area_directory("DISK/deep/er/AREA"));
  EXPECT_EQ(mode_of("DISK/deep/er/AREA"), 0755u);
  EXPECT_TRUE(make_area_directory("DISK/deep/er/AREA"));
  write_file("DISK/file", "x");
  EXPECT_FALSE(make_area_directory("DISK/file/AREA"));
}

}  // namespace
}  // namespace kord

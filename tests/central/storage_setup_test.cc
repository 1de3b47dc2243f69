/*
 * Runs the storage setup functions, and then the four built setup programs, inside a scratch
 * directory and checks what they leave on disk. The tests go from the parts (letter tree, area
 * marker, area directory) to whole areas with their printed line and exit status. Paths are
 * relative to the scratch directory, where a test may first write a configuration file that moves
 * the areas. Several tests run a step twice, since setup has to keep the files and directories it
 * finds.
 */
#include "central/programs/storage_setup.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "central/store/storage.h"
#include "common/process.h"
#include "tests/support/scratch.h"

namespace kord {
namespace {

using testing::ScratchDir;
using testing::exists;
using testing::read_file_or_empty;
using testing::write_file;

// The mask drops the file type, so a directory's 040755 comes back as 0755. A path that cannot be
// examined gives 0, which fails a comparison with a real mode.
mode_t mode_of(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Names in a directory, "." and ".." left out.
std::size_t entries(const std::string& dir) {
  std::size_t n = 0;
  // A directory that cannot be opened counts 0, the same as an empty one.
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d))
      if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") ++n;
    closedir(d);
  }
  return n;
}

// Expected modes such as 0755 hold only under a known umask, so the fixture fixes it at 022 for
// each test. The mask belongs to the whole process and has to be put back afterwards.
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
  // Totals over the whole tree: 26 first letters with 26 entries each give 676, and those 676
  // directories with 26 each give 17576.
  std::size_t second = 0, third = 0;
  for (char a = 'A'; a <= 'Z'; ++a) {
    const std::string l1 = std::string("DISK/UID32BASE/") + a;
    second += entries(l1);
    for (char b = 'A'; b <= 'Z'; ++b) third += entries(l1 + "/" + b);
  }
  EXPECT_EQ(second, 676u);
  EXPECT_EQ(third, 17576u);
  EXPECT_EQ(mode_of("DISK"), 0700u);
  for (const char* p : {"DISK/UID32BASE", "DISK/UID32BASE/A", "DISK/UID32BASE/Q/R",
                        "DISK/UID32BASE/Z/Z/Z", "DISK/UID32BASE/A/M/Q"})
    EXPECT_EQ(mode_of(p), 0755u) << p;
}

TEST_F(LetterTree, RunningAgainKeepsWhatIsThere) {
  ASSERT_TRUE(create_letter_tree("DISK/START"));
  write_file("DISK/START/Q/W/E/scode.q", "CODE=QWER&\n");
  // An entry that is no letter must survive the second run too.
  write_file("DISK/START/loose", "x");
  ASSERT_TRUE(create_letter_tree("DISK/START"));
  EXPECT_EQ(read_file_or_empty("DISK/START/Q/W/E/scode.q"), "CODE=QWER&\n");
  EXPECT_TRUE(exists("DISK/START/loose"));
  EXPECT_EQ(entries("DISK/START/Q/W"), 26u);
}

TEST_F(LetterTree, AFileWhereALetterBelongsIsReported) {
  // The file takes the name M before the tree is made, so that level and everything below it
  // cannot be created.
  write_file("DISK/START/M", "not a directory");
  EXPECT_FALSE(create_letter_tree("DISK/START"));
  // The rest of the tree is still made.
  EXPECT_TRUE(exists("DISK/START/N/Z/Z"));
}

TEST_F(LetterTree, MarkerHoldsTheAreaNameAndIsRenewed) {
  ASSERT_TRUE(write_area_marker("DISK/UID32BASE", "UID32BASE"));
  EXPECT_EQ(read_file_or_empty("DISK/UID32BASE/name"), "UID32BASE\n");
  // The old text has 24 bytes and "START\n" has 6, so a rewrite that did not truncate would leave
  // a tail behind.
  write_file("DISK/START/name", "something else entirely\n");
  ASSERT_TRUE(write_area_marker("DISK/START", "START"));
  EXPECT_EQ(read_file_or_empty("DISK/START/name"), "START\n");
  // Neither group nor others may write. A missing file would pass this as well, which is why the
  // content is checked first.
  EXPECT_EQ(mode_of("DISK/START/name") & 0022, 0u);
}

TEST_F(LetterTree, AreaDirectoryAndItsParentsAreMade) {
  ASSERT_TRUE(make_area_directory("DISK/deep/er/AREA"));
  EXPECT_EQ(mode_of("DISK/deep/er/AREA"), 0755u);
  EXPECT_EQ(mode_of("DISK/deep"), 0755u);
  EXPECT_EQ(mode_of("DISK"), 0700u) << "a storage root made here is root's alone";
  EXPECT_TRUE(make_area_directory("DISK/deep/er/AREA"));
  write_file("DISK/file", "x");
  EXPECT_FALSE(make_area_directory("DISK/file/AREA"));
}

// The printed totals below count these names: a journal added to setup_list changes this list and
// each "6 journals" text.
const char* const kJournals[] = {"list_pesel_nod.q", "list_uid32base.q", "list_pesel_usr.q",
                                 "list_pesel_obj.q", "list_ip.nq",       "list_start_base.q"};

class SetupPrograms : public LetterTree {
 protected:
  // Runs fn, returning its status and what it printed.
  static std::pair<int, std::string> run(int (*fn)()) {
    ::testing::internal::CaptureStdout();
    // fn has to finish before the captured text is fetched, and gtest allows one stdout capture at
    // a time, so calls to run cannot nest.
    const int status = fn();
    return {status, ::testing::internal::GetCapturedStdout()};
  }
};

TEST_F(SetupPrograms, ListMakesEveryMissingJournalAndKeepsTheOthers) {
  // One of the six journals exists beforehand, hence "5 made empty". It has no final newline and
  // must come back byte for byte.
  write_file("DISK/LIST/list_ip.nq", "UID32=Q&IPADDR=1&");
  auto [status, printed] = run(setup_list);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(printed, "setup_list: DISK/LIST ready, 6 journals (5 made empty)\n");
  for (const char* j : kJournals) EXPECT_TRUE(exists(std::string("DISK/LIST/") + j)) << j;
  EXPECT_EQ(read_file_or_empty("DISK/LIST/list_ip.nq"), "UID32=Q&IPADDR=1&");
  EXPECT_EQ(read_file_or_empty("DISK/LIST/list_pesel_usr.q"), "");
  EXPECT_EQ(mode_of("DISK/LIST/list_pesel_usr.q"), 0644u);

  write_file("DISK/LIST/list_pesel_usr.q", "PESEL=12345678903&\n");
  std::tie(status, printed) = run(setup_list);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(printed, "setup_list: DISK/LIST ready, 6 journals (0 made empty)\n");
  EXPECT_EQ(read_file_or_empty("DISK/LIST/list_pesel_usr.q"), "PESEL=12345678903&\n");
}

TEST_F(SetupPrograms, FoldersComeFromTheConfiguration) {
  // DIR replaces the area's default folder below DISK and may have several levels, as L2/sub does.
  // The default folders must then stay absent.
  write_file("vexaKORD.config", "PESELBASE=null&DIR=P2&\nLISTBASE=null&DIR=L2/sub&\n");
  auto [status, printed] = run(setup_pesel);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(printed, "setup_pesel: DISK/P2 ready (made)\n");
  EXPECT_EQ(mode_of("DISK/P2"), 0755u);
  std::tie(status, printed) = run(setup_pesel);
  EXPECT_EQ(printed, "setup_pesel: DISK/P2 ready (already there)\n");
  std::tie(status, printed) = run(setup_list);
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(exists("DISK/L2/sub/list_start_base.q"));
  EXPECT_FALSE(exists("DISK/PESEL"));
  EXPECT_FALSE(exists("DISK/LIST"));
}

TEST_F(SetupPrograms, AnAreaThatCannotBeMadeIsReported) {
  write_file("DISK/LIST", "a file where the area belongs");
  auto [status, printed] = run(setup_list);
  EXPECT_EQ(status, 1);
  // rfind with position 0 tests for a prefix. The reason after it is left open and shown on
  // failure.
  EXPECT_EQ(printed.rfind("setup_list: cannot prepare DISK/LIST: ", 0), 0u) << printed;
}

TEST_F(SetupPrograms, AJournalNameHeldByNoFileIsReported) {
  // Appends to such a journal fail unseen (journal failures never change a reply), so the
  // area is not ready.
  struct Case {
    const char* name;
    // An ASSERT inside such a function leaves that function alone, not the test, and needs a void
    // return type.
    void (*place)(const std::string& path);
  } cases[] = {
      {"directory", [](const std::string& p) { testing::make_dirs(p); }},
      {"dangling link", [](const std::string& p) { ASSERT_EQ(::symlink("gone", p.c_str()), 0); }},
  };
  for (const auto& c : cases) {
    testing::make_dirs("DISK/LIST");
    c.place("DISK/LIST/list_uid32base.q");
    auto [status, printed] = run(setup_list);
    EXPECT_EQ(status, 1) << c.name;
    EXPECT_EQ(printed.rfind("setup_list: cannot prepare DISK/LIST/list_uid32base.q: ", 0), 0u)
        << c.name << ": " << printed;
    // The obstacle goes with the area, so the next case can put its own under the same name.
    std::filesystem::remove_all("DISK/LIST");
  }
  // A link to a journal elsewhere is the operator's choice and counts as present.
  testing::make_dirs("DISK/LIST");
  write_file("DISK/elsewhere.q", "");
  // A link's target is resolved from the link's own directory, so this one leads to
  // DISK/elsewhere.q.
  ASSERT_EQ(::symlink("../elsewhere.q", "DISK/LIST/list_uid32base.q"), 0);
  auto [status, printed] = run(setup_list);
  EXPECT_EQ(status, 0) << printed;
}

TEST_F(SetupPrograms, BuiltProgramsPrepareTheWholeStorageAndCanRunAgain) {
  // Two areas are moved and two keep their defaults, so both ways of finding a folder are run.
  write_file("vexaKORD.config", "UIDBASE=null&DIR=U&\nSTARTBASE=null&DIR=S&\n");
  write_file("DISK/S/Q/W/E/scode.q", "CODE=QWER-ABCD-EFGH-IJKL-MNOP&\n");
  const char* const programs[] = {"setup_uid32base", "setup_pesel", "setup_list",
                                  "setup_start_code"};
  // The second round meets storage that is already complete and must succeed with the same single
  // line of output form.
  for (int round = 0; round < 2; ++round) {
    for (const char* program : programs) {
      ProgramResult r = run_program({testing::built_program("central", program)});
      ASSERT_TRUE(r.started) << program;
      EXPECT_EQ(r.exit_status, 0) << program << ": " << r.output;
      EXPECT_EQ(testing::lines_of(r.output).size(), 1u) << r.output;
      EXPECT_EQ(r.output.rfind(std::string(program) + ": DISK/", 0), 0u) << r.output;
    }
  }
  EXPECT_EQ(read_file_or_empty("DISK/U/name"), "UID32BASE\n");
  EXPECT_EQ(read_file_or_empty("DISK/S/name"), "START\n");
  EXPECT_EQ(entries("DISK/U/Z/Z"), 26u);
  EXPECT_EQ(entries("DISK/S/A/A"), 26u);
  // The tree ends at the third letter: setup puts nothing below it.
  EXPECT_EQ(entries("DISK/U/Q/W/E"), 0u);
  EXPECT_EQ(read_file_or_empty("DISK/S/Q/W/E/scode.q"), "CODE=QWER-ABCD-EFGH-IJKL-MNOP&\n");
  EXPECT_TRUE(exists("DISK/PESEL"));
  for (const char* j : kJournals) EXPECT_TRUE(exists(std::string("DISK/LIST/") + j)) << j;
  for (const char* area : {"DISK/U", "DISK/S", "DISK/PESEL", "DISK/LIST"})
    EXPECT_EQ(mode_of(area), 0755u) << area;
}

}  // namespace
}  // namespace kord

// The record store: appends and where they may create directories, torn tails, changes that are
// undone whole at any failing write, and the routing of journal records.

#include "central/store/store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <string>
#include <vector>

#include "central/commands/restore.h"
#include "central/store/storage.h"
#include "common/kord_settings.h"
#include "common/sys_io.h"
#include "tests/support/scratch.h"

namespace kord::testing {
namespace {

mode_t mode_of(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// A scratch working directory with the four areas, but only one letter path (Q/W/E) in the
// UID32 and START trees.
class StoreTest : public ::testing::Test {
 protected:
  StoreTest() {
    old_mask_ = ::umask(022);
    make_dirs("DISK/PESEL");
    make_dirs("DISK/LIST");
    make_dirs("DISK/UID32BASE/Q/W/E");
    make_dirs("DISK/START/Q/W/E");
  }
  ~StoreTest() override {
    set_write_fault({});
    ::umask(old_mask_);
  }
  // One append in a change of its own, committed.
  bool append(const std::string& path, const std::string& line, MakeDirs dirs) {
    Change change(areas_, false);
    return change.append(Step::file_of(RecordKind::person), path, line, dirs, false) && change.commit();
  }

  ScratchDir dir_;
  mode_t old_mask_;
  StorageAreas areas_;
};

TEST_F(StoreTest, AppendCreatesThePeselDirectoriesOnFirstWrite) {
  std::string path;
  ASSERT_TRUE(working_path(areas_, RecordKind::person, "12345678903", path));
  ASSERT_TRUE(append(path, "A=1&", MakeDirs::pesel_levels));
  ASSERT_TRUE(append(path, "A=2&", MakeDirs::pesel_levels));
  EXPECT_EQ(read_file_or_empty("DISK/PESEL/12/34/56/78/90/3/pesel.usr"), "A=1&\nA=2&\n");
  EXPECT_EQ(mode_of("DISK/PESEL/12/34/56/78/90/3"), 0755u);
  EXPECT_EQ(mode_of("DISK/PESEL/12"), 0755u);
  EXPECT_EQ(mode_of("DISK/PESEL/12/34/56/78/90/3/pesel.usr") & 0022, 0u);
}

TEST_F(StoreTest, AppendCreatesOnlyTheIdentifierDirectoryOfTheUid32Tree) {
  std::string path;
  ASSERT_TRUE(working_path(areas_, RecordKind::node, "QWE1234567890123456789012345678", path));
  ASSERT_TRUE(append(path, "UID32=QWE&", MakeDirs::last_level));
  EXPECT_EQ(read_file_or_empty(path), "UID32=QWE&\n");
  EXPECT_EQ(mode_of("DISK/UID32BASE/Q/W/E/QWE1234567890123456789012345678"), 0755u);

  // Letter levels are never made by an append; the request named a place that is not there.
  ASSERT_TRUE(working_path(areas_, RecordKind::node, "ABC1234567890123456789012345678", path));
  Change change(areas_, false);
  EXPECT_FALSE(change.append(Step::file_of(RecordKind::node), path, "UID32=ABC&",
                             MakeDirs::last_level, false));
  EXPECT_EQ(change.error().step, Step::file_of(RecordKind::node));
  EXPECT_EQ(change.error().error, ENOENT);
  EXPECT_FALSE(change.error().by_system());
  EXPECT_FALSE(exists("DISK/UID32BASE/A"));
}

TEST_F(StoreTest, AppendNeverCreatesStartLeavesOrTheListArea) {
  std::string path;
  ASSERT_TRUE(working_path(areas_, RecordKind::start_code, "QWER-ABCD-EFGH-IJKL-MNOP", path));
  ASSERT_TRUE(append(path, "CODE=QWER-ABCD-EFGH-IJKL-MNOP&", MakeDirs::none));
  EXPECT_EQ(read_file_or_empty("DISK/START/Q/W/E/scode.q"), "CODE=QWER-ABCD-EFGH-IJKL-MNOP&\n");

  ASSERT_TRUE(working_path(areas_, RecordKind::start_code, "ZZZZ-ABCD-EFGH-IJKL-MNOP", path));
  EXPECT_FALSE(append(path, "CODE=ZZZZ&", MakeDirs::none));
  EXPECT_FALSE(exists("DISK/START/Z"));

  // A journal's directory missing is the system's fault, and it is told so.
  StorageAreas no_list;
  no_list.list_base = "DISK/NOLIST";
  Change change(no_list, false);
  EXPECT_FALSE(change.append(Step::journal_of(RecordKind::person),
                             journal_path(no_list, RecordKind::person), "PESEL=1&", MakeDirs::none,
                             true));
  EXPECT_TRUE(change.error().by_system());
  EXPECT_EQ(change.error().reason(), "DISK/NOLIST/list_pesel_usr.q: No such file or directory");
  EXPECT_FALSE(exists("DISK/NOLIST"));
}

TEST_F(StoreTest, TraversalAndLinesThatCouldNotBeReadBackAreRefused) {
  for (const char* path : {"DISK/PESEL/../escape/pesel.usr", "DISK/PESEL/12/../../x/pesel.usr",
                           "DISK/UID32BASE/Q/W/E/../../../../y", "DISK/PESEL/..",
                           "DISK/PESEL/12/.", "DISK/LIST/.."}) {
    EXPECT_FALSE(append(path, "X=1&", MakeDirs::pesel_levels)) << path;
  }
  EXPECT_FALSE(exists("DISK/escape"));
  EXPECT_FALSE(exists("DISK/x"));
  EXPECT_FALSE(exists("DISK/y"));
  EXPECT_FALSE(exists("DISK/PESEL/12"));

  const std::string path = "DISK/LIST/j.q";
  EXPECT_TRUE(append(path, std::string(510, 'x'), MakeDirs::none));
  for (const std::string& bad : {std::string(511, 'x'), std::string("A=1&\nB=2&"),
                                 std::string("A=1&\r"), std::string()})
    EXPECT_FALSE(append(path, bad, MakeDirs::none)) << bad.size();
  EXPECT_EQ(read_file_or_empty(path), std::string(510, 'x') + "\n");
  // A path holds at most 511 characters.
  EXPECT_FALSE(append("DISK/LIST/" + std::string(502, 'n'), "A=1&", MakeDirs::none));
}

TEST_F(StoreTest, TornTailIsNoRecordAndTheNextAppendNeverJoinsIt) {
  const std::string path = "DISK/LIST/list_pesel_nod.q";
  for (const std::string& before : {std::string("A=1&\nUID32=TLK81370"), std::string("UID32=TLK"),
                                    "A=1&\n" + std::string(9000, 'y')}) {
    write_file(path, before);
    std::string content;
    ASSERT_TRUE(read_records(path, content));
    EXPECT_EQ(content, before.substr(0, before.rfind('\n') + 1));

    // Undone, the file is as it was, torn tail and all.
    {
      Change change(areas_, false);
      ASSERT_TRUE(change.append(Step::journal_of(RecordKind::company), path, "B=2&", MakeDirs::none,
                                true));
    }
    EXPECT_EQ(read_file_or_empty(path), before);

    ASSERT_TRUE(append(path, "B=2&", MakeDirs::none));
    EXPECT_EQ(read_file_or_empty(path), before.substr(0, before.rfind('\n') + 1) + "B=2&\n");
  }
}

// A change of every kind, failed at each of its write points in turn (and with half-written
// writes): each time it answers false with the step's code and every file is as before. The
// first run that passes every point commits.
TEST_F(StoreTest, EveryFailingWritePointUndoesTheWholeChange) {
  write_file("DISK/LIST/list_pesel_usr.q", "PESEL=1&\nPESEL=2");  // a torn tail
  write_file("DISK/replaced", "old\n");
  write_file("DISK/slots", std::string(10, 'a') + std::string(10, 'b') + "cc");
  const auto before = files_below("DISK");

  auto run = [this] {
    Change change(areas_, false);
    std::string person;
    EXPECT_TRUE(working_path(areas_, RecordKind::person, "12345678903", person));
    const Step step = Step::other_file();
    return change.append(Step::journal_of(RecordKind::person), "DISK/LIST/list_pesel_usr.q",
                         "PESEL=3&", MakeDirs::none, true) &&
           change.append(Step::file_of(RecordKind::person), person, "PESEL=12345678903&",
                         MakeDirs::pesel_levels, false) &&
           change.replace(step, "DISK/replaced", "DISK/replaced.tmp", "new\n", "old\n") &&
           change.replace(step, "DISK/fresh", "DISK/fresh.tmp", "x\n", std::nullopt) &&
           change.put_slot(step, "DISK/slots", std::string(10, 'B'),
                           [](std::string_view s) { return s[0] == 'b'; }, false) &&
           change.put_slot(step, "DISK/slots", std::string(10, 'C'),
                           [](std::string_view) { return false; }, false) &&
           change.put_slot(step, "DISK/newslots", std::string(10, 'D'),
                           [](std::string_view) { return false; }, true) &&
           change.commit();
  };
  for (const WriteFault& kind : {WriteFault{0, ENOSPC, false}, WriteFault{0, ENOSPC, true},
                                WriteFault{0, EIO, false}, WriteFault{0, EROFS, false}}) {
    long n = 1;
    for (;; ++n) {
      WriteFault f = kind;
      f.nth = n;
      set_write_fault(f);
      const bool done = run();
      const bool hit = write_fault_hit();
      set_write_fault({});
      if (!hit) {
        ASSERT_TRUE(done) << n;
        break;
      }
      EXPECT_FALSE(done) << n;
      // Empty directories made on the way may stay; every file is as before.
      EXPECT_EQ(files_below("DISK"), before) << "write point " << n << " errno " << kind.error;
    }
    EXPECT_GT(n, 10) << "every step has write points";
    // The passing run changed the files: put them back for the next kind of fault.
    EXPECT_EQ(read_file_or_empty("DISK/LIST/list_pesel_usr.q"), "PESEL=1&\nPESEL=3&\n");
    EXPECT_EQ(read_file_or_empty("DISK/replaced"), "new\n");
    EXPECT_EQ(read_file_or_empty("DISK/slots"),
              std::string(10, 'a') + std::string(10, 'B') + std::string(10, 'C'));
    EXPECT_EQ(read_file_or_empty("DISK/newslots"), std::string(10, 'D'));
    for (const auto& [path, content] : before) write_file(path, content);
    remove_tree("DISK/PESEL/12");
    ::unlink("DISK/fresh");
    ::unlink("DISK/newslots");
  }
}

// A replace whose rename never came leaves the file as it was and nothing to undo: the undo
// makes no write of its own and logs no failure. (One that fails after its rename, at the
// directory's flush, is undone: EveryFailingWritePointUndoesTheWholeChange.)
TEST_F(StoreTest, AReplaceEntersTheUndoLogOnlyOnceRenamed) {
  write_file("DISK/replaced", "old\n");
  struct Point {
    long nth;        // of the calls naming DISK/replaced: the temporary file's open, the rename
    long calls;      // such calls made in all
  };
  for (const Point p : {Point{1, 1}, Point{2, 2}}) {
    SCOPED_TRACE(p.nth);
    ::testing::internal::CaptureStderr();
    set_write_fault({p.nth, ENOSPC, false, false, "DISK/replaced"});
    {
      Change change(areas_, false);
      EXPECT_FALSE(change.replace(Step::other_file(), "DISK/replaced", "DISK/replaced.tmp", "new\n",
                                  "old\n"));
    }
    EXPECT_EQ(write_calls_counted(), p.calls);
    set_write_fault({});
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(read_file_or_empty("DISK/replaced"), "old\n");
    EXPECT_FALSE(exists("DISK/replaced.tmp"));
  }
}

TEST_F(StoreTest, FailedStepNamesItsStepFileAndReason) {
  // The write points of one append to a new file, counted on another.
  set_write_fault({1000, ENOSPC, false});
  {
    Change dry(areas_, false);
    ASSERT_TRUE(dry.append(Step::other_file(), "DISK/LIST/dry.q", "A=1&", MakeDirs::none, true));
  }
  const long one_append = write_calls_counted();
  set_write_fault({one_append + 1, ENOSPC, false});
  Change change(areas_, false);
  EXPECT_TRUE(change.append(Step::journal_of(RecordKind::person), "DISK/LIST/a.q", "A=1&",
                            MakeDirs::none, true));
  EXPECT_FALSE(change.append(Step::journal_of(RecordKind::object), "DISK/LIST/b.q", "B=1&",
                             MakeDirs::none, true));
  EXPECT_FALSE(change.commit());
  EXPECT_EQ(change.error().step, Step::journal_of(RecordKind::object));
  EXPECT_TRUE(change.error().by_system());
  EXPECT_EQ(change.error().reason(), "DISK/LIST/b.q: No space left on device");
  EXPECT_FALSE(exists("DISK/LIST/a.q"));
}

TEST_F(StoreTest, SyncToDiskFlushesJournalsAndNewDirectories) {
  // The flushes are write points of their own: a change that syncs has more of them.
  auto points = [this](bool sync) {
    set_write_fault({1000, ENOSPC, false});
    Change change(areas_, sync);
    std::string person;
    EXPECT_TRUE(working_path(areas_, RecordKind::person, "12345678903", person));
    EXPECT_TRUE(change.append(Step::journal_of(RecordKind::person), "DISK/LIST/list_pesel_usr.q",
                              "PESEL=3&", MakeDirs::none, true));
    EXPECT_TRUE(change.append(Step::file_of(RecordKind::person), person, "PESEL=3&",
                              MakeDirs::pesel_levels, false));
    EXPECT_TRUE(change.commit());
    const long n = write_calls_counted();
    set_write_fault({});
    remove_tree("DISK/PESEL/12");
    ::unlink("DISK/LIST/list_pesel_usr.q");
    return n;
  };
  // The journal's data, the journal's new directory entry, the six new directories' entries.
  EXPECT_EQ(points(true), points(false) + 1 + 1 + 6);
}

// A record is filed where the replay of its journal record puts it: both derive its files by
// paths_of. A key with no place in the letter tree is refused before anything is written, also
// where a directory of its name stands, for the restore would refuse its journal record.
TEST_F(StoreTest, FilingGoesWhereTheReplayRoutes) {
  const std::string u = "QWE1234567890123456789012345678";
  make_dirs("DISK/UID32BASE/q/w/e");
  make_dirs("DISK/START/Q/1/W");
  struct Case {
    RecordKind kind;
    std::string line;
    bool filed;
  };
  const Case cases[] = {
      {RecordKind::person, "UIDP=" + u + "&PESEL=12345678903&", true},
      {RecordKind::user, "UID32=" + u + "&UIDP=" + u + "&PESEL=12345678903&", true},
      {RecordKind::node, "UID32=" + u + "&EUID=E&DEP=D&", true},
      {RecordKind::company, "UID32=" + u + "&EUID=E&DEP=D&NIP=N5555555555&REGON=RN123456785&",
       true},
      {RecordKind::company, "UID32=" + u + "&EUID=E&DEP=D&NIP=null&REGON=RN123456785&", true},
      {RecordKind::start_code, "CODE=QWER-A&", true},
      {RecordKind::user, "UID32=" + u + "&UIDP=qwe1234&PESEL=12345678903&", false},
      {RecordKind::start_code, "CODE=Q1W-A&", false},
      {RecordKind::person, "PESEL=12/45678903&", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const auto before = files_below("DISK");
    Change change(areas_, false);
    const bool filed = file_records(change, {{c.kind, c.line}}) && change.commit();
    ASSERT_EQ(filed, c.filed);
    if (!filed) {
      EXPECT_EQ(change.error().step, Step::file_of(c.kind));
      EXPECT_EQ(files_below("DISK"), before);
      continue;
    }
    const RecordKindRow* group = nullptr;
    for (const RecordKindRow* g : journal_groups())
      if (std::string_view(g->journal) == row_of(c.kind).journal) group = g;
    ASSERT_NE(group, nullptr);
    std::string journal = read_file_or_empty(journal_path(areas_, c.kind));
    journal.pop_back();
    const RoutedRecord routed =
        route_record(areas_, *group, std::string_view(journal).substr(journal.rfind('\n') + 1));
    ASSERT_EQ(routed.failure, RouteFailure::none);
    EXPECT_EQ(routed.row->kind, c.kind);
    EXPECT_EQ(routed.line, c.line);
    std::vector<std::string> written;
    for (const auto& [path, content] : files_below("DISK")) {
      const auto was = before.find(path);
      if (path.find("/LIST/") == std::string::npos &&
          (was == before.end() || was->second != content))
        written.push_back(path);
    }
    std::vector<std::string> routed_paths = routed.paths;
    std::sort(routed_paths.begin(), routed_paths.end());
    EXPECT_EQ(written, routed_paths);
  }
}

struct RouteCase {
  const char* journal;
  std::string record;
  std::string refusal;
  std::vector<std::string> paths;
  std::string line = {};  // empty: the record itself
};

TEST_F(StoreTest, JournalRecordsAreRoutedByTheTable) {
  const std::string u = "QWE1234567890123456789012345678";
  const std::string ud = "DISK/UID32BASE/Q/W/E/" + u + "/";
  const std::string slot = "UID32=" + u + "&IPADDR=10.0.0.1&" + std::string(1, '\0') + "0000";
  const std::vector<RouteCase> cases = {
      {kPersonJournal, "PESEL=12345678903&", "", {"DISK/PESEL/12/34/56/78/90/3/pesel.usr"}},
      {kPersonJournal, "", "incorrect_qvector[1]", {}},
      {kPersonJournal, "PESEL=12/45678903&", "no_file[2]", {}},
      {kObjectJournal, "X=1&", "incorrect_qvector[2]", {}},
      {kDepartmentJournal, "NIP=N5555555555&REGON=RN123456785&", "",
       {"DISK/PESEL/N5/55/55/55/55/5/pesel.nod", "DISK/PESEL/RN/12/34/56/78/5/pesel.nod"}},
      {kDepartmentJournal, "NIP=null&REGON=RN123456785&", "",
       {"DISK/PESEL/RN/12/34/56/78/5/pesel.nod"}},
      {kDepartmentJournal, "", "", {}},  // passed over
      {kDepartmentJournal, "NIP=N55&", "no_file[6]", {}},
      {kUid32Journal, "UID32=" + u + "&UIDP=" + u + "&", "", {ud + "usr.q"}},
      {kUid32Journal, "UID32=" + u + "&", "", {ud + "node.q"}},
      {kUid32Journal, "EUID=x&", "incorrect_qvector[4]", {}},
      {kUid32Journal, "UIDP=../x&", "no_file[8]", {}},
      {kAddressJournal, slot, "", {ud + "ip.q"}, "IPADDR=10.0.0.1&"},
      {kAddressJournal, "IPADDR=1&", "incorrect_qvector[5]", {}},
      {kAddressJournal, "UID32=" + u + "&", "incorrect_qvector[6]", {}},
      {kStartCodeJournal, "CODE=QWER-A&", "", {"DISK/START/Q/W/E/scode.q"}},
      {kStartCodeJournal, "VDATE=1&", "incorrect_qvector[7]", {}},
      {kStartCodeJournal, "CODE=Q-W&", "no_file[12]", {}},
  };
  for (const RouteCase& c : cases) {
    const RecordKindRow* group = nullptr;
    for (const RecordKindRow* g : journal_groups())
      if (std::string_view(g->journal) == c.journal) group = g;
    ASSERT_NE(group, nullptr) << c.journal;
    RoutedRecord r = route_record(areas_, *group, c.record);
    EXPECT_EQ(r.failure == RouteFailure::none ? "" : restore_refusal(r), c.refusal)
        << c.journal << " " << c.record;
    if (!c.refusal.empty()) continue;
    EXPECT_EQ(r.paths, c.paths) << c.record;
    EXPECT_EQ(r.line, c.line.empty() ? c.record.substr(0, c.record.find('\0')) : c.line);
  }
}

// A kind without its refusals would refuse a restore with an empty code: every failure its
// records can meet has one.
TEST(RestoreRefusals, EveryKindHasACodeForEachFailureItsRecordsMeet) {
  for (const RecordKindRow& row : record_kinds()) {
    SCOPED_TRACE(row.name);
    EXPECT_FALSE(restore_refusal(row.kind, RestoreFailure::no_journal).empty());
    EXPECT_FALSE(restore_refusal(row.kind, RestoreFailure::no_write).empty());
    EXPECT_EQ(restore_refusal(row.kind, RestoreFailure::no_key).empty(),
              row.key == KeyRule::company_numbers);
    EXPECT_EQ(restore_refusal(row.kind, RestoreFailure::no_value).empty(),
              row.value_field.empty());
  }
}

}  // namespace
}  // namespace kord::testing

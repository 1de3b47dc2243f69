// kord_check on a registry built through the commands: consistent as built, and after each kind
// of damage it tells what a restore would refuse or change, and changes nothing itself.

#include "central/programs/kord_check.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "central/store/store.h"
#include "common/unique_fd.h"
#include "tests/central/local_nodes.h"
#include "tests/central/registry_requests.h"
#include "tests/support/storage_fixture.h"

namespace kord::testing {
namespace {

// Every test starts from the same small registry, built by sending real commands: a department, an
// IP node, a user, a person and a start code. The ids those replies gave are kept, so a test can
// work out which working file or journal line to damage.
class KordCheckTest : public StorageTest {
 protected:
  KordCheckTest() {
    // An absent journal is reported as unreadable, so all six exist, empty, before the first
    // command runs.
    for (const char* j : {"list_pesel_usr.q", "list_pesel_obj.q", "list_pesel_nod.q",
                          "list_uid32base.q", "list_ip.nq", "list_start_base.q"})
      plant(journal(j), "");
    // The department has to come first: its reply supplies the UID32 that the node, user and
    // person requests carry, and the EUID the user request needs.
    const std::string dep = call(DepartmentRequest{}.text());
    uid32_ = value_of(dep, "UID32");
    call(request("add_ip_node", {{"UID32", uid32_}, {"IPNODE", "10.0.0.1"}}));
    UserRequest u;
    u.uid32 = uid32_;
    u.euid = value_of(dep, "EUID");
    uidp_ = value_of(call(u.text()), "UIDP");
    call(request("add_pesel_obj", {{"PESEL", kPesel}, {"UID32", uid32_}, {"DEP", "D7"}}));
    code_ = value_of(call("OP=get_start_code&"), "CODE");
  }
  int check(std::string& report) { return check_registry(areas(), report); }
  // Puts something made by make(path) in the journal's place.
  void replace_journal(const char* name, int (*make)(const char* path)) {
    const std::string path = journal(name);
    // mkfifo, mkdir and symlink all fail when the name already exists, so the journal is removed
    // before make runs. An ASSERT here leaves only this helper, not the calling test.
    ASSERT_EQ(::unlink(path.c_str()), 0);
    ASSERT_EQ(make(path.c_str()), 0);
  }

  std::string uid32_, uidp_, code_;
};

TEST_F(KordCheckTest, RegistryAsTheCommandsLeftItIsConsistent) {
  std::string report;
  EXPECT_EQ(check(report), kCheckConsistent) << report;
  // The whole text is compared, so an extra line, another order or a wrong plural fails as well as
  // a wrong count.
  EXPECT_EQ(report,
            "list_pesel_usr.q: 1 record\n"
            "list_pesel_obj.q: 1 record\n"
            "list_pesel_nod.q: 1 record\n"
            "list_uid32base.q: 2 records\n"
            "list_ip.nq: 1 slot\n"
            "list_start_base.q: 1 record\n"
            "consistent: a restore would change nothing\n");
}

#if defined(__SANITIZE_ADDRESS__)
// GCC defines a macro for AddressSanitizer while Clang answers through __has_feature. That test is
// nested because a preprocessor without __has_feature could not parse the call in the same
// condition.
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// Shared by the FIFO, directory and /dev/zero cases. A plain blocking open of a FIFO could wait
// for a writer, and reading /dev/zero never reaches an end, so the check must also return at all.
const std::string kNotAJournal =
    "list_start_base.q: cannot be read (not a regular file): a restore would refuse with "
    "no_file[11]";

struct Damage {
  const char* name;
  // Run on the registry as built. The lambdas capture the test's local paths by reference, so the
  // table must not outlive them.
  std::function<void()> make;
  std::vector<std::string> reported;  // lines the report must hold
  bool restore_mends;                 // a restore then makes the registry consistent
};

TEST_F(KordCheckTest, EachKindOfDamageIsReportedAndNothingIsChanged) {
  const std::string node = node_file(uid32_);
  const std::string person = person_file(kPesel);
  // The first three characters of the code are directory levels: a code ABCD is looked for in
  // DISK/START/A/B/C/scode.q.
  const std::string scode = "DISK/START/" + code_.substr(0, 1) + "/" + code_.substr(1, 1) + "/" +
                            code_.substr(2, 1) + "/scode.q";
  const std::vector<Damage> damages = {
      {"a working file removed", [&] { ::unlink(node.c_str()); },
       {"missing: " + node}, true},
      {"a working file with a line the journals lack",
       [&] { plant(person, read(person) + "PESEL=" + kPesel + "&\n"); },
       {"different: " + person}, true},
      {"a working file with a torn tail",
       [&] { plant(scode, read(scode) + "CODE=AB"); },
       {"different: " + scode}, true},
      {"a file no journal names",
       [&] { plant("DISK/START/Q/Q/Q/scode.q", "CODE=QQQQ&\n"); },
       {"extra: DISK/START/Q/Q/Q/scode.q"}, true},
      {"a record a restore would refuse",
       [&] {
         plant(journal("list_uid32base.q"), read(journal("list_uid32base.q")) + "EUID=x&\n");
       },
       {"list_uid32base.q: 3 records", "  line 3: a restore would refuse it with incorrect_qvector[4]"},
       false},
      {"a journal that cannot be read",
       [&] { ::unlink(journal("list_pesel_obj.q").c_str()); },
       {"list_pesel_obj.q: cannot be read (No such file or directory): a restore would refuse "
        "with no_file[3]"},
       false},
      {"a department line with neither NIP nor REGON",
       [&] {
         plant(journal("list_pesel_nod.q"),
               read(journal("list_pesel_nod.q")) + "UID32=" + uid32_ + "&NIP=null&REGON=null&\n");
       },
       {"  line 2: names no working file: a restore passes over it"}, false},
      {"a line longer than any record",
       [&] {
         // The value alone is kMaxJournalLine characters long, so the key and the closing & push
         // the line past the limit. The line still counts as a record, hence 2.
         plant(journal("list_pesel_obj.q"), read(journal("list_pesel_obj.q")) + "PESEL=" +
                                                std::string(kMaxJournalLine, '1') + "&\n");
       },
       {"list_pesel_obj.q: 2 records",
        "  line 2: longer than 65536 bytes: a restore would refuse it with no_file[3]"},
       false},
      {"a FIFO as a journal",
       [&] { replace_journal("list_start_base.q", [](const char* p) { return ::mkfifo(p, 0600); }); },
       {kNotAJournal}, false},
      {"a directory as a journal",
       [&] { replace_journal("list_start_base.q", [](const char* p) { return ::mkdir(p, 0700); }); },
       {kNotAJournal}, false},
      {"a journal linked to /dev/zero",
       [&] {
         replace_journal("list_start_base.q",
                         [](const char* p) { return ::symlink("/dev/zero", p); });
       },
       {kNotAJournal}, false},
      {"a counter copy ahead of the working counter",
       [&] {
         // Both numbers are planted, 9 in the copy and 3 in the working file, so the copy is ahead
         // however far the fixture's commands had counted.
         plant("DISK/LIST/rs_last_number.txt", "000000009\n");
         plant("DISK/rs_last_number.txt", "000000003\n");
       },
       {"counter: DISK/rs_last_number.txt would be put back from DISK/LIST/rs_last_number.txt"},
       true},
  };
  const auto pristine = files_below("DISK");
  for (const Damage& d : damages) {
    SCOPED_TRACE(d.name);
    d.make();
    // Taken after the damage and before the check, so the comparison below shows only what the
    // check itself wrote.
    const auto damaged = files_below("DISK");
    std::string report;
    EXPECT_EQ(check(report), kCheckInconsistent);
    // The added line feed makes the expected text end its line, so a path that merely begins with
    // the expected one does not match.
    for (const std::string& line : d.reported)
      EXPECT_NE(report.find(line + "\n"), std::string::npos) << line << "\n" << report;
    EXPECT_NE(report.find("not consistent: "), std::string::npos) << report;
    EXPECT_EQ(files_below("DISK"), damaged);

    // Rows with false claim only that the registry is inconsistent; no restore is tried on them.
    if (d.restore_mends) {
      ASSERT_EQ(call("OP=restore_files_local&"), "RE=restore_files_local&STATUS=done&");
      EXPECT_EQ(check(report), kCheckConsistent) << report;
    }
    // Back to the registry as built for the next damage.
    remove_tree("DISK");
    // Planting touches only the paths in the snapshot, so without the removal above an added file
    // such as Q/Q/Q/scode.q would stay and spoil the next row.
    for (const auto& [path, content] : pristine) plant(path, content);
    // The snapshot pairs paths with contents, so directories holding no file are not in it; the
    // letter trees are made again separately.
    make_letter_tree("DISK/UID32BASE", "UID32BASE");
    make_letter_tree("DISK/START", "START");
  }
}

TEST_F(KordCheckTest, TornTailOfAJournalIsToldButIsNoInconsistency) {
  // The added text has no line feed and is 14 bytes long, 6 for "UID32=" and 8 for the value,
  // which is the number the report must give.
  plant(journal("list_pesel_nod.q"), read(journal("list_pesel_nod.q")) + "UID32=TLK81370");
  std::string report;
  EXPECT_EQ(check(report), kCheckConsistent) << report;
  EXPECT_NE(report.find("list_pesel_nod.q: 1 record, torn tail of 14 bytes (no record; a "
                        "restore passes over it)\n"),
            std::string::npos)
      << report;
}

// A journal whose tail has no line feed for 32 MB is read in bounded memory: the tail is told,
// never kept. A lowered line limit makes a line of a few kilobytes too long to be a record.
TEST_F(KordCheckTest, LongTornTailsAndOverlongLinesCostBoundedMemory) {
  const std::string path = journal("list_pesel_nod.q");
  const std::string whole = read(path);
  {
    // Written in 1 MB pieces, 32 × 1048576 = 33554432 bytes, so the test never holds the whole
    // tail and raises the peak measured below. The block closes the descriptor before the check.
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
    ASSERT_TRUE(fd);
    const std::string piece(1 << 20, 'x');
    for (int i = 0; i < 32; ++i)
      ASSERT_EQ(::write(fd.get(), piece.data(), piece.size()), static_cast<ssize_t>(piece.size()));
  }
  // ru_maxrss is a peak in kilobytes that never falls, so the difference is growth beyond what the
  // process had already reached. The bound of 16 × 1024 is 16 MB, half the tail.
  rusage before{}, after{};
  ::getrusage(RUSAGE_SELF, &before);
  std::string report;
  EXPECT_EQ(check(report), kCheckConsistent) << report;
  ::getrusage(RUSAGE_SELF, &after);
  EXPECT_NE(report.find("list_pesel_nod.q: 1 record, torn tail of 33554432 bytes"),
            std::string::npos)
      << report;
  // AddressSanitizer keeps freed memory in quarantine and maps shadow memory: the peak size of
  // the process then says nothing of what the reader holds.
  if (!kSanitized) {
    EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 16 * 1024) << "kilobytes";  // far below 32 MB
  }

  // The call returns the earlier limit, which is put back right after the check so that later
  // tests run with it.
  const std::size_t limit = set_journal_line_limit(4096);
  plant(path, whole + "NIP=" + std::string(5000, '1') + "&\n");
  EXPECT_EQ(check(report), kCheckInconsistent);
  set_journal_line_limit(limit);
  EXPECT_NE(report.find("  line 2: longer than 4096 bytes: a restore would refuse it with "
                        "no_file[5]"),
            std::string::npos)
      << report;
}

// A plain TEST, since the arguments are refused without any registry having been built.
TEST(KordCheckProgram, ArgumentsAreAUsageError) {
  // argv holds pointers to writable char, which string literals do not convert to, so the
  // arguments are arrays. The list ends in a null pointer that the count of 2 leaves out.
  char name[] = "kord_check";
  char extra[] = "--fix";
  char* argv[] = {name, extra, nullptr};
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(kord_check_main(2, argv), kCheckUsage);
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("usage:"), std::string::npos);
}

}  // namespace
}  // namespace kord::testing

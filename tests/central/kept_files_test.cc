// A record file a registration appended to stays open for the next one. Whatever happens to
// the file between two registrations, the next line goes to the file its path names now, after
// its whole lines, and a restore leaves no replaced file open.

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <random>
#include <string>
#include <vector>

#include "central/store/storage_layout.h"
#include "central/store/store.h"
#include "common/sys_io.h"
#include "tests/central/registry_requests.h"
#include "tests/support/scratch.h"
#include "tests/support/storage_fixture.h"

namespace kord::testing {
namespace {

enum class OutsideChange {
  none,
  same_size_other_bytes,  // rewritten in place
  other_inode,            // a copy renamed over it
  torn_in_place,          // its last line cut short
  torn_tail_added,
  line_added,
};

constexpr OutsideChange kChanges[] = {
    OutsideChange::none,          OutsideChange::same_size_other_bytes,
    OutsideChange::other_inode,   OutsideChange::torn_in_place,
    OutsideChange::torn_tail_added, OutsideChange::line_added,
};

class KeptFilesTest : public StorageTest {
 protected:
  void SetUp() override {
    for (const char* dep : {"D1", "D2"}) register_department(dep);
    files_ = {company_file(kNip), company_file(kRegon), node_file(uid32_)};
  }

  void register_department(const std::string& dep) {
    DepartmentRequest d;
    d.dep = dep;
    const std::string reply = call(d.text());
    ASSERT_EQ(reply.rfind("RE=add_department&STATUS=done&", 0), 0u) << reply;
    if (uid32_.empty()) uid32_ = value_of(reply, "UID32");
    EXPECT_EQ(value_of(reply, "UID32"), uid32_);
  }

  // Changes path as an operator or a crash might; a file replaced keeps its old content under
  // path + ".old", which no registration may touch.
  void change(const std::string& path, OutsideChange how) {
    std::string content = read(path);
    ASSERT_GT(content.size(), 10u);
    switch (how) {
      case OutsideChange::none:
        return;
      case OutsideChange::same_size_other_bytes: {
        const std::size_t at = content.find("Warehouse");
        if (at == std::string::npos) {
          content[content.rfind("PUID=") + 5] ^= 1;  // a digit stays a digit
        } else {
          content[at] = 'w';
        }
        plant(path, content);
        return;
      }
      case OutsideChange::other_inode: {
        const std::string old = path + ".old";
        ::unlink(old.c_str());
        ASSERT_EQ(::link(path.c_str(), old.c_str()), 0);
        plant(path + ".new", content);
        ASSERT_EQ(::rename((path + ".new").c_str(), path.c_str()), 0);
        std::erase_if(replaced_, [&](const auto& r) { return r.first == old; });
        replaced_.push_back({old, content});
        return;
      }
      case OutsideChange::torn_in_place:
        plant(path, content.substr(0, content.size() - 7));
        return;
      case OutsideChange::torn_tail_added:
        plant(path, content + "UID32=TORN&DEP=D1");
        return;
      case OutsideChange::line_added: {
        const std::string whole(whole_lines(content));
        const std::size_t last = whole.rfind('\n', whole.size() - 2);
        plant(path, content + whole.substr(last == std::string::npos ? 0 : last + 1));
        return;
      }
    }
  }

  // Registers dep again and checks every file: its whole lines as they were, then the new line.
  void register_again_and_check(const std::string& dep, const std::string& what) {
    std::vector<std::string> before;
    for (const std::string& f : files_) before.push_back(read(f));
    register_department(dep);
    for (std::size_t i = 0; i < files_.size(); ++i) {
      const std::string after = read(files_[i]);
      const std::string kept(whole_lines(before[i]));
      ASSERT_GT(after.size(), kept.size()) << what << files_[i];
      EXPECT_EQ(after.substr(0, kept.size()), kept) << what << files_[i];
      const std::string line = after.substr(kept.size());
      EXPECT_EQ(line.back(), '\n') << what << files_[i];
      EXPECT_EQ(line.find('\n'), line.size() - 1) << what << files_[i];
      EXPECT_EQ(value_of(line.substr(0, line.size() - 1), "DEP"), dep) << what << files_[i];
    }
    for (const auto& [old, content] : replaced_) EXPECT_EQ(read(old), content) << what << old;
  }

  std::string uid32_;
  std::vector<std::string> files_;
  std::vector<std::pair<std::string, std::string>> replaced_;
};

TEST_F(KeptFilesTest, NextLineGoesAfterTheWholeLinesOfTheFileThePathNamesWhateverChanged) {
  for (const OutsideChange how : kChanges) {
    register_again_and_check("D1", "kept ");  // now the three files are kept open
    for (const std::string& f : files_) change(f, how);
    register_again_and_check("D2", "after change " + std::to_string(static_cast<int>(how)) + " ");
  }
  // Removed: made anew with the next line alone.
  ASSERT_EQ(::unlink(files_[2].c_str()), 0);
  register_again_and_check("D1", "after removal ");
  EXPECT_EQ(file_lines(files_[2]).size(), 1u);
}

TEST_F(KeptFilesTest, RandomChangesBetweenRegistrationsNeverMisplaceALine) {
  std::mt19937 draw(20261225);
  for (int step = 0; step < 120; ++step) {
    const std::string what = "step " + std::to_string(step) + " ";
    switch (draw() % 3) {
      case 0:
        change(files_[draw() % files_.size()], kChanges[draw() % std::size(kChanges)]);
        break;
      default:
        register_again_and_check(draw() % 2 ? "D1" : "D2", what);
    }
    if (HasFailure()) return;
  }
}

// The registration's change is held, its lines written through the kept descriptors at the
// round's end: a failure there undoes them and carries the request out again on its own (done),
// whose own writes through the kept files are then failed in turn (again).
TEST_F(KeptFilesTest, EveryFailedWriteThroughKeptFilesLeavesEveryFileAsItWas) {
  DepartmentRequest again;
  again.dep = "D2";
  const std::string done = "RE=add_department&STATUS=done&";
  // The request with fault set, after D1 registered again (its files kept): the faults that
  // came, negative after a done that only a request carried out again gives.
  auto check = [&](const WriteFault& fault, const std::string& where) -> long {
    register_again_and_check("D1", "kept ");
    const auto before = files_below("DISK");
    ::testing::internal::CaptureStderr();
    set_write_fault(fault);
    const std::string reply = call(again.text());
    const long hits = write_faults_hit();
    set_write_fault({});
    const bool undo_failed = ::testing::internal::GetCapturedStderr().find("undo failed") !=
                             std::string::npos;
    if (undo_failed) return hits;  // logged; what it could not undo stays
    if (hits == 0 || reply.rfind(done, 0) == 0) {
      EXPECT_EQ(reply.rfind(done, 0), 0u) << where << ": " << reply;
      return -hits;
    }
    EXPECT_EQ(reply.rfind("RE=add_department&STATUS=refused&CP=no_file[", 0), 0u)
        << where << ": " << reply;
    EXPECT_EQ(files_below("DISK"), before) << where;
    return hits;
  };
  for (const bool partial : {false, true}) {
    const int error = partial ? ENOSPC : EIO;
    long n = 1, carried_out_again = 0, refused_again = 0;
    for (;; ++n) {
      const long hits = check({n, error, partial}, "write point " + std::to_string(n));
      if (hits == 0) break;
      if (hits > 0) continue;
      ++carried_out_again;
      for (long m = 1;; ++m) {
        const std::string where = "write points " + std::to_string(n) + ", +" + std::to_string(m);
        const long second = check({n, error, partial, false, {}, m}, where);
        if (second == 2) ++refused_again;
        if (second != 2 && second != -2) break;
      }
      if (HasFailure()) return;
    }
    EXPECT_GT(n, 4) << "two journals and three record files";
    EXPECT_GT(carried_out_again, 0) << "no held write failed";
    EXPECT_GT(refused_again, 0) << "no write of a request carried out again failed";
    register_again_and_check("D2", "after the faults ");
  }
}

// The descriptors of this process that name a removed file.
std::vector<std::string> removed_files_held() {
  std::vector<std::string> held;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return {"/proc/self/fd unreadable"};
  while (dirent* e = ::readdir(dir)) {
    char target[4096];
    const std::string link = std::string("/proc/self/fd/") + e->d_name;
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    const std::string name(target, static_cast<std::size_t>(n));
    if (name.find(" (deleted)") != std::string::npos) held.push_back(name);
  }
  ::closedir(dir);
  return held;
}

TEST_F(KeptFilesTest, RestoreLeavesNoReplacedFileOpen) {
  register_again_and_check("D1", "kept ");
  for (const char* name : {kPersonJournal, kObjectJournal, kAddressJournal, kStartCodeJournal})
    if (read(journal(name)).empty()) plant(journal(name), "");
  ASSERT_EQ(call("OP=restore_files_local&"), "RE=restore_files_local&STATUS=done&");
  EXPECT_EQ(removed_files_held(), std::vector<std::string>{});
  register_again_and_check("D2", "after the restore ");
}

}  // namespace
}  // namespace kord::testing

// The system-call helpers every file access goes through: whole reads of files and pipes, and
// the write-fault seam that only the opens that write nothing may pass.

#include "common/sys_io.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/scratch.h"

namespace kord {
namespace {

TEST(ReadRest, AFileIsReadWholeAndAPipeUntilItsWriterCloses) {
  testing::ScratchDir dir;
  const std::string big(40000, 'r');  // more than one read
  testing::write_file("big", big);
  UniqueFd file = open_file("big", O_RDONLY);
  std::string out = "stale";
  ASSERT_TRUE(read_rest(file.get(), out, true));
  EXPECT_EQ(out, big);

  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  UniqueFd read_end(fds[0]), write_end(fds[1]);
  std::thread writer([&] {
    EXPECT_TRUE(write_full(write_end.get(), "first", 5));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(write_full(write_end.get(), "second", 6));
    write_end.reset();
  });
  ASSERT_TRUE(read_rest(read_end.get(), out, false));
  writer.join();
  EXPECT_EQ(out, "firstsecond");
}

TEST(WriteFaultSeam, AnUncountedOpenPassesItAndTheCountedOneFails) {
  testing::ScratchDir dir;
  testing::write_file("f", "x\n");
  set_write_fault({1, ENOSPC, false});
  UniqueFd passed = open_file_uncounted("f", O_RDWR | O_APPEND);
  EXPECT_TRUE(passed);
  EXPECT_EQ(write_calls_counted(), 0);
  UniqueFd stopped = open_file("f", O_RDWR | O_APPEND);
  EXPECT_FALSE(stopped);
  EXPECT_EQ(errno, ENOSPC);
  EXPECT_TRUE(write_fault_hit());
  set_write_fault({});
}

// The read side of the seam: the nth read of an open file fails, writes are not counted.
TEST(WriteFaultSeam, ReadsAreCountedOnTheirOwn) {
  testing::ScratchDir dir;
  testing::write_file("f", "x\n");
  set_write_fault({2, EIO, false, true});
  std::string content;
  EXPECT_TRUE(read_file("f", content));
  EXPECT_FALSE(read_file("f", content));
  EXPECT_EQ(errno, EIO);
  EXPECT_TRUE(write_fault_hit());
  EXPECT_TRUE(read_file("f", content));
  set_write_fault({});
}

// Journals and copies are opened without blocking: a FIFO without a writer, a directory and a
// device are refused at once; a regular file is read.
TEST(RegularFiles, AnythingButARegularFileIsRefusedWithoutWaiting) {
  testing::ScratchDir dir;
  testing::write_file("f", "x\n");
  ASSERT_EQ(::mkfifo("fifo", 0600), 0);
  ASSERT_EQ(::mkdir("d", 0700), 0);
  ASSERT_EQ(::symlink("/dev/zero", "zero"), 0);
  std::string content;
  EXPECT_TRUE(read_regular_file("f", content));
  EXPECT_EQ(content, "x\n");
  for (const char* path : {"fifo", "d", "zero"}) {
    EXPECT_FALSE(read_regular_file(path, content)) << path;
    EXPECT_EQ(open_error_text(path, errno), std::string(path) + ": not a regular file");
  }
  EXPECT_FALSE(read_regular_file("missing", content));
  EXPECT_EQ(errno, ENOENT);
}

namespace {
UniqueFd* spare_descriptor = nullptr;
int reliefs = 0;
bool give_back_spare() {
  ++reliefs;
  if (!*spare_descriptor) return false;
  spare_descriptor->reset();
  return true;
}
}  // namespace

// With every descriptor taken, an open asks the relief once and tries again.
TEST(DescriptorRelief, AnOpenOutOfDescriptorsAsksOnceAndTriesAgain) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    int lowest_free = ::dup(0);
    ::close(lowest_free);
    rlimit lim{static_cast<rlim_t>(lowest_free + 1), static_cast<rlim_t>(lowest_free + 1)};
    if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) ::_exit(10);
    UniqueFd spare = open_file("/dev/null", O_RDONLY);
    if (!spare) ::_exit(11);
    spare_descriptor = &spare;
    if (open_file("/dev/null", O_RDONLY) || errno != EMFILE) ::_exit(12);  // no relief yet
    set_descriptor_relief(give_back_spare);
    UniqueFd opened = open_file("/dev/null", O_RDONLY);
    if (!opened || reliefs != 1) ::_exit(13);
    // Nothing left to give: the open fails after one more ask.
    if (open_file("/dev/null", O_RDONLY) || errno != EMFILE || reliefs != 2) ::_exit(14);
    ::_exit(0);
  }
  ASSERT_GT(pid, 0);
  int status = -1;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace kord

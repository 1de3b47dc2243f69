// The system-call helpers every file access goes through: whole reads of files and pipes, and
// the write-fault seam that only the opens that write nothing may pass.

#include "common/sys_io.h"

#include <fcntl.h>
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

}  // namespace
}  // namespace kord

#pragma once
// System calls done once and right: EINTR retried, reads and writes looped until complete,
// O_CLOEXEC on every open. Every file access of the programs goes through these helpers (reads
// of files, pipes and the terminal alike; the servers' sockets are the loop's), and every call
// that changes a file passes the write-fault seam below. Two walks over directory trees work on
// descriptors of their own, by design: the restore's clearing (openat and unlinkat, never
// following a link) and the letter trees of the storage preparation (one mkdir per directory).

#include <sys/types.h>

#include <cerrno>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "common/unique_fd.h"

namespace kord {

// "step: reason" for the last failed call, as operators read it.
std::string errno_text(std::string_view step, int err);

// Test seam: the nth call that changes a file (an open for writing, a write, a truncation, a
// rename, a removal, a mkdir, a flush to disk) fails with error instead; with partial, a write
// puts the first half of its bytes before it fails, as a full disk does. Counting starts anew at
// every set; nth 0 injects nothing. One fault per set: the calls after it succeed, so that what
// the failing code does next (undo its changes) runs for real. With reads, the seam counts the
// reads of open files instead (read_full, pread_full, read_rest): the nth fails as a failing
// disk does, with the file there and opened. With a path_part, only the calls that name a path
// holding it are counted (opens, removals, renames, mkdirs), so that one chosen step fails.
struct WriteFault {
  long nth = 0;
  int error = ENOSPC;
  bool partial = false;
  bool reads = false;
  std::string path_part = {};
  // Not 0: the call that many counted calls after the nth fails as well, so that what the code
  // does to recover from the first failure (a request carried out again) meets one of its own.
  long again = 0;
};
void set_write_fault(const WriteFault& fault);
// The calls that changed a file since the last set_write_fault, the failed one included.
long write_calls_counted();
// True when the nth call came and failed.
bool write_fault_hit();
// How many of the calls set to fail came and failed (the nth, and the again'th after it).
long write_faults_hit();
// For a call that changes a file without these helpers (the restore's walks by descriptor, with
// unlinkat and mkdirat): true, errno set, when this call is the one to fail.
[[nodiscard]] bool write_fault_now(std::string_view path);

// Whoever owns many descriptors (the server's idle connections) may give one back when an open
// finds none left: open_file then tries once more. relief answers whether it freed one.
void set_descriptor_relief(bool (*relief)());

// Opens path (EINTR retried, O_CLOEXEC); when no descriptor is left (EMFILE, ENFILE) it asks
// the descriptor relief for one and tries once more.
UniqueFd open_file(const std::string& path, int flags, mode_t mode = 0644);
// The same open, not counted by the write-fault seam: for an open that writes nothing itself
// (a file opened for reading and appending, whose append that follows is counted).
UniqueFd open_file_uncounted(const std::string& path, int flags, mode_t mode = 0644);

// Reads up to n bytes, retrying EINTR; returns the count read (short only at end of file) or -1.
[[nodiscard]] ssize_t read_full(int fd, void* buf, std::size_t n);
// Writes all n bytes, retrying EINTR and short writes; false on any failure.
[[nodiscard]] bool write_full(int fd, const void* buf, std::size_t n);
// The same at an offset, leaving the file position alone.
[[nodiscard]] bool pwrite_full(int fd, const void* buf, std::size_t n, off_t offset);
// Reads up to n bytes at offset; the count read (short only at end of file) or -1.
[[nodiscard]] ssize_t pread_full(int fd, void* buf, std::size_t n, off_t offset);
// ftruncate; false with errno on failure.
[[nodiscard]] bool truncate_fd(int fd, off_t size);
// fdatasync (data_only) or fsync; false with errno on failure.
[[nodiscard]] bool sync_fd(int fd, bool data_only);
// The size of an open file, or -1.
off_t file_size(int fd);
// The same by seeking to the end (the file position moves there: for descriptors written with
// O_APPEND and read with pread). Unlike fstat it does not ask for the file's times, which on a
// file system with fine-grained timestamps makes the next write stamp the file anew and write
// its inode: an append after fstat costs about three times one after this.
off_t end_of_file(int fd);
// Which file path names, and its size, by statx without the times (see end_of_file); nullopt
// with errno when it cannot be looked at.
struct PathIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
};
std::optional<PathIdentity> identity_without_times(const std::string& path);
// rename and unlink; false with errno on failure.
[[nodiscard]] bool rename_file(const std::string& from, const std::string& to);
[[nodiscard]] bool remove_file(const std::string& path);

// What is left of an open file into out (replaced); false when a read fails. A regular file ends
// at a read shorter than asked (most record files then cost one call); with regular_file false
// (a pipe, a file of /proc) only a read of nothing ends it.
[[nodiscard]] bool read_rest(int fd, std::string& out, bool regular_file);

// Whole file into out (replaced); false when it cannot be opened or read.
[[nodiscard]] bool read_file(const std::string& path, std::string& out);
[[nodiscard]] std::optional<std::string> read_file(const std::string& path);

// Opens path for appending (creating it 0644), writes line and "\n" in one write, closes.
// Returns 0, or -1 when the file cannot be opened or written; errno tells why (ENOENT: no directory).
[[nodiscard]] int append_line(const std::string& path, std::string_view line);
// The same through a descriptor opened with O_APPEND.
[[nodiscard]] int append_line_to(int fd, std::string_view line);

// Opens a file that must be a regular file for reading without ever blocking on it: opened with
// O_NONBLOCK (a FIFO without a writer would hold the open or the first read forever), then
// looked at with fstat. Anything else (a FIFO, a device, a directory, a link to one of these)
// is closed again and errno is EINVAL; kNotRegularFile names that reason for the reports.
UniqueFd open_regular_file(const std::string& path);
inline constexpr const char* kNotRegularFile = "not a regular file";
// A regular file whole into out (replaced), opened as open_regular_file does; false with errno.
[[nodiscard]] bool read_regular_file(const std::string& path, std::string& out);
// The system's reason for err, with open_regular_file's refusal named as kNotRegularFile; and
// "step: reason" the same way.
std::string open_error_reason(int err);
std::string open_error_text(std::string_view step, int err);

// Replaces path atomically: writes the temporary file tmp_path (path + ".tmp" when empty) in
// the same directory, flushes it to disk, renames it over path and flushes the directory. The
// old file stays whole until the rename; on failure the temporary file is removed and errno
// tells why. renamed (when given) tells whether the rename was made: a failure after it (the
// directory flush) leaves the new content in place.
[[nodiscard]] bool replace_file_atomically(const std::string& path, std::string_view content,
                                           mode_t mode = 0644, const std::string& tmp_path = {},
                                           bool* renamed = nullptr);
// Flushes the directory holding path, so that a rename in it survives a crash.
[[nodiscard]] bool sync_parent_directory(const std::string& path);

bool file_exists(const std::string& path);
bool is_directory(const std::string& path);
// mkdir that treats an existing directory as success.
[[nodiscard]] bool make_directory(const std::string& path, mode_t mode = 0755);
// The same, telling whether this call made it.
[[nodiscard]] bool make_directory(const std::string& path, mode_t mode, bool& created);

}  // namespace kord

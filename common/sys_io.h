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
// the failing code does next (undo its changes) runs for real.
struct WriteFault {
  long nth = 0;
  int error = ENOSPC;
  bool partial = false;
};
void set_write_fault(const WriteFault& fault);
// The calls that changed a file since the last set_write_fault, the failed one included.
long write_calls_counted();
// True when the nth call came and failed.
bool write_fault_hit();

UniqueFd open_file(const std::string& path, int flags, mode_t mode = 0644);
// The same open, not counted by the write-fault seam: for an open that writes nothing itself
// (a file opened for reading and appending, whose append that follows is counted).
UniqueFd open_file_uncounted(const std::string& path, int flags, mode_t mode = 0644);

// Reads up to n bytes, retrying EINTR; returns the count read (short only at end of file) or -1.
ssize_t read_full(int fd, void* buf, std::size_t n);
// Writes all n bytes, retrying EINTR and short writes; false on any failure.
bool write_full(int fd, const void* buf, std::size_t n);
// The same at an offset, leaving the file position alone.
bool pwrite_full(int fd, const void* buf, std::size_t n, off_t offset);
// Reads up to n bytes at offset; the count read (short only at end of file) or -1.
ssize_t pread_full(int fd, void* buf, std::size_t n, off_t offset);
// ftruncate; false with errno on failure.
bool truncate_fd(int fd, off_t size);
// fdatasync (data_only) or fsync; false with errno on failure.
bool sync_fd(int fd, bool data_only);
// The size of an open file, or -1.
off_t file_size(int fd);
// rename and unlink; false with errno on failure.
bool rename_file(const std::string& from, const std::string& to);
bool remove_file(const std::string& path);

// What is left of an open file into out (replaced); false when a read fails. A regular file ends
// at a read shorter than asked (most record files then cost one call); with regular_file false
// (a pipe, a file of /proc) only a read of nothing ends it.
bool read_rest(int fd, std::string& out, bool regular_file);

// Whole file into out (replaced); false when it cannot be opened or read.
bool read_file(const std::string& path, std::string& out);
std::optional<std::string> read_file(const std::string& path);

// Opens path for appending (creating it 0644), writes line and "\n" in one write, closes.
// Returns 0, or -1 when the file cannot be opened or written; errno tells why (ENOENT: no directory).
int append_line(const std::string& path, std::string_view line);
// The same through a descriptor opened with O_APPEND.
int append_line_to(int fd, std::string_view line);

// Replaces path atomically: writes the temporary file tmp_path (path + ".tmp" when empty) in
// the same directory, flushes it to disk, renames it over path and flushes the directory. The
// old file stays whole until the rename; on failure the temporary file is removed, path is as
// it was and errno tells why.
bool replace_file_atomically(const std::string& path, std::string_view content,
                             mode_t mode = 0644, const std::string& tmp_path = {});
// Flushes the directory holding path, so that a rename in it survives a crash.
bool sync_parent_directory(const std::string& path);

bool file_exists(const std::string& path);
bool is_directory(const std::string& path);
// mkdir that treats an existing directory as success.
bool make_directory(const std::string& path, mode_t mode = 0755);
// The same, telling whether this call made it.
bool make_directory(const std::string& path, mode_t mode, bool& created);

}  // namespace kord

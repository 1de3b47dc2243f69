#pragma once
// System calls done once and right: EINTR retried, writes looped until complete, O_CLOEXEC on
// every open. Every file access of the programs goes through these helpers.

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "common/unique_fd.h"

namespace kord {

// "step: reason" for the last failed call, as operators read it.
std::string errno_text(std::string_view step, int err);

UniqueFd open_file(const std::string& path, int flags, mode_t mode = 0644);

// Reads up to n bytes, retrying EINTR; returns the count read (short only at end of file) or -1.
ssize_t read_full(int fd, void* buf, std::size_t n);
// Writes all n bytes, retrying EINTR and short writes; false on any failure.
bool write_full(int fd, const void* buf, std::size_t n);

// Whole file into out (replaced); false when it cannot be opened or read.
bool read_file(const std::string& path, std::string& out);
std::optional<std::string> read_file(const std::string& path);

// Opens path for appending (creating it 0644), writes line and "\n" in one write, closes.
// Returns 0, or -1 when the file cannot be opened or written; errno tells why (ENOENT: no directory).
int append_line(const std::string& path, std::string_view line);
// The same through a descriptor opened with O_APPEND.
int append_line_to(int fd, std::string_view line);

// Replaces path atomically: writes a temporary file beside it, flushes it to disk, renames it
// over path and flushes the directory. The old file stays whole until the rename.
bool replace_file_atomically(const std::string& path, std::string_view content,
                             mode_t mode = 0644);
// Flushes the directory holding path, so that a rename in it survives a crash.
bool sync_parent_directory(const std::string& path);

bool file_exists(const std::string& path);
bool is_directory(const std::string& path);
// mkdir that treats an existing directory as success.
bool make_directory(const std::string& path, mode_t mode = 0755);

// Copies a file's bytes to a new or truncated file; false on any failure.
bool copy_file(const std::string& from, const std::string& to, mode_t mode = 0644);

}  // namespace kord

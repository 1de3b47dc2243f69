#pragma once
// Reading and appending the registry's record files. Lines are read back the way they were
// always read, in reads of at most 511 characters; the last line (or the last line of a subject)
// is the current record, earlier lines are history.
//
// Record files only grow, so lookups of the current record read them from the end
// (RecordsFromEnd) and stop at the first read that answers: their cost follows the distance of
// the answer from the end of the file, not the file's history. The forward readers over a
// content (RecordReads, last_record, last_record_with) are the rule the backward reader keeps.
//
// The lookups below ask the record index first (central/record_index.h), which answers from
// memory by the same rule; a file the index cannot answer for is read as described here.

#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "central/store/storage_layout.h"
#include "common/field_string.h"
#include "common/line_reads.h"
#include "common/unique_fd.h"

namespace kord {

// The reads of content in file order, each of at most kRecordRead characters and without its
// line feed (next(), nullopt at the end).
class RecordReads : public LineReads {
 public:
  explicit RecordReads(std::string_view content) : LineReads(content, kRecordRead) {}
};

// The last read of content without its line feed; nullopt when the file holds no line.
std::optional<std::string_view> last_record(std::string_view content);

// True when line has the field key and its value is exactly value. A missing field never equals.
bool field_equals(std::string_view line, std::string_view key, std::string_view value);

// The last read whose field key equals value; nullopt when none does.
std::optional<std::string_view> last_record_with(std::string_view content, std::string_view key,
                                                 std::string_view value);

// A record file read from its end: the reads that RecordReads makes of the file's whole lines,
// handed out last first. A last line without its line feed (torn by a crash) is no record and is
// passed over. The pieces of a line longer than a read are counted from the line's start, so a
// long line is first found whole (its start may lie many blocks back) and then cut forwards.
// Blocks are read with pread, a block first and then larger ones as a scan goes on, so that a
// lookup answered near the end reads one block and a long scan makes few calls.
class RecordsFromEnd {
 public:
  static constexpr std::size_t kBlock = 4096;
  static constexpr std::size_t kMaxBlock = 256 * 1024;

  // Opens path; opened() answers false when it cannot be opened (errno tells why). block: the
  // first read's size (tests use small ones to put line starts across block edges).
  explicit RecordsFromEnd(const std::string& path, std::size_t block = kBlock);
  // Reads a file already open; writable: it was opened for appending too.
  RecordsFromEnd(UniqueFd fd, bool writable, std::size_t block = kBlock);
  bool opened() const { return fd_.valid(); }
  // The file's size when it was opened, and whether its last byte is a line feed (an empty file
  // counts as ending whole); known once previous() has been called.
  off_t size() const { return size_; }
  bool ends_whole() const { return size_ == 0 || last_line_end_ == size_ - 1; }
  // The descriptor, for the appends that follow a lookup; invalid when it was opened for reading
  // only.
  UniqueFd release_if_writable() { return writable_ ? std::move(fd_) : UniqueFd(); }
  // The read before the one handed out last, without its line feed; nullopt at the file's start
  // and after a failed read. The view holds until the next call.
  std::optional<std::string_view> previous();
  // A read failed (errno in error()): the file is unreadable, as when it cannot be opened.
  bool failed() const { return error_ != 0; }
  int error() const { return error_; }
  // Bytes this reader has read from its file.
  std::uint64_t bytes_read() const { return bytes_read_; }
  // Bytes every reader of this process has read: what lookups cost, for the benchmarks and the
  // tests that bound it.
  static std::uint64_t total_bytes_read();

 private:
  // The last line feed before pos, or -1 when there is none; -2 after a failed read. Once the
  // end of the last whole line is known, the window keeps the bytes from there up to pos: they
  // are the line whose reads are handed out next.
  off_t line_feed_before(off_t pos);
  bool extend_window(off_t keep_end);
  std::string_view bytes(off_t from, off_t to) const;

  void start_at_end();

  UniqueFd fd_;
  bool writable_ = false;
  off_t size_ = 0;
  off_t last_line_end_ = -1;  // the line feed that ends the last whole line
  std::size_t next_block_;
  std::string window_;     // the file's bytes from window_start_ on
  off_t window_start_ = 0;
  bool started_ = false;
  bool at_start_ = false;  // every read handed out
  off_t line_start_ = 0;   // the line whose pieces are being handed out, its line feed at line_end_
  off_t line_end_ = 0;
  std::size_t pieces_left_ = 0;
  int error_ = 0;
  std::uint64_t bytes_read_ = 0;
};

// What a lookup in one record file found: whether the file could be opened and read as far as
// the answer needed, and the record, when there is one.
struct FileLookup {
  bool readable = false;
  std::optional<std::string> record;
  int error = 0;  // errno when not readable
  // Not readable although it is there: the system's failure, not a subject not on file.
  bool there_but_unreadable() const {
    return !readable && error != ENOENT && error != ENOTDIR;
  }
};

// The file's last read, as last_record gives it of the file's whole lines.
FileLookup read_last_record(const std::string& path);
// The file's last read whose field key equals value, as last_record_with gives it.
FileLookup read_last_record_with(const std::string& path, std::string_view key,
                                 std::string_view value);

// The file's first read, as RecordReads gives it of the file's whole lines (a file replaced whole
// that holds one line).
FileLookup read_first_record(const std::string& path);

// The value of key in line, or "null" when the field is absent or longer than width.
std::string field_or_null(std::string_view line, std::string_view key,
                          std::size_t width = kValueWidth);
// The same for a value the reader found (or did not), as a view.
std::string_view view_or_null(std::optional<std::string_view> value,
                              std::size_t width = kValueWidth);

// A request value the command needs: true when key is present (a value spelled "NULL" counts as
// absent, as the reader cannot tell them apart) and its value fits width.
bool request_value(std::string_view text, std::string_view key, std::size_t width,
                   std::string& out);

// A value for a record: out reads "null" when the field is absent, spelled "NULL" or longer than
// width. False only for an over-long value.
bool take_value(std::string_view text, std::string_view key, std::size_t width, std::string& out);
// The same for the value that find_value found (or did not).
bool take_found_value(std::optional<std::string_view> value, std::size_t width, std::string& out);
// True when key is present with a value other than "NULL".
bool has_value(std::string_view text, std::string_view key);

}  // namespace kord

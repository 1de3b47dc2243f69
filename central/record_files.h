#pragma once
// Reading and appending the registry's record files. Lines are read back the way they were
// always read, in reads of at most 511 characters; the last line (or the last line of a subject)
// is the current record, earlier lines are history.

#include <cerrno>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "common/field_string.h"
#include "common/sys_io.h"

namespace kord {

// Widths of request and record values: every value 39 characters, NAME 255.
inline constexpr std::size_t kValueWidth = 39;
inline constexpr std::size_t kNameWidth = 255;
// A record line is read in pieces of at most this many characters, its line feed included.
inline constexpr std::size_t kRecordRead = 511;

// The whole file into content, with one open, one read and one close for a small file.
// False when the file cannot be opened or read.
bool read_record_file(const std::string& path, std::string& content);
// The same for a file already open.
bool read_record_fd(int fd, std::string& content);

// A record file that a request reads and then appends to, opened once for both.
struct RecordFile {
  std::string path;
  UniqueFd fd;  // O_RDWR | O_APPEND
};
// Opens path for reading and appending and reads it whole into content. When it cannot be
// opened for writing it is only read, and a later append opens it anew. False when it cannot
// be read.
bool open_record_file(const std::string& path, RecordFile& file, std::string& content);

// The reads of content in file order, each without its line feed.
class RecordReads {
 public:
  explicit RecordReads(std::string_view content) : rest_(content) {}
  // The next read, or nullopt at the end.
  std::optional<std::string_view> next();

 private:
  std::string_view rest_;
};

// The last read of content without its line feed; nullopt when the file holds no line.
std::optional<std::string_view> last_record(std::string_view content);

// True when line has the field key and its value is exactly value. A missing field never equals.
bool field_equals(std::string_view line, std::string_view key, std::string_view value);

// The last read whose field key equals value; nullopt when none does.
std::optional<std::string_view> last_record_with(std::string_view content, std::string_view key,
                                                 std::string_view value);

// The value of key in line, or "null" when the field is absent or longer than width.
std::string field_or_null(std::string_view line, std::string_view key,
                          std::size_t width = kValueWidth);

// A request value the command needs: true when key is present (a value spelled "NULL" counts as
// absent, as the reader cannot tell them apart) and its value fits width.
bool request_value(std::string_view text, std::string_view key, std::size_t width,
                   std::string& out);

// A value for a record: out reads "null" when the field is absent, spelled "NULL" or longer than
// width. False only for an over-long value.
bool take_value(std::string_view text, std::string_view key, std::size_t width, std::string& out);
// True when key is present with a value other than "NULL".
bool has_value(std::string_view text, std::string_view key);

// True when "RE=<op>&STATUS=done&" and data fit one reply.
bool done_reply_fits(std::string_view op, std::string_view data);

// Path of file in the PESEL directory of number; false when number forms no path.
bool pesel_file_path(std::string_view number, const char* file, std::string& path);
// Path of file in the UID32 directory of uid32; false when uid32 forms no path.
bool uid32_file_path(std::string_view uid32, const char* file, std::string& path);

// Appends line and a line feed to path. Only when the append fails for want of a directory is
// make_directories() called, once, and the append tried again: the directories of a subject
// that already has files cost no system call. 0, or -1.
template <class MakeDirectories>
int append_record(const std::string& path, std::string_view line,
                  MakeDirectories make_directories) {
  if (append_line(path, line) == 0) return 0;
  if (errno != ENOENT || !make_directories()) return -1;
  return append_line(path, line);
}

// Appends line and "\n" through file when it is open for path, else as append_record does.
template <typename MakeDirectories>
int append_record(const RecordFile* file, const std::string& path, std::string_view line,
                  MakeDirectories make_directories) {
  if (file && file->fd && file->path == path) return append_line_to(file->fd.get(), line);
  return append_record(path, line, make_directories);
}

// Creates the last directory level of path's directory (0755); the levels above must exist.
bool make_leaf_directory(const std::string& path);

}  // namespace kord

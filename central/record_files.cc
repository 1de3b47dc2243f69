#include "central/record_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "central/replies.h"
#include "central/storage.h"
#include "common/field_string.h"
#include "common/sys_io.h"

namespace kord {

bool read_record_fd(int fd, std::string& content) {
  content.clear();
  // A short read of a regular file means its end: most record files are read in one call.
  char chunk[16384];
  for (;;) {
    ssize_t r = ::read(fd, chunk, sizeof chunk);
    if (r < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    content.append(chunk, static_cast<std::size_t>(r));
    if (static_cast<std::size_t>(r) < sizeof chunk) return true;
  }
}

bool read_record_file(const std::string& path, std::string& content) {
  content.clear();
  UniqueFd fd = open_file(path, O_RDONLY);
  if (!fd) return false;
  return read_record_fd(fd.get(), content);
}

bool open_record_file(const std::string& path, RecordFile& file, std::string& content) {
  file.path = path;
  file.fd = open_file(path, O_RDWR | O_APPEND);
  if (!file.fd) return read_record_file(path, content);
  if (read_record_fd(file.fd.get(), content)) return true;
  file.fd.reset();
  return false;
}

std::optional<std::string_view> RecordReads::next() {
  if (rest_.empty()) return std::nullopt;
  std::size_t nl = rest_.find('\n');
  std::size_t end = nl == std::string_view::npos ? rest_.size() : nl + 1;
  if (end > kRecordRead) end = kRecordRead;
  std::string_view piece = rest_.substr(0, end);
  rest_.remove_prefix(end);
  return strip_line_feed(piece);
}

std::optional<std::string_view> last_record(std::string_view content) {
  RecordReads reads(content);
  std::optional<std::string_view> last;
  while (auto piece = reads.next()) last = piece;
  return last;
}

bool field_equals(std::string_view line, std::string_view key, std::string_view value) {
  auto v = find_value(line, key);
  return v && *v == value;
}

std::optional<std::string_view> last_record_with(std::string_view content, std::string_view key,
                                                 std::string_view value) {
  RecordReads reads(content);
  std::optional<std::string_view> found;
  while (auto piece = reads.next())
    if (field_equals(*piece, key, value)) found = piece;
  return found;
}

std::string field_or_null(std::string_view line, std::string_view key, std::size_t width) {
  auto v = find_value(line, key);
  if (!v || v->size() > width) return std::string(kNoValue);
  return std::string(*v);
}

bool request_value(std::string_view text, std::string_view key, std::size_t width,
                   std::string& out) {
  auto v = request_field(text, key, width);
  out.assign(v ? *v : std::string(kMissing));
  return v.has_value();
}

bool take_value(std::string_view text, std::string_view key, std::size_t width, std::string& out) {
  auto v = find_value(text, key);
  if (v && v->size() > width) {
    out.assign(kNoValue);
    return false;
  }
  if (!v || *v == kMissing)
    out.assign(kNoValue);
  else
    out.assign(*v);
  return true;
}

bool has_value(std::string_view text, std::string_view key) {
  auto v = find_value(text, key);
  return v && *v != kMissing;
}

bool done_reply_fits(std::string_view op, std::string_view data) {
  return 3 + op.size() + 13 + data.size() <= kMaxReplyText;
}

bool pesel_file_path(std::string_view number, const char* file, std::string& path) {
  if (make_path_pesel(number, path) != 0) return false;
  path += file;  // the directory already ends with "/"
  return true;
}

bool uid32_file_path(std::string_view uid32, const char* file, std::string& path) {
  if (!uid32_dir(uid32, path)) return false;
  path += '/';
  path += file;
  return true;
}

bool make_leaf_directory(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0) return false;
  return make_directory(path.substr(0, slash));
}

}  // namespace kord

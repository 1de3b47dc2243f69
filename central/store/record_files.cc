/*
 * Finds records in files of KEY=value lines, and fields within a record. The lookups by path ask
 * the record index first and turn to the file only when it gives no answer. A search for the last
 * match then walks the file backwards through RecordsFromEnd, which keeps a window of bytes and
 * extends it towards the start as needed, while read_first_record loads the content and takes its
 * first record. The field helpers at the end replace a missing or over-long value with a mark.
 */
#include "central/store/record_files.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "central/store/record_index.h"
#include "central/store/store.h"
#include "common/field_string.h"
#include "common/sys_io.h"

namespace kord {
namespace {

// Sum over all RecordsFromEnd objects, raised with each block they read; bytes_read_ is one
// object's share.
std::uint64_t bytes_read_by_lookups = 0;

}  // namespace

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
  // There is no early exit: a later match replaces an earlier one, so the one nearest the end
  // wins.
  while (auto piece = reads.next())
    if (field_equals(*piece, key, value)) found = piece;
  return found;
}

RecordsFromEnd::RecordsFromEnd(const std::string& path, std::size_t block)
    : fd_(open_file(path, O_RDONLY)), next_block_(block > 0 ? block : kBlock) {
  note_read_outside_index(path);
  start_at_end();
}

RecordsFromEnd::RecordsFromEnd(UniqueFd fd, bool writable, std::size_t block)
    : fd_(std::move(fd)), writable_(writable), next_block_(block > 0 ? block : kBlock) {
  start_at_end();
}

// Places an empty window at the end of the file, so the first search has to read the tail. A size
// that cannot be read becomes an error with size 0, and the code is never left at zero.
void RecordsFromEnd::start_at_end() {
  if (!fd_) return;
  size_ = file_size(fd_.get());
  if (size_ < 0) {
    error_ = errno != 0 ? errno : EIO;
    size_ = 0;
  }
  window_start_ = size_;
}

std::uint64_t RecordsFromEnd::total_bytes_read() { return bytes_read_by_lookups; }

std::string_view RecordsFromEnd::bytes(off_t from, off_t to) const {
  return std::string_view(window_).substr(static_cast<std::size_t>(from - window_start_),
                                           static_cast<std::size_t>(to - from));
}

// Puts the bytes before the window in front of it, keeping the old ones only up to keep_end. The
// buffer is replaced, so views handed out earlier by previous() dangle after this call.
bool RecordsFromEnd::extend_window(off_t keep_end) {
  // A line longer than the window doubles it at least, so that finding its start stays linear.
  const std::size_t kept = static_cast<std::size_t>(keep_end - window_start_);
  const std::size_t want = std::max(next_block_, kept);
  // Doubles the next read up to kMaxBlock; a block that was already larger stays as it is.
  next_block_ = std::min(next_block_ * 2, std::max(next_block_, kMaxBlock));
  // The read stops at the start of the file: with the window at 3000 and 4096 bytes wanted, start
  // is 0 and n is 3000.
  const off_t start = window_start_ > static_cast<off_t>(want)
                          ? window_start_ - static_cast<off_t>(want)
                          : 0;
  const std::size_t n = static_cast<std::size_t>(window_start_ - start);
  std::string fresh(n + kept, '\0');
  const ssize_t r = pread_full(fd_.get(), fresh.data(), n, start);
  if (r != static_cast<ssize_t>(n)) {
    // A file that shrank under the reader is as unreadable as one that fails.
    error_ = r < 0 && errno != 0 ? errno : EIO;
    return false;
  }
  bytes_read_ += n;
  bytes_read_by_lookups += n;
  std::memcpy(fresh.data() + n, window_.data(), kept);
  window_.swap(fresh);
  window_start_ = start;
  return true;
}

// Returns the offset of the nearest line feed before pos, -1 when the file has none there, or -2
// when a read failed. The byte at pos itself is not searched.
off_t RecordsFromEnd::line_feed_before(off_t pos) {
  // Looking for the end of the last whole line, nothing after it is needed: a torn tail is
  // read once and dropped.
  const bool keep = started_;
  // After each extension only the new front part is searched, since the rest is known to hold no
  // line feed.
  off_t unsearched_end = pos;
  for (;;) {
    if (unsearched_end > window_start_) {
      const void* nl =
          ::memrchr(window_.data(), '\n', static_cast<std::size_t>(unsearched_end - window_start_));
      if (nl) return window_start_ + (static_cast<const char*>(nl) - window_.data());
    }
    if (window_start_ == 0) return -1;
    unsearched_end = window_start_;
    if (!extend_window(keep ? pos : window_start_)) return -2;
  }
}

// Hands out the file's lines from last to first, a long line in several pieces. For "A=1&", a line
// feed and "B=2", the first search from offset 8 finds the line feed at 4 and so drops "B=2"; the
// second finds none before 4, so the line is bytes 0 to 4. The next call ends the walk. A view
// lasts only until the next call.
std::optional<std::string_view> RecordsFromEnd::previous() {
  if (!fd_ || failed() || at_start_) return std::nullopt;
  if (pieces_left_ == 0) {
    off_t end;  // the line feed of the line before the one handed out
    if (!started_) {
      end = line_feed_before(size_);
      last_line_end_ = end;
      started_ = true;
    } else {
      // The byte before a line's start is the line feed that closes the line before it. A line
      // starting at 0 has none.
      end = line_start_ > 0 ? line_start_ - 1 : -1;
    }
    if (end == -2) return std::nullopt;
    if (end < 0) {
      at_start_ = true;
      return std::nullopt;
    }
    const off_t before = line_feed_before(end);
    if (before == -2) return std::nullopt;
    // With no earlier line feed, before is -1 and the line starts at 0.
    line_start_ = before + 1;
    line_end_ = end;
    // The line with its line feed, in reads of kRecordRead: the last may be the line feed alone.
    const std::size_t with_line_feed = static_cast<std::size_t>(line_end_ - line_start_) + 1;
    // Rounds up, and the pieces are then handed out from the back. A line of exactly kRecordRead
    // bytes counts one more with its line feed and makes two pieces, the first one returned being
    // empty.
    pieces_left_ = (with_line_feed + kRecordRead - 1) / kRecordRead;
  }
  --pieces_left_;
  const off_t from = line_start_ + static_cast<off_t>(pieces_left_ * kRecordRead);
  const off_t to = std::min(from + static_cast<off_t>(kRecordRead), line_end_);
  return bytes(from, to);
}

namespace {

// What the index answered, a failed read logged as any reader logs it.
FileLookup from_index(const std::string& path, IndexAnswer& indexed) {
  FileLookup found;
  found.error = indexed.error;
  found.readable = found.error == 0;
  if (found.readable)
    found.record = std::move(indexed.record);
  else
    log_unreadable(path, found.error);
  return found;
}

// The last read of path that matches, from the file's index or else as far back as it takes; a
// file that is there but cannot be read is logged.
template <class Matches>
FileLookup read_last_matching(const std::string& path, const IndexQuery& query, Matches matches) {
  FileLookup found;
  // An answer from the index is final, even if it is an error or holds no record; the file is
  // scanned only when there is no answer at all.
  if (auto indexed = record_index().lookup(path, -1, query)) return from_index(path, *indexed);
  RecordsFromEnd reads(path);
  if (!reads.opened()) {
    found.error = errno;
    log_unreadable(path, found.error);
    return found;
  }
  while (auto piece = reads.previous()) {
    if (matches(*piece)) {
      // Copied, because the piece points into the reader's window, which goes away with reads.
      found.record.emplace(*piece);
      break;
    }
  }
  found.readable = !reads.failed();
  if (!found.readable) {
    found.error = reads.error();
    log_unreadable(path, found.error);
    found.record.reset();
  }
  return found;
}

}  // namespace

FileLookup read_last_record(const std::string& path) {
  return read_last_matching(path, IndexQuery::last_read(),
                            [](std::string_view) { return true; });
}

FileLookup read_last_record_with(const std::string& path, std::string_view key,
                                 std::string_view value) {
  // The query and the lambda state one condition twice, for the index and for the scan. Change
  // them together, or the result depends on which of them answered.
  return read_last_matching(path, IndexQuery::last_read_with(key, value),
                            [&](std::string_view piece) { return field_equals(piece, key, value); });
}

FileLookup read_first_record(const std::string& path) {
  if (auto indexed = record_index().lookup(path, -1, IndexQuery::first_read()))
    return from_index(path, *indexed);
  FileLookup found;
  std::string content;
  found.readable = read_records(path, content);
  if (!found.readable) return found;
  RecordReads reads(content);
  if (auto first = reads.next()) found.record.emplace(*first);
  return found;
}

std::string field_or_null(std::string_view line, std::string_view key, std::size_t width) {
  return std::string(view_or_null(find_value(line, key), width));
}

// An over-long value is treated like a missing one, not cut. The view returned otherwise still
// points into the caller's text.
std::string_view view_or_null(std::optional<std::string_view> value, std::size_t width) {
  if (!value || value->size() > width) return kNoValueMark;
  return *value;
}

bool request_value(std::string_view text, std::string_view key, std::size_t width,
                   std::string& out) {
  // A failure leaves kNotFoundMark in out, where take_value would leave kNoValueMark.
  auto v = request_field(text, key, width);
  out.assign(v ? *v : kNotFoundMark);
  return v.has_value();
}

bool take_value(std::string_view text, std::string_view key, std::size_t width, std::string& out) {
  return take_found_value(find_value(text, key), width, out);
}

// Only an over-long value returns false. A missing one, or one that is itself kNotFoundMark,
// becomes kNoValueMark and still counts as success, so true does not mean that a value was there.
bool take_found_value(std::optional<std::string_view> v, std::size_t width, std::string& out) {
  if (v && v->size() > width) {
    out.assign(kNoValueMark);
    return false;
  }
  if (!v || *v == kNotFoundMark)
    out.assign(kNoValueMark);
  else
    out.assign(*v);
  return true;
}

bool has_value(std::string_view text, std::string_view key) {
  auto v = find_value(text, key);
  return v && *v != kNotFoundMark;
}

}  // namespace kord

/*
 * Cuts the text of a record file into bounded reads and picks values out of them by key. Both
 * searches for a last record run forward through RecordReads to the end and keep the latest match,
 * so a later line overrides an earlier one. The views they return point into the caller's content,
 * which must outlive them.
 */
#include "central/record_files.h"

#include "central/replies.h"
#include "common/field_string.h"

namespace kord {

std::optional<std::string_view> RecordReads::next() {
  if (rest_.empty()) return std::nullopt;
  std::size_t nl = rest_.find('\n');
  std::size_t end = nl == std::string_view::npos ? rest_.size() : nl + 1;
  // A longer line comes out in several reads: 600 characters with the line feed give 511, then 89,
  // and each piece is searched as a record of its own.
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
  // Tested first, so that only an over-long value answers false; an absent one is stored as "null"
  // and answers true.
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
  // 3 counts "RE=" and 13 counts "&STATUS=done&"; a reply of exactly kMaxReplyText still fits.
  return 3 + op.size() + 13 + data.size() <= kMaxReplyText;
}

}  // namespace kord

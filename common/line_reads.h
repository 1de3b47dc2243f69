#pragma once
// The one line splitter: a text handed out line by line, as a reader with a bounded line buffer
// reads a file. Configuration files, record files, version files and program output are all
// split here.

#include <cstddef>
#include <optional>
#include <string_view>

namespace kord {

// Each read ends after its line feed, or once piece_max characters (its line feed counted) are
// in, so that a longer line comes in several reads; a last line without a line feed is a read
// too, and an empty text has none. With kWholeLines every read is a whole line. The reads come
// without their line feed.
class LineReads {
 public:
  static constexpr std::size_t kWholeLines = std::string_view::npos;

  explicit LineReads(std::string_view text, std::size_t piece_max = kWholeLines)
      : rest_(text), piece_max_(piece_max > 0 ? piece_max : 1) {}

  // The next read, or nullopt at the end.
  std::optional<std::string_view> next() {
    if (rest_.empty()) return std::nullopt;
    const std::size_t nl = rest_.find('\n');
    std::size_t end = nl == std::string_view::npos ? rest_.size() : nl + 1;
    if (end > piece_max_) end = piece_max_;
    std::string_view piece = rest_.substr(0, end);
    rest_.remove_prefix(end);
    if (!piece.empty() && piece.back() == '\n') piece.remove_suffix(1);
    return piece;
  }

 private:
  std::string_view rest_;
  std::size_t piece_max_;
};

}  // namespace kord

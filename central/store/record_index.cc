#include "central/store/record_index.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "central/store/storage_layout.h"
#include "common/field_string.h"
#include "common/sys_io.h"
#include "common/unique_fd.h"

namespace kord {
namespace {

// The scan reads a file in pieces of this size; a line longer than a piece is carried over.
constexpr std::size_t kScanPiece = std::size_t{1} << 20;

// What a string costs beyond its own object: its heap block, when it has one.
std::size_t heap_of(const std::string& s) {
  constexpr std::size_t kSmallString = 15;  // kept inside the object by the library
  return s.capacity() > kSmallString ? s.capacity() + 1 + 16 : 0;
}

// A hash node of the map of values, its bucket and the allocator's own share.
constexpr std::size_t kValueEntry = 2 * sizeof(void*) + 8 + 16;

bool same_time(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

}  // namespace

FileIdentity FileIdentity::of(const struct stat& st) {
  FileIdentity id;
  id.device = st.st_dev;
  id.inode = st.st_ino;
  id.size = st.st_size;
  id.mtime = st.st_mtim;
  id.ctime = st.st_ctim;
  return id;
}

bool FileIdentity::operator==(const FileIdentity& other) const {
  return device == other.device && inode == other.inode && size == other.size &&
         same_time(mtime, other.mtime) && same_time(ctime, other.ctime);
}

void RecordIndex::set_memory_cap(std::size_t bytes) {
  cap_ = bytes;
  keep_within_cap(nullptr);
}

std::size_t RecordIndex::files_indexed() const {
  return static_cast<std::size_t>(
      std::count_if(files_.begin(), files_.end(), [](const FileIndex& f) { return f.indexed; }));
}

void RecordIndex::account(FileIndex& file, std::ptrdiff_t delta) {
  file.bytes = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(file.bytes) + delta);
  bytes_ = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(bytes_) + delta);
}

RecordIndex::FileIndex& RecordIndex::entry_for(const std::string& path) {
  auto found = by_path_.find(path);
  if (found != by_path_.end()) {
    files_.splice(files_.begin(), files_, found->second);
    return files_.front();
  }
  files_.emplace_front();
  FileIndex& file = files_.front();
  file.path = path;
  by_path_.emplace(file.path, files_.begin());
  account(file, static_cast<std::ptrdiff_t>(sizeof(FileIndex) + 2 * sizeof(void*) +
                                            kValueEntry + heap_of(file.path)));
  return file;
}

RecordIndex::Files::iterator RecordIndex::erase(Files::iterator it) {
  bytes_ -= it->bytes;
  by_path_.erase(it->path);
  return files_.erase(it);
}

void RecordIndex::drop_index(FileIndex& file) {
  std::ptrdiff_t freed = 0;
  for (const auto& [value, read] : file.by_value)
    freed += static_cast<std::ptrdiff_t>(sizeof(std::pair<const std::string, Read>) +
                                         kValueEntry + heap_of(value) + heap_of(read.text));
  for (const std::optional<Read>* r : {&file.first, &file.last})
    if (*r) freed += static_cast<std::ptrdiff_t>(heap_of((*r)->text));
  freed += static_cast<std::ptrdiff_t>(file.by_value.bucket_count() * sizeof(void*));
  ByValue().swap(file.by_value);
  file.kept_bytes = 0;
  file.first.reset();
  file.last.reset();
  file.indexed = false;
  account(file, -freed);
}

void RecordIndex::keep_text(FileIndex& file, Read& slot, std::string_view piece, bool always) {
  const std::size_t before = heap_of(slot.text);
  // Each key's read is kept while the file's kept reads fit its share; beyond it (a file of
  // very many departments) the index holds where each read lies.
  const bool edge = (file.first && &slot == &*file.first) || (file.last && &slot == &*file.last);
  const bool fits = edge || slot.kept || file.kept_bytes + piece.size() <= cap_ / kKeptShare;
  const bool was_kept = slot.kept;
  slot.kept = always || (piece.size() <= kKeptRead && fits);
  if (slot.kept)
    slot.text.assign(piece);
  else
    std::string().swap(slot.text);
  if (!edge) {
    if (was_kept) file.kept_bytes -= std::min(file.kept_bytes, before);
    if (slot.kept) file.kept_bytes += heap_of(slot.text);
  }
  account(file, static_cast<std::ptrdiff_t>(heap_of(slot.text)) -
                    static_cast<std::ptrdiff_t>(before));
}

// The reads of whole lines, as RecordReads cuts them: kRecordRead characters at a time, the line
// feed counted, so that a line of exactly kRecordRead characters ends with an empty read. Each
// read found is noted by its place; the text of the reads that are still the answer when the
// scan's buffer moves on is copied once, in keep(), not once a line.
class RecordIndex::Scan {
 public:
  Scan(RecordIndex& index, FileIndex& file) : index_(index), file_(file) {}

  void line(std::string_view line, off_t at) {
    const std::size_t with_line_feed = line.size() + 1;
    for (std::size_t from = 0; from < with_line_feed; from += kRecordRead) {
      const std::size_t to = std::min(from + kRecordRead, line.size());
      read(line.substr(from, to - from), at + static_cast<off_t>(from));
    }
  }

  // The reads noted so far lie in text, which begins at file offset text_at. always: each is
  // kept, whatever its length (a held line, not on disk yet).
  void keep(std::string_view text, off_t text_at, bool always = false) {
    for (Read* r : noted_) {
      r->noted = false;
      index_.keep_text(file_, *r,
                       text.substr(static_cast<std::size_t>(r->at - text_at), r->length),
                       always);
    }
    noted_.clear();
  }

 private:
  void note(Read& r, std::string_view piece, off_t at) {
    r.at = at;
    r.length = static_cast<std::uint32_t>(piece.size());
    if (!r.noted) {
      r.noted = true;
      noted_.push_back(&r);
    }
  }

  void read(std::string_view piece, off_t at) {
    if (file_.mark && !file_.marked) file_.marked = file_.mark(piece);
    if (!file_.first) note(file_.first.emplace(Read{}), piece, at);
    note(file_.last ? *file_.last : file_.last.emplace(Read{}), piece, at);
    if (file_.key.empty()) return;
    const auto value = find_value(piece, file_.key);
    if (!value) return;
    auto it = file_.by_value.find(*value);
    if (it == file_.by_value.end()) {
      const std::size_t buckets = file_.by_value.bucket_count();
      it = file_.by_value.emplace(std::string(*value), Read{}).first;
      index_.account(file_, static_cast<std::ptrdiff_t>(
                                sizeof(std::pair<const std::string, Read>) + kValueEntry +
                                heap_of(it->first) +
                                (file_.by_value.bucket_count() - buckets) * sizeof(void*)));
    }
    note(it->second, piece, at);
  }

  RecordIndex& index_;
  FileIndex& file_;
  std::vector<Read*> noted_;
};

bool RecordIndex::build(FileIndex& file, int fd, const FileIdentity& id, std::string_view key,
                        ReadMark mark) {
  drop_index(file);
  file.evicted = false;
  file.key.assign(key);
  file.mark = mark;
  file.marked = false;
  ++scans_;
  Scan scan(*this, file);
  std::string carried;  // the bytes after the last line feed seen, from file offset start
  off_t start = 0;
  for (off_t read_to = 0; read_to < id.size;) {
    const std::size_t n = static_cast<std::size_t>(
        std::min<off_t>(static_cast<off_t>(kScanPiece), id.size - read_to));
    const std::size_t searched = carried.size();  // holds no line feed
    carried.resize(searched + n);
    if (pread_full(fd, carried.data() + searched, n, read_to) != static_cast<ssize_t>(n)) {
      // A file that shrank under the scan is as unreadable as one whose read fails.
      scan_error_ = errno != 0 ? errno : EIO;
      drop_index(file);
      return false;
    }
    read_to += static_cast<off_t>(n);
    std::size_t done = 0;
    for (std::size_t nl = carried.find('\n', searched); nl != std::string::npos;
         nl = carried.find('\n', done)) {
      scan.line(std::string_view(carried).substr(done, nl - done), start + static_cast<off_t>(done));
      done = nl + 1;
    }
    scan.keep(carried, start);
    carried.erase(0, done);
    start += static_cast<off_t>(done);
    // A file whose distinct keys alone pass the cap is read as if it had no index.
    if (file.bytes > cap_) {
      drop_index(file);
      file.evicted = true;
      return false;
    }
  }
  file.whole_end = start;
  file.seen = id;
  file.indexed = true;
  return true;
}

bool RecordIndex::fetch(const std::string& path, int fd, const Read& read,
                        std::string& out) const {
  if (read.kept) {
    out = read.text;
    return true;
  }
  UniqueFd own;
  if (fd < 0) {
    own = open_file(path, O_RDONLY);
    if (!own) return false;
    fd = own.get();
  }
  out.resize(read.length);
  return pread_full(fd, out.data(), out.size(), read.at) == static_cast<ssize_t>(out.size());
}

void RecordIndex::keep_within_cap(const FileIndex* in_use) {
  // First the least recently used lose their index and keep only their name, so that their
  // lookups read the file instead of scanning it again (which would cost more than reading
  // without an index); only when no index is left to drop do the names go, oldest first.
  for (auto it = files_.end(); bytes_ > cap_ && it != files_.begin();) {
    --it;
    if (&*it != in_use && it->indexed && !it->held) {
      drop_index(*it);
      it->evicted = true;
    }
  }
  for (auto it = files_.end(); bytes_ > cap_ && it != files_.begin();) {
    --it;
    if (&*it != in_use && !it->held) it = erase(it);
  }
}

std::optional<IndexAnswer> RecordIndex::lookup(const std::string& path, int fd,
                                               const IndexQuery& query,
                                               const struct stat* named) {
  struct stat st;
  if (named != nullptr)
    st = *named;
  else if ((fd >= 0 ? ::fstat(fd, &st) : ::stat(path.c_str(), &st)) != 0)
    return std::nullopt;
  if (!S_ISREG(st.st_mode)) return std::nullopt;
  if (cap_ == 0) return std::nullopt;
  const FileIdentity id = FileIdentity::of(st);
  FileIndex& file = entry_for(path);
  std::optional<IndexAnswer> answer = answer_from(file, path, fd, id, query);
  // A file new to the index may have been given up at once: its name stays if it fits.
  if (!answer && bytes_ > cap_) keep_within_cap(nullptr);
  return answer;
}

std::optional<IndexAnswer> RecordIndex::answer_from(FileIndex& file, const std::string& path,
                                                    int fd, FileIdentity id,
                                                    const IndexQuery& query) {
  struct stat st;
  const std::string_view key =
      query.pick == IndexQuery::Pick::last_with ? query.key : std::string_view();
  if (file.evicted) return std::nullopt;
  // Held lines are in no file yet: only an index current with the file as it is on disk holds
  // them, and a file changed meanwhile is not scanned again (the held changes give way).
  if (file.held && (!file.indexed || !(file.seen == id) || (!key.empty() && file.key != key) ||
                    (query.mark && file.mark != query.mark)))
    return std::nullopt;
  if (file.indexed && !key.empty() && !file.key.empty() && file.key != key) return std::nullopt;
  if (file.indexed && query.mark && file.mark && file.mark != query.mark) return std::nullopt;
  if (!file.indexed || !(file.seen == id) || (!key.empty() && file.key.empty()) ||
      (query.mark && !file.mark)) {
    UniqueFd own;
    int scan_fd = fd;
    if (scan_fd < 0) {
      own = open_file(path, O_RDONLY);
      if (!own || ::fstat(own.get(), &st) != 0) {
        erase(by_path_.find(path)->second);
        return std::nullopt;
      }
      scan_fd = own.get();
      id = FileIdentity::of(st);
    }
    const std::string keyed_by(key.empty() ? std::string_view(file.key) : key);
    scan_error_ = 0;
    if (!build(file, scan_fd, id, keyed_by, query.mark ? query.mark : file.mark)) {
      if (file.evicted) return std::nullopt;
      return unreadable(path, scan_error_);
    }
    keep_within_cap(&file);
    if (bytes_ > cap_) {
      drop_index(file);
      file.evicted = true;
      return std::nullopt;
    }
  }

  const Read* picked = nullptr;
  switch (query.pick) {
    case IndexQuery::Pick::first:
      picked = file.first ? &*file.first : nullptr;
      break;
    case IndexQuery::Pick::last:
      picked = file.last ? &*file.last : nullptr;
      break;
    case IndexQuery::Pick::last_with: {
      auto it = file.by_value.find(query.value);
      picked = it != file.by_value.end() ? &it->second : nullptr;
      break;
    }
  }
  IndexAnswer answer;
  answer.size = file.held ? file.whole_end : id.size;
  answer.ends_whole = file.held || file.whole_end == id.size;
  answer.marked = file.marked;
  answer.seen = id;
  bool read_ok = true;
  if (picked) read_ok = fetch(path, fd, *picked, answer.record.emplace());
  if (read_ok && query.with_last && file.last) read_ok = fetch(path, fd, *file.last, answer.last.emplace());
  if (!read_ok) return unreadable(path, errno != 0 ? errno : EIO);
  return answer;
}

std::optional<IndexAnswer> RecordIndex::unreadable(const std::string& path, int error) {
  erase(by_path_.find(path)->second);
  IndexAnswer answer;
  answer.error = error;
  return answer;
}

void RecordIndex::appended(const std::string& path, const FileIdentity& before, off_t at,
                           std::string_view line, const FileIdentity& after) {
  auto found = by_path_.find(path);
  if (found == by_path_.end()) return;
  FileIndex& file = *found->second;
  if (!file.indexed) return;
  if (!(file.seen == before) || at != file.whole_end) {
    erase(found->second);
    return;
  }
  Scan scan(*this, file);
  scan.line(line, at);
  scan.keep(line, at);
  file.whole_end = at + static_cast<off_t>(line.size()) + 1;
  file.seen = after;
  keep_within_cap(&file);
  if (bytes_ > cap_) {
    drop_index(file);
    file.evicted = true;
  }
}

void RecordIndex::appended_held(const std::string& path, const FileIdentity& before, off_t at,
                                std::string_view line) {
  FileIndex& file = entry_for(path);
  const bool current = file.indexed && !file.evicted && file.seen == before && at == file.whole_end;
  file.held = true;
  if (!current) {
    if (file.indexed) drop_index(file);
    return;
  }
  Scan scan(*this, file);
  scan.line(line, at);
  scan.keep(line, at, true);
  file.whole_end = at + static_cast<off_t>(line.size()) + 1;
}

void RecordIndex::held_written(const std::string& path, const FileIdentity& after) {
  auto found = by_path_.find(path);
  if (found == by_path_.end()) return;
  FileIndex& file = *found->second;
  file.held = false;
  if (!file.indexed || file.whole_end != after.size) {
    erase(found->second);
    return;
  }
  file.seen = after;
  keep_within_cap(&file);
  if (bytes_ > cap_) {
    drop_index(file);
    file.evicted = true;
  }
}

bool RecordIndex::ends_whole(const std::string& path, const FileIdentity& now) const {
  auto found = by_path_.find(path);
  if (found == by_path_.end()) return false;
  const FileIndex& file = *found->second;
  return file.indexed && file.seen == now && file.whole_end == now.size;
}

void RecordIndex::forget(const std::string& path) {
  auto found = by_path_.find(path);
  if (found != by_path_.end() && (!found->second->evicted || found->second->held))
    erase(found->second);
}

void RecordIndex::clear() {
  by_path_.clear();
  files_.clear();
  bytes_ = 0;
}

RecordIndex& record_index() {
  static RecordIndex index;
  return index;
}

std::size_t index_memory_bytes() { return record_index().memory_bytes(); }

}  // namespace kord

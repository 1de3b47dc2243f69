#include "central/store/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "central/store/storage.h"
#include "common/field_string.h"
#include "common/line_reads.h"
#include "common/metrics.h"
#include "common/sys_io.h"

namespace kord {
namespace {

// Backward scans for a torn tail read the file in pieces of this size.
constexpr std::size_t kTailScanPiece = 4096;

const std::vector<RecordKindRow> kRecordKinds = {
    {.kind = RecordKind::person, .name = "person", .area = StorageArea::pesel,
     .journal = kPersonJournal, .slot_size = 0, .working_file = kPersonFile, .tmp_file = nullptr,
     .key = KeyRule::pesel, .key_fields = {"PESEL", {}}, .selector = {}, .value_field = {},
     .dirs = MakeDirs::pesel_levels, .replay = Replay::append, .fields = kUserLineFields,
     .required = kUserLineRequired, .stamped = true},
    {.kind = RecordKind::object, .name = "object", .area = StorageArea::pesel,
     .journal = kObjectJournal, .slot_size = 0, .working_file = kObjectFile, .tmp_file = nullptr,
     .key = KeyRule::pesel, .key_fields = {"PESEL", {}}, .selector = {}, .value_field = {},
     .dirs = MakeDirs::pesel_levels, .replay = Replay::append, .fields = kObjectLineFields,
     .required = std::size(kObjectLineFields), .stamped = false},
    {.kind = RecordKind::company, .name = "company", .area = StorageArea::pesel,
     .journal = kDepartmentJournal, .slot_size = 0, .working_file = kCompanyFile,
     .tmp_file = kCompanyTmpFile, .key = KeyRule::company_numbers, .key_fields = {"NIP", "REGON"},
     .selector = {}, .value_field = {}, .dirs = MakeDirs::pesel_levels,
     .replay = Replay::department, .fields = kCompanyLineFields,
     .required = kCompanyLineFields.size(), .stamped = true},
    {.kind = RecordKind::user, .name = "user", .area = StorageArea::uid32,
     .journal = kUid32Journal, .slot_size = 0, .working_file = kUserFile, .tmp_file = nullptr,
     .key = KeyRule::uid32, .key_fields = {"UIDP", {}}, .selector = "UIDP", .value_field = {},
     .dirs = MakeDirs::last_level, .replay = Replay::append, .fields = kUserLineFields,
     .required = kUserLineRequired, .stamped = true},
    {.kind = RecordKind::node, .name = "node", .area = StorageArea::uid32,
     .journal = kUid32Journal, .slot_size = 0, .working_file = kNodeFile,
     .tmp_file = kNodeTmpFile, .key = KeyRule::uid32, .key_fields = {"UID32", {}},
     .selector = {}, .value_field = {}, .dirs = MakeDirs::last_level,
     .replay = Replay::department, .fields = kNodeLineFields,
     .required = std::size(kNodeLineFields), .stamped = true},
    {.kind = RecordKind::address, .name = "address", .area = StorageArea::uid32,
     .journal = kAddressJournal, .slot_size = kAddressSlotSize, .working_file = kAddressFile,
     .tmp_file = kAddressTmpFile, .key = KeyRule::uid32, .key_fields = {"UID32", {}},
     .selector = {}, .value_field = "IPADDR", .dirs = MakeDirs::last_level,
     .replay = Replay::address, .fields = kAddressSlotFields,
     .required = std::size(kAddressSlotFields), .stamped = false},
    {.kind = RecordKind::start_code, .name = "start code", .area = StorageArea::start,
     .journal = kStartCodeJournal, .slot_size = 0, .working_file = kStartCodeFile,
     .tmp_file = nullptr, .key = KeyRule::start_leaf, .key_fields = {"CODE", {}},
     .selector = {}, .value_field = {}, .dirs = MakeDirs::none, .replay = Replay::append,
     .fields = kStartCodeLineFields, .required = 1, .stamped = false},
};

// A record's field, or nullopt when it is absent (the reader's "NULL" counts as absent).
std::optional<std::string_view> field(std::string_view record, std::string_view key) {
  auto value = find_value(record, key);
  if (value && *value == kNotFoundMark) return std::nullopt;
  return value;
}

bool is_set(const std::optional<std::string_view>& value) { return value && *value != kNoValueMark; }

constexpr std::string_view kAtEnd = "AT=end&";
constexpr std::string_view kReplaces = "REPLACES=";
constexpr std::size_t kHashDigits = 16;

// A journal record fits when its working line does and its placement field is no longer than
// any that journal_record_* write.
bool journal_record_fits(std::string_view record) {
  return !record.empty() && record.size() <= kMaxRecordLine + kMaxPlacementField &&
         !holds_line_break(record);
}

// The record without its placement field, the placement into out. A field counts only as the
// record's last, right after the "&" that closes the line's own last field.
std::string_view take_placement(std::string_view record, RoutedRecord& out) {
  auto ends_field = [&](std::size_t n) { return n < record.size() && record[record.size() - n - 1] == '&'; };
  if (record.ends_with(kAtEnd) && ends_field(kAtEnd.size())) {
    out.placement = Placement::at_end;
    return record.substr(0, record.size() - kAtEnd.size());
  }
  const std::size_t field_size = kReplaces.size() + kHashDigits + 1;
  if (record.size() > field_size && record.back() == '&' && ends_field(field_size)) {
    const std::string_view field = record.substr(record.size() - field_size);
    std::uint64_t hash = 0;
    bool hex = field.starts_with(kReplaces);
    for (std::size_t i = kReplaces.size(); hex && i < kReplaces.size() + kHashDigits; ++i) {
      const char c = field[i];
      const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
      if (digit < 0) hex = false;
      hash = hash << 4 | static_cast<std::uint64_t>(digit < 0 ? 0 : digit);
    }
    if (hex) {
      out.placement = Placement::replaces;
      out.replaces = hash;
      return record.substr(0, record.size() - field_size);
    }
  }
  return record;
}

// The directory of key under rule, with a closing "/"; false when key forms no path.
bool key_directory(const StorageAreas& areas, KeyRule rule, std::string_view key,
                   std::string& dir) {
  switch (rule) {
    case KeyRule::pesel:
    case KeyRule::company_numbers:
      return make_path_pesel(areas, key, dir) == 0;
    case KeyRule::uid32:
      if (!uid32_dir(areas, key, dir)) return false;
      dir += '/';
      return true;
    case KeyRule::start_leaf:
      return start_leaf(areas, key, dir);
  }
  return false;
}

// The letter trees of the UID32 and START areas hold the capitals A to Z at each of their three
// levels: a key whose first three characters are anything else has no place there.
bool in_letter_tree(KeyRule rule, std::string_view key) {
  if (rule != KeyRule::uid32 && rule != KeyRule::start_leaf) return true;
  if (key.size() < 3) return false;
  for (std::size_t i = 0; i < 3; ++i)
    if (key[i] < 'A' || key[i] > 'Z') return false;
  return true;
}

bool path_in_key_directory(const StorageAreas& areas, KeyRule rule, std::string_view key,
                           const char* file, std::string& path) {
  if (!key_directory(areas, rule, key, path)) {
    path.clear();
    return false;
  }
  path += file;
  return true;
}

std::string parent_of(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

bool sync_directory(const std::string& dir) {
  UniqueFd fd = open_file(dir, O_RDONLY | O_DIRECTORY);
  return fd && sync_fd(fd.get(), false);
}

// The open file as the record index knows files; nullopt when fstat fails.
std::optional<FileIdentity> identity_of(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return FileIdentity::of(st);
}

std::string_view current_command = {};

// The journals stay open between requests: nearly every registering request appends to one or
// two of them. Before each use the descriptor is checked against the path (the same file, not
// removed since), so a journal that an operator replaced or removed is opened anew. Each entry
// also knows up to where the file ends with a line this process wrote: while the size is still
// that, its last line is whole and no torn tail needs looking for.
class OpenJournals {
 public:
  struct Opened {
    int fd = -1;
    off_t size = 0;
    bool ends_whole = false;
    bool created = false;
  };

  // The journal at path, opened or, with may_create, created (0644); false with errno on
  // failure.
  bool open(const std::string& path, Opened& out, bool may_create = true) {
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->path != path) continue;
      // The path still names the open file: an inode stays taken while a descriptor holds it,
      // so no other file can have its number. The size is then the open file's own. Its times
      // are not asked for, or each append would stamp the journal anew (end_of_file).
      const std::optional<PathIdentity> named = identity_without_times(path);
      if (named && named->device == it->device && named->inode == it->inode) {
        out = {it->fd.get(), named->size, it->whole_to == named->size, false};
        return true;
      }
      entries_.erase(it);
      break;
    }
    Entry e;
    e.path = path;
    e.fd = open_file(path, O_RDWR | O_APPEND);
    bool created = false;
    if (!e.fd && errno == ENOENT && may_create) {
      e.fd = open_file(path, O_RDWR | O_APPEND | O_CREAT | O_EXCL, 0644);
      created = e.fd.valid();
    }
    if (!e.fd) return false;
    struct stat st;
    if (::fstat(e.fd.get(), &st) != 0) return false;
    const off_t size = st.st_size;
    e.device = st.st_dev;
    e.inode = st.st_ino;
    e.whole_to = created ? 0 : -1;
    out = {e.fd.get(), size, created, created};
    if (entries_.size() >= kMaxOpen) entries_.erase(entries_.begin());
    entries_.push_back(std::move(e));
    return true;
  }

  // The journal now ends with a whole line this process wrote, at size.
  void appended(const std::string& path, off_t size) {
    for (Entry& e : entries_)
      if (e.path == path) e.whole_to = size;
  }

  // What is known of path no longer holds (an undo changed it, or removed it).
  void forget(const std::string& path) {
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->path == path) {
        entries_.erase(it);
        return;
      }
    }
  }

 private:
  static constexpr std::size_t kMaxOpen = 16;
  struct Entry {
    std::string path;
    UniqueFd fd;
    dev_t device = 0;
    ino_t inode = 0;
    off_t whole_to = -1;
  };
  std::vector<Entry> entries_;
};

OpenJournals& open_journals() {
  static OpenJournals journals;
  return journals;
}

// The record files a change appended to last stay open for the next change, which would
// otherwise open and close them again: a department registered again appends to the same two.
// A kept descriptor serves only while the path still names its file (the stat a lookup makes
// anyway tells); a change takes it out and puts it back once it stands, so a change that fails
// or is undone leaves nothing kept. Few are kept: they come out of the descriptors the server
// keeps free for the store.
class KeptRecordFiles {
 public:
  static constexpr std::size_t kMaxKept = 4;

  bool holds(const std::string& path) const {
    return std::any_of(entries_.begin(), entries_.end(),
                       [&](const Entry& e) { return e.path == path; });
  }

  // The kept descriptor of path when named (a stat of path just now) is its file; nothing
  // otherwise. Either way path is no longer kept. unchanged: the file is as the change that
  // kept it left it, ending with that change's whole line.
  UniqueFd take(const std::string& path, const struct stat& named, bool& unchanged) {
    unchanged = false;
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->path != path) continue;
      UniqueFd fd;
      if (it->seen.device == named.st_dev && it->seen.inode == named.st_ino) {
        fd = std::move(it->fd);
        unchanged = FileIdentity::of(named) == it->seen;
      }
      entries_.erase(it);
      return fd;
    }
    return UniqueFd();
  }

  // Keeps fd for path, as seen right after the change's line; false when fd is not to be kept
  // (it then stays with the caller).
  [[nodiscard]] bool keep(const std::string& path, UniqueFd& fd, const FileIdentity& seen) {
    forget(path);
    if (!closes_silently(fd.get(), seen.device)) return false;
    if (entries_.size() >= kMaxKept) entries_.erase(entries_.begin());
    entries_.push_back({path, std::move(fd), seen});
    return true;
  }

  void forget(const std::string& path) {
    std::erase_if(entries_, [&](const Entry& e) { return e.path == path; });
  }

  void clear() { entries_.clear(); }

 private:
  struct Entry {
    std::string path;
    UniqueFd fd;
    FileIdentity seen;  // right after the change's line
  };
  std::vector<Entry> entries_;  // the longest unused first

  // A network file system may report a write that failed only at the close, which a change
  // must see: such files are closed by their change, as always. Asked once per device.
  bool closes_silently(int fd, dev_t device) {
    for (const auto& [d, silent] : devices_)
      if (d == device) return silent;
    struct statfs fs;
    const bool silent = ::fstatfs(fd, &fs) == 0 && !reports_at_close(fs.f_type);
    if (devices_.size() < kDevicesKnown) devices_.emplace_back(device, silent);
    return silent;
  }
  static bool reports_at_close(__fsword_t type) {
    static constexpr __fsword_t kNetworkAndUserSpace[] = {
        0x6969,      // NFS
        0x517B,      // SMB
        static_cast<__fsword_t>(0xFF534D42),  // CIFS
        static_cast<__fsword_t>(0xFE534D42),  // SMB2
        0x5346414F,  // AFS
        0x00C36400,  // Ceph
        0x65735546,  // FUSE
        0x01021997,  // 9P
        0x01161970,  // GFS2
        0x7461636F,  // OCFS2
        0x47504653,  // GPFS
        0x0BD00BD0,  // Lustre
    };
    return std::find(std::begin(kNetworkAndUserSpace), std::end(kNetworkAndUserSpace), type) !=
           std::end(kNetworkAndUserSpace);
  }
  static constexpr std::size_t kDevicesKnown = 8;
  std::vector<std::pair<dev_t, bool>> devices_;
};

KeptRecordFiles& kept_record_files() {
  static KeptRecordFiles kept;
  return kept;
}

// The file of size ends with a whole line (or is empty): no torn tail to cut before an append.
bool ends_with_line_feed(int fd, off_t size) {
  char last = '\n';
  return size == 0 || (pread_full(fd, &last, 1, size - 1) == 1 && last == '\n');
}

// The trail ends with a whole record at end: as the trail last knew it, or by its last byte. A
// trail that knows nothing (none given) is not written to.
bool ends_whole_at(const off_t* known, int fd, off_t end) {
  return known != nullptr && (*known == end || ends_with_line_feed(fd, end));
}

// The working files whose held lines one write may take at most.
constexpr std::size_t kMaxHeldFiles = 8;

// The lines of the held changes, per file in the order they came, and where each file ended
// before them. A journal is looked up by its path again when written (the check every append
// makes); a working file keeps the descriptor its first held change had, and is written only
// while its path still names that file, unchanged.
class HeldChanges {
 public:
  struct Journal {
    std::string path;
    off_t base = 0;
    std::string bytes;
    std::size_t lines = 0;
    int fd = -1;          // once the write has begun
  };
  struct Working {
    std::string path;
    UniqueFd fd;
    FileIdentity base;
    std::string bytes;
    bool begun = false;
  };
  struct Trail {
    int fd = -1;
    std::string path;
    off_t base = 0;
    off_t* ends_whole_at = nullptr;
    std::string bytes;
    bool begun = false;
  };

  bool holding = false;
  bool abandoned = false;
  std::size_t changes = 0;
  std::vector<Journal> journals;
  std::vector<Working> working;
  std::optional<Trail> trail;

  Journal* journal(const std::string& path) { return find(journals, path); }
  Working* working_file(const std::string& path) { return find(working, path); }

  void add_journal(const std::string& path, off_t base, std::string_view line) {
    Journal* j = journal(path);
    if (j == nullptr) j = &journals.emplace_back(Journal{path, base, {}, 0, -1});
    j->bytes.append(line).push_back('\n');
    ++j->lines;
  }
  // Where line goes in the file.
  off_t add_working(const std::string& path, UniqueFd& fd, const FileIdentity& base,
                    std::string_view line) {
    Working* w = working_file(path);
    if (w == nullptr) w = &working.emplace_back(Working{path, std::move(fd), base, {}, false});
    const off_t at = w->base.size + static_cast<off_t>(w->bytes.size());
    w->bytes.append(line).push_back('\n');
    return at;
  }

  bool write(bool sync);

 private:
  template <class Entry>
  static Entry* find(std::vector<Entry>& entries, const std::string& path) {
    for (Entry& e : entries)
      if (e.path == path) return &e;
    return nullptr;
  }
  bool write_journals();
  bool write_working_files();
  bool write_trail();
  bool sync_lasting();
  bool settle_working_files();
  void settle_journals_and_trail();
  void undo();
  void clear();
};

HeldChanges& held_changes() {
  static HeldChanges held;
  return held;
}

bool HeldChanges::write_journals() {
  for (Journal& j : journals) {
    // The journal its path names now, as the held changes found it: else the lines are written
    // again by their requests, one at a time.
    OpenJournals::Opened opened;
    if (!open_journals().open(j.path, opened, false) || opened.size != j.base ||
        !(opened.ends_whole || ends_with_line_feed(opened.fd, opened.size)))
      return false;
    j.fd = opened.fd;
    if (!write_full(j.fd, j.bytes.data(), j.bytes.size())) return false;
  }
  return true;
}

bool HeldChanges::write_working_files() {
  for (Working& w : working) {
    struct stat named;
    if (::stat(w.path.c_str(), &named) != 0 || !(FileIdentity::of(named) == w.base)) return false;
    w.begun = true;
    if (!write_full(w.fd.get(), w.bytes.data(), w.bytes.size())) return false;
  }
  return true;
}

bool HeldChanges::write_trail() {
  if (!trail) return true;
  // A trail reopened meanwhile (logrotate's SIGHUP) no longer knows where it ends: its held
  // records are then written by their requests carried out again, to the new file.
  const off_t end = end_of_file(trail->fd);
  if (end != trail->base || !ends_whole_at(trail->ends_whole_at, trail->fd, end)) return false;
  *trail->ends_whole_at = -1;  // until the write stands
  trail->begun = true;
  return write_full(trail->fd, trail->bytes.data(), trail->bytes.size());
}

bool HeldChanges::sync_lasting() {
  metrics::Timing flush(metrics::histogram(metrics::kJournalFlushSeconds));
  for (const Journal& j : journals)
    if (!sync_fd(j.fd, true)) return false;
  return !trail || sync_fd(trail->fd, true);
}

// Each working file's descriptor kept for the next change (or closed, where a close may report
// a failed write) and its index told of the lines. False when a close fails.
bool HeldChanges::settle_working_files() {
  for (Working& w : working) {
    const std::optional<FileIdentity> after = identity_of(w.fd.get());
    if (after) {
      record_index().held_written(w.path, *after);
      if (kept_record_files().keep(w.path, w.fd, *after)) continue;
    } else {
      record_index().forget(w.path);
    }
    kept_record_files().forget(w.path);
    if (w.fd.close() != 0) return false;
  }
  return true;
}

void HeldChanges::settle_journals_and_trail() {
  std::uint64_t lines = 0;
  for (const Journal& j : journals) {
    open_journals().appended(j.path, j.base + static_cast<off_t>(j.bytes.size()));
    lines += j.lines;
  }
  if (trail) *trail->ends_whole_at = trail->base + static_cast<off_t>(trail->bytes.size());
  metrics::counter(metrics::kJournalAppends).add(lines);
}

bool HeldChanges::write(bool sync) {
  if (changes == 0) return true;
  const bool written = write_journals() && write_working_files() && write_trail() &&
                       (!sync || sync_lasting()) && settle_working_files();
  if (!written) {
    undo();
    return false;
  }
  settle_journals_and_trail();
  clear();
  return true;
}

void HeldChanges::undo() {
  auto undo_failed = [](const std::string& path) {
    const std::string line = "undo failed: " + errno_text(path, errno) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    return false;
  };
  auto cut_back = [&](int fd, const std::string& path, off_t base) {
    return truncate_fd(fd, base) || undo_failed(path);
  };
  if (trail && trail->begun && cut_back(trail->fd, trail->path, trail->base))
    *trail->ends_whole_at = trail->base;
  for (auto w = working.rbegin(); w != working.rend(); ++w) {
    record_index().forget(w->path);
    kept_record_files().forget(w->path);
    if (!w->begun) continue;
    // Kept or closed by a settling that failed at a later file: opened again to be cut back.
    if (!w->fd) w->fd = open_file(w->path, O_WRONLY);
    if (!w->fd)
      undo_failed(w->path);
    else
      cut_back(w->fd.get(), w->path, w->base.size);
  }
  for (auto j = journals.rbegin(); j != journals.rend(); ++j) {
    if (j->fd >= 0) cut_back(j->fd, j->path, j->base);
    open_journals().forget(j->path);
  }
  clear();
}

void HeldChanges::clear() {
  changes = 0;
  journals.clear();
  working.clear();
  trail.reset();
}

}  // namespace

const std::vector<RecordKindRow>& record_kinds() { return kRecordKinds; }

const RecordKindRow& row_of(RecordKind kind) {
  for (const RecordKindRow& row : kRecordKinds)
    if (row.kind == kind) return row;
  return kRecordKinds.front();  // every kind has its row
}

bool working_path(const StorageAreas& areas, RecordKind kind, std::string_view key,
                  std::string& path) {
  const RecordKindRow& row = row_of(kind);
  return path_in_key_directory(areas, row.key, key, row.working_file, path);
}

bool tmp_path(const StorageAreas& areas, RecordKind kind, std::string_view key, std::string& path) {
  const RecordKindRow& row = row_of(kind);
  if (!row.tmp_file) return false;
  return path_in_key_directory(areas, row.key, key, row.tmp_file, path);
}

void journal_path(const StorageAreas& areas, RecordKind kind, std::string& out) {
  const std::string_view journal = row_of(kind).journal;
  out.reserve(areas.list_base.size() + 1 + journal.size());
  out.assign(areas.list_base).append("/").append(journal);
}

std::string journal_path(const StorageAreas& areas, RecordKind kind) {
  std::string path;
  journal_path(areas, kind, path);
  return path;
}

const std::vector<std::string_view>& key_fields_in(StorageArea area) {
  static const auto of_area = [](StorageArea wanted) {
    std::vector<std::string_view> fields;
    for (const RecordKindRow& row : kRecordKinds) {
      if (row.area != wanted) continue;
      for (std::string_view field : row.key_fields)
        if (!field.empty() && std::find(fields.begin(), fields.end(), field) == fields.end())
          fields.push_back(field);
    }
    std::sort(fields.begin(), fields.end());
    return fields;
  };
  static const std::vector<std::string_view> pesel = of_area(StorageArea::pesel);
  static const std::vector<std::string_view> uid32 = of_area(StorageArea::uid32);
  static const std::vector<std::string_view> start = of_area(StorageArea::start);
  switch (area) {
    case StorageArea::pesel: return pesel;
    case StorageArea::uid32: return uid32;
    case StorageArea::start: return start;
  }
  return pesel;
}

bool build_record(RecordKind kind, const RecordFields& fields, std::string& out, LineForm form) {
  const RecordKindRow& row = row_of(kind);
  const FieldLayout layout = form == LineForm::full ? row.fields : row.fields.first(row.required);
  return build_line(layout, fields, row.stamped, out);
}

bool read_record(RecordKind kind, std::string_view line, RecordFields& fields) {
  return take_values(line, row_of(kind).fields, fields);
}

// ---------------------------------------------------------------------------------------------
// Reading.

std::string_view whole_lines(std::string_view content) {
  const std::size_t last = content.rfind('\n');
  return last == std::string_view::npos ? std::string_view() : content.substr(0, last + 1);
}

namespace {

// A record file that exists but cannot be read is the system's failure, not the request's: the
// refusal that follows is logged.
}  // namespace

bool read_records(const std::string& path, std::string& content) {
  note_read_outside_index(path);
  UniqueFd fd = open_file(path, O_RDONLY);
  if (!fd || !read_rest(fd.get(), content, true)) {
    const int err = errno;
    log_unreadable(path, err);
    errno = err;
    return false;
  }
  content.resize(whole_lines(content).size());
  return true;
}

UniqueFd take_kept_record_file(const std::string& path, struct stat& named, bool& unchanged) {
  unchanged = false;
  KeptRecordFiles& kept = kept_record_files();
  if (!kept.holds(path)) return UniqueFd();
  if (::stat(path.c_str(), &named) != 0) {
    kept.forget(path);
    return UniqueFd();
  }
  return kept.take(path, named, unchanged);
}

void drop_kept_record_files() { kept_record_files().clear(); }

UniqueFd open_for_lookup_and_append(const std::string& path, bool& writable) {
  UniqueFd fd = open_file_uncounted(path, O_RDWR | O_APPEND);
  writable = fd.valid();
  if (writable) return fd;
  return open_file(path, O_RDONLY);
}

// ---------------------------------------------------------------------------------------------
// Errors.

std::string StoreError::reason() const {
  if (error == 0) return path.empty() ? std::string("no path") : path + ": no path";
  return errno_text(path, error);
}

CommandScope::CommandScope(std::string_view op) : previous_(current_command) {
  current_command = op;
}
CommandScope::~CommandScope() { current_command = previous_; }
std::string_view CommandScope::current() { return current_command; }

namespace {
RequestRecord* current_record = nullptr;
}  // namespace

RequestRecordScope::RequestRecordScope(RequestRecord* record) : previous_(current_record) {
  current_record = record;
}
RequestRecordScope::~RequestRecordScope() { current_record = previous_; }
RequestRecord* RequestRecordScope::current() { return current_record; }

void set_record_outcome(std::string_view outcome) {
  if (current_record != nullptr) current_record->outcome = outcome;
}

void log_store_error(std::string_view op, const StoreError& e) {
  if (!e.by_system()) return;
  std::string line(op.empty() ? std::string_view("vexaKORD") : op);
  line += ": ";
  line += e.reason();
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

void log_store_error(const StoreError& e) { log_store_error(current_command, e); }

void log_unreadable(const std::string& path, int error) {
  if (error != ENOENT && error != ENOTDIR) log_store_error(StoreError::of(path, error));
}

// ---------------------------------------------------------------------------------------------
// Changing.

HoldScope::HoldScope(bool hold) {
  held_changes().holding = hold;
  held_changes().abandoned = false;
}

HoldScope::~HoldScope() { held_changes().holding = false; }

bool hold_abandoned() { return held_changes().abandoned; }

bool give_up_holding() {
  HeldChanges& held = held_changes();
  if (held.holding) held.abandoned = true;
  return held.holding;
}

std::size_t held_change_count() { return held_changes().changes; }

bool holds_lines_for(const std::string& path) {
  return held_changes().changes != 0 && held_changes().working_file(path) != nullptr;
}

void note_read_outside_index(const std::string& path) {
  HeldChanges& held = held_changes();
  if (held.holding && holds_lines_for(path)) held.abandoned = true;
}

bool write_held_changes(bool sync_to_disk) { return held_changes().write(sync_to_disk); }

Change::Change(const StorageAreas& areas, bool sync_to_disk)
    : areas_(areas), sync_(sync_to_disk), held_(held_changes().holding) {
  // A registration touches five files (two journals, two or three record files, the trail):
  // room for them at once, not four regrowths that move every entry.
  touched_.reserve(kTouchedAtOnce);
}

Change::~Change() {
  if (!finished_) undo();
}

bool Change::reject(Step step, const std::string& path, int error, bool by_request) {
  if (!failed_) {
    failed_ = true;
    error_ = StoreError{path, error, by_request, step};
  }
  undo();
  return false;
}

bool Change::make_dirs(const std::string& path, MakeDirs dirs, bool& missing_level) {
  missing_level = false;
  const std::string dir = parent_of(path);
  auto make = [this](const std::string& d) {
    bool created = false;
    if (!make_directory(d, 0755, created)) return false;
    if (created) made_dirs_.push_back(d);
    return true;
  };
  switch (dirs) {
    case MakeDirs::none:
      missing_level = true;
      errno = ENOENT;
      return false;
    case MakeDirs::last_level:
      if (make(dir)) return true;
      missing_level = errno == ENOENT;  // a letter level the identifier has no place in
      return false;
    case MakeDirs::pesel_levels:
      // The levels below the area's root, each in turn.
      const std::string& root = areas_.pesel_base;
      if (dir.size() <= root.size() || dir.compare(0, root.size(), root) != 0 ||
          dir[root.size()] != '/') {
        errno = EINVAL;
        return false;
      }
      for (std::size_t slash = dir.find('/', root.size() + 1);; slash = dir.find('/', slash + 1)) {
        if (!make(slash == std::string::npos ? dir : dir.substr(0, slash))) return false;
        if (slash == std::string::npos) return true;
      }
  }
  return false;
}

bool Change::open_for_append(const std::string& path, MakeDirs dirs, Touched& t, Step step) {
  t.path = path;
  t.fd = open_file(path, O_RDWR | O_APPEND);
  if (t.fd) {
    t.how = Touched::How::appended;
    return true;
  }
  if (errno != ENOENT) return fail(step, path, errno);
  t.fd = open_file(path, O_RDWR | O_APPEND | O_CREAT | O_EXCL, 0644);
  if (!t.fd && errno == ENOENT) {
    bool missing_level = false;
    if (!make_dirs(path, dirs, missing_level))
      return fail(step, path, errno, missing_level && !t.journal);
    t.fd = open_file(path, O_RDWR | O_APPEND | O_CREAT | O_EXCL, 0644);
  }
  if (!t.fd) return fail(step, path, errno);
  t.how = Touched::How::created;
  return true;
}

bool Change::cut_torn_tail(Touched& t, Step step) {
  const off_t size = t.size_before;
  if (size == 0) return true;
  char last = '\n';
  if (pread_full(t.descriptor(), &last, 1, size - 1) != 1) return fail(step, t.path, errno ? errno : EIO);
  if (last == '\n') return true;
  // The last line feed, found from the end backwards.
  off_t cut = 0;
  char piece[kTailScanPiece];
  for (off_t end = size; end > 0;) {
    const off_t start = end > static_cast<off_t>(sizeof piece) ? end - static_cast<off_t>(sizeof piece) : 0;
    const std::size_t n = static_cast<std::size_t>(end - start);
    if (pread_full(t.descriptor(), piece, n, start) != static_cast<ssize_t>(n))
      return fail(step, t.path, errno ? errno : EIO);
    const void* nl = ::memrchr(piece, '\n', n);
    if (nl) {
      cut = start + (static_cast<const char*>(nl) - piece) + 1;
      break;
    }
    end = start;
  }
  std::string tail(static_cast<std::size_t>(size - cut), '\0');
  if (pread_full(t.descriptor(), tail.data(), tail.size(), cut) != static_cast<ssize_t>(tail.size()))
    return fail(step, t.path, errno ? errno : EIO);
  if (!truncate_fd(t.descriptor(), cut)) return fail(step, t.path, errno);
  t.cut_at = cut;
  t.tail = std::move(tail);
  return true;
}

void Change::adopt(OpenRecordFile file) {
  if (file.fd) adopted_.push_back(std::move(file));
}

bool Change::append(Step step, const std::string& path, std::string_view line, MakeDirs dirs,
                    bool journal) {
  if (failed_) return false;
  // A line that could not be read back as one record, or a path that would lead out of its
  // area, is never written.
  const bool fits = journal ? journal_record_fits(line) : appendable(line);
  if (!fits || path.size() > kMaxPath || !stays_in_area(areas_, path))
    return fail(step, path, 0, true);
  if (held_) return append_held(step, path, line, journal);
  Touched t;
  t.step = step;
  t.path = path;
  t.journal = journal;
  bool ends_whole = false;
  if (journal) {
    OpenJournals::Opened opened;
    if (!open_journals().open(path, opened)) return fail(step, path, errno);
    t.path = path;
    t.how = opened.created ? Touched::How::created : Touched::How::appended;
    t.journal_fd = opened.fd;
    t.size_before = t.cut_at = opened.size;
    ends_whole = opened.ends_whole;
  } else {
    if (!reuse_record_file(path, t, ends_whole)) {
      if (!open_for_append(path, dirs, t, step)) return false;
      if (t.how == Touched::How::appended) {
        // One fstat for the size and what the index compares with.
        t.seen_before = identity_of(t.fd.get());
        if (!t.seen_before) return fail(step, path, errno);
        t.size_before = t.cut_at = t.seen_before->size;
      }
    }
    // A file as the last change left it, or one the index is current with, needs no look at
    // its last byte.
    ends_whole =
        ends_whole || (t.seen_before && record_index().ends_whole(path, *t.seen_before));
  }
  touched_.push_back(std::move(t));
  Touched& mine = touched_.back();
  if (!journal && mine.how == Touched::How::appended && !mine.seen_before)
    mine.seen_before = identity_of(mine.fd.get());
  if (!ends_whole && !cut_torn_tail(mine, step)) return false;
  if (append_line_to(mine.descriptor(), line) != 0) return fail(step, path, errno);
  mine.size_after = mine.cut_at + static_cast<off_t>(line.size()) + 1;
  if (!journal) mine.line.assign(line);
  return true;
}


bool Change::reuse_record_file(const std::string& path, Touched& t, bool& ends_whole) {
  t.how = Touched::How::appended;
  if (auto it = std::find_if(adopted_.begin(), adopted_.end(),
                             [&](const OpenRecordFile& f) { return f.path == path; });
      it != adopted_.end()) {
    // Read by this request a moment ago: its size and last byte are known.
    t.fd = std::move(it->fd);
    t.size_before = t.cut_at = it->size;
    t.seen_before = it->seen;
    ends_whole = it->ends_whole;
    adopted_.erase(it);
    return true;
  }
  struct stat named;
  bool unchanged = false;
  UniqueFd kept = take_kept_record_file(path, named, unchanged);
  if (!kept) return false;
  t.fd = std::move(kept);
  t.seen_before = FileIdentity::of(named);
  t.size_before = t.cut_at = named.st_size;
  ends_whole = unchanged;
  return true;
}

bool Change::give_up_holding(Step step, const std::string& path) {
  held_changes().abandoned = true;
  return fail(step, path, 0);
}

bool Change::append_held(Step step, const std::string& path, std::string_view line,
                         bool journal) {
  HeldChanges& held = held_changes();
  // A request given up (it read a held file outside its index) holds nothing: it is carried
  // out again.
  if (held.abandoned) return give_up_holding(step, path);
  Touched t;
  t.how = Touched::How::appended;
  t.step = step;
  t.path = path;
  t.journal = journal;
  t.held = true;
  t.line.assign(line);
  if (journal) {
    if (held.journal(path) == nullptr) {
      // The check every append makes, and the size the held lines start at.
      OpenJournals::Opened opened;
      if (!open_journals().open(path, opened, false))
        return errno == ENOENT ? give_up_holding(step, path) : fail(step, path, errno);
      if (!opened.ends_whole && !ends_with_line_feed(opened.fd, opened.size))
        return give_up_holding(step, path);
      t.size_before = opened.size;
    }
  } else if (held.working_file(path) == nullptr) {
    // Each held working file keeps its descriptor until the write: few, well within the
    // descriptors kept free for the store.
    const auto own_files = std::count_if(touched_.begin(), touched_.end(),
                                         [](const Touched& mine) { return mine.fd.valid(); });
    if (held.working.size() + static_cast<std::size_t>(own_files) >= kMaxHeldFiles)
      return give_up_holding(step, path);
    bool ends_whole = false;
    if (!reuse_record_file(path, t, ends_whole)) {
      t.fd = open_file(path, O_RDWR | O_APPEND);
      if (!t.fd) return errno == ENOENT ? give_up_holding(step, path) : fail(step, path, errno);
    }
    if (!t.seen_before) t.seen_before = identity_of(t.fd.get());
    if (!t.seen_before) return fail(step, path, errno);
    ends_whole = ends_whole || record_index().ends_whole(path, *t.seen_before) ||
                 ends_with_line_feed(t.fd.get(), t.seen_before->size);
    if (!ends_whole) return give_up_holding(step, path);
  }
  touched_.push_back(std::move(t));
  return true;
}

bool Change::commit_held() {
  HeldChanges& held = held_changes();
  if (held.abandoned)
    return give_up_holding(touched_.empty() ? Step::request_record() : touched_.front().step, {});
  RequestRecord* r = current_record;
  const bool with_record = r != nullptr && !r->written && record_ == nullptr && !touched_.empty();
  off_t trail_end = 0;
  if (with_record) {
    const Step step = touched_.front().step;
    if (held.trail && held.trail->fd != r->fd) return give_up_holding(step, r->path);
    if (!held.trail) {
      trail_end = end_of_file(r->fd);
      if (trail_end < 0) return fail(step, r->path, errno);
      if (!ends_whole_at(r->ends_whole_at, r->fd, trail_end)) return give_up_holding(step, r->path);
    }
  }
  // Nothing fails from here on: the change is held whole.
  for (Touched& t : touched_) {
    if (t.journal) {
      held.add_journal(t.path, t.size_before, t.line);
      continue;
    }
    const HeldChanges::Working* w = held.working_file(t.path);
    const FileIdentity base = w != nullptr ? w->base : *t.seen_before;
    const off_t at = held.add_working(t.path, t.fd, base, t.line);
    record_index().appended_held(t.path, base, at, t.line);
  }
  if (with_record) {
    if (!held.trail) held.trail = HeldChanges::Trail{r->fd, r->path, trail_end, r->ends_whole_at, {}, false};
    held.trail->bytes.append(r->line(r->outcome)).push_back('\n');
    r->written = true;  // with the held changes, or the request is carried out again
  }
  ++held.changes;
  touched_.clear();
  finished_ = true;
  return true;
}

bool Change::replace(Step step, const std::string& path, const std::string& tmp,
                     std::string_view content, std::optional<std::string_view> old_content) {
  if (failed_) return false;
  if (held_) return give_up_holding(step, path);
  Touched t;
  t.how = Touched::How::replaced;
  t.step = step;
  t.path = path;
  t.tmp = tmp;
  if (old_content) t.old_content.emplace(*old_content);
  struct stat st;
  t.mode = ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0644;
  bool renamed = false;
  const bool replaced = replace_file_atomically(path, content, t.mode, tmp, &renamed);
  const int err = errno;
  // The step is undone only once it took effect: a failure after the rename (the directory
  // flush) leaves the new content in place, one before it leaves the file as it was.
  if (renamed) touched_.push_back(std::move(t));
  if (!replaced) return fail(step, path, err, err == ENOENT);
  return true;
}

bool Change::put_slot(Step step, const std::string& path, std::string_view slot,
                      const std::function<bool(std::string_view slot)>& same_subject,
                      bool lasting) {
  if (failed_) return false;
  if (held_) return give_up_holding(step, path);
  Touched t;
  t.how = Touched::How::slot;
  t.step = step;
  t.path = path;
  t.journal = lasting;
  t.fd = open_file(path, O_RDWR);
  bool created = false;
  if (!t.fd && errno == ENOENT) {
    t.fd = open_file(path, O_RDWR | O_CREAT | O_EXCL, 0644);
    created = true;
  }
  if (!t.fd) return fail(step, path, errno);
  const off_t size = file_size(t.fd.get());
  if (size < 0) return fail(step, path, errno);
  std::string content(static_cast<std::size_t>(size), '\0');
  if (pread_full(t.fd.get(), content.data(), content.size(), 0) != size)
    return fail(step, path, errno ? errno : EIO);

  const std::size_t whole = content.size() / slot.size();
  std::size_t at = whole * slot.size();
  for (std::size_t i = 0; i < whole; ++i) {
    if (same_subject(std::string_view(content).substr(i * slot.size(), slot.size()))) {
      at = i * slot.size();
      break;
    }
  }
  if (created) t.how = Touched::How::created;
  t.size_before = size;
  t.slot_at = static_cast<off_t>(at);
  t.tail = content.substr(std::min(at, content.size()), slot.size());
  touched_.push_back(std::move(t));
  Touched& mine = touched_.back();
  if (!pwrite_full(mine.descriptor(), slot.data(), slot.size(), static_cast<off_t>(at)))
    return fail(step, path, errno);
  return true;
}

bool Change::append_request_record(Step step) {
  if (failed_) return false;
  RequestRecord* r = current_record;
  if (r == nullptr || r->written || record_ != nullptr) return true;
  if (held_) return give_up_holding(step, r->path);  // a held change's record is held with it
  Touched t;
  t.how = Touched::How::appended;
  t.step = step;
  t.path = r->path;
  t.journal = true;  // flushed with the journals
  // The trail's own descriptor: an undo cuts the file it was written to, also when logrotate
  // has moved it meanwhile.
  t.journal_fd = r->fd;
  t.request_record = true;
  // Appended on every request: its size without asking for its times (end_of_file).
  t.size_before = t.cut_at = end_of_file(r->fd);
  if (t.size_before < 0) return fail(step, r->path, errno);
  const bool whole = r->ends_whole_at != nullptr && *r->ends_whole_at == t.size_before;
  if (r->ends_whole_at != nullptr) *r->ends_whole_at = -1;  // until this change stands
  touched_.push_back(std::move(t));
  Touched& mine = touched_.back();
  if (!whole && !cut_torn_tail(mine, step)) return false;
  const std::string line = r->line(r->outcome);
  if (append_line_to(r->fd, line) != 0) return fail(step, r->path, errno);
  mine.size_after = mine.cut_at + static_cast<off_t>(line.size()) + 1;
  record_ = r;
  return true;
}

bool Change::commit() {
  if (failed_) return false;
  if (held_) return commit_held();
  if (!touched_.empty() && !append_request_record(touched_.front().step)) return false;
  if (sync_) {
    metrics::Timing flush(metrics::histogram(metrics::kJournalFlushSeconds));
    for (Touched& t : touched_) {
      if (!t.journal || t.descriptor() < 0) continue;
      if (!sync_fd(t.descriptor(), true)) return fail(t.step, t.path, errno);
      if (t.how == Touched::How::created && !sync_directory(parent_of(t.path)))
        return fail(t.step, parent_of(t.path), errno);
    }
    const Step step = touched_.empty() ? Step::request_record() : touched_.front().step;
    for (const std::string& dir : made_dirs_)
      if (!sync_directory(parent_of(dir))) return fail(step, parent_of(dir), errno);
  }
  for (Touched& t : touched_) {
    if (!t.journal && t.fd && t.how == Touched::How::appended) t.seen_after = identity_of(t.fd.get());
    // A record file appended to stays open for the next change, where its file system reports
    // nothing at a close.
    if (stays_open(t) && kept_record_files().keep(t.path, t.fd, *t.seen_after)) continue;
    if (!t.journal) kept_record_files().forget(t.path);
    if (t.fd && t.fd.close() != 0) return fail(t.step, t.path, errno);
  }
  for (const Touched& t : touched_) {
    if (t.journal_fd >= 0 && !t.request_record) open_journals().appended(t.path, t.size_after);
    tell_index(t);
  }
  metrics::counter(metrics::kJournalAppends)
      .add(static_cast<std::uint64_t>(std::count_if(touched_.begin(), touched_.end(),
                                                    [](const Touched& t) { return t.journal; })));
  finished_ = true;
  if (record_ != nullptr) {
    record_->written = true;
    for (const Touched& t : touched_)
      if (t.request_record && record_->ends_whole_at != nullptr)
        *record_->ends_whole_at = t.size_after;
  }
  return true;
}

bool Change::stays_open(const Touched& t) {
  return !t.journal && t.fd && t.how == Touched::How::appended && t.seen_after;
}

void Change::tell_index(const Touched& t) {
  if (t.journal) return;
  if (t.how == Touched::How::appended && t.seen_before && t.seen_after)
    record_index().appended(t.path, *t.seen_before, t.cut_at, t.line, *t.seen_after);
  else
    record_index().forget(t.path);
}

bool Change::undo_one(Touched& t) {
  using How = Touched::How;
  if (t.journal_fd >= 0 && !t.request_record)
    open_journals().forget(t.path);  // the descriptor closes with it
  if (!t.journal) {
    record_index().forget(t.path);
    kept_record_files().forget(t.path);  // kept by a commit that failed at a later file
  }
  switch (t.how) {
    case How::created:
      t.fd.reset();
      return remove_file(t.path) || errno == ENOENT;
    case How::appended:
    case How::slot: {
      // A journal's descriptor is gone with the entry just forgotten.
      if (!t.fd && !t.request_record) t.fd = open_file(t.path, O_WRONLY);
      if (!t.fd && !t.request_record) return false;
      const int fd = t.request_record ? t.journal_fd : t.fd.get();
      if (t.how == How::appended)
        return truncate_fd(fd, t.cut_at) &&
               (t.tail.empty() || pwrite_full(fd, t.tail.data(), t.tail.size(), t.cut_at));
      return (t.tail.empty() || pwrite_full(fd, t.tail.data(), t.tail.size(), t.slot_at)) &&
             truncate_fd(fd, t.size_before);
    }
    case How::replaced:
      if (!t.old_content) return remove_file(t.path) || errno == ENOENT;
      return replace_file_atomically(t.path, *t.old_content, t.mode, t.tmp);
  }
  return false;
}

void Change::undo() {
  finished_ = true;  // undone once: the destructor has nothing left to do
  while (!touched_.empty()) {
    Touched& t = touched_.back();
    if (!t.held && !undo_one(t)) {
      const std::string line = "undo failed: " + errno_text(t.path, errno) + "\n";
      std::fwrite(line.data(), 1, line.size(), stderr);
    }
    touched_.pop_back();
  }
}

// ---------------------------------------------------------------------------------------------
// Filing.

RecordPaths paths_of(const StorageAreas& areas, const RecordKindRow& row,
                     std::string_view record) {
  RecordPaths out;
  for (std::uint8_t i = 0; i < std::size(row.key_fields) && !row.key_fields[i].empty(); ++i) {
    auto key = field(record, row.key_fields[i]);
    if (row.key == KeyRule::company_numbers && !is_set(key)) continue;  // no file under it
    if (!key) {
      out.failure = PathFailure::no_key;
      out.key = i;
      return out;
    }
    std::string path;
    if (!path_in_key_directory(areas, row.key, *key, row.working_file, path) ||
        !in_letter_tree(row.key, *key)) {
      out.failure = PathFailure::no_path;
      out.key = i;
      return out;
    }
    out.files.push_back({std::move(path), i});
  }
  return out;
}

bool file_records(Change& change, std::initializer_list<Filing> records) {
  if (change.failed()) return false;
  // Every path is known before the first byte is written.
  std::vector<RecordPaths> paths;
  paths.reserve(records.size());
  for (const Filing& r : records) {
    RecordPaths p = paths_of(change.areas(), row_of(r.kind), r.line);
    if (p.failure != PathFailure::none) return change.reject(Step::file_of(r.kind, p.key), {}, 0);
    paths.push_back(std::move(p));
  }
  // One buffer for the journal records and one for the journals' paths, reused by each record.
  std::string record, journal;
  for (const Filing& r : records) {
    const bool placed = row_of(r.kind).replay == Replay::department;
    if (placed) record.assign(r.line).append(kAtEnd);
    journal_path(change.areas(), r.kind, journal);
    const std::string_view text = placed ? std::string_view(record) : r.line;
    if (!change.append(Step::journal_of(r.kind), journal, text, MakeDirs::none, true))
      return false;
  }
  std::size_t n = 0;
  for (const Filing& r : records) {
    const RecordKindRow& row = row_of(r.kind);
    for (const WorkingFile& file : paths[n++].files)
      if (!change.append(Step::file_of(r.kind, file.key), file.path, r.line, row.dirs, false))
        return false;
  }
  return true;
}

namespace {

std::string address_slot(std::string_view text) {
  std::string slot(kAddressSlotSize, '0');
  std::memcpy(slot.data(), text.data(), std::min(text.size(), slot.size()));
  if (text.size() < slot.size()) slot[text.size()] = '\0';
  return slot;
}

// The UID32 value of a slot: after its first "UID32=" up to the next "&".
std::string_view slot_uid32(std::string_view slot) {
  auto start = slot.find("UID32=");
  if (start == std::string_view::npos) return {};
  start += 6;
  auto end = slot.find('&', start);
  if (end == std::string_view::npos) return {};
  return slot.substr(start, end - start);
}

}  // namespace

bool file_address(Change& change, std::string_view uid32, std::string_view address) {
  if (change.failed()) return false;
  constexpr Step kFile = Step::file_of(RecordKind::address);
  std::string path, tmp;
  const StorageAreas& areas = change.areas();
  if (!working_path(areas, RecordKind::address, uid32, path) ||
      !tmp_path(areas, RecordKind::address, uid32, tmp))
    return change.reject(kFile, {}, 0);
  // The directory is the department's: an address is never recorded for a UID32 that has none.
  if (!is_directory(parent_of(path))) return change.reject(kFile, path, ENOENT, true);
  RecordFields fields;
  fields.uid32.assign(uid32);
  fields.ipaddr.assign(address);
  std::string text;
  if (!build_record(RecordKind::address, fields, text)) return change.reject(kFile, {}, 0);
  std::optional<std::string> old;
  std::string content;
  if (read_file(path, content))
    old = std::move(content);
  else if (errno != ENOENT)
    return change.reject(kFile, path, errno);
  std::string line = "IPADDR=";
  line.append(address).append("&\n");
  if (!change.replace(kFile, path, tmp, line, old)) return false;
  return change.put_slot(
      Step::journal_of(RecordKind::address), journal_path(areas, RecordKind::address),
      address_slot(text), [uid32](std::string_view s) { return slot_uid32(s) == uid32; }, true);
}

bool rewrite_records(Change& change, RecordKind kind, std::string_view key,
                     std::string_view content, std::optional<std::string_view> old_content,
                     const std::vector<std::string>& journal_lines) {
  if (change.failed()) return false;
  std::string path, tmp;
  const StorageAreas& areas = change.areas();
  if (!working_path(areas, kind, key, path) || !tmp_path(areas, kind, key, tmp))
    return change.reject(Step::file_of(kind), {}, 0);
  if (!change.replace(Step::file_of(kind), path, tmp, content, old_content)) return false;
  for (const std::string& line : journal_lines)
    if (!change.append(Step::journal_of(kind), journal_path(areas, kind), line, MakeDirs::none,
                       true))
      return false;
  return true;
}

// ---------------------------------------------------------------------------------------------
// Replaying.

RoutedRecord route_record(const StorageAreas& areas, const RecordKindRow& first,
                          std::string_view record) {
  RoutedRecord out;
  const auto& rows = kRecordKinds;
  auto it = std::find_if(rows.begin(), rows.end(),
                         [&](const RecordKindRow& r) { return &r == &first; });
  if (first.slot_size != 0) record = record.substr(0, record.find('\0'));
  const RecordKindRow* row = nullptr;
  for (; it != rows.end() && std::string_view(it->journal) == first.journal; ++it) {
    if (it->selector.empty() || field(record, it->selector)) {
      row = &*it;
      break;
    }
  }
  if (!row) row = &first;  // a selector that nothing meets: the first row's refusals speak
  out.row = row;
  if (row->replay == Replay::department) record = take_placement(record, out);

  RecordPaths paths = paths_of(areas, *row, record);
  if (paths.failure == PathFailure::no_key) {
    out.failure = RouteFailure::no_key;
    return out;
  }
  if (!row->value_field.empty()) {
    auto value = field(record, row->value_field);
    if (!value) {
      out.failure = RouteFailure::no_value;
      return out;
    }
    out.line.assign(row->value_field).append("=").append(*value).append("&");
  } else {
    out.line.assign(record);
  }
  if (paths.failure == PathFailure::no_path) {
    out.failure = RouteFailure::no_path;
    out.line.clear();
    return out;
  }
  for (WorkingFile& file : paths.files) out.paths.push_back(std::move(file.path));
  return out;
}

namespace {
std::size_t journal_line_limit = kMaxJournalLine;
}  // namespace

std::size_t set_journal_line_limit(std::size_t limit) {
  const std::size_t previous = journal_line_limit;
  journal_line_limit = limit == 0 ? kMaxJournalLine : limit;
  return previous;
}

JournalReader::JournalReader(const std::string& path, std::size_t slot_size)
    : fd_(open_regular_file(path)), slot_size_(slot_size), max_line_(journal_line_limit) {
  if (!fd_) error_ = errno;
}

void JournalReader::fill() {
  buffer_.erase(0, start_);
  scanned_ -= start_;
  start_ = 0;
  const std::size_t kept = buffer_.size();
  buffer_.resize(kept + kPiece);
  ssize_t n = read_full(fd_.get(), buffer_.data() + kept, kPiece);
  if (n < 0) {
    failed_ = true;
    error_ = errno;
    n = 0;
  }
  buffer_.resize(kept + static_cast<std::size_t>(n));
  if (static_cast<std::size_t>(n) < kPiece) at_end_ = true;  // read_full is short only at the end
}

bool JournalReader::next(std::string_view& record) {
  overlong_ = false;
  if (!fd_ || failed_) return false;
  for (;;) {
    if (slot_size_ != 0) {
      if (buffer_.size() - start_ >= slot_size_) {
        record = std::string_view(buffer_).substr(start_, slot_size_);
        start_ += slot_size_;
        scanned_ = start_;
        ++number_;
        return true;
      }
    } else {
      const std::size_t end = buffer_.find('\n', scanned_);
      if (end != std::string::npos) {
        overlong_ = skipped_ != 0 || end - start_ > max_line_;
        record = overlong_ ? std::string_view() : std::string_view(buffer_).substr(start_, end - start_);
        skipped_ = 0;
        start_ = scanned_ = end + 1;
        ++number_;
        return true;
      }
      scanned_ = buffer_.size();
      // A line past the limit is no record: its bytes are counted, never kept.
      if (buffer_.size() - start_ > max_line_) {
        skipped_ += buffer_.size() - start_;
        start_ = scanned_ = buffer_.size();
      }
    }
    if (at_end_) {
      torn_ = skipped_ + (buffer_.size() - start_);
      return false;
    }
    fill();
    if (failed_) return false;
  }
}

std::vector<const RecordKindRow*> journal_groups() {
  std::vector<const RecordKindRow*> groups;
  for (const RecordKindRow& row : kRecordKinds)
    if (groups.empty() || std::string_view(groups.back()->journal) != row.journal)
      groups.push_back(&row);
  return groups;
}

std::optional<DepartmentKey> department_of(std::string_view record) {
  auto uid32 = field(record, "UID32");
  auto dep = field(record, "DEP");
  auto euid = field(record, "EUID");
  if (!uid32 || !dep || !euid) return std::nullopt;
  return DepartmentKey{*uid32, *dep, *euid};
}

bool replace_department_line(std::string& content, const DepartmentKey& key, std::size_t nth,
                             std::string_view line) {
  std::string rewritten;
  rewritten.reserve(content.size() + line.size());
  LineReads lines(content);
  std::size_t seen = 0;
  bool replaced = false;
  while (auto read = lines.next()) {
    std::string_view old = *read;
    auto old_key = department_of(old);
    if (!replaced && old_key && old_key->uid32 == key.uid32 && old_key->dep == key.dep &&
        seen++ == nth) {
      old = line;
      replaced = true;
    }
    rewritten.append(old).push_back('\n');
  }
  if (!replaced) return false;
  content = std::move(rewritten);
  return true;
}

std::uint64_t line_hash(std::string_view old_line) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;  // FNV-1a, 64 bits: the same on every build
  for (const char c : old_line) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

std::string journal_record_at_end(std::string_view line) {
  std::string record;
  record.reserve(line.size() + kAtEnd.size());
  record.assign(line).append(kAtEnd);
  return record;
}

std::string journal_record_replacing(std::string_view line, std::string_view old_line) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string record(line);
  record.append(kReplaces);
  const std::uint64_t hash = line_hash(old_line);
  for (int shift = 4 * (kHashDigits - 1); shift >= 0; shift -= 4)
    record.push_back(kDigits[(hash >> shift) & 0xf]);
  record.push_back('&');
  return record;
}

bool Replayer::apply(const RoutedRecord& record) {
  misplaced_.clear();
  if (!record.row) return true;
  for (const std::string& path : record.paths) {
    const bool ok = record.row->replay == Replay::department
                        ? apply_department(path, record)
                        : target_.append(path, record.line, record.row->dirs);
    if (!ok) return false;
  }
  return true;
}

// A record says where its line stands: at the end, or in place of the first line of the file
// whose text it names (a block rewrites lines in place and journals each rebuilt line with the
// old one's hash). The EUIDs of each department's lines are followed throughout, for the
// records of older journals, which say nothing.
bool Replayer::apply_department(const std::string& path, const RoutedRecord& record) {
  const std::string_view line = record.line;
  const MakeDirs dirs = record.row->dirs;
  auto key = department_of(line);
  if (!key) return target_.append(path, line, dirs);
  // A line feed never stands in a path or a field value.
  std::string index = path;
  index.append("\n").append(key->uid32).append("\n").append(key->dep);
  std::vector<std::string>& euids = euids_[index];
  if (record.placement == Placement::unmarked) return apply_unmarked(path, *key, line, dirs, euids);
  if (record.placement == Placement::replaces) {
    std::size_t nth = 0;
    bool found = false;
    const bool ok = target_.rewrite(path, [&](std::string& content) {
      std::string rewritten;
      rewritten.reserve(content.size() + line.size());
      LineReads lines(content);
      std::size_t seen = 0;
      while (auto read = lines.next()) {
        std::string_view old = *read;
        auto old_key = department_of(old);
        const bool same_department =
            old_key && old_key->uid32 == key->uid32 && old_key->dep == key->dep;
        if (!found && same_department && line_hash(old) == record.replaces) {
          old = line;
          found = true;
          nth = seen;
        }
        if (same_department) ++seen;
        rewritten.append(old).push_back('\n');
      }
      if (found) content = std::move(rewritten);
      return found;
    });
    // Not found, or the file is not there yet: the line goes to the end.
    if (found) {
      if (ok && nth < euids.size()) euids[nth].assign(key->euid);
      return ok;
    }
    misplaced_.push_back(path);  // the line it replaces is not there: it is kept at the end
  }
  euids.emplace_back(key->euid);
  return target_.append(path, line, dirs);
}

// The rule of records that say nothing of their place: a record of a department that the file
// already holds under another EUID takes the place of the first such line instead of following
// it. Every other record is appended.
bool Replayer::apply_unmarked(const std::string& path, const DepartmentKey& key,
                              std::string_view line, MakeDirs dirs,
                              std::vector<std::string>& euids) {
  for (std::size_t nth = 0; nth < euids.size(); ++nth) {
    if (euids[nth] == key.euid) continue;
    euids[nth].assign(key.euid);
    return target_.rewrite(path, [&](std::string& content) {
      return replace_department_line(content, key, nth, line);
    });
  }
  euids.emplace_back(key.euid);
  return target_.append(path, line, dirs);
}

}  // namespace kord

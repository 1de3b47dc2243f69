// "restore_files_local": throws the working files of the PESEL, UID32 and START areas away and
// writes them anew from the LIST journals, record by record, each line byte for byte into the
// file its journal names.
//
// Clearing works on directory descriptors: every entry below an area's own path is opened with
// O_NOFOLLOW and removed with unlinkat, so a symbolic link planted anywhere in an area is removed
// as a link and nothing outside the area is ever reached.

#include "central/commands/restore.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "central/commands/commands.h"
#include "central/store/idcounter.h"
#include "central/store/identifiers.h"
#include "central/store/record_index.h"
#include "central/commands/replies.h"
#include "central/store/storage.h"
#include "central/store/store.h"
#include "common/field_string.h"
#include "common/installation.h"
#include "common/sys_io.h"
#include "common/unique_fd.h"

namespace kord {
namespace {

constexpr std::string_view kOp = "restore_files_local";

// The restore's refusals for the records of each kind.
struct KindRefusals {
  RecordKind kind;
  std::string_view no_journal, no_key, no_value, no_write;
};
constexpr KindRefusals kKindRefusals[] = {
    {RecordKind::person, "no_file[1]", "incorrect_qvector[1]", {}, "no_file[2]"},
    {RecordKind::object, "no_file[3]", "incorrect_qvector[2]", {}, "no_file[4]"},
    {RecordKind::company, "no_file[5]", {}, {}, "no_file[6]"},
    {RecordKind::user, "no_file[7]", "incorrect_qvector[4]", {}, "no_file[8]"},
    {RecordKind::node, "no_file[7]", "incorrect_qvector[4]", {}, "no_file[8]"},
    {RecordKind::address, "no_file[9]", "incorrect_qvector[5]", "incorrect_qvector[6]",
     "no_file[10]"},
    {RecordKind::start_code, "no_file[11]", "incorrect_qvector[7]", {}, "no_file[12]"},
};

// ---------------------------------------------------------------------------------------------
// Removal without following links.

constexpr int kDirectoryOpenFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

struct Entry {
  std::string name;
  unsigned char type;
};

// The first failure of a clearing step: the path and the system's reason. Later steps of the
// same walk stop as soon as one failed.
class Clearing {
 public:
  bool failed() const { return failure_.has_value(); }
  // Records the failure of path with errno err (the first one counts); always false.
  bool fail(std::string path, int err) {
    if (!failure_) failure_ = StoreError::of(std::move(path), err);
    return false;
  }
  bool fail_in(std::string_view dir, const char* name, int err) {
    return fail(path_in(dir, name), err);
  }
  static std::string path_in(std::string_view dir, const char* name) {
    return std::string(dir).append("/").append(name);
  }
  std::optional<StoreError> result() { return std::move(failure_); }

 private:
  std::optional<StoreError> failure_;
};

// A removal by descriptor, through the write-fault seam; one already gone is no failure.
bool unlink_entry(int dir_fd, std::string_view dir, const char* name, int flags,
                  Clearing& clearing) {
  if (write_fault_now(Clearing::path_in(dir, name)) ||
      (::unlinkat(dir_fd, name, flags) != 0 && errno != ENOENT))
    return clearing.fail_in(dir, name, errno);
  return true;
}

// The entries of an open directory, "." and ".." left out. Read whole before anything is
// removed, so that removals never disturb the reading. Read straight with getdents64: most
// directories met here are empty leaves, and a DIR stream would cost four more calls each.
bool list_entries(int dir_fd, const std::string& dir, bool keep_dot_names,
                  std::vector<Entry>& entries, Clearing& clearing) {
  entries.clear();
  alignas(dirent64) char buffer[8192];
  for (;;) {
    ssize_t n = ::getdents64(dir_fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return clearing.fail(dir, errno);
    if (n == 0) return true;
    for (ssize_t at = 0; at < n;) {
      const auto* e = reinterpret_cast<const dirent64*>(buffer + at);
      at += e->d_reclen;
      const char* name = e->d_name;
      if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
      if (keep_dot_names && name[0] == '.') continue;
      entries.push_back({name, e->d_type});
    }
  }
}

bool remove_contents(int dir_fd, const std::string& dir, bool keep_dot_names, Clearing& clearing);

// Removes one entry of dir_fd and, for a directory, everything below it.
bool remove_entry(int dir_fd, const std::string& dir, const std::string& name, unsigned char type,
                  Clearing& clearing) {
  if (type == DT_UNKNOWN) {
    struct stat st;
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
      return errno == ENOENT || clearing.fail_in(dir, name.c_str(), errno);
    type = S_ISDIR(st.st_mode) ? DT_DIR : DT_REG;
  }
  if (type == DT_DIR) {
    UniqueFd child(::openat(dir_fd, name.c_str(), kDirectoryOpenFlags));
    if (child) {
      if (!remove_contents(child.get(), dir + "/" + name, false, clearing)) return false;
    } else if (errno == ENOENT) {
      return true;
    } else if (errno != ENOTDIR && errno != ELOOP) {
      return clearing.fail_in(dir, name.c_str(), errno);
    }
    if (write_fault_now(dir + "/" + name)) return clearing.fail_in(dir, name.c_str(), errno);
    if (::unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) return true;
    if (errno != ENOTDIR) return clearing.fail_in(dir, name.c_str(), errno);
    // Replaced by a non-directory since it was listed: removed as what it is now.
  }
  return unlink_entry(dir_fd, dir, name.c_str(), 0, clearing);
}

// Empties a directory. keep_dot_names spares names beginning with ".", as "rm -fr dir/*" does.
bool remove_contents(int dir_fd, const std::string& dir, bool keep_dot_names, Clearing& clearing) {
  std::vector<Entry> entries;
  if (!list_entries(dir_fd, dir, keep_dot_names, entries, clearing)) return false;
  for (const Entry& e : entries)
    if (!remove_entry(dir_fd, dir, e.name, e.type, clearing)) return false;
  return true;
}

// The letter-tree directory name below parent_fd, opened without following a link; a missing
// one is created (0755). A symbolic link standing in its place is removed as a link and a
// directory made instead. Anything else standing there, or a directory that cannot be made,
// is a failure: the files of that letter could not be rebuilt.
UniqueFd open_tree_directory(int parent_fd, std::string_view parent, const char* name,
                             Clearing& clearing) {
  UniqueFd fd(::openat(parent_fd, name, kDirectoryOpenFlags));
  if (fd) return fd;
  struct stat st;
  if (::fstatat(parent_fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (!S_ISLNK(st.st_mode)) {
      clearing.fail_in(parent, name, S_ISDIR(st.st_mode) ? errno : ENOTDIR);
      return fd;
    }
    if (!unlink_entry(parent_fd, parent, name, 0, clearing)) return fd;
  }
  if (write_fault_now(Clearing::path_in(parent, name)) ||
      (::mkdirat(parent_fd, name, 0755) != 0 && errno != EEXIST)) {
    clearing.fail_in(parent, name, errno);
    return fd;
  }
  fd.reset(::openat(parent_fd, name, kDirectoryOpenFlags));
  if (!fd) clearing.fail_in(parent, name, errno);
  return fd;
}

// Deletes the marker file and writes it anew, its one line the area's name; a link in its place
// goes as a link. Not flushed to disk: the server never reads it, and a flush here would wait
// for the journal commit of the whole tree renewal (160 to 700 ms measured on a busy disk).
bool renew_area_marker(int root_fd, const std::string& area, std::string_view marker,
                       Clearing& clearing) {
  if (!unlink_entry(root_fd, area, kAreaMarkerFile, 0, clearing)) return false;
  UniqueFd fd;
  if (!write_fault_now(area + "/" + kAreaMarkerFile))
    fd.reset(::openat(root_fd, kAreaMarkerFile,
                      O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  std::string line(marker);
  line += '\n';
  if (!fd || !write_full(fd.get(), line.data(), line.size()) || fd.close() != 0)
    return clearing.fail_in(area, kAreaMarkerFile, errno);
  return true;
}

// Marker, then the 26 + 676 + 17,576 directories of the tree in alphabetical order, each
// third-level directory emptied as soon as it is reached. The tree is walked by descriptor
// rather than by path, so no directory is ever made or emptied through a planted link. Stops
// at the first step that fails.
std::optional<StoreError> renew_letter_tree(const std::string& area, std::string_view marker) {
  Clearing clearing;
  UniqueFd root;
  if (!make_area_directory(area) || !(root = open_file(area, O_RDONLY | O_DIRECTORY))) {
    clearing.fail(area, errno);
    return clearing.result();
  }
  if (!renew_area_marker(root.get(), area, marker, clearing)) return clearing.result();
  // The paths, for the log lines only: "area/X/Y/Z", its letter places rewritten in turn.
  char name[2] = {'A', '\0'};
  std::string leaf_path = area + "/A/A/A";
  const std::string_view first_path(leaf_path.data(), area.size() + 2);
  const std::string_view second_path(leaf_path.data(), area.size() + 4);
  for (char a = 'A'; a <= 'Z'; ++a) {
    name[0] = leaf_path[area.size() + 1] = a;
    UniqueFd first = open_tree_directory(root.get(), area, name, clearing);
    if (!first) return clearing.result();
    for (char b = 'A'; b <= 'Z'; ++b) {
      name[0] = leaf_path[area.size() + 3] = b;
      UniqueFd second = open_tree_directory(first.get(), first_path, name, clearing);
      if (!second) return clearing.result();
      for (char c = 'A'; c <= 'Z'; ++c) {
        name[0] = leaf_path[area.size() + 5] = c;
        UniqueFd leaf = open_tree_directory(second.get(), second_path, name, clearing);
        if (!leaf || !remove_contents(leaf.get(), leaf_path, true, clearing))
          return clearing.result();
      }
    }
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// Writing the rebuilt files.

// Why a write of the rebuild failed: the file (or directory) and the system's reason.
struct WriteFailure {
  std::string path;
  int error = 0;
  void set(const std::string& p, int err) {
    if (error != 0) return;
    path = p;
    error = err != 0 ? err : EIO;
  }
};

// The files a step appends to. Consecutive records for one file go out in one write; a file
// stays open while records keep coming for it. A path is held by at most one slot, so the
// lines of each file reach it in journal order.
template <std::size_t kSlots>
class AppendTargets {
 public:
  explicit AppendTargets(WriteFailure& failure) : failure_(failure) {}
  ~AppendTargets() { (void)flush_all(); }

  // Adds line and a line feed to the file at path; false when it cannot be opened or written.
  [[nodiscard]] bool append(const std::string& path, std::string_view line) {
    Slot* slot = find_or_open(path);
    if (!slot) return false;
    slot->pending.append(line);
    slot->pending.push_back('\n');
    if (slot->pending.size() >= kFlushSize) return flush(*slot);
    return true;
  }

  // Writes everything held back; false when a write failed.
  [[nodiscard]] bool flush_all() {
    bool ok = true;
    for (Slot& s : slots_) ok = close(s) && ok;
    return ok;
  }

 private:
  static constexpr std::size_t kFlushSize = 1 << 16;

  struct Slot {
    std::string path;
    UniqueFd fd;
    std::string pending;
    unsigned long last_use = 0;
  };

  Slot* find_or_open(const std::string& path) {
    ++clock_;
    Slot* victim = nullptr;  // a free slot, else the one used longest ago
    for (Slot& s : slots_) {
      if (s.fd && s.path == path) {
        s.last_use = clock_;
        return &s;
      }
      if (!victim || (victim->fd && (!s.fd || s.last_use < victim->last_use))) victim = &s;
    }
    if (!close(*victim)) return nullptr;
    victim->fd = open_file(path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW, 0644);
    if (!victim->fd) {
      failure_.set(path, errno);
      return nullptr;
    }
    victim->path = path;
    victim->last_use = clock_;
    return victim;
  }

  bool flush(Slot& s) {
    bool ok = write_full(s.fd.get(), s.pending.data(), s.pending.size());
    if (!ok) failure_.set(s.path, errno);
    s.pending.clear();
    return ok;
  }

  bool close(Slot& s) {
    if (!s.fd) return true;
    bool ok = flush(s);
    if (s.fd.close() != 0) {
      failure_.set(s.path, errno);
      ok = false;
    }
    s.path.clear();
    return ok;
  }

  std::array<Slot, kSlots> slots_;
  unsigned long clock_ = 0;
  WriteFailure& failure_;
};

// A replay answers an empty code on success, or its refusal code.
using Code = std::string_view;

// Directories made during this run, so that each is created once. A directory that cannot be
// made is the failure of the record that needed it.
class DirectoryCache {
 public:
  DirectoryCache(const StorageAreas& areas, WriteFailure& failure)
      : pesel_root_(areas.pesel_base), failure_(failure) {}

  // The directory of path made as dirs allows, on first use; false when a level cannot be made.
  [[nodiscard]] bool make_for(const std::string& path, MakeDirs dirs) {
    if (dirs == MakeDirs::none) return true;
    const std::string dir = path.substr(0, path.rfind('/'));
    if (made_.count(dir) != 0) return true;
    if (dirs == MakeDirs::last_level) return make(dir);
    // The PESEL levels below the area's root, each in turn.
    for (std::size_t slash = dir.find('/', pesel_root_.size() + 1);;
         slash = dir.find('/', slash + 1)) {
      const std::string level = slash == std::string::npos ? dir : dir.substr(0, slash);
      if (made_.count(level) == 0 && !make(level)) return false;
      if (slash == std::string::npos) return true;
    }
  }

 private:
  bool make(const std::string& dir) {
    if (write_fault_now(dir) || (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST)) {
      failure_.set(dir, errno);
      return false;
    }
    made_.insert(dir);
    return true;
  }

  const std::string& pesel_root_;
  WriteFailure& failure_;
  std::unordered_set<std::string> made_;
};

// The working files themselves as the replay's target.
class FileTarget : public ReplayTarget {
 public:
  explicit FileTarget(const StorageAreas& areas) : out_(failure_), dirs_(areas, failure_) {}

  bool append(const std::string& path, std::string_view line, MakeDirs dirs) override {
    return dirs_.make_for(path, dirs) && out_.append(path, line);
  }

  bool rewrite(const std::string& path,
               const std::function<bool(std::string& content)>& edit) override {
    std::string content;
    if (!out_.flush_all()) return false;
    if (!read_file(path, content)) {
      failure_.set(path, errno);
      return false;
    }
    if (!edit(content)) return false;
    UniqueFd fd = open_file(path, O_WRONLY | O_TRUNC | O_NOFOLLOW);
    const bool ok = fd && write_full(fd.get(), content.data(), content.size()) && fd.close() == 0;
    if (!ok) failure_.set(path, errno);
    return ok;
  }

  [[nodiscard]] bool finish() { return out_.flush_all(); }
  const WriteFailure& failure() const { return failure_; }

 private:
  WriteFailure failure_;
  AppendTargets<2> out_;
  DirectoryCache dirs_;
};

void log_restore_failure(const std::string& path, int error) {
  log_store_error(kOp, StoreError::of(path, error));
}

// A journal that cannot be read as one: not there or not a regular file, a read that failed,
// a line longer than any record. Logged with its reason.
Code journal_refusal(const std::string& path, const RecordKindRow& group,
                     const JournalReader& journal) {
  std::string line(kOp);
  line += ": ";
  if (journal.overlong())
    line += path + ": line " + std::to_string(journal.number()) + " is longer than " +
            std::to_string(journal.line_limit()) + " bytes";
  else
    line += open_error_text(path, journal.error());
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
  return restore_refusal(group.kind, RestoreFailure::no_journal);
}

// Every record of every journal is read and routed before anything is cleared: a journal that
// cannot be read, a record without its key field, a key that forms no path each refuse the
// restore with its code while every area is still as it was.
Code check_journals(const StorageAreas& areas) {
  for (const RecordKindRow* group : journal_groups()) {
    const std::string path = journal_path(areas, group->kind);
    JournalReader journal(path, group->slot_size);
    if (!journal.opened()) return journal_refusal(path, *group, journal);
    std::string_view record;
    while (journal.next(record)) {
      if (journal.overlong()) return journal_refusal(path, *group, journal);
      RoutedRecord routed = route_record(areas, *group, record);
      if (routed.failure != RouteFailure::none) return restore_refusal(routed);
    }
    if (journal.failed()) return journal_refusal(path, *group, journal);
  }
  return {};
}

// Replays one journal into its area's working files.
Code replay_journal(const StorageAreas& areas, const RecordKindRow& group) {
  const std::string path = journal_path(areas, group.kind);
  JournalReader journal(path, group.slot_size);
  if (!journal.opened()) return journal_refusal(path, group, journal);
  FileTarget files(areas);
  Replayer replayer(files);
  std::string_view record;
  Code code;
  while (code.empty() && journal.next(record)) {
    if (journal.overlong()) return journal_refusal(path, group, journal);
    RoutedRecord routed = route_record(areas, group, record);
    if (routed.failure != RouteFailure::none)
      code = restore_refusal(routed);
    else if (!replayer.apply(routed))
      code = restore_refusal(routed.row->kind, RestoreFailure::no_write);
  }
  if (code.empty() && journal.failed()) return journal_refusal(path, group, journal);
  if (!files.finish() && code.empty()) code = restore_refusal(group.kind, RestoreFailure::no_write);
  if (!code.empty() && files.failure().error != 0)
    log_restore_failure(files.failure().path, files.failure().error);
  return code;
}

// The counter file's copy in LIST goes back to the storage root, replaced whole so that the
// counter program never finds half a file; but never backwards: a working counter ahead of its
// copy has handed out numbers the copy does not know of. A missing copy leaves the working copy
// as it is. A copy that cannot be read or put back is logged: the restore goes on, as it always
// has, with the counter as it was.
void put_back_counter_file(const StorageAreas& areas) {
  std::string copy, working;
  const std::string copy_path = areas.list_base + "/" + kCounterFile;
  if (!read_regular_file(copy_path, copy)) {
    if (errno != ENOENT) log_restore_failure(copy_path, errno);
    return;
  }
  const std::string working_path = std::string(kStorageDir) + "/" + kCounterFile;
  if (read_regular_file(working_path, working)) {
    auto ahead = parse_counter(working);
    auto behind = parse_counter(copy);
    if (ahead && (!behind || *ahead >= *behind)) return;
  }
  if (!replace_file_atomically(working_path, copy)) log_restore_failure(working_path, errno);
}

}  // namespace

std::string_view restore_refusal(RecordKind kind, RestoreFailure failure) {
  for (const KindRefusals& r : kKindRefusals) {
    if (r.kind != kind) continue;
    switch (failure) {
      case RestoreFailure::no_journal: return r.no_journal;
      case RestoreFailure::no_key: return r.no_key;
      case RestoreFailure::no_value: return r.no_value;
      case RestoreFailure::no_write: return r.no_write;
    }
  }
  return {};
}

std::string_view restore_refusal(const RoutedRecord& routed) {
  const RecordKind kind = routed.row->kind;
  switch (routed.failure) {
    case RouteFailure::no_key: return restore_refusal(kind, RestoreFailure::no_key);
    case RouteFailure::no_value: return restore_refusal(kind, RestoreFailure::no_value);
    case RouteFailure::no_path: return restore_refusal(kind, RestoreFailure::no_write);
    case RouteFailure::none: break;
  }
  return {};
}

std::optional<StoreError> clear_base_PESEL(const StorageAreas& areas) {
  Clearing clearing;
  UniqueFd area = open_file(areas.pesel_base, O_RDONLY | O_DIRECTORY);
  if (!area)
    clearing.fail(areas.pesel_base, errno);
  else
    (void)remove_contents(area.get(), areas.pesel_base, true, clearing);
  return clearing.result();
}

std::optional<StoreError> clear_UID32BASE(const StorageAreas& areas) {
  return renew_letter_tree(areas.uid32base, kUid32Marker);
}

std::optional<StoreError> clear_base_START(const StorageAreas& areas) {
  return renew_letter_tree(areas.start_base, kStartMarker);
}

int restore_files_local(const CommandContext& context, std::string_view, std::string& reply) {
  if (filtr_lan_ip(context.caller_address, kNoValueMark) != 1)
    return reply_refused(reply, kOp, "wrong_lan_ip");
  const StorageAreas& areas = context.areas();
  Code code = check_journals(areas);
  if (!code.empty()) return reply_refused(reply, kOp, code);
  // The working files are replaced below, however far the restore comes: no index of them holds,
  // and none of them stays open.
  struct DropIndexes {
    ~DropIndexes() {
      record_index().clear();
      drop_kept_record_files();
    }
  } drop_indexes;
  record_index().clear();
  drop_kept_record_files();
  put_back_counter_file(areas);

  // Each area is cleared right before its journals are replayed, in the order of the rows. A
  // clearing that fails refuses with the code of its area's first write: nothing is rebuilt
  // onto what it left, and kord_check names the files that stayed.
  struct AreaClear {
    StorageArea area;
    std::optional<StoreError> (*clear)(const StorageAreas& areas);
  };
  static constexpr AreaClear kClears[] = {{StorageArea::pesel, clear_base_PESEL},
                                          {StorageArea::uid32, clear_UID32BASE},
                                          {StorageArea::start, clear_base_START}};
  for (const AreaClear& a : kClears) {
    bool cleared = false;
    for (const RecordKindRow* group : journal_groups()) {
      if (group->area != a.area) continue;
      if (!cleared) {
        cleared = true;
        if (std::optional<StoreError> failure = a.clear(areas)) {
          log_restore_failure(failure->path, failure->error);
          return reply_refused(reply, kOp, restore_refusal(group->kind, RestoreFailure::no_write));
        }
      }
      code = replay_journal(areas, *group);
      if (!code.empty()) return reply_refused(reply, kOp, code);
    }
  }
  return reply_done(reply, kOp);
}

}  // namespace kord

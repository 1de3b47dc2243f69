// "restore_files_local": throws the working files of the PESEL, UID32 and START areas away and
// writes them anew from the LIST journals, record by record, each line byte for byte into the
// file its journal names.
//
// Clearing works on directory descriptors: every entry below an area's own path is opened with
// O_NOFOLLOW and removed with unlinkat, so a symbolic link planted anywhere in an area is removed
// as a link and nothing outside the area is ever reached.

#include "central/restore.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "central/commands.h"
#include "central/idcounter.h"
#include "central/identifiers.h"
#include "central/record_index.h"
#include "central/replies.h"
#include "central/storage.h"
#include "central/storage_setup.h"
#include "central/store.h"
#include "common/field_string.h"
#include "common/installation.h"
#include "common/sys_io.h"
#include "common/unique_fd.h"

namespace kord {
namespace {

constexpr std::string_view kOp = "restore_files_local";

// ---------------------------------------------------------------------------------------------
// Removal without following links.

constexpr int kDirectoryOpenFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

struct Entry {
  std::string name;
  unsigned char type;
};

// The entries of an open directory, "." and ".." left out. Read whole before anything is
// removed, so that removals never disturb the reading. Read straight with getdents64: most
// directories met here are empty leaves, and a DIR stream would cost four more calls each.
std::vector<Entry> list_entries(int dir_fd, bool keep_dot_names) {
  std::vector<Entry> entries;
  alignas(dirent64) char buffer[8192];
  for (;;) {
    ssize_t n = ::getdents64(dir_fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t at = 0; at < n;) {
      const auto* e = reinterpret_cast<const dirent64*>(buffer + at);
      at += e->d_reclen;
      const char* name = e->d_name;
      if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
      if (keep_dot_names && name[0] == '.') continue;
      entries.push_back({name, e->d_type});
    }
  }
  return entries;
}

void remove_contents(int dir_fd, bool keep_dot_names);

// Removes one entry of dir_fd and, for a directory, everything below it.
void remove_entry(int dir_fd, const std::string& name, unsigned char type) {
  if (type == DT_UNKNOWN) {
    struct stat st;
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
    type = S_ISDIR(st.st_mode) ? DT_DIR : DT_REG;
  }
  if (type == DT_DIR) {
    UniqueFd child(::openat(dir_fd, name.c_str(), kDirectoryOpenFlags));
    if (child) remove_contents(child.get(), false);
    if (::unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR) == 0 || errno != ENOTDIR) return;
    // Replaced by a non-directory since it was listed: removed as what it is now.
  }
  ::unlinkat(dir_fd, name.c_str(), 0);
}

// Empties a directory. keep_dot_names spares names beginning with ".", as "rm -fr dir/*" does.
void remove_contents(int dir_fd, bool keep_dot_names) {
  for (const Entry& e : list_entries(dir_fd, keep_dot_names)) remove_entry(dir_fd, e.name, e.type);
}

// The letter-tree directory name below parent_fd, opened without following a link; a missing
// one is created (0755). A symbolic link standing in its place is removed as a link and a
// directory made instead; anything else that stands there stays, and the tree has a gap at
// that place, as a failed mkdir leaves it.
UniqueFd open_tree_directory(int parent_fd, const char* name) {
  UniqueFd fd(::openat(parent_fd, name, kDirectoryOpenFlags));
  if (fd) return fd;
  struct stat st;
  if (::fstatat(parent_fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (!S_ISLNK(st.st_mode)) return fd;
    ::unlinkat(parent_fd, name, 0);
  }
  ::mkdirat(parent_fd, name, 0755);
  return UniqueFd(::openat(parent_fd, name, kDirectoryOpenFlags));
}

// Deletes the marker file and writes it anew, its one line the area's name; a link in its place
// goes as a link. Not flushed to disk: the server never reads it, and a flush here would wait
// for the journal commit of the whole tree renewal (160 to 700 ms measured on a busy disk).
void renew_area_marker(int root_fd, std::string_view marker) {
  ::unlinkat(root_fd, kAreaMarkerFile, 0);
  UniqueFd fd(::openat(root_fd, kAreaMarkerFile,
                       O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd) return;
  std::string line(marker);
  line += '\n';
  write_full(fd.get(), line.data(), line.size());
}

// Marker, then the 26 + 676 + 17,576 directories of the tree in alphabetical order, each
// third-level directory emptied as soon as it is reached. The tree is walked by descriptor
// rather than by path, so no directory is ever made or emptied through a planted link.
void renew_letter_tree(const std::string& area, std::string_view marker) {
  make_area_directory(area);
  UniqueFd root = open_file(area, O_RDONLY | O_DIRECTORY);
  if (!root) return;
  renew_area_marker(root.get(), marker);
  char name[2] = {'A', '\0'};
  for (char a = 'A'; a <= 'Z'; ++a) {
    name[0] = a;
    UniqueFd first = open_tree_directory(root.get(), name);
    if (!first) continue;
    for (char b = 'A'; b <= 'Z'; ++b) {
      name[0] = b;
      UniqueFd second = open_tree_directory(first.get(), name);
      if (!second) continue;
      for (char c = 'A'; c <= 'Z'; ++c) {
        name[0] = c;
        UniqueFd leaf = open_tree_directory(second.get(), name);
        if (leaf) remove_contents(leaf.get(), true);
      }
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Writing the rebuilt files.

// The files a step appends to. Consecutive records for one file go out in one write; a file
// stays open while records keep coming for it. A path is held by at most one slot, so the
// lines of each file reach it in journal order.
template <std::size_t kSlots>
class AppendTargets {
 public:
  ~AppendTargets() { flush_all(); }

  // Adds line and a line feed to the file at path; false when it cannot be opened or written.
  bool append(const std::string& path, std::string_view line) {
    Slot* slot = find_or_open(path);
    if (!slot) return false;
    slot->pending.append(line);
    slot->pending.push_back('\n');
    if (slot->pending.size() >= kFlushSize) return flush(*slot);
    return true;
  }

  // Writes everything held back; false when a write failed.
  bool flush_all() {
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
    if (!victim->fd) return nullptr;
    victim->path = path;
    victim->last_use = clock_;
    return victim;
  }

  static bool flush(Slot& s) {
    bool ok = write_full(s.fd.get(), s.pending.data(), s.pending.size());
    s.pending.clear();
    return ok;
  }

  static bool close(Slot& s) {
    if (!s.fd) return true;
    bool ok = flush(s);
    if (s.fd.close() != 0) ok = false;
    s.path.clear();
    return ok;
  }

  std::array<Slot, kSlots> slots_;
  unsigned long clock_ = 0;
};

// A replay answers an empty code on success, or its refusal code.
using Code = std::string_view;

// Directories made during this run, so that each is created once.
class DirectoryCache {
 public:
  explicit DirectoryCache(const StorageAreas& areas) : pesel_root_(areas.pesel_base) {}

  // The directory of path made as dirs allows, on first use. A directory that cannot be made
  // shows up when its file is opened.
  void make_for(const std::string& path, MakeDirs dirs) {
    if (dirs == MakeDirs::none) return;
    const std::string dir = path.substr(0, path.rfind('/'));
    if (made_.count(dir) != 0) return;
    if (dirs == MakeDirs::last_level) {
      if (::mkdir(dir.c_str(), 0755) == 0 || errno == EEXIST) made_.insert(dir);
      return;
    }
    // The PESEL levels below the area's root, each in turn.
    for (std::size_t slash = dir.find('/', pesel_root_.size() + 1);;
         slash = dir.find('/', slash + 1)) {
      const std::string level = slash == std::string::npos ? dir : dir.substr(0, slash);
      if (made_.count(level) == 0 && (::mkdir(level.c_str(), 0755) == 0 || errno == EEXIST))
        made_.insert(level);
      if (slash == std::string::npos) break;
    }
  }

 private:
  const std::string& pesel_root_;
  std::unordered_set<std::string> made_;
};

// The working files themselves as the replay's target.
class FileTarget : public ReplayTarget {
 public:
  explicit FileTarget(const StorageAreas& areas) : dirs_(areas) {}

  bool append(const std::string& path, std::string_view line, MakeDirs dirs) override {
    dirs_.make_for(path, dirs);
    return out_.append(path, line);
  }

  bool rewrite(const std::string& path,
               const std::function<bool(std::string& content)>& edit) override {
    std::string content;
    if (!out_.flush_all() || !read_file(path, content) || !edit(content)) return false;
    UniqueFd fd = open_file(path, O_WRONLY | O_TRUNC | O_NOFOLLOW);
    if (!fd) return false;
    bool ok = write_full(fd.get(), content.data(), content.size());
    return fd.close() == 0 && ok;
  }

  bool finish() { return out_.flush_all(); }

 private:
  AppendTargets<2> out_;
  DirectoryCache dirs_;
};

// Every record of every journal is read and routed before anything is cleared: a journal that
// cannot be read, a record without its key field, a key that forms no path each refuse the
// restore with its code while every area is still as it was.
Code check_journals(const StorageAreas& areas) {
  for (const RecordKindRow* group : journal_groups()) {
    JournalReader journal(areas.list_base + "/" + group->journal, group->slot_size);
    if (!journal.opened()) return group->no_journal;
    std::string_view record;
    while (journal.next(record)) {
      RoutedRecord routed = route_record(areas, *group, record);
      if (!routed.refusal.empty()) return routed.refusal;
    }
    if (journal.failed()) return group->no_journal;
  }
  return {};
}

// Replays one journal into its area's working files.
Code replay_journal(const StorageAreas& areas, const RecordKindRow& group) {
  JournalReader journal(areas.list_base + "/" + group.journal, group.slot_size);
  if (!journal.opened()) return group.no_journal;
  FileTarget files(areas);
  Replayer replayer(files);
  std::string_view record;
  Code code;
  while (code.empty() && journal.next(record)) {
    RoutedRecord routed = route_record(areas, group, record);
    if (!routed.refusal.empty())
      code = routed.refusal;
    else if (!replayer.apply(routed))
      code = routed.row->no_write;
  }
  if (code.empty() && journal.failed()) code = group.no_journal;
  if (!files.finish() && code.empty()) code = group.no_write;
  return code;
}

// The counter file's copy in LIST goes back to the storage root, replaced whole so that the
// counter program never finds half a file; but never backwards: a working counter ahead of its
// copy has handed out numbers the copy does not know of. A missing copy leaves the working copy
// as it is.
void put_back_counter_file(const StorageAreas& areas) {
  std::string copy, working;
  if (!read_file(areas.list_base + "/" + kCounterFile, copy)) return;
  const std::string working_path = std::string(kStorageDir) + "/" + kCounterFile;
  if (read_file(working_path, working)) {
    auto ahead = parse_counter(working);
    auto behind = parse_counter(copy);
    if (ahead && (!behind || *ahead >= *behind)) return;
  }
  replace_file_atomically(working_path, copy);
}

}  // namespace

void clear_base_PESEL(const StorageAreas& areas) {
  UniqueFd area = open_file(areas.pesel_base, O_RDONLY | O_DIRECTORY);
  if (area) remove_contents(area.get(), true);
}

void clear_UID32BASE(const StorageAreas& areas) {
  renew_letter_tree(areas.uid32base, kUid32Marker);
}

void clear_base_START(const StorageAreas& areas) {
  renew_letter_tree(areas.start_base, kStartMarker);
}

int restore_files_local(const CommandContext& context, std::string_view, std::string& reply) {
  if (filtr_lan_ip(context.caller_address, kNoValue) != 1)
    return reply_refused(reply, kOp, "wrong_lan_ip");
  const StorageAreas& areas = context.areas();
  Code code = check_journals(areas);
  if (!code.empty()) return reply_refused(reply, kOp, code);
  // The working files are replaced below, however far the restore comes: no index of them holds.
  struct DropIndexes {
    ~DropIndexes() { record_index().clear(); }
  } drop_indexes;
  record_index().clear();
  put_back_counter_file(areas);

  // Each area is cleared right before its journals are replayed, in the order of the rows.
  struct AreaClear {
    StorageArea area;
    void (*clear)(const StorageAreas& areas);
  };
  static constexpr AreaClear kClears[] = {{StorageArea::pesel, clear_base_PESEL},
                                          {StorageArea::uid32, clear_UID32BASE},
                                          {StorageArea::start, clear_base_START}};
  for (const AreaClear& a : kClears) {
    a.clear(areas);
    for (const RecordKindRow* group : journal_groups()) {
      if (group->area != a.area) continue;
      code = replay_journal(areas, *group);
      if (!code.empty()) return reply_refused(reply, kOp, code);
    }
  }
  return reply_done(reply, kOp);
}

}  // namespace kord

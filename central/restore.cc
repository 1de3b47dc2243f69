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
#include "central/identifiers.h"
#include "central/replies.h"
#include "central/settings.h"
#include "central/storage.h"
#include "central/storage_setup.h"
#include "common/field_string.h"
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

// Directories made during this run, so that each is created once.
class DirectoryCache {
 public:
  // The PESEL directory of id (with its closing "/") into dir, its levels created on first use;
  // false when id forms no path.
  bool pesel_directory(std::string_view id, std::string& dir) {
    if (make_path_pesel(id, dir) != 0) return false;
    if (made_.count(dir) != 0) return true;
    if (make_dir_pesel(id) != 0) return false;
    made_.insert(dir);
    return true;
  }

  // The UID32 directory of u into dir, its last level created on first use (the letter levels
  // are the tree's); false when u forms no path. A directory that cannot be made shows up when
  // its file is opened.
  bool uid32_directory(std::string_view u, std::string& dir) {
    if (!uid32_dir(u, dir)) return false;
    if (made_.count(dir) != 0) return true;
    if (::mkdir(dir.c_str(), 0755) == 0 || errno == EEXIST) made_.insert(dir);
    return true;
  }

 private:
  std::unordered_set<std::string> made_;
};

// A field of a record, or nullopt when it is absent (the reader's "NULL" counts as absent).
std::optional<std::string_view> field(std::string_view record, std::string_view key) {
  auto value = find_value(record, key);
  if (value && *value == kMissing) return std::nullopt;
  return value;
}

bool is_set(const std::optional<std::string_view>& value) {
  return value && *value != kNoValue;
}

std::string journal_path(const char* journal) { return list_base + "/" + journal; }

// A journal read in pieces, so that a journal of any length is replayed in bounded memory.
class JournalReader {
 public:
  explicit JournalReader(const char* journal)
      : fd_(open_file(journal_path(journal), O_RDONLY)) {}
  bool opened() const { return fd_.valid(); }
  bool failed() const { return failed_; }

  // The next line, its line feed removed; the last line counts also without one. The view
  // holds until the next call. False at the end, or after a read error (failed() then).
  bool next_line(std::string_view& line) {
    for (;;) {
      std::size_t end = buffer_.find('\n', scanned_);
      if (end != std::string::npos) {
        line = std::string_view(buffer_).substr(start_, end - start_);
        start_ = scanned_ = end + 1;
        return true;
      }
      scanned_ = buffer_.size();
      if (at_end_) {
        if (start_ == buffer_.size()) return false;
        line = std::string_view(buffer_).substr(start_);
        start_ = scanned_ = buffer_.size();
        return true;
      }
      fill();
    }
  }

  // The next whole record of size bytes; a shorter rest at the end is no record.
  bool next_record(std::size_t size, std::string_view& record) {
    while (buffer_.size() - start_ < size) {
      if (at_end_) return false;
      fill();
    }
    record = std::string_view(buffer_).substr(start_, size);
    start_ += size;
    scanned_ = start_;
    return true;
  }

 private:
  static constexpr std::size_t kPiece = 1 << 20;

  void fill() {
    buffer_.erase(0, start_);
    scanned_ -= start_;
    start_ = 0;
    std::size_t kept = buffer_.size();
    buffer_.resize(kept + kPiece);
    ssize_t n = read_full(fd_.get(), buffer_.data() + kept, kPiece);
    if (n < 0) {
      failed_ = true;
      n = 0;
    }
    buffer_.resize(kept + static_cast<std::size_t>(n));
    if (static_cast<std::size_t>(n) < kPiece) at_end_ = true;  // read_full is short only at the end
  }

  UniqueFd fd_;
  std::string buffer_;
  std::size_t start_ = 0;    // first byte not handed out yet
  std::size_t scanned_ = 0;  // no line feed before this
  bool at_end_ = false;
  bool failed_ = false;
};

// Each replay answers an empty code on success, or its refusal code.
using Code = std::string_view;

// Calls fn for every line of a journal; fn answers an empty code to go on, or the refusal code
// that ends the replay. A journal that cannot be opened or read answers no_journal.
template <typename Fn>
Code replay_lines(const char* journal_name, Code no_journal, Fn&& fn) {
  JournalReader journal(journal_name);
  if (!journal.opened()) return no_journal;
  std::string_view line;
  while (journal.next_line(line)) {
    Code code = fn(line);
    if (!code.empty()) return code;
  }
  return journal.failed() ? no_journal : Code{};
}

// Ends a replay: what is held back is written, and a failed write is the step's refusal.
template <std::size_t kSlots>
Code finish(AppendTargets<kSlots>& out, Code code, Code no_write) {
  if (!out.flush_all() && code.empty()) return no_write;
  return code;
}

// A department's identity in a record: its UID32 and DEP, with the EUID it carries.
struct DepartmentKey {
  std::string_view uid32, dep, euid;
};

std::optional<DepartmentKey> department_of(std::string_view record) {
  auto uid32 = field(record, "UID32");
  auto dep = field(record, "DEP");
  auto euid = field(record, "EUID");
  if (!uid32 || !dep || !euid) return std::nullopt;
  return DepartmentKey{*uid32, *dep, *euid};
}

// Company files and node files, replayed as they were written. A department block rewrites
// the department's lines in place, each with a new EUID, and journals the rebuilt lines; so a
// record of a department that the file already holds under another EUID takes the place of
// the first such line instead of following it. Every other record is appended.
template <std::size_t kSlots>
class DepartmentFiles {
 public:
  bool write(const std::string& path, std::string_view line) {
    auto key = department_of(line);
    if (!key) return out_.append(path, line);
    std::vector<std::string>& euids = euids_[index_key(path, *key)];
    for (std::size_t nth = 0; nth < euids.size(); ++nth) {
      if (euids[nth] == key->euid) continue;
      euids[nth].assign(key->euid);
      return out_.flush_all() && replace_line(path, *key, nth, line);
    }
    euids.emplace_back(key->euid);
    return out_.append(path, line);
  }

  bool finish() { return out_.flush_all(); }

 private:
  static std::string index_key(const std::string& path, const DepartmentKey& key) {
    // A line feed never stands in a path or a field value.
    std::string k = path;
    k.append("\n").append(key.uid32).append("\n").append(key.dep);
    return k;
  }

  // Puts line in place of the nth line of the department in the file.
  static bool replace_line(const std::string& path, const DepartmentKey& key, std::size_t nth,
                           std::string_view line) {
    std::string content;
    if (!read_file(path, content)) return false;
    std::string rewritten;
    rewritten.reserve(content.size() + line.size());
    std::string_view rest(content);
    std::size_t seen = 0;
    bool replaced = false;
    while (!rest.empty()) {
      std::size_t end = rest.find('\n');
      std::string_view old = rest.substr(0, end);
      rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
      auto old_key = department_of(old);
      if (!replaced && old_key && old_key->uid32 == key.uid32 && old_key->dep == key.dep &&
          seen++ == nth) {
        old = line;
        replaced = true;
      }
      rewritten.append(old).push_back('\n');
    }
    if (!replaced) return false;
    UniqueFd fd = open_file(path, O_WRONLY | O_TRUNC | O_NOFOLLOW);
    if (!fd) return false;
    bool ok = write_full(fd.get(), rewritten.data(), rewritten.size());
    return fd.close() == 0 && ok;
  }

  AppendTargets<kSlots> out_;
  // Per file and department, the EUID of each of its lines in file order.
  std::unordered_map<std::string, std::vector<std::string>> euids_;
};

// Steps 4 and 5: every line to its person's file, keyed by its PESEL.
Code replay_by_pesel(const char* journal, const char* target, Code no_journal, Code no_key,
                     Code no_write, DirectoryCache& dirs) {
  AppendTargets<1> out;
  std::string path;
  Code code = replay_lines(journal, no_journal, [&](std::string_view line) -> Code {
    auto pesel = field(line, "PESEL");
    if (!pesel) return no_key;
    if (!dirs.pesel_directory(*pesel, path)) return no_write;
    path += target;
    return out.append(path, line) ? Code{} : no_write;
  });
  return finish(out, code, no_write);
}

// Step 6: every department short record to the company file of its NIP and of its REGON.
Code replay_company_files(DirectoryCache& dirs) {
  DepartmentFiles<2> out;
  std::string path;
  auto file_under = [&](std::string_view number, std::string_view line) {
    if (!dirs.pesel_directory(number, path)) return false;
    path += kCompanyFile;
    return out.write(path, line);
  };
  Code code = replay_lines(kDepartmentJournal, "no_file[5]", [&](std::string_view line) -> Code {
    auto nip = field(line, "NIP");
    if (is_set(nip) && !file_under(*nip, line)) return "no_file[6]";
    auto regon = field(line, "REGON");
    if (is_set(regon) && !file_under(*regon, line)) return "no_file[6]";
    return {};
  });
  return !out.finish() && code.empty() ? "no_file[6]" : code;
}

// Step 8: user records to "usr.q" of their UIDP, department node records to "node.q" of their
// UID32.
Code replay_uid32_files(DirectoryCache& dirs) {
  AppendTargets<1> users;
  DepartmentFiles<1> nodes;
  std::string path;
  Code code = replay_lines(kUid32Journal, "no_file[7]", [&](std::string_view line) -> Code {
    if (auto uidp = field(line, "UIDP")) {
      if (!dirs.uid32_directory(*uidp, path)) return "no_file[8]";
      path.append("/").append(kUserFile);
      return users.append(path, line) ? Code{} : "no_file[8]";
    }
    auto uid32 = field(line, "UID32");
    if (!uid32) return "incorrect_qvector[4]";
    if (!dirs.uid32_directory(*uid32, path)) return "no_file[8]";
    path.append("/").append(kNodeFile);
    return nodes.write(path, line) ? Code{} : "no_file[8]";
  });
  bool written = users.flush_all();
  written = nodes.finish() && written;
  return !written && code.empty() ? "no_file[8]" : code;
}

// Step 9: each whole 65-byte slot gives its UID32's "ip.q"; a slot's text ends at its first NUL.
Code replay_addresses(DirectoryCache& dirs) {
  JournalReader journal(kAddressJournal);
  if (!journal.opened()) return "no_file[9]";
  AppendTargets<1> out;
  std::string path;
  std::string line;
  auto replay_slot = [&](std::string_view slot) -> Code {
    slot = slot.substr(0, slot.find('\0'));
    auto uid32 = field(slot, "UID32");
    if (!uid32) return "incorrect_qvector[5]";
    auto address = field(slot, "IPADDR");
    if (!address) return "incorrect_qvector[6]";
    if (!dirs.uid32_directory(*uid32, path)) return "no_file[10]";
    path += '/';
    path += kAddressFile;
    line.assign("IPADDR=").append(*address).append("&");
    return out.append(path, line) ? Code{} : "no_file[10]";
  };
  Code code;
  std::string_view slot;
  while (code.empty() && journal.next_record(kAddressSlotSize, slot)) code = replay_slot(slot);
  if (code.empty() && journal.failed()) code = "no_file[9]";
  return finish(out, code, "no_file[10]");
}

// Step 11: every start-code line to "scode.q" of its leaf; no directory is made here.
Code replay_start_codes() {
  AppendTargets<1> out;
  std::string path;
  Code code = replay_lines(kStartCodeJournal, "no_file[11]", [&](std::string_view line) -> Code {
    auto start_code = field(line, "CODE");
    if (!start_code) return "incorrect_qvector[7]";
    if (!start_leaf(*start_code, path)) return "no_file[12]";
    path += kStartCodeFile;
    return out.append(path, line) ? Code{} : "no_file[12]";
  });
  return finish(out, code, "no_file[12]");
}

// The counter file's copy in LIST goes back to the storage root, replaced whole so that the
// counter program never finds half a file. A missing copy leaves the working copy as it is.
void put_back_counter_file() {
  std::string content;
  if (!read_file(list_base + "/" + kCounterFile, content)) return;
  replace_file_atomically(storage_root() + "/" + kCounterFile, content);
}

}  // namespace

void clear_base_PESEL() {
  UniqueFd area = open_file(pesel_base, O_RDONLY | O_DIRECTORY);
  if (area) remove_contents(area.get(), true);
}

void clear_UID32BASE() { renew_letter_tree(uid32base, "UID32BASE"); }

void clear_base_START() { renew_letter_tree(start_base, "START"); }

int restore_files_local(std::string_view, std::string& reply, std::string_view caller_address) {
  if (filtr_lan_ip(caller_address, kNoValue) != 1) return reply_refused(reply, kOp, "wrong_lan_ip");
  put_back_counter_file();

  DirectoryCache pesel_dirs;
  clear_base_PESEL();
  Code code = replay_by_pesel(kPersonJournal, kPersonFile, "no_file[1]", "incorrect_qvector[1]",
                              "no_file[2]", pesel_dirs);
  if (code.empty()) {
    code = replay_by_pesel(kObjectJournal, kObjectFile, "no_file[3]", "incorrect_qvector[2]",
                           "no_file[4]", pesel_dirs);
  }
  if (code.empty()) code = replay_company_files(pesel_dirs);
  if (!code.empty()) return reply_refused(reply, kOp, code);

  DirectoryCache uid32_dirs;
  clear_UID32BASE();
  code = replay_uid32_files(uid32_dirs);
  if (code.empty()) code = replay_addresses(uid32_dirs);
  if (!code.empty()) return reply_refused(reply, kOp, code);

  clear_base_START();
  code = replay_start_codes();
  if (!code.empty()) return reply_refused(reply, kOp, code);
  return reply_done(reply, kOp);
}

}  // namespace kord

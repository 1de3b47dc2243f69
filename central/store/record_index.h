#pragma once
// An index of the record files the lookups use, kept in memory and derived from the files alone:
// for each file, its first and last read and, per value of the field it is keyed by (the DEP of
// company and node files), the last read that carries that value. A small read is kept itself,
// a longer one by its place in the file. The files stay the record: before every use the index
// is checked against the file (device, inode, size, times as it last saw them), and a file that
// changed in any way the store did not tell it of is scanned again. An index needs memory for
// each of its file's distinct keys, never for its history.
//
// The reads are those of RecordReads over the file's whole lines: a torn last line is no record
// here either. Memory is capped as a whole; beyond the cap the least recently used files lose
// their index, and their lookups read the file (from its end) as they would without one.
//
// One index serves the process: the server has one thread, and every lookup and every change
// of a record file runs on it.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/kord_settings.h"

namespace kord {

// A file as stat or fstat saw it: what tells that it is still the file an index was made of.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  struct timespec mtime = {};
  struct timespec ctime = {};

  static FileIdentity of(const struct stat& st);
  bool operator==(const FileIdentity& other) const;
};

// A property of single reads whose presence anywhere in a file a lookup needs to know.
using ReadMark = bool (*)(std::string_view read);

// What a lookup selects from a file.
struct IndexQuery {
  enum class Pick { first, last, last_with } pick = Pick::last;
  std::string_view key;    // last_with: the field
  std::string_view value;  // last_with: its value
  bool with_last = false;  // the file's last read as well
  ReadMark mark = nullptr;  // whether some read of the file has this property

  static IndexQuery first_read() { return {Pick::first, {}, {}, false, nullptr}; }
  static IndexQuery last_read() { return {Pick::last, {}, {}, false, nullptr}; }
  static IndexQuery last_read_with(std::string_view key, std::string_view value,
                                   bool with_last = false, ReadMark mark = nullptr) {
    return {Pick::last_with, key, value, with_last, mark};
  }
};

// The index's answer for one file: the read the query selects and the file's last read.
struct IndexAnswer {
  std::optional<std::string> record;
  std::optional<std::string> last;
  off_t size = 0;          // the file's size as checked
  bool ends_whole = true;  // its last byte is a line feed (or it is empty)
  bool marked = false;     // some read of the file has the query's mark
  FileIdentity seen;       // the file as checked
  int error = 0;           // a read of the file failed (errno): it is unreadable, as when read
                           // without an index; nothing else here holds then
};

class RecordIndex {
 public:
  static constexpr std::size_t kDefaultMemory = kDefaultIndexMemoryMb << 20;
  // Reads up to this long are kept in the index itself; longer ones are read from the file.
  static constexpr std::size_t kKeptRead = 256;
  // A file's kept reads take at most this share of the cap (1/16: 4 MB of 64).
  static constexpr std::size_t kKeptShare = 16;

  // The cap on the memory of all indexes; lowering it evicts at once.
  void set_memory_cap(std::size_t bytes);
  std::size_t memory_cap() const { return cap_; }
  // The memory the indexes take now, by estimate of their entries and strings.
  std::size_t memory_bytes() const { return bytes_; }

  // Answers query for the file at path from its index, building it by one forward scan when the
  // file is new to the index or has changed. fd: the file, already open (-1: path is looked up).
  // nullopt when the index cannot answer: no such file (or no regular one), an evicted index, a
  // key the file is not indexed by, or a read that failed. The caller then reads the file.
  // named: what a stat of path gave a moment ago, when fd is the file it names (spares the
  // fstat).
  std::optional<IndexAnswer> lookup(const std::string& path, int fd, const IndexQuery& query,
                                    const struct stat* named = nullptr);
  // The index is current with the file as now says and knows that it ends with a whole line:
  // an append needs to look for no torn tail.
  bool ends_whole(const std::string& path, const FileIdentity& now) const;

  // The store appended line (and its line feed) at offset at of path, which was before exactly
  // as before says and is now as after says. The index grows by the line when it was current
  // with before; otherwise it is dropped, to be built again on its next use.
  void appended(const std::string& path, const FileIdentity& before, off_t at,
                std::string_view line, const FileIdentity& after);
  // A held change will append line (and its line feed) at offset at of path, which is on disk
  // as before says: lookups answer with the line from now on, and until held_written() or
  // forget() the index neither scans the file again nor gives up the line. Where the index is
  // not current with before, path is marked held all the same: its lookups then find no answer
  // here, and a held change reads no file.
  void appended_held(const std::string& path, const FileIdentity& before, off_t at,
                     std::string_view line);
  // The held lines of path are on disk, which is now as after says.
  void held_written(const std::string& path, const FileIdentity& after);
  // path was changed some other way (rewritten, cut back): its index is dropped.
  void forget(const std::string& path);
  // Every index is dropped (a restore replaced the files).
  void clear();

  // For the tests and the benchmarks: the files with an index, and the scans made so far.
  std::size_t files_indexed() const;
  std::uint64_t scans() const { return scans_; }

 private:
  struct Read {
    off_t at = 0;
    std::uint32_t length = 0;
    bool kept = false;
    bool noted = false;  // found by the scan now under way; its text not kept yet
    std::string text;    // when kept
  };
  struct StringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using ByValue = std::unordered_map<std::string, Read, StringHash, std::equal_to<>>;
  struct FileIndex {
    std::string path;
    bool indexed = false;
    bool evicted = false;  // lost its index to the cap: lookups read the file
    bool held = false;     // reads past seen.size wait with the held changes (kept, never dropped)
    FileIdentity seen;
    std::string key;       // the field whose values are indexed; empty: none
    ReadMark mark = nullptr;  // the property looked for in every read, and whether one had it
    bool marked = false;
    off_t whole_end = 0;   // the end of the last whole line
    std::optional<Read> first, last;
    ByValue by_value;
    std::size_t bytes = 0;
    std::size_t kept_bytes = 0;  // the kept reads of by_value
  };
  using Files = std::list<FileIndex>;

  class Scan;

  FileIndex& entry_for(const std::string& path);
  std::optional<IndexAnswer> answer_from(FileIndex& file, const std::string& path, int fd,
                                         FileIdentity id, const IndexQuery& query);
  bool build(FileIndex& file, int fd, const FileIdentity& id, std::string_view key,
             ReadMark mark);
  void keep_text(FileIndex& file, Read& slot, std::string_view piece, bool always = false);
  bool fetch(const std::string& path, int fd, const Read& read, std::string& out) const;
  std::optional<IndexAnswer> unreadable(const std::string& path, int error);
  void drop_index(FileIndex& file);
  void account(FileIndex& file, std::ptrdiff_t delta);
  void keep_within_cap(const FileIndex* in_use);
  Files::iterator erase(Files::iterator it);

  std::size_t cap_ = kDefaultMemory;
  std::size_t bytes_ = 0;
  std::uint64_t scans_ = 0;
  int scan_error_ = 0;  // errno of the read that ended the last scan
  Files files_;  // most recently used first
  std::unordered_map<std::string_view, Files::iterator> by_path_;
};

// The process's index.
RecordIndex& record_index();
// The memory the process's indexes take now.
std::size_t index_memory_bytes();

}  // namespace kord

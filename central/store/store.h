#pragma once
// The one owner of the registry's records. Each record kind is one row of a table: the working
// file it lives in and how that file's directory follows from the record's fields, the journal
// that keeps it, how a journal record is replayed, and the layout its lines are built and read
// by. The handlers file records through it, and the local restore and kord_check replay the
// journals through the same rows (paths_of), so a record can never be written to one place and
// rebuilt into another.
//
// A registering command makes all its file changes through one Change: either every change takes
// effect or, on the first failed write, every file it touched goes back to what it was. A failed
// change names its step; which refusal that is, the command decides.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "central/store/record_fields.h"
#include "central/store/record_index.h"
#include "common/kord_settings.h"
#include "common/unique_fd.h"

namespace kord {

enum class RecordKind { person, object, company, user, node, address, start_code };

// How the directory of a record's working file follows from its fields.
enum class KeyRule {
  pesel,            // the PESEL directory of the key field (11 letters or digits)
  company_numbers,  // the PESEL directory of each key field that is set: the NIP, the REGON
  uid32,            // the UID32 directory of the key field (the letter levels above it exist)
  start_leaf,       // the START leaf of the key field's first three characters
};

// The directories an append may create below the area's root.
enum class MakeDirs {
  pesel_levels,  // the six levels of a PESEL directory
  last_level,    // the identifier's own directory; the letter levels must exist
  none,          // nothing: the directory must be there
};

// How a journal record becomes working-file content.
enum class Replay {
  append,      // the record, as a line
  department,  // the record's line where the record says it stands (see Placement)
  address,     // the slot's address as the whole file, "IPADDR=" address "&"
};

// Where a department record's line stands in its working files. Each department record the
// journal receives says so in one last field, which the replay takes off again: "AT=end&" for a
// registration's line, "REPLACES=" and the 16 hexadecimal digits of the rebuilt line's old text
// (its FNV-1a hash) for a line a block rebuilt in place. Records of journals written before the
// field existed carry neither: their line replaces the first line the file holds of the same
// department under another EUID, else it is appended.
enum class Placement { unmarked, at_end, replaces };

// A department line's journal record: placed at the end of its files, or in place of old_line.
std::string journal_record_at_end(std::string_view line);
std::string journal_record_replacing(std::string_view line, std::string_view old_line);
// A journal record is a working line and at most this much more.
inline constexpr std::size_t kMaxPlacementField = 32;

enum class StorageArea { pesel, uid32, start };

// A kind's row. The journal, the working file and the key rule say where its records go; the
// layout says what its lines hold.
struct RecordKindRow {
  RecordKind kind;
  std::string_view name;
  StorageArea area;
  const char* journal;      // in the LIST area
  std::size_t slot_size;    // 0: a journal of lines; else of fixed slots
  const char* working_file;
  const char* tmp_file;     // beside the working file while it is rewritten; nullptr: never
  KeyRule key;
  std::string_view key_fields[2];
  // A journal that holds two kinds tells them apart by this field: present, the record is of
  // this kind; the next row of the same journal takes the others. Empty: every record.
  std::string_view selector;
  std::string_view value_field;  // address: the field that is the file's content
  MakeDirs dirs;
  Replay replay;
  // The fields of its lines in order (address: of its journal slots); the first `required` of
  // them stand in every line. stamped: a line ends with the time it was built.
  FieldLayout fields;
  std::size_t required;
  bool stamped;
};

// Every kind, in the order the local restore replays them. Rows of one journal stand together.
const std::vector<RecordKindRow>& record_kinds();
const RecordKindRow& row_of(RecordKind kind);

// The path of kind's working file for one key (a PESEL, a company number, a UID32 or UIDP, a
// start code) in the given areas; false when the key forms no path.
[[nodiscard]] bool working_path(const StorageAreas& areas, RecordKind kind, std::string_view key,
                  std::string& path);
// The working file's temporary file for the same key.
[[nodiscard]] bool tmp_path(const StorageAreas& areas, RecordKind kind, std::string_view key, std::string& path);
// The journal of kind, as a path; into out, whose room it reuses.
std::string journal_path(const StorageAreas& areas, RecordKind kind);
void journal_path(const StorageAreas& areas, RecordKind kind, std::string& out);

// The key fields of the kinds kept in area, each once, in a fixed order.
const std::vector<std::string_view>& key_fields_in(StorageArea area);

// Which fields a line is built with: all of its kind's layout, or only those every line holds
// (a block's user line, a start code without its date).
enum class LineForm { full, required };
// kind's line from fields by its layout (build_line). False, with out empty, when it would be
// longer than kMaxRecordLine.
[[nodiscard]] bool build_record(RecordKind kind, const RecordFields& fields, std::string& out,
                                LineForm form = LineForm::full);
// Reads a line of kind by its layout (take_values); false when a value is over-long.
bool read_record(RecordKind kind, std::string_view line, RecordFields& fields);

// The working files a record of its kind goes to, from its own fields: filing and replay derive
// them alike. One file per key field: a company's under each of its numbers that is set (none
// is no failure: the record names no file), every other kind's under its one key field, which
// must be there. A UID32 or START key must lie in the letter tree.
struct WorkingFile {
  std::string path;
  std::uint8_t key = 0;  // the key field it follows from
};
enum class PathFailure { none, no_key, no_path };
struct RecordPaths {
  PathFailure failure = PathFailure::none;
  std::uint8_t key = 0;  // no_path: the key field that forms none
  std::vector<WorkingFile> files;
};
RecordPaths paths_of(const StorageAreas& areas, const RecordKindRow& row, std::string_view record);

// ---------------------------------------------------------------------------------------------
// Reading. Every line of a record file ends with a line feed; a last line without one was cut
// short by a crash and is no record.

// The file's content up to its last line feed; false when it cannot be opened or read (errno
// then tells why).
[[nodiscard]] bool read_records(const std::string& path, std::string& content);

// A record file read by a request that appends to it next: opened once, for both.
struct OpenRecordFile {
  std::string path;
  UniqueFd fd;            // O_RDWR | O_APPEND
  off_t size = 0;         // as read
  bool ends_whole = true; // its last byte is a line feed (or it is empty)
  std::optional<FileIdentity> seen;  // the file as the read checked it, when it did
};
// The descriptor of the record file at path that the last change to it kept open (O_RDWR |
// O_APPEND), when path still names that file; named is then what stat of path gave, and
// unchanged tells that the file is as that change left it (ending with its whole line). Nothing
// when none is kept (no stat is made then) or the path names another file now.
UniqueFd take_kept_record_file(const std::string& path, struct stat& named, bool& unchanged);
// Closes every record file kept open (a restore replaces them).
void drop_kept_record_files();
// Opens path for reading and appending, or for reading alone when it cannot be written (a later
// append then opens it anew). writable tells which. Not a write of its own: the append that
// follows is the write that may fail, so the open passes by the write-fault seam.
UniqueFd open_for_lookup_and_append(const std::string& path, bool& writable);

// content without a torn last line.
std::string_view whole_lines(std::string_view content);

// ---------------------------------------------------------------------------------------------
// Changing.

// A step of a change, named by what it writes. A failed change names the step that failed; the
// command answers with the refusal it gives that step.
struct Step {
  enum class Writes : std::uint8_t {
    journal,         // the journal of kind
    working_file,    // a working file of kind; a company's by key field (0 its NIP's, 1 its REGON's)
    other_file,      // a file of no record kind (the administrative log)
    request_record,  // the audit record of the request
  };
  Writes writes = Writes::other_file;
  RecordKind kind = RecordKind::person;
  std::uint8_t key = 0;

  static constexpr Step journal_of(RecordKind kind) { return {Writes::journal, kind, 0}; }
  static constexpr Step file_of(RecordKind kind, std::uint8_t key = 0) {
    return {Writes::working_file, kind, key};
  }
  static constexpr Step other_file() { return {Writes::other_file}; }
  static constexpr Step request_record() { return {Writes::request_record}; }
  bool operator==(const Step&) const = default;
};

// Why a change (or another write) failed: the file, the system's reason and the step.
struct StoreError {
  std::string path;
  int error = 0;            // errno; 0 when no path could be derived
  bool by_request = false;  // the request named something that is not there
  Step step;
  // True when the system, not the request, is the cause: such refusals are logged.
  bool by_system() const { return error != 0 && !by_request; }
  // "path: reason"
  std::string reason() const;
  // A failure of path with errno error, outside any change.
  static StoreError of(std::string path, int error) { return {std::move(path), error, false, {}}; }
};

// The command now being served, named in the log lines of the system's failures.
class CommandScope {
 public:
  explicit CommandScope(std::string_view op);
  ~CommandScope();
  CommandScope(const CommandScope&) = delete;
  CommandScope& operator=(const CommandScope&) = delete;
  static std::string_view current();

 private:
  std::string_view previous_;
};

// "command: path: reason" on standard error, for a failure caused by the system.
void log_store_error(const StoreError& e);
void log_store_error(std::string_view op, const StoreError& e);
// A record file that a lookup could not open or read, with errno error, logged as above unless
// it is simply not there (ENOENT, ENOTDIR): a subject that is not on file is no fault.
void log_unreadable(const std::string& path, int error);

// The audit record of the request being served (central/audit). While one is set, every change
// appends it as the last step of its commit, so that a record that cannot be written refuses and
// undoes the command like any failed write; a request that commits no change has it written by
// a change of its own.
struct RequestRecord {
  int fd = -1;       // the audit file, opened for appending
  std::string path;  // for the refusal's log line
  // The line for an outcome, built when it is written: the time taken is known then.
  std::function<std::string(std::string_view outcome)> line;
  // What the command will answer; a command whose changes stand although it refuses says so
  // before it commits.
  std::string outcome = "done";
  bool written = false;  // by a change that stands
  // Where the file ended with a whole record this process wrote, kept by the trail across
  // requests (-1: not known): a file that still ends there has no torn line to look for.
  off_t* ends_whole_at = nullptr;
};

// Sets record (nullptr: none) as the current request's for the scope's life.
class RequestRecordScope {
 public:
  explicit RequestRecordScope(RequestRecord* record);
  ~RequestRecordScope();
  RequestRecordScope(const RequestRecordScope&) = delete;
  RequestRecordScope& operator=(const RequestRecordScope&) = delete;
  static RequestRecord* current();

 private:
  RequestRecord* previous_;
};
// The outcome the current request's record will tell, when one is set.
void set_record_outcome(std::string_view outcome);

// ---------------------------------------------------------------------------------------------
// Held changes.
//
// While a request is served inside a HoldScope, the changes it commits are held: their lines
// stay in memory, the lookups that follow see them through the record index, and nothing of
// them is on disk until write_held_changes() gives each file its lines in one write (the
// journals first, then the working files, then the audit trail), which the server does before
// any reply of the round goes out and before any other write. A change that cannot be held (a
// file or a directory to create, a torn tail to cut, a held file read outside its index or
// changed by someone else) writes nothing and marks its request abandoned: the request's
// answer stands for nothing, and it is carried out again, unheld, once the held changes are
// written.
class HoldScope {
 public:
  explicit HoldScope(bool hold);
  ~HoldScope();
  HoldScope(const HoldScope&) = delete;
  HoldScope& operator=(const HoldScope&) = delete;
};
// The request served in the current scope met what no held change can do.
bool hold_abandoned();
// A command that finds its change cannot be held: true when changes are being held (the request
// is abandoned, to be carried out again unheld), false when they are not.
bool give_up_holding();
// The changes held and not yet written.
std::size_t held_change_count();
// A read of path outside the record index: when a held change has lines for it, the request
// is abandoned (the file does not hold them yet).
void note_read_outside_index(const std::string& path);
bool holds_lines_for(const std::string& path);
// Writes every held line, each file's in one write, and flushes the journals and the trail to
// disk with sync_to_disk. False when any of it failed: every held write is then undone, as if
// none of the held changes had been made, and their requests must be carried out again.
[[nodiscard]] bool write_held_changes(bool sync_to_disk);

// The file changes of one command. Each step records what the file held before it; a failed
// step, undo(), or the destructor without commit() puts every touched file back in reverse
// order: appended files cut back to their size before, files it created removed, rewritten files
// given their old content, slots their old bytes. Directories it made may stay (empty).
class Change {
 public:
  // The files lie in areas, which must outlive the change. sync_to_disk: commit flushes the
  // journal records and the directories made to disk.
  Change(const StorageAreas& areas, bool sync_to_disk);
  Change(const StorageAreas&& areas, bool sync_to_disk) = delete;
  // The server's areas, and SYNC.
  explicit Change(const KordSettings& settings)
      : Change(settings.areas, settings.sync_journals()) {}
  ~Change();
  Change(const Change&) = delete;
  Change& operator=(const Change&) = delete;

  // Hands over a file the request has read, for the appends to it that follow.
  void adopt(OpenRecordFile file);
  // Appends line and a line feed. A torn last line is cut off first, so that the line never
  // joins it. journal marks a journal, which commit flushes when asked to.
  [[nodiscard]] bool append(Step step, const std::string& path, std::string_view line,
                            MakeDirs dirs, bool journal);
  // Replaces path by content through tmp: written, flushed, renamed over path, the directory
  // flushed. old_content: what path holds now, nullopt when it does not exist.
  [[nodiscard]] bool replace(Step step, const std::string& path, const std::string& tmp,
                             std::string_view content, std::optional<std::string_view> old_content);
  // Writes slot at the place of the first whole slot for which same_subject answers true, or
  // after the last whole slot (a torn tail never shifts the slots after it). Creates the file.
  // lasting marks a lasting record (a journal, the log), which commit flushes when asked to.
  [[nodiscard]] bool put_slot(Step step, const std::string& path, std::string_view slot,
                              const std::function<bool(std::string_view slot)>& same_subject,
                              bool lasting);

  // Every journal record has reached the kernel (and, with sync_to_disk, the disk): the change
  // stands. False when a last flush or close failed; the change is then undone.
  [[nodiscard]] bool commit();
  void undo();

  // Appends the current request's record as a step of this change, named step; true at once
  // when none is set or it is written already. commit() takes this step itself, named as the
  // change's first step: the command refuses as when that step fails.
  bool append_request_record(Step step = Step::request_record());

  // Ends the change as failed for a reason found outside it (a key that forms no path): every
  // step made so far is undone. Always false.
  bool reject(Step step, const std::string& path, int error, bool by_request = false);

  bool failed() const { return failed_; }
  const StoreError& error() const { return error_; }
  const StorageAreas& areas() const { return areas_; }

 private:
  struct Touched {
    enum class How { appended, created, replaced, slot } how;
    Step step;                 // what fails when this file fails
    std::string path;
    UniqueFd fd;               // appended, created, slot: kept open until commit
    int journal_fd = -1;       // a journal's descriptor, kept open between changes
    bool request_record = false;  // journal_fd is the audit file's, which its trail owns
    off_t size_after = 0;      // appended, created: where this change's line ends
    int descriptor() const { return fd ? fd.get() : journal_fd; }
    bool journal = false;
    off_t size_before = 0;     // appended, slot
    off_t cut_at = 0;          // appended: where a torn tail was cut off
    std::string tail;          // appended: the torn tail cut off; slot: the bytes overwritten
    off_t slot_at = 0;         // slot
    std::optional<std::string> old_content;  // replaced
    std::string tmp;           // replaced
    mode_t mode = 0644;        // replaced: the mode its old content goes back with
    // A working file appended to: the line, and the file before and after, for the index that
    // grows by the line instead of scanning the file again.
    std::string line;
    std::optional<FileIdentity> seen_before, seen_after;
    bool held = false;  // its line waits with the held changes: nothing written, nothing to undo
  };

  bool fail(Step step, const std::string& path, int error, bool by_request = false) {
    return reject(step, path, error, by_request);
  }
  // The change cannot be held: it fails having written nothing, and its request is abandoned.
  bool give_up_holding(Step step, const std::string& path);
  bool append_held(Step step, const std::string& path, std::string_view line, bool journal);
  // The descriptor this request's lookup opened for path, or the one the last change kept, into
  // t with what is known of the file; ends_whole when its last line is known to be whole. False
  // when there is neither.
  bool reuse_record_file(const std::string& path, Touched& t, bool& ends_whole);
  bool commit_held();
  bool open_for_append(const std::string& path, MakeDirs dirs, Touched& t, Step step);
  bool make_dirs(const std::string& path, MakeDirs dirs, bool& missing_level);
  bool cut_torn_tail(Touched& t, Step step);
  static bool undo_one(Touched& t);
  static void tell_index(const Touched& t);
  // A record file appended to, kept open for the next change once this one stands.
  static bool stays_open(const Touched& t);

  static constexpr std::size_t kTouchedAtOnce = 8;
  const StorageAreas& areas_;
  bool sync_;
  bool held_;  // made inside a HoldScope
  bool finished_ = false;
  bool failed_ = false;
  StoreError error_;
  std::vector<Touched> touched_;
  std::vector<std::string> made_dirs_;
  std::vector<OpenRecordFile> adopted_;
  RequestRecord* record_ = nullptr;  // appended by this change
};

// One record to file.
struct Filing {
  RecordKind kind;
  std::string_view line;
};

// Files the records: first each record into its journal, then each into its working files, in
// the order given. The working files follow from the records' own fields (paths_of), as the
// restore derives them; a key that forms none fails as the step of its working file. False
// after a failed step (the change is then undone).
[[nodiscard]] bool file_records(Change& change, std::initializer_list<Filing> records);

// Records the address of uid32's node: its address file replaced (the UID32 directory must
// exist), then its slot in the address journal.
[[nodiscard]] bool file_address(Change& change, std::string_view uid32, std::string_view address);

// A working file of kind rewritten whole (a block): replaced through its temporary file, then
// each rebuilt line journalled.
[[nodiscard]] bool rewrite_records(Change& change, RecordKind kind, std::string_view key,
                                   std::string_view content,
                                   std::optional<std::string_view> old_content,
                                   const std::vector<std::string>& journal_lines);

// ---------------------------------------------------------------------------------------------
// Replaying journals (the local restore and kord_check).

// Why a journal record cannot be replayed: its key field or its value field is missing, or its
// key forms no path.
enum class RouteFailure { none, no_key, no_value, no_path };

// Where the replay of one record goes, or why it cannot go anywhere.
struct RoutedRecord {
  RouteFailure failure = RouteFailure::none;
  std::vector<std::string> paths;     // working files, in order
  std::string line;                   // what goes to each, without its placement field
  const RecordKindRow* row = nullptr; // the kind it was read as; nullptr: passed over
  Placement placement = Placement::unmarked;  // department records
  std::uint64_t replaces = 0;         // Placement::replaces: the old line's hash
};
// The rows of the journal that row belongs to, the row first; the working files in areas.
RoutedRecord route_record(const StorageAreas& areas, const RecordKindRow& first_row_of_journal,
                          std::string_view record);

// The longest journal line read as a record: far above any record (511 characters), so that
// only a damaged journal meets it, and low enough that a journal never costs much memory.
inline constexpr std::size_t kMaxJournalLine = 64 * 1024;
// Tests lower the limit to meet it with small files; 0 puts the default back. Answers the
// limit before.
std::size_t set_journal_line_limit(std::size_t limit);

// Reads a journal of lines or of slots in pieces, so that a journal of any length is replayed in
// bounded memory. A torn last line and a short last slot are no records; torn() tells of them.
// Only a regular file is a journal: anything else (a FIFO, a device, a directory, a link to one)
// is not opened, with error() EINVAL, and is never waited on.
class JournalReader {
 public:
  JournalReader(const std::string& path, std::size_t slot_size);
  bool opened() const { return fd_.valid(); }
  bool failed() const { return failed_; }
  int error() const { return error_; }
  // The next record (a line without its line feed, or a whole slot); the view holds until the
  // next call. False at the end or after a read error.
  [[nodiscard]] bool next(std::string_view& record);
  // The line just handed out was longer than the line limit: it is no record, and the view is
  // empty.
  bool overlong() const { return overlong_; }
  std::size_t line_limit() const { return max_line_; }
  // Bytes after the last whole record, once next() has answered false.
  std::size_t torn() const { return torn_; }
  // The number of the record last handed out, from 1.
  std::size_t number() const { return number_; }

 private:
  static constexpr std::size_t kPiece = 1 << 20;
  void fill();

  UniqueFd fd_;
  std::size_t slot_size_;
  std::size_t max_line_;
  std::size_t skipped_ = 0;  // bytes of an overlong line passed over so far
  bool overlong_ = false;
  std::string buffer_;
  std::size_t start_ = 0;    // first byte not handed out yet
  std::size_t scanned_ = 0;  // no line feed before this
  bool at_end_ = false;
  bool failed_ = false;
  int error_ = 0;
  std::size_t torn_ = 0;
  std::size_t number_ = 0;
};

// The first row of each journal, in the order the restore replays them.
std::vector<const RecordKindRow*> journal_groups();

// A department line's identity: its UID32 and DEP, with the EUID it carries.
struct DepartmentKey {
  std::string_view uid32, dep, euid;
};
std::optional<DepartmentKey> department_of(std::string_view record);

// Puts line in place of the nth line (from 0) of key's department in content; false when the
// content holds fewer lines of it.
bool replace_department_line(std::string& content, const DepartmentKey& key, std::size_t nth,
                             std::string_view line);
// The hash a record placed in place of old_line names it by.
std::uint64_t line_hash(std::string_view old_line);

// Where replayed records go: the working files themselves (the restore) or the content they
// ought to have (kord_check).
class ReplayTarget {
 public:
  virtual ~ReplayTarget() = default;
  // Appends line and a line feed to path, making the directories dirs allows.
  [[nodiscard]] virtual bool append(const std::string& path, std::string_view line, MakeDirs dirs) = 0;
  // Changes path's whole content with edit; false when it cannot be read or written, or edit
  // answers false.
  [[nodiscard]] virtual bool rewrite(const std::string& path,
                       const std::function<bool(std::string& content)>& edit) = 0;
};

// Replays routed records into a target by their kind's rule, in journal order.
class Replayer {
 public:
  explicit Replayer(ReplayTarget& target) : target_(target) {}
  // False when a write failed.
  [[nodiscard]] bool apply(const RoutedRecord& record);
  // The working files of the record last applied in which the line it replaces was not found:
  // the line went to their end instead, where the command never put it.
  const std::vector<std::string>& misplaced() const { return misplaced_; }

 private:
  bool apply_department(const std::string& path, const RoutedRecord& record);
  bool apply_unmarked(const std::string& path, const DepartmentKey& key, std::string_view line,
                      MakeDirs dirs, std::vector<std::string>& euids);

  ReplayTarget& target_;
  // Per file and department, the EUID of each of its lines in file order.
  std::unordered_map<std::string, std::vector<std::string>> euids_;
  std::vector<std::string> misplaced_;
};

}  // namespace kord

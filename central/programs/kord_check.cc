/*
 * Predicts what a restore from the journals would change, without carrying it out. Every journal
 * is read record by record and replayed into a map from path to content held in memory. The
 * working files are then read into a second map, and the two are compared in both directions for
 * missing, different and extra files. The comparison must wait until all journals are replayed,
 * since records from several of them may build the same file. The counter file is judged apart by
 * its number, and all findings go into one text report with a verdict at the end.
 */
#include "central/programs/kord_check.h"

#include <ftw.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string_view>
#include <vector>

#include "central/commands/restore.h"
#include "central/store/idcounter.h"
#include "central/service/startup.h"
#include "central/store/storage.h"
#include "central/store/store.h"
#include "common/installation.h"
#include "common/sys_io.h"

namespace kord {
namespace {

using Files = std::map<std::string, std::string>;

// The content each working file ought to have: the journals replayed into memory.
class ExpectedFiles : public ReplayTarget {
 public:
  // The first line for a path creates its entry. MakeDirs is ignored because there are no
  // directories in memory.
  bool append(const std::string& path, std::string_view line, MakeDirs) override {
    std::string& content = files_[path];
    content.append(line).push_back('\n');
    return true;
  }
  // False when no earlier record has created the file, as rewriting needs content to edit. The
  // edit works directly on the stored text.
  bool rewrite(const std::string& path,
               const std::function<bool(std::string& content)>& edit) override {
    auto it = files_.find(path);
    return it != files_.end() && edit(it->second);
  }
  Files& files() { return files_; }

 private:
  Files files_;
};

// What a restore clears and rebuilds: everything in the PESEL area, and the contents of each
// leaf of the letter trees of the UID32 and START areas, but for names beginning with "." at the
// top of each of those.
bool rebuilt_by_restore(std::string_view area, bool letter_tree, std::string_view path) {
  // The path must lie below area; the extra 1 skips the slash between them.
  std::string_view rest = path.substr(area.size() + 1);
  if (letter_tree) {
    // Each level must be one capital letter and a slash: "A/B/C/x" leaves "x", while "A/BC/x"
    // fails at the second level.
    for (int level = 0; level < 3; ++level) {
      if (rest.size() < 2 || rest[0] < 'A' || rest[0] > 'Z' || rest[1] != '/') return false;
      rest.remove_prefix(2);
    }
  }
  return !rest.empty() && rest[0] != '.';
}

// nftw passes its callback no argument of the caller's, so these variables carry the context of
// the walk. working_files sets them, which means two walks must not run at the same time.
Files* walked = nullptr;
std::string_view walked_area;
bool walked_tree = false;
std::vector<std::string>* walk_errors = nullptr;

int add_working_file(const char* path, const struct stat* st, int type, struct FTW*) {
  // An unreadable directory or a failed stat is noted and the walk goes on; a nonzero return would
  // end it.
  if (type == FTW_DNR || type == FTW_NS) {
    walk_errors->push_back(errno_text(path, errno != 0 ? errno : EACCES));
    return 0;
  }
  // Directories themselves are not compared, only files and links.
  if (type != FTW_F && type != FTW_SL && type != FTW_SLN) return 0;
  if (!rebuilt_by_restore(walked_area, walked_tree, path)) return 0;
  // nftw reports devices and sockets as FTW_F too, hence the second test on the mode.
  if (type == FTW_F && S_ISREG(st->st_mode)) {
    std::string content;
    if (read_regular_file(path, content)) {
      (*walked)[path] = std::move(content);
    } else {
      // The path is still entered below with a marker as its content, so that a file which exists
      // but cannot be read is not reported as missing.
      walk_errors->push_back(open_error_text(path, errno));
      (*walked)[path] = "\n(unreadable)";
    }
  } else {
    (*walked)[path] = "\n(not a regular file)";  // a link or a device: a restore removes it
  }
  return 0;
}

// The working files of the three areas; what could not be walked or read goes to errors as
// "path: reason".
Files working_files(const StorageAreas& where, std::vector<std::string>& errors) {
  Files files;
  walked = &files;
  walk_errors = &errors;
  const std::pair<const std::string*, bool> areas[] = {
      {&where.pesel_base, false}, {&where.uid32base, true}, {&where.start_base, true}};
  for (const auto& [area, tree] : areas) {
    walked_area = *area;
    walked_tree = tree;
    // FTW_PHYS keeps the walk from following links out of the area. As the callback returns 0 on
    // every path, a nonzero result is a failure of nftw itself.
    if (nftw(area->c_str(), add_working_file, 64, FTW_PHYS) != 0)
      errors.push_back(errno_text(*area, errno != 0 ? errno : EIO));
  }
  walked = nullptr;
  walk_errors = nullptr;
  return files;
}

std::string plural(std::size_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// The counter file a restore would put back, or an empty text.
std::string counter_change(const StorageAreas& areas) {
  // An empty result means that the working counter stays: either there is no copy, or the working
  // number is not behind it. With 120 in the working file and 100 in the copy nothing happens;
  // with 90 the copy would be put back.
  std::string copy, working;
  const std::string copy_path = areas.list_base + "/" + kCounterFile;
  const std::string working_path = std::string(kStorageDir) + "/" + kCounterFile;
  if (!read_regular_file(copy_path, copy)) {
    if (errno == ENOENT) return {};
    // A copy that exists but cannot be read is reported as well, and the caller counts that text
    // as a change.
    return copy_path + " cannot be read (" + open_error_reason(errno) +
           "): a restore would leave " + working_path + " as it is";
  }
  if (read_regular_file(working_path, working)) {
    auto ahead = parse_counter(working);
    auto behind = parse_counter(copy);
    // A copy without a valid number never replaces a valid working counter, while an invalid
    // working counter is always replaced.
    if (ahead && (!behind || *ahead >= *behind)) return {};
  }
  return working_path + " would be put back from " + copy_path;
}

// A slot_size of 0 marks a journal of text lines, any other value one of fixed slots.
std::string numbered(const RecordKindRow& group, std::size_t number) {
  return "  " + std::string(group.slot_size ? "slot " : "line ") + std::to_string(number) + ": ";
}

}  // namespace

int check_registry(const StorageAreas& areas, std::string& out) {
  std::size_t refused = 0, misplaced = 0;
  ExpectedFiles expected;
  // One replayer serves all journals, so a later record can edit lines that earlier ones put into
  // expected.
  Replayer replayer(expected);
  out.clear();
  for (const RecordKindRow* group : journal_groups()) {
    const std::string path = journal_path(areas, group->kind);
    JournalReader journal(path, group->slot_size);
    if (!journal.opened()) {
      out += group->journal + std::string(": cannot be read (") +
             open_error_reason(journal.error()) + "): a restore would refuse with " +
             std::string(restore_refusal(group->kind, RestoreFailure::no_journal)) + "\n";
      // A journal that cannot be opened counts as one refusal, and the others are still checked.
      ++refused;
      continue;
    }
    // Collected apart from out because the journal's heading carries the total, known only after
    // the last record.
    std::string lines;
    std::string_view record;
    auto refuse = [&](const std::string& why, std::string_view code) {
      lines += numbered(*group, journal.number()) + why + "a restore would refuse it with " +
               std::string(code) + "\n";
      ++refused;
    };
    while (journal.next(record)) {
      // Tested before routing, so an overlong record is never routed or applied.
      if (journal.overlong()) {
        refuse("longer than " + std::to_string(journal.line_limit()) + " bytes: ",
               restore_refusal(group->kind, RestoreFailure::no_journal));
        continue;
      }
      RoutedRecord routed = route_record(areas, *group, record);
      if (routed.failure != RouteFailure::none) {
        refuse({}, restore_refusal(routed));
        continue;
      }
      if (routed.paths.empty()) {
        lines += numbered(*group, journal.number()) +
                 "names no working file: a restore passes over it\n";
        ++refused;
        continue;
      }
      if (!replayer.apply(routed)) {
        refuse({}, restore_refusal(routed.row->kind, RestoreFailure::no_write));
        continue;
      }
      for (const std::string& at : replayer.misplaced())
        lines += numbered(*group, journal.number()) + "a restore would put it at the end of " + at +
                 ": the line it replaces is not there\n";
      // Counts the record once, even when it is misplaced in several files and gets a line for
      // each.
      if (!replayer.misplaced().empty()) ++misplaced;
    }
    out += group->journal + std::string(": ") +
           plural(journal.number(), group->slot_size ? "slot" : "record",
                  group->slot_size ? "slots" : "records");
    if (journal.failed()) {
      out += ", read error (" + std::string(std::strerror(journal.error())) + ")";
      ++refused;
    }
    // A torn tail is mentioned but not counted, so by itself it does not make the registry
    // inconsistent.
    if (journal.torn() != 0)
      out += ", torn tail of " + plural(journal.torn(), "byte", "bytes") +
             " (no record; a restore passes over it)";
    out += "\n" + lines;
  }

  std::size_t changed = 0;
  Files& want = expected.files();
  std::vector<std::string> walk_errors;
  Files have = working_files(areas, walk_errors);
  // Kept separate from changed: an area that cannot be walked prevents a clean verdict even when
  // no file differs.
  for (const std::string& e : walk_errors) out += "cannot check: " + e + "\n";
  for (const auto& [path, content] : want) {
    auto it = have.find(path);
    if (it == have.end()) {
      out += "missing: " + path + "\n";
      ++changed;
    } else if (it->second != content) {
      out += "different: " + path + "\n";
      ++changed;
    }
  }
  // The reverse pass finds files that no journal record accounts for; a restore would clear them.
  for (const auto& [path, content] : have) {
    if (want.count(path) == 0) {
      out += "extra: " + path + "\n";
      ++changed;
    }
  }
  const std::string counter = counter_change(areas);
  if (!counter.empty()) {
    out += "counter: " + counter + "\n";
    ++changed;
  }

  // Misplaced records are tested on their own because the replay accepts them, so they raise
  // neither refused nor necessarily changed.
  if (refused == 0 && changed == 0 && misplaced == 0 && walk_errors.empty()) {
    out += "consistent: a restore would change nothing\n";
    return kCheckConsistent;
  }
  out += "not consistent: " + plural(refused, "record", "records") +
         " a restore would refuse or pass over, ";
  if (misplaced != 0) out += plural(misplaced, "record", "records") + " it would misplace, ";
  out += plural(changed, "file", "files") + " it would change";
  if (!walk_errors.empty())
    out += ", " + plural(walk_errors.size(), "file or directory", "files or directories") +
           " that could not be read";
  out += "\n";
  return kCheckInconsistent;
}

// Takes no arguments; even one prints the usage and ends before anything is read. Otherwise the
// exit status is the verdict of check_registry.
int kord_check_main(int argc, char**) {
  if (argc > 1) {
    std::fputs("usage: BIN/kord_check   (from the installation directory; changes nothing)\n",
               stderr);
    return kCheckUsage;
  }
  KordSettings settings;
  read_config_file(settings);  // the areas of this installation; the defaults without the file
  std::string report;
  const int status = check_registry(settings.areas, report);
  std::fwrite(report.data(), 1, report.size(), stdout);
  return status;
}

}  // namespace kord

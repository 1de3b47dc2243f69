/*
 * Prepares the storage areas from the folders in the installation's configuration, each program
 * ending in one printed line and an exit status. The UID32 and START programs share
 * setup_tree_area, which makes the letter tree and then writes the marker, while the PESEL and
 * LIST programs make their directory themselves and LIST adds an empty file per journal. Failures
 * travel up as a negative number or false with the reason in errno, which failed() turns into the
 * message and status 1. What an earlier run made is counted as present, so a run that stopped
 * halfway can be repeated.
 */
#include "central/programs/storage_setup.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "central/service/startup.h"
#include "central/store/storage.h"
#include "central/store/store.h"
#include "common/console.h"
#include "common/installation.h"
#include "common/kord_settings.h"
#include "common/sys_io.h"

namespace kord {
namespace {

enum class Made { made, existed, failed };

// mkdir, an existing directory counting as made. The common case of a fresh tree costs one
// system call per directory; only an existing name costs a stat as well.
Made make_one_dir(const std::string& path, mode_t mode = 0755) {
  if (::mkdir(path.c_str(), mode) == 0) return Made::made;
  return errno == EEXIST && is_directory(path) ? Made::existed : Made::failed;
}

// Prints whatever errno holds on entry, so a call that may change errno must not come between the
// failing step and this one.
int failed(const char* program, const std::string& area) {
  say(std::string(program) + ": cannot prepare " + area + ": " + std::strerror(errno) + "\n");
  return 1;
}

// The areas of this installation, as the server reads them; the defaults without the file.
StorageAreas installed_areas() {
  KordSettings settings;
  read_config_file(settings);
  return settings.areas;
}

// The member pointer folder picks which area's path is read from the settings, so both tree areas
// share this one routine.
int setup_tree_area(const char* program, std::string StorageAreas::*folder,
                    std::string_view marker) {
  const std::string area = installed_areas().*folder;
  const long made = create_letter_tree_counted(area);
  // The marker is written only after the whole tree stands; when made is -1 the test stops there
  // and the marker is left untouched.
  if (made < 0 || !write_area_marker(area, marker)) return failed(program, area);
  say(std::string(program) + ": " + area + " ready, marker " + std::string(marker) +
      ", letter tree of 17576 leaves (" + std::to_string(made) + " directories made)\n");
  return 0;
}

// Creates path as an empty file unless it exists; 1 when made, 0 when there, -1 on failure.
// What stands there must be a file (a link to one counts): appends to anything else would fail
// unseen.
int make_empty_file(const std::string& path) {
  // O_EXCL makes the existence test and the creation one step, so a journal that already holds
  // records is never opened here, let alone emptied.
  UniqueFd fd = open_file(path, O_WRONLY | O_CREAT | O_EXCL, 0644);
  if (fd) return fd.close() == 0 ? 1 : -1;
  if (errno != EEXIST) return -1;
  struct stat st;
  // stat follows links, so a link to a regular file passes and a dangling link fails here.
  if (::stat(path.c_str(), &st) != 0) return -1;
  if (!S_ISREG(st.st_mode)) {
    // The stat succeeded and so gave no reason of its own; errno is set for failed() to print.
    errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    return -1;
  }
  return 0;
}

}  // namespace

bool write_area_marker(const std::string& area, std::string_view name) {
  if (!make_area_directory(area)) return false;
  std::string content(name);
  content += '\n';
  return replace_file_atomically(area + "/" + kAreaMarkerFile, content, 0644);
}

long create_letter_tree_counted(const std::string& area) {
  if (!make_area_directory(area)) return -1;
  // One path buffer, its three letter places rewritten in turn: "area/X/Y/Z".
  std::string path = area + "/A/A/A";
  // Index of the first letter; the others follow at +2 and +4. For area "DISK/START" (10
  // characters) they stand at 11, 13 and 15, and substr(0, 12) gives "DISK/START/A".
  const std::size_t first = area.size() + 1;
  long made = 0;
  bool ok = true;
  // A failure only clears ok and the walk goes on, so one blocked name does not keep the other
  // directories from being made.
  auto make = [&](const std::string& dir) {
    switch (make_one_dir(dir)) {
      case Made::made: ++made; break;
      case Made::existed: break;
      case Made::failed: ok = false; break;
    }
  };
  // Parents come before their children because mkdir makes a single level; a full walk tries 26 +
  // 676 + 17,576 = 18,278 directories.
  for (char a = 'A'; a <= 'Z'; ++a) {
    path[first] = a;
    make(path.substr(0, first + 1));
    for (char b = 'A'; b <= 'Z'; ++b) {
      path[first + 2] = b;
      make(path.substr(0, first + 3));
      for (char c = 'A'; c <= 'Z'; ++c) {
        path[first + 4] = c;
        make(path);
      }
    }
  }
  // 0 is a success, meaning the tree was already whole; a partial tree answers -1 and its count is
  // dropped.
  return ok ? made : -1;
}

bool create_letter_tree(const std::string& area) { return create_letter_tree_counted(area) >= 0; }

int setup_uid32base() {
  return setup_tree_area("setup_uid32base", &StorageAreas::uid32base, kUid32Marker);
}

int setup_start_code() {
  return setup_tree_area("setup_start_code", &StorageAreas::start_base, kStartMarker);
}

int setup_pesel() {
  const std::string pesel_base = installed_areas().pesel_base;
  // Asked before the directory is made, since afterwards the answer would be yes in either case.
  const bool existed = is_directory(pesel_base);
  if (!make_area_directory(pesel_base)) return failed("setup_pesel", pesel_base);
  say("setup_pesel: " + pesel_base + (existed ? " ready (already there)\n" : " ready (made)\n"));
  return 0;
}

int setup_list() {
  const StorageAreas areas = installed_areas();
  const std::string& list_base = areas.list_base;
  if (!make_area_directory(list_base)) return failed("setup_list", list_base);
  const std::vector<const RecordKindRow*> journals = journal_groups();
  int made = 0;
  for (const RecordKindRow* journal : journals) {
    const std::string path = journal_path(areas, journal->kind);
    const int r = make_empty_file(path);
    if (r < 0) return failed("setup_list", path);
    // r is 1 for a new file and 0 for one found, so the sum counts the new ones. A failure returns
    // at once and leaves the journals already made for the next run to find.
    made += r;
  }
  say("setup_list: " + list_base + " ready, " + std::to_string(journals.size()) + " journals (" +
      std::to_string(made) + " made empty)\n");
  return 0;
}

std::string preparation_program_help(std::string_view program) {
  struct Area {
    std::string_view program, name, what, key;
  };
  // The LIST row states its number of journals as fixed text, while setup_list takes it from
  // journal_groups(), so the two must be kept in step.
  static constexpr Area kAreas[] = {
      {"setup_uid32base", "UID32", "DISK/UID32BASE: its marker and its letter tree", "UIDBASE"},
      {"setup_pesel", "PESEL", "DISK/PESEL", "PESELBASE"},
      {"setup_list", "LIST", "DISK/LIST and its six journals", "LISTBASE"},
      {"setup_start_code", "START", "DISK/START: its marker and its letter tree", "STARTBASE"},
  };
  for (const Area& a : kAreas) {
    if (a.program != program) continue;
    return "usage: BIN/" + std::string(a.program) +
           "   (from the installation directory)\n\nPrepares the " + std::string(a.name) +
           " storage area (by default " + std::string(a.what) + "; DIR= of " +
           std::string(a.key) +
           " in\nvexaKORD.config moves it), keeping what is there. Run by kord_setup; safe to run "
           "again.\n"
           "  --help      this text\n"
           "  --version   the installation's version (BIN/version)\n"
           "Exit status: 0 the area is ready, 1 it cannot be made.\n";
  }
  // A program name that is not in the table gets an empty text, not an error.
  return {};
}

}  // namespace kord

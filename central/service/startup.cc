/*
 * Fills a KordSettings from the configuration file, puts the one configured storage device in
 * place with the system's mount programs, and prints the settings in force. read_config leads:
 * after the root check it calls mount_folders, which reads the file, compares the four devices and
 * then works through fdisk, df, umount and mount. The file has to be read first, because the
 * device comes from it. When no device is configured, the disk steps are skipped and the block is
 * still printed.
 */
#include "central/service/startup.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "common/console.h"
#include "common/field_string.h"
#include "common/installation.h"
#include "common/line_reads.h"
#include "common/process.h"

namespace kord {
namespace {

// Program output is read in pieces of at most this many characters, as a 256-byte line buffer
// reads it.
constexpr std::size_t kListingPiece = 255;

// 1 when a piece of the listing holds the device text; -1 when the program cannot be started.
int listing_holds(std::vector<std::string> argv, std::string_view device) {
  ProgramResult r = run_program(argv);
  if (!r.started) return -1;
  int found = 0;
  LineReads pieces(r.output, kListingPiece);
  // The match is a plain substring search within one piece at a time; an empty listing gives 0.
  while (auto piece = pieces.next())
    if (piece->find(device) != std::string_view::npos) found = 1;
  return found;
}

}  // namespace

std::string config_error_line() {
  std::string line = "\n ERROR: incorrct ";
  line += kKordConfigFile;
  line += '\n';
  return line;
}

int read_config_file(KordSettings& settings) {
  return read_kord_settings(kKordConfigFile, settings,
                            [](std::string_view) { say(config_error_line()); });
}

int check_mount_points(const KordSettings& s, std::string& out) {
  // One area without a device is enough to answer "null" for all four, even when the other three
  // name a disk, so this test must come before the comparison.
  if (s.mount_point_UID == kNoValueMark || s.mount_point_PESEL == kNoValueMark ||
      s.mount_point_LIST == kNoValueMark || s.mount_point_START == kNoValueMark) {
    out.assign(kNoValueMark);
    return 1;
  }
  // With /dev/sdb1 for three areas and /dev/sdc1 for the fourth the answer is 0 and out keeps what
  // it held; mount_folders then gives up with -1.
  if (s.mount_point_UID != s.mount_point_PESEL || s.mount_point_UID != s.mount_point_LIST ||
      s.mount_point_PESEL != s.mount_point_LIST || s.mount_point_PESEL != s.mount_point_START)
    return 0;
  out = s.mount_point_UID;
  return 1;
}

int check_partition_disk(std::string_view device) {
  return listing_holds({"fdisk", "-l"}, device);
}

int check_mounted_disk(std::string_view device) { return listing_holds({"df", "-h"}, device); }

int umount_disk(std::string_view device) {
  return run_program({"umount", std::string(device)}).started ? 0 : -1;
}

int mount_disk(std::string_view device, std::string_view directory) {
  ProgramResult r = run_program({"mount", std::string(device), std::string(directory)});
  if (!r.started) return -1;
  LineReads pieces(r.output, kListingPiece);
  // Each piece gets a line feed of its own, so a 300-character line of output is printed as two
  // lines, of 255 and 45 characters.
  while (auto piece = pieces.next()) {
    std::string line(*piece);
    line += '\n';
    say(line);
  }
  return 0;
}

int mount_folders(KordSettings& settings) {
  if (read_config_file(settings) != 0) return -1;
  std::string device;
  if (check_mount_points(settings, device) == 0) return -1;
  if (device == kNoValueMark) return 0;
  // Only a listing that was read and lacks the device ends the start-up of the disk; -1, when
  // fdisk cannot be started, goes on to the mount.
  if (check_partition_disk(device) == 0) {
    say("\n " + device + " in config is not connected!\n");
    return -1;
  }
  // Both 1 and -1 lead to umount: when df cannot tell, the device is treated as mounted.
  if (check_mounted_disk(device) != 0) umount_disk(device);
  ::sleep(1);
  mount_disk(device, kStorageDir);
  return 0;
}

std::string settings_block(const KordSettings& s) {
  std::string b = "\n";
  for (const AreaSetting& a : kAreaSettings) {
    b += " MOUNT POINT ";
    b += a.shown;
    // The comparison binds before the ?:, and the += takes the chosen text: "null" shows as "on
    // system disk", any other value as it stands.
    b += s.*a.device == kNoValueMark ? std::string("on system disk") : s.*a.device;
    b += '\n';
  }
  const StorageAreas& areas = s.areas;
  b += " CENTRAL PORT:      " + std::to_string(s.port_central) + "\n";
  b += " LISTEN:            " + (s.listen_address.empty() ? "all addresses" : s.listen_address) +
       "\n";
  b += " CALLERS:           " + (s.callers.empty() ? "any" : networks_text(s.callers)) + "\n";
  b += " CALLER LIMIT:      " +
       (s.caller_limit == 0 ? std::string("none") : std::to_string(s.caller_limit)) + "\n";
  b += " HELD LIMIT:        " + std::to_string(s.held_limit) + "\n";
  b += " INDEX MEMORY:      " +
       (s.index_memory_mb == 0 ? std::string("none") : std::to_string(s.index_memory_mb) + " MB") +
       "\n";
  b += " FOLDER UID:        " + areas.uid32base + "\n";
  b += " FOLDER PESEL:      " + areas.pesel_base + "\n";
  b += " FOLDER LIST:       " + areas.list_base + "\n";
  b += " FOLDER START:      " + areas.start_base + "\n";
  // Without a TLS port the block is as it always was.
  if (s.tls_port != 0) {
    b += " TLS PORT:          " + std::to_string(s.tls_port) + "\n";
    b += " TLS LISTEN:        " +
         (s.tls_listen_address.empty() ? "all addresses" : s.tls_listen_address) + "\n";
    // The key's file is the one setting the block leaves out.
    for (const TlsFileSetting& file : kTlsFileSettings) {
      if (file.shown.empty()) continue;
      const std::string& path = s.*file.path;
      b += " ";
      b += file.shown;
      b += path.empty() ? std::string("none") : path;
      b += '\n';
    }
  }
  b += " SYNC:              " + std::to_string(s.sync_mode) + "\n";
  b += " TEST:              " + std::to_string(s.test_mode) + "\n\n";
  return b;
}

int read_config(KordSettings& settings) {
  // Comes before anything is read or mounted, and ends the whole process rather than returning to
  // the caller.
  if (::getuid() != 0) {
    say(kNotRootMessage);
    std::exit(0);
  }
  if (mount_folders(settings) == -1) {
    say(config_error_line());
    return -1;
  }
  say(settings_block(settings));
  return 0;
}

}  // namespace kord

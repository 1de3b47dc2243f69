#include "central/startup.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "central/settings.h"
#include "common/field_string.h"
#include "common/process.h"

namespace kord {
namespace {

// Pieces of program output, as a 256-byte line buffer reads them.
constexpr std::size_t kListingPiece = 256;
constexpr std::string_view kStoragePrefix = "DISK/";
// CALLER_LIMIT: up to 99999 connections from one address.
constexpr std::size_t kCallerLimitDigits = 5;

void say(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// A storage area that a line of the configuration file may name.
struct AreaKey {
  std::string_view key;
  std::string* device;
  std::string* folder;
  std::size_t folder_max;  // capacity of the folder text, "DISK/" included
  std::string_view shown;  // its name in the settings block, padded
};

const AreaKey* area_keys() {
  static const AreaKey kAreaKeys[] = {
      {"UIDBASE", &mount_point_UID, &uid32base, kWideAreaMax, "UID:   "},
      {"PESELBASE", &mount_point_PESEL, &pesel_base, kWideAreaMax, "PESEL: "},
      {"LISTBASE", &mount_point_LIST, &list_base, kNarrowAreaMax, "LIST:  "},
      {"STARTBASE", &mount_point_START, &start_base, kNarrowAreaMax, "START: "},
  };
  return kAreaKeys;
}
constexpr std::size_t kAreaCount = 4;

// A device reaches the mount programs as an argument of their own: it must fit its setting, and
// it must not read as an option.
bool device_acceptable(std::string_view device) {
  return !device.empty() && device.size() <= kDeviceMax && device.front() != '-';
}

void apply_area(std::string_view line, const AreaKey& area) {
  if (line.find(area.key) == std::string_view::npos) return;
  apply_config_key(line, area.key, [&](std::string_view device) {
    if (device_acceptable(device))
      area.device->assign(device);
    else
      say(config_error_line());
  });
  // The folder is read on its own: a line may change it without a readable device, and a line
  // that names this area only inside a value changes it as well.
  auto dir = find_value(line, "DIR");
  if (!dir || *dir == kMissing) return;
  if (kStoragePrefix.size() + dir->size() > area.folder_max) {
    say(config_error_line());
    return;
  }
  area.folder->assign(kStoragePrefix);
  area.folder->append(*dir);
}

void apply_config_line(std::string_view line) {
  apply_config_key(line, "PORT_CENTRAL", [](std::string_view v) { port_central = atoi_like(v); });
  for (std::size_t i = 0; i < kAreaCount; ++i) apply_area(line, area_keys()[i]);
  apply_test_key(line, test_mode);
  apply_config_key(line, "SYNC", [](std::string_view v) {
    if (v == "0" || v == "1")
      sync_mode = v == "1" ? 1 : 0;
    else
      say(config_error_line());
  });
  // A value that is no address (or no list of networks) keeps what the setting held.
  apply_config_key(line, "LISTEN", [](std::string_view v) {
    if (!read_listen_value(v, listen_address)) say(config_error_line());
  });
  apply_config_key(line, "CALLERS", [](std::string_view v) {
    if (!read_callers_value(v, callers)) say(config_error_line());
  });
  apply_config_key(line, "CALLER_LIMIT", [](std::string_view v) {
    if (v == kNoValue)
      caller_limit = kDefaultCallerLimit;
    else if (all_digits(v, kCallerLimitDigits))
      caller_limit = atoi_like(v);
    else
      say(config_error_line());
  });
}

// 1 when a piece of the listing holds the device text; -1 when the program cannot be started.
int listing_holds(std::vector<std::string> argv, std::string_view device) {
  ProgramResult r = run_program(argv);
  if (!r.started) return -1;
  int found = 0;
  for_each_read(r.output, kListingPiece, [&](std::string_view piece) {
    if (piece.find(device) != std::string_view::npos) found = 1;
  });
  return found;
}

}  // namespace

std::string config_error_line() {
  std::string line = "\n ERROR: incorrct ";
  line += kConfigFile;
  line += '\n';
  return line;
}

int read_config_file() { return read_config_lines(kConfigFile, apply_config_line); }

int check_mount_points(std::string& out) {
  if (mount_point_UID == kNoValue || mount_point_PESEL == kNoValue ||
      mount_point_LIST == kNoValue || mount_point_START == kNoValue) {
    out.assign(kNoValue);
    return 1;
  }
  if (mount_point_UID != mount_point_PESEL || mount_point_UID != mount_point_LIST ||
      mount_point_PESEL != mount_point_LIST || mount_point_PESEL != mount_point_START)
    return 0;
  out = mount_point_UID;
  return 1;
}

int check_partition_disk(std::string_view device) {
  return listing_holds({"fdisk", "-l"}, device);
}

int check_mounted_disk(std::string_view device) { return listing_holds({"df", "-h"}, device); }

int umount_disk(std::string_view device) {
  return run_program({"umount", std::string(device)}).started ? 0 : -1;
}

int mmount_disk(std::string_view device, std::string_view directory) {
  ProgramResult r = run_program({"mount", std::string(device), std::string(directory)});
  if (!r.started) return -1;
  for_each_read(r.output, kListingPiece, [](std::string_view piece) {
    std::string line(strip_line_feed(piece));
    line += '\n';
    say(line);
  });
  return 0;
}

int mount_folders() {
  if (read_config_file() != 0) return -1;
  std::string device;
  if (check_mount_points(device) == 0) return -1;
  if (device == kNoValue) return 0;
  if (check_partition_disk(device) == 0) {
    say("\n " + device + " in config is not connected!\n");
    return -1;
  }
  if (check_mounted_disk(device) != 0) umount_disk(device);
  ::sleep(1);
  mmount_disk(device, kStorageDir);
  return 0;
}

std::string settings_block() {
  std::string b = "\n";
  for (std::size_t i = 0; i < kAreaCount; ++i) {
    const AreaKey& a = area_keys()[i];
    b += " MOUNT POINT ";
    b += a.shown;
    b += *a.device == kNoValue ? std::string("on system disk") : *a.device;
    b += '\n';
  }
  b += " CENTRAL PORT:      " + std::to_string(port_central) + "\n";
  b += " LISTEN:            " + (listen_address.empty() ? "all addresses" : listen_address) + "\n";
  b += " CALLERS:           " + (callers.empty() ? "any" : networks_text(callers)) + "\n";
  b += " CALLER LIMIT:      " +
       (caller_limit == 0 ? std::string("none") : std::to_string(caller_limit)) + "\n";
  b += " FOLDER UID:        " + uid32base + "\n";
  b += " FOLDER PESEL:      " + pesel_base + "\n";
  b += " FOLDER LIST:       " + list_base + "\n";
  b += " FOLDER START:      " + start_base + "\n";
  b += " SYNC:              " + std::to_string(sync_mode) + "\n";
  b += " TEST:              " + std::to_string(test_mode) + "\n\n";
  return b;
}

int read_config() {
  if (::getuid() != 0) {
    say(kNotRootMessage);
    std::exit(0);
  }
  if (mount_folders() == -1) {
    say(config_error_line());
    return -1;
  }
  say(settings_block());
  return 0;
}

bool port_usable() { return port_central >= 1 && port_central <= 65535; }

}  // namespace kord

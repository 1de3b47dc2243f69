#pragma once
// Start-up of vexaKORD: root check, vexaKORD.config, the storage disk, the settings block, the
// port check, then the request loop.

#include <string>
#include <string_view>

#include "common/kord_settings.h"
#include "common/server_frame.h"

namespace kord {

// Texts printed at start-up.
inline constexpr std::string_view kNotRootMessage = "\n Login as root!\n\n";
inline constexpr std::string_view kBadPortMessage =
    "\n\n   Error: Incorrect port number in config file\n\n";
inline constexpr std::string_view kWorksMessage = "\n ... vexa_KORD works ...\n\n";
// "\n ERROR: incorrct vexaKORD.config\n"
std::string config_error_line();

// Reads vexaKORD.config of the working directory into settings (read_kord_settings): 0, or -1
// when it cannot be opened (every setting keeps its default). For each value refused the
// configuration error line is printed.
int read_config_file(KordSettings& settings);

// Ends the process (status 0) when not run as root; then mount_folders and the settings block.
// 0, or -1 after printing the configuration error line.
int read_config(KordSettings& settings);

// Reads the configuration into settings and puts the storage disk in place (or none
// configured): 0, else -1.
[[nodiscard]] int mount_folders(KordSettings& settings);
// 1 with the device to mount, or "null" for none, in out; 0 when the four devices disagree.
[[nodiscard]] int check_mount_points(const KordSettings& settings, std::string& out);
// 1 when a piece of the "fdisk -l" (or "df -h") listing holds the device text, 0 when none does,
// -1 when the listing program cannot be started.
[[nodiscard]] int check_partition_disk(std::string_view device);
[[nodiscard]] int check_mounted_disk(std::string_view device);
// "umount DEVICE"; 0, or -1 when it cannot be started.
int umount_disk(std::string_view device);
// "mount DEVICE DIRECTORY", its output printed line by line; 0, or -1 when it cannot be started.
int mount_disk(std::string_view device, std::string_view directory);

// The settings block as read_config prints it.
std::string settings_block(const KordSettings& settings);

// What the loop takes of the settings: the port, the frame size, the trace, who may call.
ServerOptions server_options(const KordSettings& settings);

// The whole start-up, then the loop; returns only the exit status of a start-up that ends (not
// root, unusable port, unusable key schedule, a loop that cannot be set up).
int vexaKORD_main();

}  // namespace kord

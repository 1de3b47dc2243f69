#pragma once
// The names and defaults of an installation that more than one program knows. Every program
// runs from the installation directory, and every path here is relative to it. The registry's
// own files (the areas, their records and journals) are named in central/storage_layout.h.

#include <cstddef>

namespace kord {

// Configuration of the central server, read by vexaKORD, its configuration commands, starter,
// kord_setup, kord_check and the storage preparation programs.
inline constexpr const char* kKordConfigFile = "vexaKORD.config";
// Configuration of the address-echo server.
inline constexpr const char* kRidaConfigFile = "vexaRIDA.config";

// Version file, read by both servers: the version on its first line, the system on its second.
inline constexpr const char* kVersionFile = "BIN/version";
// Each version line counts up to this many characters.
inline constexpr std::size_t kVersionLineMax = 127;

// The storage root, under which every storage area lies.
inline constexpr const char* kStorageDir = "DISK";

// The audit trail: the file AUDIT names by default, and the key its subjects are hashed with.
inline constexpr const char* kDefaultAuditFile = "DISK/audit.log";
inline constexpr const char* kAuditKeyFile = "DISK/audit.key";
// Where starter sends the central server's output.
inline constexpr const char* kServerOutputFile = "vexaKORD.out";

// The servers' ports when their configuration names none.
inline constexpr int kDefaultCentralPort = 8809;  // PORT_CENTRAL
inline constexpr int kDefaultEchoPort = 8750;     // PORT_RIDA
// Open connections from one address, unless CALLER_LIMIT says otherwise.
inline constexpr int kDefaultCallerLimit = 64;

// Programs of the installation.
inline constexpr const char* kServerProgram = "BIN/vexaKORD";
inline constexpr const char* kCounterProgram = "BIN/idcounter";
// The storage preparation programs, in the order the installer runs them.
inline constexpr const char* kPreparationPrograms[] = {"BIN/setup_uid32base", "BIN/setup_pesel",
                                                       "BIN/setup_list", "BIN/setup_start_code"};
inline constexpr const char* kStarterProgram = "starter";
inline constexpr const char* kHalterProgram = "halter";

}  // namespace kord

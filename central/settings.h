#pragma once
// Process-wide settings of vexaKORD: built-in defaults, replaced once at start-up from
// vexaKORD.config and fixed from then on. Every path is relative to the working directory.

#include <cstddef>
#include <string>
#include <vector>

#include "common/ipv4_network.h"

namespace kord {

// Capacities of the settings, terminator not counted.
inline constexpr std::size_t kPortTextMax = 19;
inline constexpr std::size_t kDeviceMax = 19;
inline constexpr std::size_t kWideAreaMax = 511;    // uid32base, pesel_base
inline constexpr std::size_t kNarrowAreaMax = 255;  // list_base, start_base

extern int port_central;               // PORT_CENTRAL
extern std::string port;               // its decimal text, what the loop listens on
extern std::string mount_point_UID;    // device of each area, "null" for none
extern std::string mount_point_PESEL;
extern std::string mount_point_LIST;
extern std::string mount_point_START;
extern std::string uid32base;          // storage areas
extern std::string pesel_base;
extern std::string list_base;
extern std::string start_base;
extern int test_mode;                  // 1: trace every request and reply
extern int sync_mode;                  // SYNC: 1 flushes journal records to disk before "done"

// True when a done reply waits for the journal records to reach the disk.
inline bool sync_journals() { return sync_mode == 1; }
extern std::string listen_address;     // LISTEN: local IPv4 address to bind; empty: all
extern std::vector<Ipv4Network> callers;  // CALLERS: networks allowed to connect; empty: any
extern int caller_limit;  // CALLER_LIMIT: connections open at once from one address; 0: no cap

// Puts every setting back to its built-in default (start-up and tests).
void reset_settings();

// The storage root: list_base up to its first "/" (all of it when it holds none).
std::string storage_root();

}  // namespace kord

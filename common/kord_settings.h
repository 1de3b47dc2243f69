#pragma once
// The settings of the central server as vexaKORD.config gives them: one value, built once by
// each program that needs it and handed to what uses it. Every program that reads
// vexaKORD.config reads it through read_kord_settings (vexaKORD at start-up and in its
// configuration commands, starter, kord_setup, kord_check and the storage preparation
// programs), so that no two of them can take a line differently.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/installation.h"
#include "common/ipv4_network.h"

namespace kord {

// The storage areas, each a folder relative to the working directory: "DISK/" and the DIR value
// of its line in the configuration.
struct StorageAreas {
  std::string uid32base = "DISK/UID32BASE";
  std::string pesel_base = "DISK/PESEL";
  std::string list_base = "DISK/LIST";
  std::string start_base = "DISK/START";
};

// Capacities of the settings, terminator not counted.
inline constexpr std::size_t kDeviceMax = 19;
inline constexpr std::size_t kWideAreaMax = 511;    // uid32base, pesel_base
inline constexpr std::size_t kNarrowAreaMax = 255;  // list_base, start_base
// CALLER_LIMIT: up to 99999 connections from one address.
inline constexpr std::size_t kCallerLimitDigits = 5;
// HELD_LIMIT: requests held behind commands that wait for their local nodes, all callers
// together; 1 to 99999.
inline constexpr int kDefaultHeldLimit = 1000;
inline constexpr std::size_t kHeldLimitDigits = 5;
// INDEX_MEMORY: the megabytes the record index may take, up to 99999.
inline constexpr std::size_t kDefaultIndexMemoryMb = 64;
inline constexpr std::size_t kIndexMemoryDigits = 5;

struct KordSettings {
  int port_central = kDefaultCentralPort;  // PORT_CENTRAL, read as a decimal integer
  // PORT_CENTRAL as the line that set it last wrote it; none when no line did.
  std::optional<std::string> port_central_text;
  std::string mount_point_UID = "null";  // device of each area, "null" for none
  std::string mount_point_PESEL = "null";
  std::string mount_point_LIST = "null";
  std::string mount_point_START = "null";
  StorageAreas areas;
  int test_mode = 0;                       // TEST: 1 traces every request and reply
  int sync_mode = 0;                       // SYNC: 1 flushes journal records to disk before "done"
  std::string listen_address;              // LISTEN: local IPv4 address to bind; empty: all
  std::vector<Ipv4Network> callers;        // CALLERS: networks allowed to connect; empty: any
  int caller_limit = kDefaultCallerLimit;  // CALLER_LIMIT: per address at once; 0: no cap
  int tls_port = 0;                        // TLS_PORT: callers speaking TLS; 0: no such port
  std::string tls_listen_address;          // TLS_LISTEN: as LISTEN, for the TLS port
  std::string tls_cert;                    // TLS_CERT: the server's certificate chain (PEM)
  std::string tls_key;                     // TLS_KEY: its private key (PEM, root's, 0600)
  std::string tls_ca;                      // TLS_CA: callers' certificates must chain to it
  int held_limit = kDefaultHeldLimit;      // HELD_LIMIT: requests held at once, all callers
  std::string audit_file = kDefaultAuditFile;  // AUDIT: the audit file; empty ("null"): none
  // INDEX_MEMORY: megabytes the record index may take; 0: no index, every lookup reads its file
  std::size_t index_memory_mb = kDefaultIndexMemoryMb;
  // METRICS: the file the metrics are kept in, for a collector to read; empty (null): none.
  std::string metrics_path;

  // True when a done reply waits for the journal records to reach the disk.
  bool sync_journals() const { return sync_mode == 1; }
  // True when port_central is a usable TCP port (1..65535).
  bool port_usable() const { return port_central >= 1 && port_central <= 65535; }
};

// A storage area as a line of the configuration names it: its key, its two settings, the
// capacity of its folder ("DISK/" included) and its name in the server's settings block.
struct AreaSetting {
  std::string_view key;
  std::string KordSettings::*device;
  std::string StorageAreas::*folder;
  std::size_t folder_max;
  std::string_view shown;
};
inline constexpr AreaSetting kAreaSettings[] = {
    {"UIDBASE", &KordSettings::mount_point_UID, &StorageAreas::uid32base, kWideAreaMax, "UID:   "},
    {"PESELBASE", &KordSettings::mount_point_PESEL, &StorageAreas::pesel_base, kWideAreaMax,
     "PESEL: "},
    {"LISTBASE", &KordSettings::mount_point_LIST, &StorageAreas::list_base, kNarrowAreaMax,
     "LIST:  "},
    {"STARTBASE", &KordSettings::mount_point_START, &StorageAreas::start_base, kNarrowAreaMax,
     "START: "},
};

// The files of the TLS port as lines of the configuration name them, and their names in the
// settings block; the key's is never shown.
struct TlsFileSetting {
  std::string_view key;
  std::string KordSettings::*path;
  std::string_view shown;  // empty: not in the settings block
};
inline constexpr TlsFileSetting kTlsFileSettings[] = {
    {"TLS_CERT", &KordSettings::tls_cert, "TLS CERT:          "},
    {"TLS_KEY", &KordSettings::tls_key, ""},
    {"TLS_CA", &KordSettings::tls_ca, "TLS CA:            "},
};

// Told of each value the reader refuses, by its key; the setting keeps what it held.
using RefusedValue = std::function<void(std::string_view key)>;

// Reads the configuration file at path into settings by the configuration line rules. On every
// line the keys are applied in this order: PORT_CENTRAL, the four areas (UIDBASE, PESELBASE,
// LISTBASE, STARTBASE: the device, then the line's DIR value as the folder), TEST, SYNC, LISTEN,
// CALLERS, CALLER_LIMIT, TLS_PORT, TLS_LISTEN, TLS_CERT, TLS_KEY, TLS_CA, HELD_LIMIT, AUDIT,
// INDEX_MEMORY, METRICS. Refused, and told to refused: a device of 20 characters or more, an
// empty one or one beginning with "-", a DIR value too long for its folder, a SYNC other than 0
// or 1, a LISTEN or TLS_LISTEN that is no IPv4 address, a CALLERS that is no list of networks, a
// CALLER_LIMIT or INDEX_MEMORY that is not one to five digits, a HELD_LIMIT that is not 1 to
// 99999 (null: the default of any of them), a TLS_PORT that is not a number from 0 to 65535, an
// empty AUDIT. A TLS file of "null" is none; METRICS takes any file name (null: none). 0, or -1
// when the file cannot be opened (settings untouched).
int read_kord_settings(const std::string& path, KordSettings& settings,
                       const RefusedValue& refused = {});

}  // namespace kord

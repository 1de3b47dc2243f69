#pragma once
// Every name, width and size of the registry's files and of the request fields that go into
// them, stated once; docs/storage.md describes them. The areas' folders are settings
// (common/kord_settings.h); the names an installation shares with other programs are in
// common/installation.h.

#include <cstddef>

namespace kord {

// ---------------------------------------------------------------------------------------------
// File names.

// Working files inside the areas, and the temporary files beside them while they are replaced.
inline constexpr const char* kCompanyFile = "pesel.nod";
inline constexpr const char* kCompanyTmpFile = "tmp.q";
inline constexpr const char* kPersonFile = "pesel.usr";
inline constexpr const char* kObjectFile = "pesel.obj";
inline constexpr const char* kNodeFile = "node.q";
inline constexpr const char* kNodeTmpFile = "TMP";
inline constexpr const char* kUserFile = "usr.q";
inline constexpr const char* kAddressFile = "ip.q";
inline constexpr const char* kAddressTmpFile = "ip.tmp";
inline constexpr const char* kStartCodeFile = "scode.q";

// The marker file of the UID32 and START areas and the one line each holds.
inline constexpr const char* kAreaMarkerFile = "name";
inline constexpr const char* kUid32Marker = "UID32BASE";
inline constexpr const char* kStartMarker = "START";

// Journals in the LIST area.
inline constexpr const char* kDepartmentJournal = "list_pesel_nod.q";
inline constexpr const char* kUid32Journal = "list_uid32base.q";
inline constexpr const char* kPersonJournal = "list_pesel_usr.q";
inline constexpr const char* kObjectJournal = "list_pesel_obj.q";
inline constexpr const char* kAddressJournal = "list_ip.nq";
inline constexpr const char* kStartCodeJournal = "list_start_base.q";

// In the storage root (the counter file also has its copy in the LIST area).
inline constexpr const char* kLogFile = "log.q";
inline constexpr const char* kCounterFile = "rs_last_number.txt";

// The temporary file of vexaKORD.config: chg_kord_config writes the new configuration here,
// beside it, and renames it over vexaKORD.config. It bears the local node's name because that
// is the name it has always had: operators' service units grant it (ReadWritePaths) and look
// for it after a rewrite that stopped before its rename.
inline constexpr const char* kKordConfigTempFile = "vexaTALO.tmp";

// ---------------------------------------------------------------------------------------------
// Sizes of what is stored and how it is read back.

// A stored record line, line feed excluded, is at most this long.
inline constexpr std::size_t kMaxRecordLine = 510;
// A record line is read back in pieces of at most this many characters, its line feed included.
inline constexpr std::size_t kRecordRead = 511;
inline constexpr std::size_t kMaxPath = 511;

// Fixed slots: the address journal's and the administrative log's. A slot's text is followed by
// one NUL and then this character up to the slot's end.
inline constexpr std::size_t kAddressSlotSize = 65;  // list_ip.nq
inline constexpr std::size_t kLogSlotSize = 60;      // log.q
inline constexpr char kSlotFill = '0';
// An address slot's text ("UID32=...&IPADDR=...&") must leave room for its NUL.
inline constexpr std::size_t kAddressSlotText = kAddressSlotSize - 1;

// An object file is read in pieces of 511 characters for the presence test, of 255 for counting
// and numbered reading (an object line of up to 254 characters is one line).
inline constexpr std::size_t kObjectPresenceRead = 511;
inline constexpr std::size_t kObjectNumberedRead = 255;

// A start-code line is at most this long, line feed excluded; scode.q is read back in pieces of
// this many characters.
inline constexpr std::size_t kMaxStartCodeLine = 255;

// ---------------------------------------------------------------------------------------------
// Field widths, terminator excluded. A longer value is refused, never cut.

// Values of requests and records: every value 39 characters, NAME 255.
inline constexpr std::size_t kValueWidth = 39;
inline constexpr std::size_t kNameWidth = 255;
// get_node and add_ip_node.
inline constexpr std::size_t kNodeUid32Width = 39;
inline constexpr std::size_t kNodeDepWidth = 47;
inline constexpr std::size_t kNodeAddressWidth = 47;
// add_pesel_obj, get_nlines_pesel and get_line_pesel_obj.
inline constexpr std::size_t kObjectPeselWidth = 47;
inline constexpr std::size_t kObjectDepWidth = 47;
inline constexpr std::size_t kObjectNlineWidth = 47;
inline constexpr std::size_t kObjectUid32Width = 39;
inline constexpr std::size_t kObjectReadPeselWidth = 39;
// log_adm and get_last_log.
inline constexpr std::size_t kLogFieldWidth = 79;
inline constexpr std::size_t kLogSearchPeselWidth = 47;
inline constexpr std::size_t kLogSearchNickWidth = 255;
inline constexpr std::size_t kNickWidth = 20;

}  // namespace kord

#pragma once
// Blocking a department: a new EUID in its lines of both company files and of the node file,
// each local node told before its record changes.

#include <string>
#include <string_view>
#include <vector>

namespace kord {

// Reads a "block_department" request: DEP, NIP and REGON present (each may be "null"), a NIP or
// REGON other than "null" a valid number, no value longer than its field. 1, else 0; absent
// values read "null".
int strip_small_dpt_string(std::string_view text, std::string& nip, std::string& regon,
                           std::string& dep);

// Rewrites the company file of the NIP (or of the REGON when the NIP is "null") and then the
// twin file of every other number its lines name, giving the lines of dep (every line when dep is
// "null") the new EUID. uid32s receives the UID32 of every changed line, each once, in file
// order (the last line's UID32 when no line changed). 0, or -1.
int chg_euid_in_pesel_base(std::string_view dep, std::string_view nip, std::string_view regon,
                           std::string_view new_euid, std::vector<std::string>& uid32s);

// Tells the local node of uid32 about every node record of dep (every record when "null") and
// replaces the node file with those records carrying the new EUID. 0, or -1.
int chg_euid_in_uid32base(std::string_view dep, std::string_view new_euid, std::string_view uid32);

// Replaces path by content through the temporary file tmp_path beside it: the temporary file is
// truncated first, written, flushed to disk and renamed over path. False on any failure; path is
// then as it was.
bool replace_through(const std::string& tmp_path, const std::string& path,
                     std::string_view content);

}  // namespace kord

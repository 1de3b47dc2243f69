#pragma once
// Users: the person file "pesel.usr" under the personal number, the user file "usr.q" in the
// UID32 directory named by the user's UIDP, and their journals. The last line of each is the
// user's current state.

#include <string>
#include <string_view>

#include "common/kord_settings.h"

namespace kord {

class Change;

// The ten values of a user request or of a stored user line; "null" where absent.
struct UserFields {
  std::string uid32, euid, uidp, euidp, pesel, dep, name, stat, range, act;
};

// Reads text as an "add_usr" request. 1 when UID32, EUID, UIDP, EUIDP, PESEL, DEP, NAME and STAT
// are present, the PESEL is a valid number and no value is longer than its field; else 0. All
// ten outputs are always filled, an absent (or over-long) value as "null"; stored user lines are
// read with it too.
int strip_user_string(std::string_view text, UserFields& out);

// Whether a person file was read to its last line.
enum class PersonFileRead { read, unreadable };

// The last line of pesel's person file, line feed removed, in out; unreadable when the file
// cannot be opened. out reads "null" until a line is read (a file without a line leaves it so).
[[nodiscard]] PersonFileRead check_user_pesel(const StorageAreas& areas, std::string_view pesel,
                                              std::string& out);

// Files the user record line into the user file of its UIDP and the person file of its PESEL,
// and into the UID32 journal and the person journal, as part of change. False when a file cannot
// be written (or the UIDP or PESEL is "null", which never names a user); code is the refusal.
[[nodiscard]] bool save_user_to_structures(Change& change, std::string_view line,
                                           std::string_view code);

// Whether a user's four identifiers are current.
enum class UserCheck {
  current,       // both pairs are
  blocked_node,  // the department's pair is not, or no record tells
  blocked_user,  // the user's own pair is not
};
[[nodiscard]] UserCheck check_user_in_uid32base(const StorageAreas& areas, std::string_view uid32,
                                          std::string_view euid, std::string_view uidp,
                                          std::string_view euidp);

}  // namespace kord

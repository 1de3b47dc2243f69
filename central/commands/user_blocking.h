#pragma once
// Blocking a user: a new EUIDP filed as his current state, and for a block by the central
// administrator the local node of his department told.

#include <string>
#include <string_view>

#include "central/commands/node_telling.h"
#include "central/commands/users.h"
#include "common/kord_settings.h"

namespace kord {

// The last line of pesel's person file, its line feed kept (empty when the file has no line);
// unreadable when pesel forms no path or the file cannot be opened.
[[nodiscard]] PersonFileRead read_user_from_pesel(const StorageAreas& areas,
                                                  std::string_view pesel, std::string& out);

// The notice "OP=block_user_by_KORD&PESEL=...&EUIDP=...&" to the local node of the user's
// department dep of uid32: the address of its address file, the port of the last node record of
// dep (never another department's, which may listen elsewhere). False when a file, the
// department's record or a field is missing, or the port reads as 0.
[[nodiscard]] bool user_block_notice(const StorageAreas& areas, std::string_view uid32,
                                     std::string_view dep, std::string_view pesel,
                                     std::string_view euidp, Notice& notice);

}  // namespace kord

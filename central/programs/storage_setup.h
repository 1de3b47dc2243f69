#pragma once
// Preparing the storage areas: the marker file and the three-level letter tree of the UID32 and
// START areas, the PESEL area, and the LIST area with its journals. Every step leaves what is
// already there, so each can be run again at any time.

#include <string>
#include <string_view>

namespace kord {

// Creates the area directory (and its missing parents, 0755) and writes its marker file "name"
// anew, holding name and a line feed. False when either cannot be done.
[[nodiscard]] bool write_area_marker(const std::string& area, std::string_view name);

// Creates area and the letter tree below it: A..Z, then A..Z in each, then A..Z in each of
// those (26 + 676 + 17,576 directories, 0755). Existing directories are kept as they are.
// False when a directory cannot be created or a non-directory stands in its place.
[[nodiscard]] bool create_letter_tree(const std::string& area);

// The same, counting: the number of directories it made, or -1 as for false above.
long create_letter_tree_counted(const std::string& area);

// Creates a directory and every missing parent (0755; the storage root DISK, when missing, 0700).
// False when one cannot be created.
[[nodiscard]] bool make_area_directory(const std::string& area);

// The --help text of the preparation program named program ("setup_pesel" ...).
std::string preparation_program_help(std::string_view program);

// The storage preparation programs. Each reads the folders of vexaKORD.config in the working
// directory (the defaults when it is missing), prepares its area, prints one line of what it
// did and returns the exit status: 0, or 1 when the area cannot be made.
[[nodiscard]] int setup_uid32base();   // UID32 area: marker "UID32BASE" and the letter tree
[[nodiscard]] int setup_pesel();       // PESEL area
[[nodiscard]] int setup_list();        // LIST area with every journal, an empty file when missing
[[nodiscard]] int setup_start_code();  // START area: marker "START" and the letter tree

}  // namespace kord

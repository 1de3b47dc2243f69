#pragma once
// kord_check: compares the journals of the LIST area with the working files of the PESEL, UID32
// and START areas, as the local restore would rebuild them, and changes nothing. Run from the
// installation directory; the areas are those of its vexaKORD.config.

#include <string>

#include "common/kord_settings.h"

namespace kord {

inline constexpr int kCheckConsistent = 0;
inline constexpr int kCheckInconsistent = 1;
inline constexpr int kCheckUsage = 2;

// Writes the report to out and answers the exit status: per journal its number of records, a
// torn tail, and every record a restore would refuse (with its line or slot number); then every
// working file a restore would change (missing, extra or different) and a counter file it would
// put back. Consistent when a restore would run and change nothing. The registry is the one in
// areas.
[[nodiscard]] int check_registry(const StorageAreas& areas, std::string& out);

// The program: no arguments.
int kord_check_main(int argc, char** argv);

}  // namespace kord

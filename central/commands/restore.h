#pragma once
// The clearing steps of the local restore, open to the benchmarks and tests. Each works with
// direct file-system calls and never follows a symbolic link below the area's own path (a link
// is removed as a link). Each stops at its first failed removal, mkdir or marker write and
// answers it (the path and the system's reason; no code), or nullopt when the area is clear.

#include <optional>

#include "central/store/store.h"
#include "common/kord_settings.h"

namespace kord {

// Removes everything in the PESEL area whose name does not begin with "."; the area stays.
[[nodiscard]] std::optional<StoreError> clear_base_PESEL(const StorageAreas& areas);
// Renews the marker file "name" ("UID32BASE") and the letter tree A..Z of the UID32 area, and
// empties every third-level directory of the tree (names beginning with "." there stay).
// Anything else in the area stays.
[[nodiscard]] std::optional<StoreError> clear_UID32BASE(const StorageAreas& areas);
// The same for the START area, with "START" as the marker line.
[[nodiscard]] std::optional<StoreError> clear_base_START(const StorageAreas& areas);

}  // namespace kord

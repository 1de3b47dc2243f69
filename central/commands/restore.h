#pragma once
// The local restore's refusals, open to kord_check, and its clearing steps, open to the
// benchmarks and tests. Each clearing step works with direct file-system calls and never follows
// a symbolic link below the area's own path (a link is removed as a link). Each stops at its
// first failed removal, mkdir or marker write and answers it (the path and the system's reason),
// or nullopt when the area is clear.

#include <optional>
#include <string_view>

#include "central/store/store.h"
#include "common/kord_settings.h"

namespace kord {

// What keeps the restore from replaying a journal: it cannot be read, a record lacks its key
// field or its value field, or a working file cannot be derived or written.
enum class RestoreFailure { no_journal, no_key, no_value, no_write };
// The refusal of restore_files_local for a failure in the records of kind; empty for a failure
// the kind's records never meet.
std::string_view restore_refusal(RecordKind kind, RestoreFailure failure);
// The refusal for a record route_record could not route.
std::string_view restore_refusal(const RoutedRecord& routed);

// Removes everything in the PESEL area whose name does not begin with "."; the area stays.
[[nodiscard]] std::optional<StoreError> clear_base_PESEL(const StorageAreas& areas);
// Renews the marker file "name" ("UID32BASE") and the letter tree A..Z of the UID32 area, and
// empties every third-level directory of the tree (names beginning with "." there stay).
// Anything else in the area stays.
[[nodiscard]] std::optional<StoreError> clear_UID32BASE(const StorageAreas& areas);
// The same for the START area, with "START" as the marker line.
[[nodiscard]] std::optional<StoreError> clear_base_START(const StorageAreas& areas);

}  // namespace kord

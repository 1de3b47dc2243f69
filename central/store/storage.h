#pragma once
// Where every registry file lives and how its lines are built. Every path that names a subject
// is derived here, and only ASCII letters and digits of an identifier ever enter a path.

#include <cstddef>
#include <ctime>
#include <string>
#include <string_view>

#include "central/store/storage_layout.h"
#include "common/kord_settings.h"

namespace kord {

// The path rule: true when every character is an ASCII letter or digit.
bool path_safe(std::string_view id);

// pesel_base + "/c1c2/c3c4/c5c6/c7c8/c9c10/c11/"; 0, or -1 when id is not 11 letters/digits.
int make_path_pesel(const StorageAreas& areas, std::string_view id, std::string& out);
// Creates the six levels of id's PESEL directory (0755); 0, or -1 when id forms no path.
int make_dir_pesel(const StorageAreas& areas, std::string_view id);
// "/u1/u2/u3/": the directory levels named by the first three characters; empty for a shorter
// identifier.
std::string first_three_levels(std::string_view identifier);
// uid32base + first_three_levels(u) + u; false when u forms no path (under three characters, or
// a character other than an ASCII letter or digit).
bool uid32_dir(const StorageAreas& areas, std::string_view uid32, std::string& out);
// start_base + first_three_levels(code); false when the first three characters are not letters
// or digits.
bool start_leaf(const StorageAreas& areas, std::string_view code, std::string& out);

// "DATE=YYYYMMDD-hh:mm:ss&" of the local time; 0, or -1 with "NULL" in out.
int date_stamp(std::string& out);
// The same stamp appended to out; false, with out as it was, when the clock cannot be read.
[[nodiscard]] bool append_date_stamp(std::string& out);
// The same stamp for a given moment; -1 with "NULL" when it cannot be turned into local time.
int date_stamp_for(std::time_t when, std::string& out);

// Creates an area's directory and every missing parent (0755; the storage root DISK, when
// missing, 0700). False when one cannot be created.
[[nodiscard]] bool make_area_directory(const std::string& area);

// True when line can be stored and read back as one record: not empty, at most kMaxRecordLine
// characters, no line break.
bool appendable(std::string_view line);
// True when a path that lies in a storage area names a directory chain of identifier parts and
// one of the fixed file names: nothing in it may lead out of the area. A path outside every
// area is not judged here.
bool stays_in_area(const StorageAreas& areas, std::string_view path);

}  // namespace kord

#pragma once
// The values of the registry's record lines and the layouts they are read and built by. A layout
// is the fields of one kind of line in the order they stand, each with the width a value may
// have; the kinds' rows in central/store/store.cc each own one, so that a line is parsed and
// built by the same list and the two cannot drift.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "central/store/storage_layout.h"

namespace kord {

// One value for every field a record line of any kind holds; "null" where a line read has none.
// Only the fields of the layout a line was read or is built by are used.
struct RecordFields {
  std::string uid32, euid, uidp, euidp, pesel, dep, name, stat, range, act, nip, regon, puid,
      portp, portq, nodes, code, vdate, ipaddr;
};
// The names the handlers give them: a department's line or request, a user's.
using DepartmentFields = RecordFields;
using UserFields = RecordFields;

// One field of a layout: its key, its width and where its value is kept.
struct FieldSlot {
  std::string_view key;
  std::size_t width;
  std::string RecordFields::*member;
};
using FieldLayout = std::span<const FieldSlot>;

// take_value for every field of layout, all of them filled even after one is over-long. False
// when any value is longer than its field. found, when given (one per field of layout), receives
// what the reader found of each field (find_value's answer).
bool take_values(std::string_view text, FieldLayout layout, RecordFields& fields,
                 std::span<std::optional<std::string_view>> found = {});

// "KEY=value&" for every field of layout in order, then with stamped the time stamp (left out
// when the clock cannot be read). Replaces out; false, with out empty, when the line would be
// longer than kMaxRecordLine.
[[nodiscard]] bool build_line(FieldLayout layout, const RecordFields& fields, bool stamped,
                              std::string& out);

// The layouts of the stored lines. A department's request and its reply: the company line's
// fields, then the node line's own.
inline constexpr FieldSlot kDepartmentFields[] = {
    {"UID32", kValueWidth, &RecordFields::uid32}, {"EUID", kValueWidth, &RecordFields::euid},
    {"NAME", kNameWidth, &RecordFields::name},    {"DEP", kValueWidth, &RecordFields::dep},
    {"NIP", kValueWidth, &RecordFields::nip},     {"REGON", kValueWidth, &RecordFields::regon},
    {"PUID", kValueWidth, &RecordFields::puid},   {"PORTP", kValueWidth, &RecordFields::portp},
    {"PORTQ", kValueWidth, &RecordFields::portq}, {"NODES", kValueWidth, &RecordFields::nodes},
};
inline constexpr FieldLayout kCompanyLineFields{kDepartmentFields, 6};  // UID32 to REGON
inline constexpr FieldSlot kNodeLineFields[] = {
    {"UID32", kValueWidth, &RecordFields::uid32}, {"EUID", kValueWidth, &RecordFields::euid},
    {"NAME", kNameWidth, &RecordFields::name},    {"DEP", kValueWidth, &RecordFields::dep},
    {"PUID", kValueWidth, &RecordFields::puid},   {"PORTP", kValueWidth, &RecordFields::portp},
    {"PORTQ", kValueWidth, &RecordFields::portq}, {"NODES", kValueWidth, &RecordFields::nodes},
};
// A user's line, in the user file and the person file alike; a block's line ends after STAT.
inline constexpr FieldSlot kUserLineFields[] = {
    {"UID32", kValueWidth, &RecordFields::uid32}, {"EUID", kValueWidth, &RecordFields::euid},
    {"UIDP", kValueWidth, &RecordFields::uidp},   {"EUIDP", kValueWidth, &RecordFields::euidp},
    {"PESEL", kValueWidth, &RecordFields::pesel}, {"DEP", kValueWidth, &RecordFields::dep},
    {"NAME", kNameWidth, &RecordFields::name},    {"STAT", kValueWidth, &RecordFields::stat},
    {"RANGE", kValueWidth, &RecordFields::range}, {"ACT", kValueWidth, &RecordFields::act},
};
inline constexpr std::size_t kUserLineRequired = 8;  // UID32 to STAT
inline constexpr FieldSlot kObjectLineFields[] = {
    {"PESEL", kObjectPeselWidth, &RecordFields::pesel},
    {"UID32", kObjectUid32Width, &RecordFields::uid32},
    {"DEP", kObjectDepWidth, &RecordFields::dep},
};
// A start code's line; VDATE only when the code was given one.
inline constexpr FieldSlot kStartCodeLineFields[] = {
    {"CODE", kValueWidth, &RecordFields::code},
    {"VDATE", kValueWidth, &RecordFields::vdate},
};
// The text of an address journal's slot (the address file holds the IPADDR field alone).
inline constexpr FieldSlot kAddressSlotFields[] = {
    {"UID32", kNodeUid32Width, &RecordFields::uid32},
    {"IPADDR", kNodeAddressWidth, &RecordFields::ipaddr},
};

}  // namespace kord

#pragma once
// The values that name people and companies in requests and in the notices to local nodes: the
// personal and company numbers, whose form and check digit are checked here, and the width of
// the identifiers issued for them.

#include <cstddef>
#include <string_view>

namespace kord {

inline constexpr std::size_t kIdentifierLength = 32;  // UID32, EUID, UIDP, EUIDP
inline constexpr std::size_t kNumberLength = 11;      // PESEL and company numbers

// 1 when id is a PESEL, "N"+NIP, "RN"+REGON or "RS"+nine digits with a fitting check digit.
int check_form_pesel(std::string_view id);

}  // namespace kord

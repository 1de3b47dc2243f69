#pragma once
// The installation's audit key: 32 random bytes in DISK/audit.key, root's and readable by root
// alone. vexaKORD hashes the subjects of its audit records with it, and kord_audit the values an
// operator looks for; kord_setup and the server make it when it is missing.

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace kord {

inline constexpr std::size_t kAuditKeySize = 32;
using AuditKey = std::array<std::uint8_t, kAuditKeySize>;

struct AuditKeyResult {
  std::optional<AuditKey> key;  // none: problem tells why
  bool made = false;            // the file was missing and has been made
  std::string problem;          // "audit key DISK/audit.key: readable by group or others"
};

// The key in path, made (0600, 32 bytes from the kernel's random source) when path does not
// exist. Refused, with problem set: a file that is not a regular file, not owner's (the user the
// program runs as, root for the server), readable or writable by group or others, or not 32
// bytes long, and one that cannot be made or read.
[[nodiscard]] AuditKeyResult load_or_make_audit_key(const std::string& path, unsigned owner);

// The key in path, checked as above; never made.
[[nodiscard]] AuditKeyResult load_audit_key(const std::string& path, unsigned owner);

}  // namespace kord

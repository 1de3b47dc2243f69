#pragma once
// kord_audit: the records of the audit trail that concern one subject, caller, OP or outcome.
// A subject is given in the clear (PESEL=85010112345) and found by its keyed hash, so the reader
// needs the installation's key; rotated files, gzip-compressed ones too, are read beside the
// current one.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "central/service/audit.h"

namespace kord {

// Exit statuses.
inline constexpr int kAuditMatched = 0;
inline constexpr int kAuditNothingMatched = 1;
inline constexpr int kAuditUsageError = 2;

struct AuditQuery {
  std::vector<std::pair<std::string, std::string>> subjects;  // key, value in the clear
  std::string since, until;  // time prefixes, "2026-12-01" or "2026-12-01T08:00"
  std::string from;          // caller's address
  std::string op, outcome;
  std::string key_file = kAuditKeyFile;
  std::vector<std::string> files;  // none: the AUDIT file of vexaKORD.config and its rotations
};

// The query of the arguments, or nullopt with why set.
[[nodiscard]] std::optional<AuditQuery> parse_audit_query(const std::vector<std::string>& args,
                                                          std::string& why);

// The query's subjects as their hashes (" KEY=hash" each) for record_matches.
std::vector<std::string> hashed_subjects(const AuditQuery& query, const SubjectHasher& hasher);

// True when the record line satisfies every filter of the query.
bool record_matches(const AuditQuery& query, const std::vector<std::string>& hashed,
                    std::string_view line);

// The audit file and its rotated copies beside it (the current one's name followed by "." or
// "-"), oldest first by modification time, the current one last.
std::vector<std::string> audit_files_beside(const std::string& current);

int kord_audit_main(int argc, char** argv);

}  // namespace kord

#pragma once
// The audit trail of vexaKORD: one line per request in the audit file (AUDIT, by default
// DISK/audit.log), written before the reply goes out. A line tells when, who from where, on
// which port and with which certificate, the OP, the outcome and the time taken; the subjects the
// request names (kAuditSubjects) only as keyed hashes, never in the clear. docs/audit.md holds
// the format.

#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/audit_key.h"
#include "common/kord_settings.h"
#include "common/server_frame.h"
#include "common/unique_fd.h"

namespace kord {

// The request fields a record names, each as its keyed hash.
inline constexpr std::string_view kAuditSubjects[] = {"PESEL", "NIP",  "REGON", "UID32",
                                                      "UIDP",  "DEP",  "CODE"};
// HMAC-SHA-256 with the installation's key, its first 8 bytes in lower-case hexadecimal.
inline constexpr std::size_t kSubjectHashLength = 16;
// OP and certificate subject are cut to this many bytes before they are escaped.
inline constexpr std::size_t kAuditOpMax = 79;
inline constexpr std::size_t kAuditCertificateMax = 255;

// The OP column of the probe and of a request without a readable OP.
inline constexpr std::string_view kAuditProbe = "TEST=H00";
inline constexpr std::string_view kAuditNoOp = "-";
// The outcome of a request answered with the plain "I love you." frame.
inline constexpr std::string_view kAuditNotUnderstood = "not_understood";

class SubjectHasher {
 public:
  explicit SubjectHasher(const AuditKey& key);
  ~SubjectHasher();
  SubjectHasher(const SubjectHasher&) = delete;
  SubjectHasher& operator=(const SubjectHasher&) = delete;
  // False when libcrypto offers no SHA-256.
  bool ready() const;
  // The 16 hexadecimal characters of value's hash; empty when libcrypto fails.
  std::string hash(std::string_view value) const;
  // The same appended to out (nothing when libcrypto fails), with no text of its own.
  void append_hash(std::string& out, std::string_view value) const;

 private:
  EVP_MD* md_ = nullptr;
  EVP_MD_CTX* inner_ = nullptr;  // the key XOR ipad taken in
  EVP_MD_CTX* outer_ = nullptr;  // the key XOR opad taken in
  EVP_MD_CTX* work_ = nullptr;   // a copy of either, for one hash at a time
};

// text with every byte outside "!".."~", and "%" itself, as %XX, cut to max bytes first: a
// column that holds no blank and no line break.
void append_escaped(std::string& out, std::string_view text, std::size_t max);

// What a record tells of one request, taken when it arrives.
struct AuditedRequest {
  std::string caller;       // "address:port"
  std::string port;         // "plain:8809" or "tls:8810"
  std::string certificate;  // the subject, escaped; "-": none
  std::string op;           // escaped; kAuditProbe, kAuditNoOp
  std::string subjects;     // " KEY=hash" for each subject the request names
  std::string_view command; // the command table's OP; empty for the probe and no command
  std::int64_t started_ns = 0;  // monotonic
};
AuditedRequest audited_request(const Caller& caller, std::string_view request,
                               const SubjectHasher& hasher);
// A connection closed before any request reached the service: OP "-", no subjects.
AuditedRequest audited_connection(const Caller& caller);

// "TIME CALLER PORT CERTIFICATE OP OUTCOME MICROSECONDS[ KEY=hash...]", without a line feed.
std::string audit_line(const AuditedRequest& request, std::string_view outcome);

// The outcome a reply tells: "done", the refusal code (only a code of the command table's
// catalogue; any other refusal is "refused"), or kAuditNotUnderstood for result -2.
std::string outcome_of(int result, std::string_view reply);

// What a command answers when its audit record cannot be written: its refusal for a failed file.
// None for the probe, a request that names no command and the commands that have no such
// refusal: those requests go unanswered.
std::optional<std::string> audit_failure_reply(std::string_view command);

// The open audit file and the key its subjects are hashed with.
class AuditTrail {
 public:
  // The trail of settings.audit_file (nullopt when AUDIT is off or on problem, which then says
  // why in one line): the key loaded, or made (made tells so) when missing, and the file opened
  // for appending, 0600. owner: the user the key must belong to.
  static std::optional<AuditTrail> open(const KordSettings& settings, unsigned owner,
                                        std::string& problem, bool& made);
  AuditTrail(AuditTrail&&) = default;
  AuditTrail& operator=(AuditTrail&&) = default;

  // Opens the file anew (after logrotate has moved it); false, the old one kept, when it cannot
  // be opened (problem says why).
  [[nodiscard]] bool reopen(std::string& problem);

  int fd() const { return fd_.get(); }
  const std::string& path() const { return path_; }
  const SubjectHasher& hasher() const { return *hasher_; }
  // Where the file ends with a whole record (RequestRecord::ends_whole_at).
  off_t* ends_whole_at() { return &ends_whole_at_; }

 private:
  AuditTrail(std::string path, UniqueFd fd, const AuditKey& key);
  std::string path_;
  UniqueFd fd_;
  std::unique_ptr<SubjectHasher> hasher_;
  off_t ends_whole_at_ = -1;
};

// Opens path for appending, made 0600 (and 0600 whatever it was); false with errno.
[[nodiscard]] UniqueFd open_audit_file(const std::string& path);

}  // namespace kord

#include "central/service/audit.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "central/commands/dispatcher.h"
#include "common/field_string.h"
#include "common/sys_io.h"

namespace kord {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// A byte append_escaped writes as it is: printable ASCII but the blank and "%".
bool kept_as_is(unsigned char c) { return c > ' ' && c < 0x7f && c != '%'; }

std::int64_t monotonic_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// value as exactly width decimal digits (zeros before), at p.
char* digits(char* p, long value, int width) {
  for (int i = width - 1; i >= 0; --i) {
    p[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  return p + width;
}

// "2026-12-25T15:00:51" at p: 19 characters.
void make_second_text(char* p, const tm& utc) {
  p = digits(p, utc.tm_year + 1900, 4);
  *p++ = '-';
  p = digits(p, utc.tm_mon + 1, 2);
  *p++ = '-';
  p = digits(p, utc.tm_mday, 2);
  *p++ = 'T';
  p = digits(p, utc.tm_hour, 2);
  *p++ = ':';
  p = digits(p, utc.tm_min, 2);
  *p++ = ':';
  digits(p, utc.tm_sec, 2);
}

// "2026-12-25T15:00:51.123456Z", without the formatted printing it would cost every request.
// The date and time to the second are made once for each second; requests share them.
void append_utc_now(std::string& out) {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  thread_local time_t second_made = -1;
  thread_local char second_text[20];  // "2026-12-25T15:00:51"
  if (ts.tv_sec != second_made) {
    tm utc{};
    gmtime_r(&ts.tv_sec, &utc);
    make_second_text(second_text, utc);
    second_made = ts.tv_sec;
  }
  char text[32];
  std::memcpy(text, second_text, sizeof second_text - 1);
  char* p = text + sizeof second_text - 1;
  *p++ = '.';
  p = digits(p, ts.tv_nsec / 1000, 6);
  *p++ = 'Z';
  out.append(text, static_cast<std::size_t>(p - text));
}

// "text:number"
void assign_with_port(std::string& out, std::string_view text, unsigned number) {
  char port[16];
  port[0] = ':';
  const auto end = std::to_chars(port + 1, port + sizeof port, number).ptr;
  const std::size_t port_size = static_cast<std::size_t>(end - port);
  // Sized once and written in place: an address and its port fit the string's own room.
  out.resize(text.size() + port_size);
  std::copy(text.begin(), text.end(), out.data());
  std::memcpy(out.data() + text.size(), port, port_size);
}

// The refusal codes of the command table's catalogue, each with the highest step it numbers
// (0: never numbered). A refusal outside the list is told as "refused": what goes into a record
// never comes from a stored line.
struct KnownCode {
  std::string_view word;
  int steps;
};
constexpr KnownCode kKnownCodes[] = {
    {"incorrect_qvector", 7}, {"incorrect_arguments", 0}, {"incorrect_pesel", 0},
    {"no_gen_UID", 0},        {"no_file", 12},            {"no_reply", 0},
    {"no_copy", 2},           {"blocked_user", 0},        {"blocked_node", 0},
    {"no_connect_TALO", 0},   {"wrong_nline", 2},         {"no_data_node", 0},
    {"no_ip_node", 0},        {"wrong_lan_ip", 0},        {"no_log", 0},
};

bool known_code(std::string_view code) {
  const std::size_t bracket = code.find('[');
  const std::string_view word = code.substr(0, bracket);
  for (const KnownCode& k : kKnownCodes) {
    if (k.word != word) continue;
    if (bracket == std::string_view::npos) return true;
    const std::string_view step = code.substr(bracket + 1);
    if (step.size() < 2 || step.back() != ']') return false;
    const std::string_view digits = step.substr(0, step.size() - 1);
    if (!all_digits(digits, 2)) return false;
    const int n = atoi_like(digits);
    return n >= 1 && n <= k.steps;
  }
  return false;
}

// The refusal each command answers for a failed file, which a failed audit write answers too.
struct FailureReply {
  std::string_view command;
  std::string_view code;   // the "RE=<op>&STATUS=refused&CP=<code>&" form
  std::string_view whole;  // a reply of its own form
};
constexpr FailureReply kFailureReplies[] = {
    {"get_start_code", {}, "RE=get_start_code&CODE=null&"},
    {"chk_scode", {}, "RE=chk_scode&STAT=null&"},
    {"get_UID64", {}, "RE=create_uid64&STATUS=refused&"},
    {"get_special_pesel", "no_file[1]", {}},
    {"add_department", "no_file[1]", {}},
    {"block_department", "no_file[1]", {}},
    {"get_dep_data", "no_file", {}},
    {"add_usr", "no_file[1]", {}},
    {"block_user_by_central_admin", "no_file", {}},
    {"block_user", "no_file", {}},
    {"add_pesel_obj", "no_file", {}},
    {"get_nlines_pesel", {}, "RE=get_nlines_pesel&NLINES=0&"},
    {"add_ip_node", "no_file", {}},
    {"versionKORD", {}, "RE=versionKORD&VER=null&SYS=null&CP=no_file&"},
    {"restore_files_local", "no_file[1]", {}},
    {"get_kord_config", {}, "RE=get_kord_config&IPKORD=null&PORTKORD=null&CP=no_file&"},
    {"chg_kord_config", {}, "RE=get_kord_config&IPKORD=null&PORTKORD=null&CP=no_file[1]&"},
    {"log_adm", "no_log", {}},
    {"get_last_log", "no_file", {}},
};

// What audited_request reads of a request: TEST, OP, then the subjects in their order.
constexpr std::size_t kFirstSubject = 2;
constexpr auto kRecordFields = [] {
  std::array<std::string_view, kFirstSubject + std::size(kAuditSubjects)> fields{"TEST", "OP"};
  for (std::size_t i = 0; i < std::size(kAuditSubjects); ++i)
    fields[kFirstSubject + i] = kAuditSubjects[i];
  return fields;
}();

AuditedRequest audited(const Caller& caller) {
  AuditedRequest r;
  r.started_ns = monotonic_ns();
  assign_with_port(r.caller, caller.address, caller.port);
  assign_with_port(r.port, caller.kind == PortKind::tls ? "tls" : "plain", caller.local_port);
  if (caller.certificate_subject.empty() || caller.certificate_subject == "-")
    r.certificate.push_back('-');
  else
    append_escaped(r.certificate, caller.certificate_subject, kAuditCertificateMax);
  r.op.push_back(kAuditNoOp.front());
  return r;
}

}  // namespace

namespace {

constexpr std::size_t kSha256Block = 64;
constexpr std::size_t kSha256Size = 32;

// A SHA-256 context that has taken in the key padded to a block and XORed with pad.
EVP_MD_CTX* keyed_digest(EVP_MD* md, const AuditKey& key, unsigned char pad) {
  static_assert(kAuditKeySize <= kSha256Block, "a longer key would be hashed first");
  std::array<unsigned char, kSha256Block> block{};
  for (std::size_t i = 0; i < block.size(); ++i)
    block[i] = static_cast<unsigned char>((i < key.size() ? key[i] : 0) ^ pad);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  const bool keyed = ctx != nullptr && EVP_DigestInit_ex2(ctx, md, nullptr) == 1 &&
                     EVP_DigestUpdate(ctx, block.data(), block.size()) == 1;
  OPENSSL_cleanse(block.data(), block.size());
  if (keyed) return ctx;
  EVP_MD_CTX_free(ctx);
  return nullptr;
}

}  // namespace

// HMAC (RFC 2104) over two SHA-256 contexts keyed once: a hash copies them and runs one block
// through each, without the MAC layer's set-up and parameter checks on every call.
SubjectHasher::SubjectHasher(const AuditKey& key) {
  md_ = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  if (md_ == nullptr) return;
  inner_ = keyed_digest(md_, key, 0x36);
  outer_ = keyed_digest(md_, key, 0x5c);
  work_ = EVP_MD_CTX_new();
}

SubjectHasher::~SubjectHasher() {
  EVP_MD_CTX_free(work_);
  EVP_MD_CTX_free(outer_);
  EVP_MD_CTX_free(inner_);
  EVP_MD_free(md_);
}

bool SubjectHasher::ready() const {
  return inner_ != nullptr && outer_ != nullptr && work_ != nullptr;
}

std::string SubjectHasher::hash(std::string_view value) const {
  std::string out;
  append_hash(out, value);
  return out;
}

void SubjectHasher::append_hash(std::string& out, std::string_view value) const {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (!ready() || EVP_MD_CTX_copy_ex(work_, inner_) != 1 ||
      EVP_DigestUpdate(work_, value.data(), value.size()) != 1 ||
      EVP_DigestFinal_ex(work_, digest.data(), &length) != 1 || length != kSha256Size ||
      EVP_MD_CTX_copy_ex(work_, outer_) != 1 ||
      EVP_DigestUpdate(work_, digest.data(), length) != 1 ||
      EVP_DigestFinal_ex(work_, digest.data(), &length) != 1 || length * 2 < kSubjectHashLength)
    return;
  char text[kSubjectHashLength];
  for (std::size_t i = 0; i < kSubjectHashLength / 2; ++i) {
    text[2 * i] = kHex[digest[i] >> 4];
    text[2 * i + 1] = kHex[digest[i] & 0xf];
  }
  out.append(text, kSubjectHashLength);
}

void append_escaped(std::string& out, std::string_view text, std::size_t max) {
  for (unsigned char c : text.substr(0, max)) {
    if (kept_as_is(c)) {
      out += static_cast<char>(c);
      continue;
    }
    out += '%';
    out += kHex[c >> 4];
    out += kHex[c & 0xf];
  }
}

AuditedRequest audited_request(const Caller& caller, std::string_view request,
                               const SubjectHasher& hasher) {
  AuditedRequest r = audited(caller);
  // As the dispatcher reads it: a text of three characters or fewer carries no fields.
  if (request.size() > 3) {
    // The request read once for all the fields the record tells.
    std::optional<std::string_view> values[kRecordFields.size()];
    find_values(request, kRecordFields, values);
    const std::optional<std::string_view>& test = values[0];
    const std::optional<std::string_view>& op = values[1];
    if (test && *test == "H00") {
      r.op = kAuditProbe;
    } else if (op) {
      r.op.clear();
      // "=" escaped too: only the probe's column reads "TEST=H00". An OP with nothing to escape
      // (every command's) is taken whole.
      const std::string_view shown = op->substr(0, kAuditOpMax);
      if (std::all_of(shown.begin(), shown.end(),
                      [](unsigned char c) { return kept_as_is(c) && c != '='; })) {
        r.op.assign(shown);
      } else {
        for (char c : shown) {
          if (c == '=')
            r.op += "%3d";
          else
            append_escaped(r.op, std::string_view(&c, 1), 1);
        }
      }
      if (const Command* command = find_command(*op)) r.command = command->op;
    }
    for (std::size_t i = 0; i < std::size(kAuditSubjects); ++i) {
      const std::optional<std::string_view>& value = values[kFirstSubject + i];
      if (!value || *value == kNoValueMark) continue;
      // Room for every subject at the first: a request without any (the probe) allocates none.
      if (r.subjects.empty())
        r.subjects.reserve(std::size(kAuditSubjects) * (kSubjectHashLength + 8));
      r.subjects.append(" ").append(kAuditSubjects[i]).append("=");
      hasher.append_hash(r.subjects, *value);
    }
  }
  return r;
}

AuditedRequest audited_connection(const Caller& caller) { return audited(caller); }

std::string audit_line(const AuditedRequest& request, std::string_view outcome) {
  std::string line;
  line.reserve(96 + request.op.size() + request.certificate.size() + request.subjects.size());
  append_utc_now(line);
  line.append(" ").append(request.caller);
  line.append(" ").append(request.port);
  line.append(" ").append(request.certificate);
  line.append(" ").append(request.op);
  line.append(" ").append(outcome);
  const std::int64_t taken_us = (monotonic_ns() - request.started_ns) / 1000;
  line.append(" ").append(std::to_string(taken_us < 0 ? 0 : taken_us));
  line.append(request.subjects);
  return line;
}

std::string outcome_of(int result, std::string_view reply) {
  if (result == -2) return std::string(kAuditNotUnderstood);
  static constexpr std::string_view kTelling[] = {"STATUS", "CP", "STAT", "CODE"};
  std::optional<std::string_view> values[std::size(kTelling)];
  find_values(reply, kTelling, values);
  const auto& [status, code, stat, code_field] = values;
  // Without STATUS only a reply of the "RE=" form refuses by its CP: a stored line sent back
  // whole (get_line_pesel_obj) may hold any field.
  const bool refused = (status && *status == "refused") ||
                       (!status && code && reply.rfind("RE=", 0) == 0) || stat == "null" ||
                       code_field == "null";
  if (!refused) return "done";
  if (code && known_code(*code)) return std::string(*code);
  return "refused";
}

std::optional<std::string> audit_failure_reply(std::string_view command) {
  for (const FailureReply& f : kFailureReplies) {
    if (f.command != command) continue;
    if (!f.whole.empty()) return std::string(f.whole);
    std::string reply("RE=");
    reply.append(command).append("&STATUS=refused&CP=").append(f.code).append("&");
    return reply;
  }
  return std::nullopt;
}

UniqueFd open_audit_file(const std::string& path) {
  // Read too: a torn last line is found and cut before the next record is appended.
  UniqueFd fd = open_file(path, O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW, 0600);
  if (fd && ::fchmod(fd.get(), 0600) != 0) return UniqueFd();
  return fd;
}

AuditTrail::AuditTrail(std::string path, UniqueFd fd, const AuditKey& key)
    : path_(std::move(path)), fd_(std::move(fd)), hasher_(std::make_unique<SubjectHasher>(key)) {}

std::optional<AuditTrail> AuditTrail::open(const KordSettings& settings, unsigned owner,
                                           std::string& problem, bool& made) {
  made = false;
  if (settings.audit_file.empty()) return std::nullopt;
  AuditKeyResult key = load_or_make_audit_key(kAuditKeyFile, owner);
  if (!key.key) {
    problem = key.problem;
    return std::nullopt;
  }
  made = key.made;
  UniqueFd fd = open_audit_file(settings.audit_file);
  if (!fd) {
    problem = "audit file " + errno_text(settings.audit_file, errno);
    return std::nullopt;
  }
  AuditTrail trail(settings.audit_file, std::move(fd), *key.key);
  if (!trail.hasher().ready()) {
    problem = "audit file " + settings.audit_file + ": libcrypto offers no HMAC-SHA-256";
    return std::nullopt;
  }
  return trail;
}

bool AuditTrail::reopen(std::string& problem) {
  UniqueFd fd = open_audit_file(path_);
  if (!fd) {
    problem = "audit file " + errno_text(path_, errno);
    return false;
  }
  fd_ = std::move(fd);
  ends_whole_at_ = -1;
  return true;
}

}  // namespace kord

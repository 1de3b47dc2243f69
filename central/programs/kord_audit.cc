/*
 * Prints the audit record lines that satisfy all filters given on the command line. The arguments
 * become an AuditQuery, the key is loaded, and the subjects are hashed with it, because records
 * are compared by hash and not by clear value. Each file, plain or gzip, is then streamed line by
 * line through one callback that calls record_matches and writes the matches to stdout. Problems
 * go to stderr, and an unreadable file outranks a match in the exit status.
 */
#include "central/programs/kord_audit.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>

#include "common/field_string.h"
#include "common/kord_settings.h"
#include "common/sys_io.h"

// POSIX leaves this declaration to the program; it is handed to posix_spawnp so that gzip runs
// with the caller's environment.
extern char** environ;

namespace kord {
namespace {

constexpr std::string_view kUsage =
    "usage: kord_audit [KEY=VALUE...] [--since TIME] [--until TIME] [--from ADDRESS]\n"
    "                  [--op OP] [--outcome OUTCOME] [--key FILE] [FILE...]\n"
    "  KEY is one of PESEL NIP REGON UID32 UIDP DEP CODE, VALUE given in the clear.\n"
    "  TIME: UTC, 2026-12-01 or 2026-12-01T08:30 (a prefix of the records' time).\n"
    "  FILE: audit files, gzip-compressed ones too; none: the AUDIT file of vexaKORD.config\n"
    "  and its rotated copies beside it.\n"
    "  Exit status: 0 something matched, 1 nothing did, 2 usage error or unreadable input.\n";

// The parser uses this to tell a subject filter from a file name that happens to contain "=".
bool is_subject_key(std::string_view key) {
  return std::find(std::begin(kAuditSubjects), std::end(kAuditSubjects), key) !=
         std::end(kAuditSubjects);
}

// The columns of a record line; fewer than seven: no record.
std::vector<std::string_view> columns(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t at = 0;
  // The bound includes line.size(), so a trailing blank yields an empty last column, and two
  // blanks in a row yield an empty one between them. The returned views point into line and live
  // no longer than it does.
  while (at <= line.size()) {
    const std::size_t blank = line.find(' ', at);
    out.push_back(line.substr(at, blank == std::string_view::npos ? std::string_view::npos
                                                                    : blank - at));
    if (blank == std::string_view::npos) break;
    at = blank + 1;
  }
  return out;
}

// Goes by gzip's two leading magic bytes, not by the file name. A file that cannot be opened or is
// shorter than two bytes counts as plain, and read_audit_file then opens it again and reports the
// failure.
bool gzip_file(const std::string& path) {
  UniqueFd fd = open_file(path, O_RDONLY);
  unsigned char magic[2] = {};
  return fd && read_full(fd.get(), magic, 2) == 2 && magic[0] == 0x1f && magic[1] == 0x8b;
}

// Hands each line of the descriptor to each_line; false when a read fails.
bool read_lines(int fd, const std::function<void(std::string_view)>& each_line) {
  std::string buffer;
  char piece[1 << 16];
  for (;;) {
    const ssize_t n = read_full(fd, piece, sizeof piece);
    if (n < 0) return false;
    buffer.append(piece, static_cast<std::size_t>(n));
    std::size_t start = 0;
    // The view passed on points into buffer and is valid only during the call, as the erase below
    // moves the text.
    for (std::size_t nl; (nl = buffer.find('\n', start)) != std::string::npos; start = nl + 1)
      each_line(std::string_view(buffer).substr(start, nl - start));
    // Keeps the unfinished line for the next piece: "ab\ncd" followed by "e\n" gives the lines
    // "ab" and "cde".
    buffer.erase(0, start);
    // A short count is taken as the end of input. This relies on read_full filling the piece
    // whenever more data follows, since a plain read on a pipe may return less at any time.
    if (n < static_cast<ssize_t>(sizeof piece)) break;
  }
  // A torn last line is no record.
  return true;
}

// A compressed file through "gzip -dc", read as it comes: a year of records never sits in memory.
bool read_gzip_lines(const std::string& path, const std::function<void(std::string_view)>& each) {
  int fds[2];
  // O_CLOEXEC keeps both pipe ends out of the spawned gzip; the duplicate made on its stdout does
  // not inherit the flag and stays open.
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  UniqueFd read_end(fds[0]), write_end(fds[1]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, write_end.get(), STDOUT_FILENO);
  // "--" ends gzip's options, so a path beginning with "-" is still taken as a file. These strings
  // must outlive args, which holds pointers into them.
  std::vector<std::string> argv = {"gzip", "-dc", "--", path};
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, "gzip", &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent's write end has to be closed before reading, or the pipe would never report end of
  // file.
  write_end.reset();
  if (rc != 0) return false;
  const bool read_ok = read_lines(read_end.get(), each);
  // Closed before the wait: if reading stopped early, a gzip still writing gets a broken pipe
  // instead of blocking forever on a full one.
  read_end.reset();
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Damaged input shows only in gzip's exit status, after the lines unpacked up to that point have
  // already gone to each.
  return read_ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool read_audit_file(const std::string& path, const std::function<void(std::string_view)>& each) {
  if (gzip_file(path)) return read_gzip_lines(path, each);
  UniqueFd fd = open_file(path, O_RDONLY);
  return fd && read_lines(fd.get(), each);
}

}  // namespace

std::optional<AuditQuery> parse_audit_query(const std::vector<std::string>& args,
                                            std::string& why) {
  AuditQuery q;
  struct Option {
    std::string_view name;
    // A pointer to member lets one loop fill whichever field the option names.
    std::string AuditQuery::*value;
  };
  static const Option kOptions[] = {
      {"--since", &AuditQuery::since}, {"--until", &AuditQuery::until},
      {"--from", &AuditQuery::from},   {"--op", &AuditQuery::op},
      {"--outcome", &AuditQuery::outcome}, {"--key", &AuditQuery::key_file},
  };
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Arguments are tried in a fixed order: option, known subject, mistyped subject, and only then
    // file name.
    if (a.rfind("--", 0) == 0) {
      const Option* option = nullptr;
      for (const Option& o : kOptions)
        if (o.name == a) option = &o;
      if (option == nullptr) {
        why = "unknown option " + a;
        return std::nullopt;
      }
      if (i + 1 >= args.size() || args[i + 1].empty()) {
        why = a + " needs a value";
        return std::nullopt;
      }
      // Steps over the value so that it is not parsed as an argument itself. When an option is
      // repeated, the last value stands.
      q.*(option->value) = args[++i];
      continue;
    }
    const std::size_t eq = a.find('=');
    if (eq != std::string::npos && is_subject_key(a.substr(0, eq))) {
      if (eq + 1 == a.size()) {
        why = a + " has no value";
        return std::nullopt;
      }
      // Subjects add up instead of replacing each other, and a record must carry all of them.
      q.subjects.emplace_back(a.substr(0, eq), a.substr(eq + 1));
      continue;
    }
    // "PESLE=1" is refused as a mistyped subject rather than taken for a file. A file with "=" in
    // its name can be given with a slash, as in "./a=b".
    if (eq != std::string::npos && a.find('/') == std::string::npos) {
      why = "unknown subject " + a.substr(0, eq);
      return std::nullopt;
    }
    q.files.push_back(a);
  }
  // Files and --key are not filters, so a query with nothing else is refused instead of printing
  // every record.
  if (q.subjects.empty() && q.since.empty() && q.until.empty() && q.from.empty() &&
      q.op.empty() && q.outcome.empty()) {
    why = "nothing to look for";
    return std::nullopt;
  }
  return q;
}

// Each result has the form KEY=hash because record_matches compares it with a whole column.
std::vector<std::string> hashed_subjects(const AuditQuery& query, const SubjectHasher& hasher) {
  std::vector<std::string> out;
  for (const auto& [key, value] : query.subjects) out.push_back(key + "=" + hasher.hash(value));
  return out;
}

bool record_matches(const AuditQuery& query, const std::vector<std::string>& hashed,
                    std::string_view line) {
  const std::vector<std::string_view> c = columns(line);
  // Seven columns are the least a record has, which also keeps the indexes here and c.begin() + 7
  // below in range.
  if (c.size() < 7) return false;
  const std::string_view time = c[0], caller = c[1], op = c[4], outcome = c[5];
  // The time is cut to the filter's length before comparing as text. With "2026-12-01" for both
  // since and until, "2026-12-01T08:30" is cut to "2026-12-01", so that whole day matches.
  if (!query.since.empty() && time.substr(0, query.since.size()) < query.since) return false;
  if (!query.until.empty() && time.substr(0, query.until.size()) > query.until) return false;
  if (!query.from.empty() && caller.substr(0, caller.rfind(':')) != query.from) return false;
  if (!query.op.empty() && op != query.op) return false;
  // An outcome matches exactly or up to a colon: "refused" finds "refused:no_file" but not
  // "refused_all".
  if (!query.outcome.empty() && outcome != query.outcome &&
      !(outcome.size() > query.outcome.size() && outcome.rfind(query.outcome, 0) == 0 &&
        outcome[query.outcome.size()] == ':'))
    return false;
  for (const std::string& subject : hashed)
    if (std::find(c.begin() + 7, c.end(), subject) == c.end()) return false;
  return true;
}

std::vector<std::string> audit_files_beside(const std::string& current) {
  namespace fs = std::filesystem;
  const fs::path path(current);
  const std::string name = path.filename().string();
  fs::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  std::vector<std::pair<fs::file_time_type, std::string>> rotated;
  std::error_code ec;
  // With ec given, a directory that cannot be opened yields no entries instead of an exception.
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    const std::string other = entry.path().filename().string();
    // Beside "audit.log", the names "audit.log.1" and "audit.log-1.gz" are taken and "audit.logs"
    // is not. The current file falls out here by its equal length and is added at the end.
    if (other.size() <= name.size() || other.compare(0, name.size(), name) != 0) continue;
    const char after = other[name.size()];
    if ((after != '.' && after != '-') || !entry.is_regular_file(ec)) continue;
    rotated.emplace_back(entry.last_write_time(ec), entry.path().string());
  }
  // Pairs sort by time first and by path among equal times, so the order is definite.
  std::sort(rotated.begin(), rotated.end());
  std::vector<std::string> files;
  for (auto& r : rotated) files.push_back(std::move(r.second));
  if (fs::exists(path, ec)) files.push_back(current);
  return files;
}

int kord_audit_main(int argc, char** argv) {
  std::string why;
  // argc may be 0, and then there is no program name to skip.
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (!args.empty() && (args[0] == "--help" || args[0] == "-h")) {
    std::fwrite(kUsage.data(), 1, kUsage.size(), stdout);
    return kAuditMatched;
  }
  std::optional<AuditQuery> query = parse_audit_query(args, why);
  if (!query) {
    std::fprintf(stderr, "kord_audit: %s\n%.*s", why.c_str(), static_cast<int>(kUsage.size()),
                 kUsage.data());
    return kAuditUsageError;
  }
  const AuditKeyResult key = load_audit_key(query->key_file, ::geteuid());
  // The key is required even when the query has no subject to hash.
  if (!key.key) {
    std::fprintf(stderr, "kord_audit: %s\n", key.problem.c_str());
    return kAuditUsageError;
  }
  std::vector<std::string> files = query->files;
  if (files.empty()) {
    KordSettings settings;
    read_kord_settings(kKordConfigFile, settings);
    if (settings.audit_file.empty()) {
      std::fprintf(stderr, "kord_audit: AUDIT is off in %s: name the files\n", kKordConfigFile);
      return kAuditUsageError;
    }
    files = audit_files_beside(settings.audit_file);
  }
  const SubjectHasher hasher(*key.key);
  const std::vector<std::string> hashed = hashed_subjects(*query, hasher);
  bool matched = false, unreadable = false;
  for (const std::string& file : files) {
    const bool read = read_audit_file(file, [&](std::string_view line) {
      if (!record_matches(*query, hashed, line)) return;
      matched = true;
      std::fwrite(line.data(), 1, line.size(), stdout);
      std::fputc('\n', stdout);
    });
    // The run goes on with the remaining files, and lines already printed from this one stand;
    // only the exit status reports it.
    if (!read) {
      std::fprintf(stderr, "kord_audit: cannot read %s\n", file.c_str());
      unreadable = true;
    }
  }
  std::fflush(stdout);
  if (unreadable) return kAuditUsageError;
  return matched ? kAuditMatched : kAuditNothingMatched;
}

}  // namespace kord

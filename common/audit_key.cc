/*
 * Loads the audit key from its file, or makes a new one when the file does not exist. Both paths
 * return an AuditKeyResult holding either the key or, through refused, a problem text.
 */
#include "common/audit_key.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "common/sys_io.h"

namespace kord {
namespace {

AuditKeyResult refused(const std::string& path, const std::string& why) {
  AuditKeyResult r;
  r.problem = "audit key " + path + ": " + why;
  return r;
}

bool random_bytes(AuditKey& key) {
  std::size_t got = 0;
  // getrandom may return fewer bytes than asked or be interrupted by a signal, so the loop goes on
  // until the key is full.
  while (got < key.size()) {
    const ssize_t n = ::getrandom(key.data() + got, key.size() - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return true;
}

// Written whole under a temporary name and renamed into place: a crash never leaves a short key.
AuditKeyResult make_key(const std::string& path) {
  AuditKey key{};
  if (!random_bytes(key)) return refused(path, errno_text("getrandom", errno));
  const std::string content(reinterpret_cast<const char*>(key.data()), key.size());
  if (!replace_file_atomically(path, content, 0600, path + ".new"))
    return refused(path, errno_text("cannot be made", errno));
  AuditKeyResult r;
  r.key = key;
  r.made = true;
  return r;
}

}  // namespace

AuditKeyResult load_audit_key(const std::string& path, unsigned owner) {
  UniqueFd fd = open_file(path, O_RDONLY | O_NOFOLLOW);
  if (!fd) return refused(path, std::strerror(errno));
  struct stat st {};
  // Checks the open descriptor, not the path, so the results hold for the very file read below.
  // O_NOFOLLOW has already refused a symbolic link.
  if (::fstat(fd.get(), &st) != 0) return refused(path, std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return refused(path, "not a regular file");
  if (st.st_uid != owner) return refused(path, "not owned by uid " + std::to_string(owner));
  // Modes 0600 and 0400 pass; 0640 does not.
  if ((st.st_mode & 077) != 0) return refused(path, "open to group or others (chmod 600 it)");
  if (st.st_size != static_cast<off_t>(kAuditKeySize))
    return refused(path, "not " + std::to_string(kAuditKeySize) + " bytes long");
  AuditKey key{};
  if (read_full(fd.get(), key.data(), key.size()) != static_cast<ssize_t>(key.size()))
    return refused(path, "cannot be read");
  AuditKeyResult r;
  r.key = key;
  return r;
}

AuditKeyResult load_or_make_audit_key(const std::string& path, unsigned owner) {
  struct stat st {};
  // lstat does not follow links, so a dangling link is not taken for a missing file. Errors other
  // than ENOENT go to load_audit_key, which reports them.
  if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) return make_key(path);
  return load_audit_key(path, owner);
}

}  // namespace kord

#include "common/sys_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kord {
namespace {

WriteFault fault;
long write_calls = 0;
long fault_hits = 0;
bool (*descriptor_relief)() = nullptr;

bool counted_call_fails(bool is_read, std::string_view path) {
  if (fault.reads != is_read) return false;
  if (!fault.path_part.empty() && path.find(fault.path_part) == std::string_view::npos)
    return false;
  ++write_calls;
  if (fault.nth == 0) return false;
  if (write_calls != fault.nth && (fault.again == 0 || write_calls != fault.nth + fault.again))
    return false;
  ++fault_hits;
  errno = fault.error;
  return true;
}

// Every call that changes a file comes here first. True when this call is the one to fail
// (errno is then set).
bool faulted(std::string_view path = {}) { return counted_call_fails(false, path); }
// Every read of an open file, the same way.
bool read_faulted() { return counted_call_fails(true, {}); }

bool wants_write(int flags) {
  return (flags & (O_WRONLY | O_RDWR | O_CREAT | O_TRUNC | O_APPEND)) != 0;
}

}  // namespace

void set_write_fault(const WriteFault& f) {
  fault = f;
  write_calls = 0;
  fault_hits = 0;
}

long write_calls_counted() { return write_calls; }

bool write_fault_hit() { return fault_hits > 0; }

long write_faults_hit() { return fault_hits; }

bool write_fault_now(std::string_view path) { return faulted(path); }

void set_descriptor_relief(bool (*relief)()) { descriptor_relief = relief; }

std::string errno_text(std::string_view step, int err) {
  std::string text(step);
  text += ": ";
  text += std::strerror(err);
  return text;
}

UniqueFd open_file(const std::string& path, int flags, mode_t mode) {
  if (wants_write(flags) && faulted(path)) return UniqueFd();
  return open_file_uncounted(path, flags, mode);
}

namespace {

int open_retrying(const std::string& path, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

int open_once(const std::string& path, int flags, mode_t mode) {
  // Nothing here reads access times, and a read of a file just appended to would otherwise
  // dirty its inode: a journal write of the file system's own on every lookup. Only the file's
  // owner (or root) may ask for that, so anyone else opens it as usual.
  int fd = open_retrying(path, flags | O_CLOEXEC | O_NOATIME, mode);
  if (fd < 0 && errno == EPERM) fd = open_retrying(path, flags | O_CLOEXEC, mode);
  return fd;
}

}  // namespace

UniqueFd open_file_uncounted(const std::string& path, int flags, mode_t mode) {
  int fd = open_once(path, flags, mode);
  if (fd < 0 && (errno == EMFILE || errno == ENFILE)) {
    const int err = errno;
    if (descriptor_relief && descriptor_relief())
      fd = open_once(path, flags, mode);
    else
      errno = err;
  }
  return UniqueFd(fd);
}

UniqueFd open_regular_file(const std::string& path) {
  UniqueFd fd = open_file(path, O_RDONLY | O_NONBLOCK);
  if (!fd) return fd;
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return UniqueFd();
  if (!S_ISREG(st.st_mode)) {
    errno = EINVAL;
    return UniqueFd();
  }
  return fd;
}

bool read_regular_file(const std::string& path, std::string& out) {
  out.clear();
  UniqueFd fd = open_regular_file(path);
  return fd && read_rest(fd.get(), out, true);
}

std::string open_error_reason(int err) {
  return err == EINVAL ? std::string(kNotRegularFile) : std::string(std::strerror(err));
}

std::string open_error_text(std::string_view step, int err) {
  std::string text(step);
  return text.append(": ").append(open_error_reason(err));
}

namespace {

// Reads until n bytes came, the end came or a call failed; read_some(at, count) reads count
// bytes into at, at the offset of what came so far.
template <class ReadSome>
ssize_t read_until_full(void* buf, std::size_t n, ReadSome read_some) {
  auto* p = static_cast<char*>(buf);
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = read_some(p + got, n - got, got);
    if (r < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  return static_cast<ssize_t>(got);
}

}  // namespace

ssize_t read_full(int fd, void* buf, std::size_t n) {
  if (read_faulted()) return -1;
  return read_until_full(buf, n, [fd](char* at, std::size_t count, std::size_t) {
    return ::read(fd, at, count);
  });
}

ssize_t pread_full(int fd, void* buf, std::size_t n, off_t offset) {
  if (read_faulted()) return -1;
  return read_until_full(buf, n, [fd, offset](char* at, std::size_t count, std::size_t got) {
    return ::pread(fd, at, count, offset + static_cast<off_t>(got));
  });
}

namespace {

// The write of a faulted call: with a partial fault, half of the bytes go out first.
bool faulted_write(int fd, const void* buf, std::size_t n, off_t offset, bool positioned) {
  if (!faulted()) return false;
  if (fault.partial && n > 1) {
    const int err = errno;
    if (positioned)
      (void)::pwrite(fd, buf, n / 2, offset);
    else
      (void)::write(fd, buf, n / 2);
    errno = err;
  }
  return true;
}

}  // namespace

namespace {

// Writes until all n bytes went out or a call failed; write_some(at, count, done) writes count
// bytes from at, at the offset of what went out so far.
template <class WriteSome>
bool write_until_done(const void* buf, std::size_t n, WriteSome write_some) {
  const auto* p = static_cast<const char*>(buf);
  std::size_t done = 0;
  while (done < n) {
    ssize_t w = write_some(p + done, n - done, done);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(w);
  }
  return true;
}

}  // namespace

bool write_full(int fd, const void* buf, std::size_t n) {
  if (faulted_write(fd, buf, n, 0, false)) return false;
  return write_until_done(buf, n, [fd](const char* at, std::size_t count, std::size_t) {
    return ::write(fd, at, count);
  });
}

bool pwrite_full(int fd, const void* buf, std::size_t n, off_t offset) {
  if (faulted_write(fd, buf, n, offset, true)) return false;
  return write_until_done(buf, n,
                          [fd, offset](const char* at, std::size_t count, std::size_t done) {
                            return ::pwrite(fd, at, count, offset + static_cast<off_t>(done));
                          });
}

bool truncate_fd(int fd, off_t size) {
  if (faulted()) return false;
  int rc;
  do {
    rc = ::ftruncate(fd, size);
  } while (rc != 0 && errno == EINTR);
  return rc == 0;
}

bool sync_fd(int fd, bool data_only) {
  if (faulted()) return false;
  return (data_only ? ::fdatasync(fd) : ::fsync(fd)) == 0;
}

off_t file_size(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return -1;
  return st.st_size;
}

off_t end_of_file(int fd) { return ::lseek(fd, 0, SEEK_END); }

std::optional<PathIdentity> identity_without_times(const std::string& path) {
  struct statx sx;
  if (::statx(AT_FDCWD, path.c_str(), 0, STATX_INO | STATX_SIZE, &sx) != 0) return std::nullopt;
  if ((sx.stx_mask & (STATX_INO | STATX_SIZE)) != (STATX_INO | STATX_SIZE)) {
    errno = ENOTSUP;
    return std::nullopt;
  }
  return PathIdentity{makedev(sx.stx_dev_major, sx.stx_dev_minor), sx.stx_ino,
                      static_cast<off_t>(sx.stx_size)};
}

bool rename_file(const std::string& from, const std::string& to) {
  if (faulted(to)) return false;
  return ::rename(from.c_str(), to.c_str()) == 0;
}

bool remove_file(const std::string& path) {
  if (faulted(path)) return false;
  return ::unlink(path.c_str()) == 0;
}

bool read_rest(int fd, std::string& out, bool regular_file) {
  out.clear();
  if (read_faulted()) return false;
  char chunk[16384];
  for (;;) {
    ssize_t r = ::read(fd, chunk, sizeof chunk);
    if (r < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    out.append(chunk, static_cast<std::size_t>(r));
    if (r == 0 || (regular_file && static_cast<std::size_t>(r) < sizeof chunk)) return true;
  }
}

bool read_file(const std::string& path, std::string& out) {
  out.clear();
  UniqueFd fd = open_file(path, O_RDONLY);
  return fd && read_rest(fd.get(), out, false);
}

std::optional<std::string> read_file(const std::string& path) {
  std::string out;
  if (!read_file(path, out)) return std::nullopt;
  return out;
}

int append_line_to(int fd, std::string_view line) {
  // One write, so that a line never reaches the file in two pieces.
  char small[1024];
  if (line.size() < sizeof small) {
    std::memcpy(small, line.data(), line.size());
    small[line.size()] = '\n';
    return write_full(fd, small, line.size() + 1) ? 0 : -1;
  }
  std::string whole(line);
  whole += '\n';
  return write_full(fd, whole.data(), whole.size()) ? 0 : -1;
}

int append_line(const std::string& path, std::string_view line) {
  UniqueFd fd = open_file(path, O_WRONLY | O_APPEND | O_CREAT, 0644);
  if (!fd) return -1;
  bool ok = append_line_to(fd.get(), line) == 0;
  if (fd.close() != 0) ok = false;
  return ok ? 0 : -1;
}

bool sync_parent_directory(const std::string& path) {
  auto slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
  UniqueFd fd = open_file(dir, O_RDONLY | O_DIRECTORY);
  if (!fd) return false;
  return sync_fd(fd.get(), false);
}

bool replace_file_atomically(const std::string& path, std::string_view content, mode_t mode,
                             const std::string& tmp_path, bool* renamed) {
  if (renamed) *renamed = false;
  const std::string tmp = tmp_path.empty() ? path + ".tmp" : tmp_path;
  auto fail = [&tmp] {
    const int err = errno;
    ::unlink(tmp.c_str());
    errno = err;
    return false;
  };
  {
    UniqueFd fd = open_file(tmp, O_WRONLY | O_CREAT | O_TRUNC, mode);
    if (!fd) return false;
    // The mode is the caller's whatever the umask says: a secret stays 0600, a shared file
    // readable.
    if (::fchmod(fd.get(), mode) != 0) return fail();
    if (!write_full(fd.get(), content.data(), content.size()) || !sync_fd(fd.get(), false))
      return fail();
    if (fd.close() != 0) return fail();
  }
  if (!rename_file(tmp, path)) return fail();
  if (renamed) *renamed = true;
  // The rename is done; a directory that cannot be flushed leaves it in place all the same, and
  // the caller is told, so that it does not count on it surviving a power loss.
  return sync_parent_directory(path);
}

bool file_exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

bool is_directory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool make_directory(const std::string& path, mode_t mode, bool& created) {
  created = false;
  if (faulted(path)) return false;
  if (::mkdir(path.c_str(), mode) == 0) {
    created = true;
    return true;
  }
  if (errno != EEXIST) return false;
  if (is_directory(path)) return true;
  errno = ENOTDIR;
  return false;
}

bool make_directory(const std::string& path, mode_t mode) {
  bool created;
  return make_directory(path, mode, created);
}

}  // namespace kord

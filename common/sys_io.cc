#include "common/sys_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kord {

std::string errno_text(std::string_view step, int err) {
  std::string text(step);
  text += ": ";
  text += std::strerror(err);
  return text;
}

UniqueFd open_file(const std::string& path, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return UniqueFd(fd);
}

ssize_t read_full(int fd, void* buf, std::size_t n) {
  auto* p = static_cast<char*>(buf);
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = ::read(fd, p + got, n - got);
    if (r < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  return static_cast<ssize_t>(got);
}

bool write_full(int fd, const void* buf, std::size_t n) {
  const auto* p = static_cast<const char*>(buf);
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

bool read_file(const std::string& path, std::string& out) {
  out.clear();
  UniqueFd fd = open_file(path, O_RDONLY);
  if (!fd) return false;
  char chunk[4096];
  for (;;) {
    ssize_t r = ::read(fd.get(), chunk, sizeof chunk);
    if (r < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (r == 0) return true;
    out.append(chunk, static_cast<std::size_t>(r));
  }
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
  return ::fsync(fd.get()) == 0;
}

bool replace_file_atomically(const std::string& path, std::string_view content, mode_t mode) {
  std::string tmp = path + ".tmp";
  {
    UniqueFd fd = open_file(tmp, O_WRONLY | O_CREAT | O_TRUNC, mode);
    if (!fd) return false;
    bool ok = write_full(fd.get(), content.data(), content.size()) && ::fsync(fd.get()) == 0;
    if (fd.close() != 0) ok = false;
    if (!ok) {
      ::unlink(tmp.c_str());
      return false;
    }
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return false;
  }
  sync_parent_directory(path);
  return true;
}

bool copy_file(const std::string& from, const std::string& to, mode_t mode) {
  std::string content;
  if (!read_file(from, content)) return false;
  UniqueFd fd = open_file(to, O_WRONLY | O_CREAT | O_TRUNC, mode);
  if (!fd) return false;
  bool ok = write_full(fd.get(), content.data(), content.size());
  if (fd.close() != 0) ok = false;
  return ok;
}

bool file_exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

bool is_directory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool make_directory(const std::string& path, mode_t mode) {
  if (::mkdir(path.c_str(), mode) == 0) return true;
  return errno == EEXIST && is_directory(path);
}

}  // namespace kord

#include "tests/support/scratch.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ftw.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <random>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace kord::testing {
namespace {

// Scratch registries hold tens of thousands of directories; on a disk mounted with online
// discard removing them takes seconds, on tmpfs milliseconds.
std::string temp_root() {
  // An empty TMPDIR counts as unset. /dev/shm is taken only when this process may create entries
  // in it.
  const char* t = std::getenv("TMPDIR");
  if (t && *t) return t;
  if (access("/dev/shm", W_OK | X_OK) == 0) return "/dev/shm";
  return "/tmp";
}

// ::remove handles files, links and empty directories alike; a non-zero result ends the walk at
// that entry.
int remove_entry(const char* path, const struct stat*, int, struct FTW*) {
  return ::remove(path);
}

std::map<std::string, std::string>* files_out = nullptr;

int add_file(const char* path, const struct stat* st, int type, struct FTW*) {
  if (type == FTW_SL) {
    char target[4096];
    // readlink writes no closing zero, so the string takes its length from n; a failed call leaves
    // an empty target.
    ssize_t n = readlink(path, target, sizeof target);
    (*files_out)[path] = "-> " + std::string(target, n > 0 ? static_cast<std::size_t>(n) : 0);
  } else if (S_ISREG(st->st_mode)) {
    (*files_out)[path] = read_file_or_empty(path);
  }
  return 0;
}

}  // namespace

std::map<std::string, std::string> files_below(const std::string& root) {
  std::map<std::string, std::string> files;
  files_out = &files;
  // FTW_PHYS reports links instead of following them, which add_file's FTW_SL branch depends on. A
  // missing root gives an empty map.
  nftw(root.c_str(), add_file, 32, FTW_PHYS);
  files_out = nullptr;
  return files;
}

void put_files_below(const std::string& root, const std::map<std::string, std::string>& files) {
  // The loop runs over a finished snapshot, so unlinking here disturbs no walk.
  for (const auto& [path, content] : files_below(root)) {
    if (content.rfind("-> ", 0) == 0 || files.count(path) != 0) continue;
    ::unlink(path.c_str());
  }
  for (const auto& [path, content] : files) {
    if (content.rfind("-> ", 0) == 0) continue;
    // Truncating the file at its path, instead of renaming a new one over it, is what keeps the
    // inode. A missing file is created, but its directory must exist.
    const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) throw std::runtime_error("cannot put back " + path);
    const bool whole = ::write(fd, content.data(), content.size()) ==
                       static_cast<ssize_t>(content.size());
    ::close(fd);
    if (!whole) throw std::runtime_error("cannot put back " + path);
  }
}

std::map<std::string, std::string> without_dates(std::map<std::string, std::string> files) {
  for (auto& [path, content] : files) {
    for (std::size_t at = content.find("DATE="); at != std::string::npos;
         at = content.find("DATE=", at + 5)) {
      // The value ends before "&" or a newline, or with the text: "DATE=12&X=1" becomes
      // "DATE=*&X=1".
      const std::size_t end = content.find_first_of("&\n", at);
      content.replace(at + 5, (end == std::string::npos ? content.size() : end) - (at + 5), "*");
    }
  }
  return files;
}

ScratchDir::ScratchDir(bool enter) : entered_(enter) {
  std::string tmpl = temp_root() + "/kord-test-XXXXXX";
  // mkdtemp writes the chosen name over the X's in tmpl, so path_ is taken after the call.
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
  if (enter) {
    char cwd[4096];
    if (getcwd(cwd, sizeof cwd)) previous_cwd_ = cwd;
    if (chdir(path_.c_str()) != 0) throw std::runtime_error("chdir failed");
  }
}

ScratchDir::~ScratchDir() {
  // Leaves the directory before removing it, so the process does not stay in a deleted one.
  if (entered_ && !previous_cwd_.empty()) (void)chdir(previous_cwd_.c_str());
  remove_tree(path_);
}

void write_file(const std::string& path, const std::string& content, int mode) {
  auto slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0) make_dirs(path.substr(0, slash));
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  out.close();
  // The stream creates files under the umask and leaves an existing file's mode alone; chmod sets
  // the exact mode in both cases.
  chmod(path.c_str(), static_cast<mode_t>(mode));
}

// A missing file and an empty one both read as an empty string; exists tells them apart.
std::string read_file_or_empty(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool exists(const std::string& path) {
  struct stat st;
  // lstat looks at the link itself, so a dangling link exists.
  return lstat(path.c_str(), &st) == 0;
}

void make_dirs(const std::string& path) {
  std::string cur;
  std::stringstream ss(path);
  std::string part;
  if (!path.empty() && path[0] == '/') cur = "/";
  while (std::getline(ss, part, '/')) {
    if (part.empty()) continue;
    cur += part;
    // The result is ignored because leading directories are usually there already; a real failure
    // shows when the path is used.
    mkdir(cur.c_str(), 0755);
    cur += "/";
  }
}

void remove_tree(const std::string& path) {
  // FTW_DEPTH visits contents before their directory, which must be empty to be removed; FTW_PHYS
  // keeps the walk from entering what links point to.
  nftw(path.c_str(), remove_entry, 64, FTW_DEPTH | FTW_PHYS);
}

std::vector<std::string> lines_of(const std::string& content) {
  std::vector<std::string> lines;
  std::stringstream ss(content);
  std::string line;
  while (std::getline(ss, line)) lines.push_back(line);
  return lines;
}

FakePrograms::FakePrograms() : dir_(false) {
  const char* p = std::getenv("PATH");
  previous_path_ = p ? p : "/usr/bin:/bin";
  // The old PATH stays behind the new directory, so the scripts still find cat.
  setenv("PATH", (dir_.path() + ":" + previous_path_).c_str(), 1);
}

FakePrograms::~FakePrograms() { setenv("PATH", previous_path_.c_str(), 1); }

void FakePrograms::add(const std::string& name, const std::string& stdout_text, int exit_code) {
  std::string body;
  if (!stdout_text.empty()) {
    body += "cat <<'KORD_FAKE_EOF'\n" + stdout_text;
    if (stdout_text.back() != '\n') body += "\n";
    body += "KORD_FAKE_EOF\n";
  }
  body += "exit " + std::to_string(exit_code) + "\n";
  add_script(name, body);
}

void FakePrograms::add_script(const std::string& name, const std::string& body) {
  // The call is logged before body runs, so it is recorded even when body exits early.
  std::string script = "#!/bin/sh\necho \"" + name + " $*\" >> '" + calls_file() + "'\n" + body;
  write_file(dir_.path() + "/" + name, script, 0755);
}

std::string FakePrograms::calls() const { return read_file_or_empty(calls_file()); }
std::vector<std::string> FakePrograms::call_lines() const { return lines_of(calls()); }

// Ports are drawn below the kernel's range of ephemeral ports (32768 and up by default): a port
// that bind(0) handed out and that was closed again is soon a source port of one of the many
// connections the tests make, and a server started on it then cannot listen. Each draw is tried
// for listening on all addresses, as the servers will.
int free_port() {
  static std::mt19937 draw(std::random_device{}() ^ static_cast<unsigned>(getpid()));
  for (int attempt = 0; attempt < 200; ++attempt) {
    // Gives 20000 to 31999.
    const int port = 20000 + static_cast<int>(draw() % 12000);
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) break;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    const bool free = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(fd, 1) == 0;
    close(fd);
    if (free) return port;
  }
  // No draw could be listened on, or no socket could be made; callers get 0 instead of a port.
  return 0;
}

std::string built_program(const std::string& target_dir, const std::string& name) {
  return std::string(KORD_BINARY_DIR) + "/" + target_dir + "/" + name;
}

}  // namespace kord::testing

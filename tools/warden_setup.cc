/*
 * Leads root through a dialogue of single key presses that writes the systemd unit of one user's
 * ipwarden to the working directory and, if agreed, copies it to the system unit directory, starts
 * it and enables it. The user name must first pass the length and character checks, because it
 * ends up in paths and in the unit text. Before the install question the program's path is checked
 * on disk; the findings are printed with repair commands but do not stop the dialogue.
 */
#include "tools/warden_setup.h"

#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/process.h"
#include "common/sys_io.h"

namespace kord::warden {
namespace {

constexpr const char* kRed = "\033[31m";
constexpr const char* kReset = "\033[0m";

void print_error(const char* text) { std::printf("%s%s%s", kRed, text, kReset); }

bool is_no(int key) { return key == 'n' || key == 'N'; }

// Prints the question and reads the answer; every key but "n" and "N" counts as yes.
bool ask(const char* question) {
  std::printf(question, kServiceFile);
  // The prompt ends without a newline, so it could stay buffered while getch waits.
  std::fflush(stdout);
  int key = getch();
  std::printf("\n");
  return !is_no(key);
}

// "svc (uid 1000)", or "uid 54321" for an id without an account.
std::string account_text(uid_t uid) {
  passwd pw{}, *found = nullptr;
  char buf[4096];
  // For an unknown id getpwuid_r can return 0 and leave found null, so both are tested.
  if (getpwuid_r(uid, &pw, buf, sizeof buf, &found) == 0 && found)
    return std::string(found->pw_name) + " (uid " + std::to_string(uid) + ")";
  return "uid " + std::to_string(uid);
}

std::string group_text(gid_t gid) {
  group gr{}, *found = nullptr;
  char buf[4096];
  if (getgrgid_r(gid, &gr, buf, sizeof buf, &found) == 0 && found)
    return std::string(found->gr_name) + " (gid " + std::to_string(gid) + ")";
  return "gid " + std::to_string(gid);
}

std::optional<std::string> real_path(const std::string& path) {
  char buf[PATH_MAX];
  if (!::realpath(path.c_str(), buf)) return std::nullopt;
  return std::string(buf);
}

// "/", "/a", "/a/b", ... of an absolute path.
std::vector<std::string> prefixes(const std::string& path) {
  // The search starts behind the leading slash, so "/" is put in by hand; "/a/b" then gives "/a"
  // at its second slash and the whole path last.
  std::vector<std::string> out = {"/"};
  for (std::size_t slash = path.find('/', 1); slash != std::string::npos;
       slash = path.find('/', slash + 1))
    out.push_back(path.substr(0, slash));
  if (path.size() > 1) out.push_back(path);
  return out;
}

// Where a path of the unit lies under root ("" for the real "/").
std::string under(const std::string& root, const std::string& path) {
  if (root.empty()) return path;
  // With root "/tmp/t", "/" becomes "/tmp/t" and "/home" becomes "/tmp/t/home".
  return path == "/" ? root : root + path;
}

// The name to print comes apart from the stat result, so a test root never shows in the text. A
// root-owned object of mode 0755 gives nothing; mode 0757 gives "writable by every account".
std::optional<PathFinding> judge(const std::string& shown, const struct stat& st) {
  PathFinding f;
  f.path = shown;
  f.foreign_owner = st.st_uid != 0;
  f.group_or_others_write = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  if (!f.foreign_owner && !f.group_or_others_write) return std::nullopt;
  std::vector<std::string> parts;
  if (f.foreign_owner) parts.push_back("owned by " + account_text(st.st_uid));
  if (st.st_mode & S_IWGRP) parts.push_back("writable by group " + group_text(st.st_gid));
  if (st.st_mode & S_IWOTH) parts.push_back("writable by every account");
  f.text = shown + " is ";
  for (std::size_t i = 0; i < parts.size(); ++i) f.text += (i ? " and " : "") + parts[i];
  return f;
}

}  // namespace

std::string ipwarden_path(std::string_view user_name) {
  return "/home/" + std::string(user_name) + "/KORD-EXEC/RIDA_SERVER/ipwarden";
}

std::vector<PathFinding> ipwarden_path_findings(const std::string& root,
                                                std::string_view user_name) {
  // Each object once, by its device and inode, under the first name that reached it.
  std::set<std::pair<dev_t, ino_t>> seen;
  std::vector<PathFinding> findings;
  // False only when stat fails, which ends the outer walk; an object seen before returns true so
  // that the walk goes on. stat follows links, so the target is judged.
  auto look_at = [&](const std::string& shown, const std::string& actual) {
    struct stat st;
    if (::stat(actual.c_str(), &st) != 0) return false;
    if (!seen.insert({st.st_dev, st.st_ino}).second) return true;
    if (auto f = judge(shown, st)) findings.push_back(std::move(*f));
    return true;
  };
  // Resolved too, since it is compared with resolved paths below; a root reached through a link
  // would otherwise not match them.
  const auto real_root = real_path(under(root, "/"));
  for (const std::string& prefix : prefixes(ipwarden_path(user_name))) {
    const std::string actual = under(root, prefix);
    if (!look_at(prefix, actual)) break;  // missing: its parent, just judged, decides
    // A link on the way leads elsewhere: every directory there decides as well.
    auto real = real_path(actual);
    if (!real || !real_root) continue;
    std::string inside = *real;
    if (*real_root != "/") {
      if (real->compare(0, real_root->size(), *real_root) != 0) continue;
      // Cuts the root off again: with root "/tmp/t", "/tmp/t/data" becomes "/data", while
      // "/tmp/tx" leaves "x" and is skipped below.
      inside = real->substr(real_root->size());
      if (inside.empty()) inside.assign(1, '/');  // (not = "/": a false -Wrestrict at -O3)
      if (inside[0] != '/') continue;  // a sibling that merely begins like the root
    }
    // If /home links to /data/home, this adds /data; "/" and /data/home are already in seen and
    // are not reported twice.
    for (const std::string& p : prefixes(inside)) look_at(p, under(root, p));
  }
  return findings;
}

std::string ownership_warning(std::string_view user_name,
                              const std::vector<PathFinding>& findings) {
  if (findings.empty()) return "";
  std::string w = std::string(kRed) + " Warning: the unit runs " + ipwarden_path(user_name) +
                  " as root, but\n";
  for (const PathFinding& f : findings) w += "   " + f.text + "\n";
  w += " Each account named here can put a program of its own in ipwarden's place, directly or\n"
       " by replacing a directory on its path, and systemd will run that program as root: the\n"
       " account can become root. Put it right before the unit is installed:\n";
  for (const PathFinding& f : findings)
    if (f.foreign_owner) w += "   chown root " + f.path + "\n";
  for (const PathFinding& f : findings)
    if (f.group_or_others_write) w += "   chmod go-w " + f.path + "\n";
  w += kReset;
  return w;
}

int getch() {
  termios saved{};
  // Fails when input is a pipe or a file; the byte is then read with no mode to change or restore.
  bool terminal = tcgetattr(STDIN_FILENO, &saved) == 0;
  if (terminal) {
    termios raw = saved;
    // Without ICANON a key arrives before Enter is pressed; VMIN 1 and VTIME 0 make the read block
    // until one byte is there.
    raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    tcsetattr(STDIN_FILENO, TCSANOW, &raw);
  }
  unsigned char c = 0;
  const ssize_t r = read_full(STDIN_FILENO, &c, 1);
  // Restored before returning, or the terminal would be left without echo.
  if (terminal) tcsetattr(STDIN_FILENO, TCSANOW, &saved);
  // c is unsigned, so byte 0xFF comes back as 255 and cannot be mistaken for EOF.
  return r == 1 ? c : EOF;
}

bool user_name_is_safe(std::string_view name) {
  if (name.empty() || name.front() == '-') return false;
  // Either would make /home/<name> a directory other than a home of its own.
  if (name == "." || name == "..") return false;
  for (char c : name) {
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    bool digit = c >= '0' && c <= '9';
    if (!letter && !digit && c != '.' && c != '_' && c != '-') return false;
  }
  return true;
}

// The name goes in unchecked, so user_name_is_safe must have accepted it before. For svc the line
// reads "ExecStart=/home/svc/KORD-EXEC/RIDA_SERVER/ipwarden svc": the program also gets the name
// as its argument.
std::string service_file_text(std::string_view user_name) {
  std::string exec_start = "ExecStart=/home/";
  exec_start.append(user_name);
  exec_start.append("/KORD-EXEC/RIDA_SERVER/ipwarden ");
  exec_start.append(user_name);

  const std::string_view lines[] = {
      "#autostart ipwarden",
      "#cp to /etc/systemd/system/ipwarden.service",
      "#systemctl start ipwarden",
      "#systemctl enable ipwarden",
      "#to remove service",
      "#systemctl stop ipwarden",
      "#systemctl disable ipwarden",
      "",
      "",
      "[Unit]",
      "Description=ipwarden daemon",
      "After=network.target",
      "",
      "[Service]",
      "Type=forking",
      exec_start,
      "ExecReload=/bin/kill -HUP $MAINPID",
      "KillMode=process",
      "Restart=on-failure",
      "RestartSec=30s",
      "",
      "[Install]",
      "WantedBy=multi-user.target",
  };
  std::string text;
  for (std::string_view line : lines) {
    text.append(line);
    text.push_back('\n');
  }
  return text;
}

int create_KORD_service_file(const std::string& file_name, std::string_view user_name) {
  const std::string text = service_file_text(user_name);
  UniqueFd fd = open_file(file_name, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // Evaluated left to right: a failed write, or a failing close, where a late disk error can
  // surface, counts as failure just like a failed open.
  if (!fd || !write_full(fd.get(), text.data(), text.size()) || fd.close() != 0) {
    std::printf("%sError: can't open file %s for write\n%s", kRed, file_name.c_str(), kReset);
    return -1;
  }
  return 0;
}

int run(int argc, char** argv) {
  if (getuid() != 0) {
    print_error("Must be root!\n");
    return 0;
  }
  std::string user_name;
  // With no argument or more than one, the name comes from USER.
  if (argc == 2) {
    user_name = argv[1];
  } else {
    const char* from_environment = std::getenv("USER");
    if (from_environment == nullptr) {
      print_error("Error: can't get user name\n");
      return 0;
    }
    user_name = from_environment;
  }
  if (user_name.size() > kUserNameMax) {
    print_error("Error: user name is too long (<40)!\n");
    return 0;
  }
  if (!user_name_is_safe(user_name)) {
    print_error("Error: incorrect user name\n");
    return 0;
  }

  std::printf("%s User name: %s\n%s", kRed, user_name.c_str(), kReset);
  std::printf(" Is corretct user name [Y]/N ? ");
  std::fflush(stdout);
  int key = getch();
  std::printf("\n");
  if (is_no(key)) return 0;

  std::printf("\n");
  create_KORD_service_file(kServiceFile, user_name);  // on failure the dialogue goes on

  const char* test_root = std::getenv(kTestRootVariable);
  // Printed with fputs because the text holds account names and paths, in which printf would take
  // a percent sign as a format.
  std::fputs(ownership_warning(user_name, ipwarden_path_findings(test_root ? test_root : "",
                                                                  user_name))
                 .c_str(),
             stdout);

  if (!ask(" Do you want install service: %s [Y]/N ? ")) {
    // The unit file only stands beside the program until it is installed; one left over is
    // written anew by the next run.
    (void)remove_file(kServiceFile);
    return 0;
  }
  const std::string installed = std::string(kSystemUnitDir) + kServiceFile;
  run_passing_output({"cp", kServiceFile, kSystemUnitDir});
  run_passing_output({"chmod", "644", installed});
  // systemd has to reread its unit files before it can be relied on to start the new text.
  run_passing_output({"systemctl", "daemon-reload"});
  run_passing_output({"systemctl", "start", kServiceFile});
  (void)remove_file(kServiceFile);

  std::printf("\n");
  // Declining skips only the link that would start the unit at boot; the installed copy stays.
  if (!ask(" Do you want enable service: %s [Y]/N ? ")) return 0;
  std::printf("\n");
  run_passing_output({"systemctl", "enable", kServiceFile});
  return 0;
}

}  // namespace kord::warden

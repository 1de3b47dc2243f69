#include "tools/warden_setup.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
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
  std::fflush(stdout);
  int key = getch();
  std::printf("\n");
  return !is_no(key);
}

}  // namespace

int getch() {
  termios saved{};
  bool terminal = tcgetattr(STDIN_FILENO, &saved) == 0;
  if (terminal) {
    termios raw = saved;
    raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    tcsetattr(STDIN_FILENO, TCSANOW, &raw);
  }
  unsigned char c = 0;
  ssize_t r;
  do {
    r = ::read(STDIN_FILENO, &c, 1);
  } while (r < 0 && errno == EINTR);
  if (terminal) tcsetattr(STDIN_FILENO, TCSANOW, &saved);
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

  if (!ask(" Do you want install service: %s [Y]/N ? ")) {
    ::unlink(kServiceFile);
    return 0;
  }
  const std::string installed = std::string(kSystemUnitDir) + kServiceFile;
  run_passing_output({"cp", kServiceFile, kSystemUnitDir});
  run_passing_output({"chmod", "644", installed});
  run_passing_output({"systemctl", "daemon-reload"});
  run_passing_output({"systemctl", "start", kServiceFile});
  ::unlink(kServiceFile);

  std::printf("\n");
  if (!ask(" Do you want enable service: %s [Y]/N ? ")) return 0;
  std::printf("\n");
  run_passing_output({"systemctl", "enable", kServiceFile});
  return 0;
}

}  // namespace kord::warden

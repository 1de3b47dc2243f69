#pragma once
// warden_setup: writes the systemd unit that starts the watchdog ipwarden of one user and, when
// the operator agrees, installs, starts and enables it.

#include <string>
#include <string_view>
#include <vector>

namespace kord::warden {

inline constexpr const char* kServiceFile = "ipwarden.service";
inline constexpr const char* kSystemUnitDir = "/etc/systemd/system/";
inline constexpr std::size_t kUserNameMax = 40;

// The next character of standard input, read without echo and without waiting for a newline;
// EOF at the end of input.
int getch();

// True for a name made only of ASCII letters, digits, ".", "_" and "-", not beginning with "-"
// and neither "." nor "..": the name goes into the ExecStart line of a unit that systemd runs as
// root, where a blank or a line break would add arguments or directives and ".." would run a
// program from outside /home.
bool user_name_is_safe(std::string_view name);

// The complete unit text for the user.
std::string service_file_text(std::string_view user_name);

// Writes the unit file; 0, or -1 after printing the error line when it cannot be created.
int create_KORD_service_file(const std::string& file_name, std::string_view user_name);

// The program the unit runs as root: "/home/<user>/KORD-EXEC/RIDA_SERVER/ipwarden".
std::string ipwarden_path(std::string_view user_name);

// Set only by tests: a directory that stands in for "/" when the path of ipwarden is checked,
// so that a tree of their own can be judged. The unit text never changes with it.
inline constexpr const char* kTestRootVariable = "WARDEN_SETUP_TEST_ROOT";

// What lets an account other than root replace ipwarden: each directory from "/" down to it
// and ipwarden itself (and, where links lead elsewhere, the directories of the real path), when
// owned by another account than root or writable by group or others. One line per finding,
// naming the path as the unit names it; empty when only root can change any of them. Parts of
// the path that do not exist are not judged (their existing parent is).
struct PathFinding {
  std::string path;
  bool foreign_owner = false;  // owned by an account other than root
  bool group_or_others_write = false;
  std::string text;  // "/home/svc is owned by svc (uid 1000)", "... is writable by ..."
};
std::vector<PathFinding> ipwarden_path_findings(const std::string& root,
                                                std::string_view user_name);

// The red warning for the findings, with the commands that put them right; empty for none.
std::string ownership_warning(std::string_view user_name,
                              const std::vector<PathFinding>& findings);

// The whole dialogue; its exit status (always 0).
int run(int argc, char** argv);

}  // namespace kord::warden

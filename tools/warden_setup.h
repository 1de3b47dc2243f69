#pragma once
// warden_setup: writes the systemd unit that starts the watchdog ipwarden of one user and, when
// the operator agrees, installs, starts and enables it.

#include <string>
#include <string_view>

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

// The whole dialogue; its exit status (always 0).
int run(int argc, char** argv);

}  // namespace kord::warden

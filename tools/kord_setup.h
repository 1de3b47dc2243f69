#pragma once
// kord_setup: prepares a host for vexaKORD, run once as root from the installation directory:
// the storage root DISK, executable programs, the server's port in the firewall, and the
// storage areas made ready by the preparation programs.

#include <string>
#include <string_view>

namespace kord::setup {

inline constexpr const char* kConfigFile = "vexaKORD.config";
inline constexpr std::string_view kDefaultPort = "8809";
// The port text holds at most this many characters.
inline constexpr std::size_t kPortTextMax = 19;

// The central server's port as text, exactly as PORT_CENTRAL gives it.
extern std::string port;

// Reads PORT_CENTRAL into port by the configuration line rules. 0, or -1 when the file cannot
// be opened (port keeps its value). A value of more than kPortTextMax characters is refused:
// a message is printed and the default port is used.
int read_config();

// The whole program; its exit status (always 0).
int run();

}  // namespace kord::setup

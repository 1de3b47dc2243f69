/*
 * Holds the process-wide settings as plain variables that start with their built-in defaults,
 * along with the function that restores them. The same defaults are written out twice, in the
 * definitions and in reset_settings, so a changed default or a new setting has to go into both.
 */
#include "central/settings.h"

#include "common/server_frame.h"

namespace kord {

int port_central = 8809;
std::string port = "8809";
std::string mount_point_UID = "null";
std::string mount_point_PESEL = "null";
std::string mount_point_LIST = "null";
std::string mount_point_START = "null";
std::string uid32base = "DISK/UID32BASE";
std::string pesel_base = "DISK/PESEL";
std::string list_base = "DISK/LIST";
std::string start_base = "DISK/START";
int test_mode = 0;
int sync_mode = 0;
std::string listen_address;
std::vector<Ipv4Network> callers;
int caller_limit = kDefaultCallerLimit;

void reset_settings() {
  port_central = 8809;
  port = "8809";
  mount_point_UID = mount_point_PESEL = mount_point_LIST = mount_point_START = "null";
  uid32base = "DISK/UID32BASE";
  pesel_base = "DISK/PESEL";
  list_base = "DISK/LIST";
  start_base = "DISK/START";
  test_mode = 0;
  sync_mode = 0;
  listen_address.clear();
  callers.clear();
  caller_limit = kDefaultCallerLimit;
}

// "DISK/LIST" has its first slash at position 4 and gives "DISK"; only list_base is looked at,
// whatever the other three areas hold.
std::string storage_root() {
  auto slash = list_base.find('/');
  return slash == std::string::npos ? list_base : list_base.substr(0, slash);
}

}  // namespace kord

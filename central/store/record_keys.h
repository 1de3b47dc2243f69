#pragma once
// Which records a request reads or writes, as far as the order of requests goes. A request that
// touches the records of a command still waiting for a local node is held until that command
// has answered; every other request is served at once.

#include <string>
#include <string_view>
#include <vector>

namespace kord {

struct RecordKeys {
  bool any = false;    // false: the request touches no record (the probe, the configuration)
  bool every = false;  // every record (the local restore)
  // The directories it reaches: "P" and a number of the PESEL area (a person, a company's NIP
  // or REGON), "U" and an identifier of the UID32 area (a department's UID32, a user's UIDP).
  std::vector<std::string> keys;

  void add_pesel_area(std::string_view number);
  void add_uid32_area(std::string_view id);
  void add(const RecordKeys& other);
  // True when both touch a record in common.
  bool overlaps(const RecordKeys& other) const;
};

}  // namespace kord

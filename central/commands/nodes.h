#pragma once
// The local node of each company: its address file "ip.q" beside the node file in the company's
// UID32 directory, and the address journal of fixed 65-byte slots in the LIST area.

#include <cstddef>
#include <string>
#include <string_view>

#include "central/store/storage_layout.h"
#include "common/kord_settings.h"

namespace kord {

class Change;

// What the node lookup of get_node finds.
enum class NodeData {
  found,       // out holds the node's data
  no_record,   // the node file cannot be opened or holds no record of the department
  no_address,  // the address file cannot be opened or its first line has no IPADDR value
};

// "LIP=<address>&" followed by the last node record whose DEP is dep, in out when found.
[[nodiscard]] NodeData get_node_data(const StorageAreas& areas, std::string_view uid32,
                                     std::string_view dep, std::string& out);

// True when text is a dotted IPv4 address: four numbers 0 to 255 written in decimal, without
// leading zeros (which classic parsers read as octal, another host).
[[nodiscard]] bool check_ip_form(std::string_view text);

// Replaces the address file of uid32 (its directory must exist), then writes the journal slot of
// uid32 over its old slot or after the last one, as part of change. False when either cannot be
// written, or when the slot text would pass kAddressSlotText characters (nothing is written).
[[nodiscard]] bool save_ip_addr(Change& change, std::string_view uid32, std::string_view address);

// The IPADDR value of the first (or the last) line of uid32's address file; false when the file
// cannot be read or that line has none.
[[nodiscard]] bool read_node_address(const StorageAreas& areas, std::string_view uid32,
                                     std::string& address, bool last_line = false);

}  // namespace kord

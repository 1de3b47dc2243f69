/*
 * Finds the local node of a company's department and records a company's node address. A lookup
 * reads the department's last node record and then the company's address, and joins them into one
 * text. An update checks its two fields, then files the address through a Change and commits it
 * before answering done.
 */
#include "central/commands/nodes.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

#include "central/commands/commands.h"
#include "central/store/record_files.h"
#include "central/commands/replies.h"
#include "central/store/storage.h"
#include "central/store/store.h"
#include "common/field_string.h"
#include "common/ipv4_network.h"
#include "common/sys_io.h"

namespace kord {
namespace {

constexpr std::string_view kGetNode = "get_node";
constexpr std::string_view kAddIpNode = "add_ip_node";

}  // namespace

// address is assigned only on success, so the caller's earlier value survives each false return.
bool read_node_address(const StorageAreas& areas, std::string_view uid32, std::string& address,
                       bool last_line) {
  std::string path;
  if (!working_path(areas, RecordKind::address, uid32, path)) return false;
  // The address file is replaced whole and holds one line.
  const FileLookup line = last_line ? read_last_record(path) : read_first_record(path);
  if (!line.readable || !line.record) return false;
  auto v = find_value(*line.record, "IPADDR");
  if (!v) return false;
  address.assign(*v);
  return true;
}

// The node record is looked up before the address, so a department without a record gives
// no_record even when the address is missing too. out is written only when both were found.
NodeData get_node_data(const StorageAreas& areas, std::string_view uid32, std::string_view dep,
                       std::string& out) {
  std::string path;
  if (!working_path(areas, RecordKind::node, uid32, path)) return NodeData::no_record;
  const FileLookup node = read_last_record_with(path, "DEP", dep);
  if (!node.readable || !node.record) return NodeData::no_record;
  std::string address;
  if (!read_node_address(areas, uid32, address)) return NodeData::no_address;
  out.assign("LIP=").append(address).append("&").append(*node.record);
  return NodeData::found;
}

bool check_ip_form(std::string_view text) { return parse_ipv4_address(text).has_value(); }

// The 15 counts the fixed text: 6 for "UID32=", 8 for "&IPADDR=" and 1 for the closing "&".
bool save_ip_addr(Change& change, std::string_view uid32, std::string_view address) {
  // "UID32=" + uid32 + "&IPADDR=" + address + "&" must leave room in the slot for its NUL.
  if (uid32.size() + address.size() + 15 > kAddressSlotText)
    return change.reject(Step::journal_of(RecordKind::address), {}, 0);
  return file_address(change, uid32, address);
}

int get_node(const CommandContext& context, std::string_view request, std::string& reply) {
  const auto uid32 = request_field(request, "UID32", kNodeUid32Width);
  const auto dep = request_field(request, "DEP", kNodeDepWidth);
  if (!uid32 || !dep) return reply_refused(reply, kGetNode, "incorrect_qvector");
  std::string data;
  switch (get_node_data(context.areas(), *uid32, *dep, data)) {
    case NodeData::found:
      break;
    case NodeData::no_address:
      return reply_refused(reply, kGetNode, "no_ip_node");
    case NodeData::no_record:
      return reply_refused(reply, kGetNode, "no_data_node");
  }
  // "RE=get_node&STATUS=done&" takes 24 of the 511 characters, which leaves 487 for data; longer
  // data is refused, not cut short.
  if (!done_reply_fits(kGetNode, data))
    return reply_refused(reply, kGetNode, "incorrect_qvector");
  return reply_done(reply, kGetNode, data);
}

// The slot length is tested here as well as in save_ip_addr, so that an overlong pair is answered
// incorrect_qvector like any other bad field.
int add_ip_node(const CommandContext& context, std::string_view request, std::string& reply) {
  std::string uid32, address;
  if (!request_value(request, "UID32", kNodeUid32Width, uid32) ||
      !request_value(request, "IPNODE", kNodeAddressWidth, address) ||
      !check_ip_form(address) ||
      uid32.size() + address.size() + 15 > kAddressSlotText)
    return reply_refused(reply, kAddIpNode, "incorrect_qvector");
  Change change(context.settings);
  if (!save_ip_addr(change, uid32, address) || !change.commit())
    return reply_refused(reply, kAddIpNode, "no_file", change.error());
  return reply_done(reply, kAddIpNode);
}

}  // namespace kord

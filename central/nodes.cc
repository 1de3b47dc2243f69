/*
 * Answers get_node and add_ip_node from two small files kept for each UID32, one with node records
 * and one with the IP address. Storing an address replaces the UID32's address file and then
 * writes the same pair into a shared journal of fixed-size slots, where a UID32 that already has a
 * slot is overwritten in place. Reading goes the other way: the address is joined in front of the
 * last record of the requested DEP. The inner functions return numbers, and the two request
 * handlers turn these into refusal codes.
 */
#include "central/nodes.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "central/commands.h"
#include "central/record_files.h"
#include "central/replies.h"
#include "central/settings.h"
#include "central/storage.h"
#include "common/field_string.h"
#include "common/sys_io.h"

namespace kord {
namespace {

constexpr std::string_view kGetNode = "get_node";
constexpr std::string_view kAddIpNode = "add_ip_node";

// The copy has no bound of its own, so the caller must have checked that the text and its NUL fit.
// Bytes after the NUL stay the character '0', not zero bytes.
std::string slot_for(std::string_view uid32, std::string_view address) {
  std::string slot(kAddressSlotSize, '0');
  std::string text = "UID32=";
  text.append(uid32).append("&IPADDR=").append(address).append("&");
  std::memcpy(slot.data(), text.data(), text.size());
  slot[text.size()] = '\0';
  return slot;
}

// The UID32 value of a slot: after its first "UID32=" up to the next "&".
std::string_view slot_uid32(std::string_view slot) {
  auto start = slot.find("UID32=");
  if (start == std::string_view::npos) return {};
  start += 6;
  auto end = slot.find('&', start);
  if (end == std::string_view::npos) return {};
  return slot.substr(start, end - start);
}

}  // namespace

// Takes the last record or the first one, as last_line says. On false, address keeps its old
// value.
bool read_node_address(std::string_view uid32, std::string& address, bool last_line) {
  std::string path, content;
  if (!uid32_file_path(uid32, kAddressFile, path) || !read_record_file(path, content)) return false;
  RecordReads reads(content);
  auto line = last_line ? last_record(content) : reads.next();
  if (!line) return false;
  auto v = find_value(*line, "IPADDR");
  if (!v) return false;
  address.assign(*v);
  return true;
}

// Returns -1 without a record for dep and -2 when only the address is lacking. The record is
// looked up first, so -1 wins when both are absent; out changes only on success.
int get_node_data(std::string_view uid32, std::string_view dep, std::string& out) {
  std::string path, content;
  if (!uid32_file_path(uid32, kNodeFile, path) || !read_record_file(path, content)) return -1;
  auto record = last_record_with(content, "DEP", dep);
  if (!record) return -1;
  std::string address;
  if (!read_node_address(uid32, address)) return -2;
  out.assign("LIP=").append(address).append("&").append(*record);
  return 0;
}

int check_ip_form(std::string_view text) {
  int parts = 0;
  std::size_t pos = 0;
  for (;;) {
    std::size_t dot = text.find('.', pos);
    std::string_view part =
        text.substr(pos, dot == std::string_view::npos ? std::string_view::npos : dot - pos);
    // The size test lets a lone "0" through while "07" is refused.
    if (!all_digits(part, 3) || (part.size() > 1 && part[0] == '0') || atoi_like(part) > 255)
      return 0;
    ++parts;
    if (dot == std::string_view::npos) break;
    pos = dot + 1;
  }
  return parts == 4 ? 1 : 0;
}

int save_ip_addr(std::string_view uid32, std::string_view address) {
  std::string path;
  if (!uid32_file_path(uid32, kAddressFile, path)) return -1;
  std::string line = "IPADDR=";
  line.append(address).append("&\n");
  {
    UniqueFd fd = open_file(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (!fd) return -1;
    bool ok = write_full(fd.get(), line.data(), line.size());
    // close() stands first in the condition so that it runs even after a failed write; its own
    // error also fails the save.
    if (fd.close() != 0 || !ok) return -1;
  }
  ip_backup(uid32, address);
  return 0;
}

// Returns 1 when the slot is written and -1 otherwise, unlike save_ip_addr, where 0 is success.
// The fixed parts of the text take 6 + 8 + 1 = 15 characters, the 15 in the check below.
int ip_backup(std::string_view uid32, std::string_view address) {
  // "UID32=" + uid32 + "&IPADDR=" + address + "&" must leave room in the slot for its NUL.
  if (uid32.size() + address.size() + 15 > kAddressSlotText) return -1;
  const std::string slot = slot_for(uid32, address);
  const std::string path = list_base + "/" + kAddressJournal;
  UniqueFd fd = open_file(path, O_RDWR | O_CREAT, 0644);
  if (!fd) return -1;
  std::string content;
  char chunk[16384];
  for (;;) {
    ssize_t r = ::read(fd.get(), chunk, sizeof chunk);
    if (r < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (r == 0) break;
    content.append(chunk, static_cast<std::size_t>(r));
  }
  const std::size_t whole = content.size() / kAddressSlotSize;
  // The slot of this UID32 if there is one; else the end of the last whole slot, so that a torn
  // tail left by a failed write never shifts the slots after it.
  std::size_t at = whole * kAddressSlotSize;
  for (std::size_t i = 0; i < whole; ++i) {
    std::string_view s(content.data() + i * kAddressSlotSize, kAddressSlotSize);
    if (slot_uid32(s) == uid32) {
      at = i * kAddressSlotSize;
      break;
    }
  }
  ssize_t w;
  do {
    // pwrite takes an absolute offset, so the read position left at the end of the file does not
    // matter. A short write is not continued but counts as failure.
    w = ::pwrite(fd.get(), slot.data(), slot.size(), static_cast<off_t>(at));
  } while (w < 0 && errno == EINTR);
  bool ok = w == static_cast<ssize_t>(slot.size());
  if (fd.close() != 0) ok = false;
  return ok ? 1 : -1;
}

int get_node(std::string_view request, std::string& reply, std::string_view) {
  std::string uid32, dep;
  if (!request_value(request, "UID32", kNodeUid32Width, uid32) ||
      !request_value(request, "DEP", kNodeDepWidth, dep))
    return reply_refused(reply, kGetNode, "incorrect_qvector");
  std::string data;
  switch (get_node_data(uid32, dep, data)) {
    case 0:
      break;
    case -2:
      return reply_refused(reply, kGetNode, "no_ip_node");
    default:
      return reply_refused(reply, kGetNode, "no_data_node");
  }
  // The size is tested before the reply is built, as the stored record decides how long the data
  // gets.
  if (!done_reply_fits(kGetNode, data))
    return reply_refused(reply, kGetNode, "incorrect_qvector");
  return reply_done(reply, kGetNode, data);
}

int add_ip_node(std::string_view request, std::string& reply, std::string_view) {
  std::string uid32, address;
  // The length sum repeats the test in ip_backup, so a pair too long for a slot is refused before
  // save_ip_addr truncates the address file.
  if (!request_value(request, "UID32", kNodeUid32Width, uid32) ||
      !request_value(request, "IPNODE", kNodeAddressWidth, address) ||
      !check_ip_form(address) ||
      uid32.size() + address.size() + 15 > kAddressSlotText)
    return reply_refused(reply, kAddIpNode, "incorrect_qvector");
  if (save_ip_addr(uid32, address) != 0) return reply_refused(reply, kAddIpNode, "no_file");
  return reply_done(reply, kAddIpNode);
}

}  // namespace kord

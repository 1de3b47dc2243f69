#include "central/department_blocking.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>

#include "central/commands.h"
#include "central/departments.h"
#include "central/identifiers.h"
#include "central/nodes.h"
#include "central/peer_client.h"
#include "central/record_files.h"
#include "central/replies.h"
#include "central/storage.h"
#include "common/field_string.h"
#include "common/sys_io.h"

namespace kord {
namespace {

constexpr std::string_view kBlockDepartment = "block_department";

bool number_or_null(const std::string& number) {
  return number == kNoValue || check_form_pesel(number) == 1;
}

void add_once(std::vector<std::string>& list, const std::string& value) {
  if (std::find(list.begin(), list.end(), value) == list.end()) list.push_back(value);
}

// A line of the department to block; a line that names no UID32 is no department at all.
bool matches(std::string_view dep, const DepartmentFields& f) {
  return f.uid32 != kNoValue && (dep == kNoValue || f.dep == dep);
}

// The company file rewritten: every line of dep with the new EUID and a new stamp, the other
// lines as they are. Rebuilt lines are remembered by their old text, so that the twin file gets
// the very same line for a department filed under both numbers.
struct CompanyRewrite {
  std::string content;
  std::string last_line;
  std::map<std::string, std::string, std::less<>> rebuilt;
};

// A rewrite of one company file. journal_it decides which rebuilt lines go to the department
// journal (those it has not received through the other file).
template <class JournalIt>
bool rewrite_company_lines(std::string_view old_content, std::string_view dep,
                           std::string_view new_euid, CompanyRewrite& out,
                           std::vector<std::string>& uid32s, JournalIt journal_it) {
  RecordReads reads(old_content);
  while (auto line = reads.next()) {
    DepartmentFields f;
    strip_dpt_string(*line, f);
    out.last_line.assign(*line);
    if (!matches(dep, f)) {
      out.content.append(*line).append("\n");
      continue;
    }
    std::string rebuilt;
    if (auto known = out.rebuilt.find(*line); known != out.rebuilt.end()) {
      rebuilt = known->second;
    } else {
      if (!create_dep_string(f.uid32, new_euid, f.name, f.dep, f.nip, f.regon, rebuilt))
        return false;
      out.rebuilt.emplace(std::string(*line), rebuilt);
    }
    if (journal_it(f)) append_journal(kDepartmentJournal, rebuilt);
    add_once(uid32s, f.uid32);
    out.content.append(rebuilt).append("\n");
  }
  return true;
}

// The company's other numbers that the lines of a company file name (their REGON when the file
// is the NIP's, their NIP when it is the REGON's), each once, in file order.
std::vector<std::string> other_numbers(std::string_view content, bool by_nip,
                                       std::string_view number) {
  std::vector<std::string> numbers;
  RecordReads reads(content);
  while (auto line = reads.next()) {
    DepartmentFields f;
    strip_dpt_string(*line, f);
    const std::string& other = by_nip ? f.regon : f.nip;
    if (other != kNoValue && other != number) add_once(numbers, other);
  }
  return numbers;
}

}  // namespace

int strip_small_dpt_string(std::string_view text, std::string& nip, std::string& regon,
                           std::string& dep) {
  bool fits = take_value(text, "DEP", kValueWidth, dep);
  fits &= take_value(text, "NIP", kValueWidth, nip);
  fits &= take_value(text, "REGON", kValueWidth, regon);
  if (!fits || !has_value(text, "DEP") || !has_value(text, "NIP") || !has_value(text, "REGON"))
    return 0;
  return number_or_null(nip) && number_or_null(regon) ? 1 : 0;
}

bool replace_through(const std::string& tmp_path, const std::string& path,
                     std::string_view content) {
  {
    UniqueFd fd = open_file(tmp_path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (!fd) return false;
    bool ok = write_full(fd.get(), content.data(), content.size()) && ::fsync(fd.get()) == 0;
    if (fd.close() != 0 || !ok) return false;
  }
  if (::rename(tmp_path.c_str(), path.c_str()) != 0) return false;
  sync_parent_directory(path);
  return true;
}

int chg_euid_in_pesel_base(std::string_view dep, std::string_view nip, std::string_view regon,
                           std::string_view new_euid, std::vector<std::string>& uid32s) {
  uid32s.clear();
  const bool by_nip = nip != kNoValue;
  const std::string_view number = by_nip ? nip : regon;
  if (number == kNoValue) return -1;
  std::string path, tmp_path, content;
  if (!pesel_file_path(number, kCompanyFile, path) ||
      !pesel_file_path(number, kCompanyTmpFile, tmp_path) || !read_record_file(path, content))
    return -1;
  // A company file without a line names no company: nothing is rewritten.
  if (!last_record(content)) return -1;

  CompanyRewrite first;
  if (!rewrite_company_lines(content, dep, new_euid, first, uid32s,
                             [](const DepartmentFields&) { return true; }) ||
      !replace_through(tmp_path, path, first.content))
    return -1;

  DepartmentFields last;
  strip_dpt_string(first.last_line, last);
  if (uid32s.empty()) uid32s.push_back(last.uid32);

  // The twin file is rewritten line by line too: lines filed under its number alone survive,
  // with the same change where they match. A twin file that is missing gets the first's lines.
  // The twin is named by every line that carries the other number, not only by the last line:
  // a last line filed under this number alone would leave the twin with the old EUID.
  auto only_in_twin = [&](const DepartmentFields& f) {
    return (by_nip ? f.nip : f.regon) != number;
  };
  for (const std::string& twin : other_numbers(content, by_nip, number)) {
    std::string twin_path, twin_tmp, twin_content;
    if (!pesel_file_path(twin, kCompanyFile, twin_path) ||
        !pesel_file_path(twin, kCompanyTmpFile, twin_tmp))
      return -1;
    if (!read_record_file(twin_path, twin_content)) {
      if (make_dir_pesel(twin) != 0 || !replace_through(twin_tmp, twin_path, first.content))
        return -1;
      continue;
    }
    CompanyRewrite second;
    second.rebuilt = std::move(first.rebuilt);
    const bool rewritten =
        rewrite_company_lines(twin_content, dep, new_euid, second, uid32s, only_in_twin) &&
        replace_through(twin_tmp, twin_path, second.content);
    first.rebuilt = std::move(second.rebuilt);
    if (!rewritten) return -1;
  }
  return 0;
}

int chg_euid_in_uid32base(std::string_view dep, std::string_view new_euid, std::string_view uid32) {
  std::string address, path, tmp_path, content;
  if (!read_node_address(uid32, address)) return -1;
  if (!uid32_file_path(uid32, kNodeFile, path) || !uid32_file_path(uid32, kNodeTmpFile, tmp_path) ||
      !read_record_file(path, content))
    return -1;
  // "TMP" starts empty: lines an earlier failed rewrite left there are never taken over. It
  // grows line by line, so that a refusal leaves in it what was done up to then.
  UniqueFd tmp = open_file(tmp_path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (!tmp) return -1;
  auto add_line = [&tmp](std::string line) {
    line += '\n';
    return write_full(tmp.get(), line.data(), line.size());
  };

  RecordReads reads(content);
  while (auto line = reads.next()) {
    DepartmentFields f;
    strip_dpt_string(*line, f);
    if (f.uid32 != uid32 || !matches(dep, f)) {
      if (!add_line(std::string(*line))) return -1;
      continue;
    }
    std::string rebuilt;
    if (!create_dep_string_uid32base(f.uid32, new_euid, f.name, f.dep, f.puid, f.portp, f.portq,
                                     f.nodes, rebuilt))
      return -1;
    const int node_port = atoi_like(f.puid);
    if (node_port == 0) return -1;
    // The node is told first: a node that refuses leaves the node file as it was.
    std::string notice = "OP=block_department&DEP=";
    notice.append(f.dep).append("&EUID=").append(new_euid).append("&");
    std::string answer;
    if (client_U(address, node_port, notice, answer) != 0 ||
        answer.find("refused") != std::string::npos)
      return -1;
    if (!add_line(rebuilt)) return -1;
    append_journal(kUid32Journal, rebuilt);
  }
  if (::fsync(tmp.get()) != 0 || tmp.close() != 0) return -1;
  // Renamed over the node file, never removed first: the node file is whole at every moment.
  if (::rename(tmp_path.c_str(), path.c_str()) != 0) return -1;
  sync_parent_directory(path);
  return 0;
}

int block_department(std::string_view request, std::string& reply, std::string_view) {
  std::string nip, regon, dep;
  if (!strip_small_dpt_string(request, nip, regon, dep))
    return reply_refused(reply, kBlockDepartment, "incorrect_qvector");
  std::string unused_uid32, new_euid;
  if (gen_UID64T(unused_uid32, new_euid) != 0)
    return reply_refused(reply, kBlockDepartment, "no_gen_UID");

  const char* company_step;
  const char* node_step;
  if (nip != kNoValue) {
    company_step = "no_file[1]";
    node_step = "no_file[2]";
  } else if (regon != kNoValue) {
    company_step = "no_file[3]";
    node_step = "no_file[4]";
  } else {
    return reply_refused(reply, kBlockDepartment, "no_gen_UID");
  }
  std::vector<std::string> uid32s;
  if (chg_euid_in_pesel_base(dep, nip, regon, new_euid, uid32s) != 0)
    return reply_refused(reply, kBlockDepartment, company_step);
  for (const std::string& uid32 : uid32s)
    if (chg_euid_in_uid32base(dep, new_euid, uid32) != 0)
      return reply_refused(reply, kBlockDepartment, node_step);
  return reply_done(reply, kBlockDepartment);
}

}  // namespace kord

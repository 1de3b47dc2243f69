#pragma once
// Blocking a department: a new EUID in its lines of both company files and of the node file,
// each local node told before its records change. A block runs in three steps, so that the
// nodes can be told while other requests are served: the plan (what would change, which
// notices go out), the notices, and the writes of what the nodes accepted.

#include <cstddef>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "central/commands/node_telling.h"
#include "central/store/record_keys.h"
#include "common/kord_settings.h"

namespace kord {

// Reads a "block_department" request: DEP, NIP and REGON present (each may be "null"), a NIP or
// REGON other than "null" a valid number, no value longer than its field. 1, else 0; absent
// values read "null".
int strip_small_dpt_string(std::string_view text, std::string& nip, std::string& regon,
                           std::string& dep);

// A node file as the plan read it.
struct NodeFile {
  std::string uid32, address, content;
};

// A company file as the plan read it.
struct CompanyFile {
  std::string number, content;
};

using DepartmentId = std::pair<std::string, std::string>;  // UID32, DEP

struct DepartmentBlock {
  std::string dep, new_euid;
  bool by_nip = true;
  std::string number;           // the company number whose file is selected
  std::string_view company_step, node_step;  // the refusals of the two steps
  // One company under all its numbers: the selected number's file first, then the file of
  // every number its lines name, and of every number those name in turn, each once.
  std::vector<CompanyFile> company_files;
  std::vector<std::string> numbers;          // every number reached, whether it has a file or not
  std::vector<std::string> uid32s;           // of the matching lines, in file order
  std::set<DepartmentId> departments;        // the matching departments of the company files
  std::vector<NodeFile> node_files;
  std::vector<Notice> notices;               // in file order, one per address, port and DEP
  std::map<DepartmentId, std::vector<std::size_t>> notices_of;  // the notices each one needs
  // Settled once the nodes have answered.
  bool all_accepted = false;
  std::set<DepartmentId> changed;
  bool changes(std::string_view uid32, std::string_view dep) const;
};

// Step one: reads the company file of the NIP (of the REGON when the NIP is "null") and the
// company files of every number reached from it: the departments of dep (every department when
// "null") and their UID32s (the selected file's last line's UID32 when none matches). 0, or -1
// when the selected file is missing or holds no line, or a file reached cannot be read (the
// company step's refusal).
[[nodiscard]] int plan_department_block(const StorageAreas& areas, std::string_view dep,
                                        std::string_view nip, std::string_view regon,
                                        std::string_view new_euid, DepartmentBlock& plan);
// Then the node file and address of each UID32: one notice per department node record of dep.
// 0, or -1 when a file is missing or a record's PUID is no port (the node step's refusal);
// nothing has been sent then.
[[nodiscard]] int plan_department_notices(const StorageAreas& areas, DepartmentBlock& plan);
// The records the block holds until it has answered, besides its request's numbers: every
// number of the company and the UID32 of every line of its company files.
RecordKeys department_block_keys(const DepartmentBlock& plan);
// True when every file the plan read (company files, node files, address files) still holds
// what it read; else false with the first that changed in path and its step's refusal in code.
[[nodiscard]] bool plan_still_holds(const StorageAreas& areas, const DepartmentBlock& plan,
                                    std::string& path, std::string_view& code);
// Step two is the caller's: each notice sent in order, until the first that is not accepted.
// accepted[i] tells of notice i; notices not sent are missing at the end.
void settle_department_block(DepartmentBlock& plan, const std::vector<bool>& accepted);
// Step three: the company files, their twins and the node files rewritten for the departments
// whose notices were all accepted (every matching department when every notice was), each file
// replaced whole and its rebuilt lines journalled; then the reply. Either every file changes or
// none does; none does when a file is no longer what the plan read (logged, the refusal of its
// step). The files lie in the areas of settings, and SYNC holds for the journals.
[[nodiscard]] int apply_department_block(const KordSettings& settings, const DepartmentBlock& plan,
                                         std::string& reply);

}  // namespace kord

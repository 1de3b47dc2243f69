#pragma once
// Departments of companies: company files "pesel.nod" under the company's NIP and REGON, the
// node file "node.q" of the company's UID32 directory, and their journals. All departments of a
// company share one UID32/EUID pair.

#include <string>
#include <string_view>

#include "central/store/record_files.h"
#include "central/store/store.h"

namespace kord {

// The ten values of a department request or of a stored department line; "null" where absent.
struct DepartmentFields {
  std::string uid32, euid, name, dep, nip, regon, puid, portp, portq, nodes;
};

// Reads text as an "add_department" request. 1 when it is well formed: NAME, DEP, PUID, PORTP,
// PORTQ, NODES present and not "null"; NIP and REGON present, not both "null", each a valid
// number unless "null"; no value longer than its field. Else 0. All ten outputs are always
// filled, an absent (or over-long) value as "null"; stored lines are read with it too.
int strip_dpt_string(std::string_view text, DepartmentFields& out);

// What the company lookup of add_department finds.
enum class CompanyLookup {
  known,         // the company's pair is in the outputs and is taken over
  contradicted,  // the request contradicts the company on file: refused
  none,          // there is no company file: a new pair is drawn
  unreadable,    // a company file is there but cannot be read: refused
};

// The company lookup. The department is found by its DEP field, whole. A department the file
// does not hold takes the company's pair from the last line, with the EUID of the department's
// own last node record when it has one (filed under another number of the company). With keep,
// the file it read stays open in *keep for the appends that follow.
[[nodiscard]] CompanyLookup check_dep_in_pesel_base(const StorageAreas& areas, std::string_view dep,
                                                   std::string_view nip, std::string_view regon,
                                                   std::string& uid32_out, std::string& euid_out,
                                                   OpenRecordFile* keep = nullptr);

// The department data text of the last node record of dep with the node's address; 0, or -1 with
// "null" in out.
[[nodiscard]] int read_dep_data_in_UID32BASE(const StorageAreas& areas, std::string_view dep,
                                             std::string_view uid32, std::string& out);

}  // namespace kord

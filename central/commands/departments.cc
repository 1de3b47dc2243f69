#include "central/commands/departments.h"

#include <fcntl.h>

#include <cerrno>
#include <optional>
#include <string>
#include <utility>

#include "central/commands/commands.h"
#include "central/store/identifiers.h"
#include "central/commands/nodes.h"
#include "central/store/record_files.h"
#include "central/store/record_index.h"
#include "central/commands/replies.h"
#include "central/store/storage.h"
#include "central/store/store.h"
#include "common/field_string.h"
#include "common/sys_io.h"

namespace kord {
namespace {

constexpr std::string_view kAddDepartment = "add_department";
// Where a department's request holds its company numbers (kDepartmentFields).
constexpr std::size_t kNipField = 4;
constexpr std::size_t kRegonField = 5;
constexpr std::string_view kGetDepData = "get_dep_data";

bool valid_number_or_null(const std::string& number) {
  return number == kNoValueMark || check_form_pesel(number) == 1;
}

// A failed step's refusal: the node file's and its journal's no_file[3], the REGON file's
// no_file[2], the company journal's and the NIP file's that of the company's first file (the
// audit record fails as the company journal).
std::string_view refusal_of(const Step& failed, std::string_view company_refusal) {
  if (failed.kind == RecordKind::node) return "no_file[3]";
  if (failed.writes == Step::Writes::working_file && failed.key == 1) return "no_file[2]";
  return company_refusal;
}

}  // namespace

int strip_dpt_string(std::string_view text, DepartmentFields& f) {
  std::optional<std::string_view> found[std::size(kDepartmentFields)];
  const bool fits = take_values(text, kDepartmentFields, f, found);
  if (!fits) return 0;
  for (const std::string* v : {&f.name, &f.dep, &f.puid, &f.portp, &f.portq, &f.nodes})
    if (*v == kNoValueMark) return 0;
  // NIP and REGON must both be given, "null" at least ("NULL" reads as not given).
  static_assert(kDepartmentFields[kNipField].key == "NIP" &&
                kDepartmentFields[kRegonField].key == "REGON");
  for (std::size_t number : {kNipField, kRegonField})
    if (!found[number] || *found[number] == kNotFoundMark) return 0;
  if (f.nip == kNoValueMark && f.regon == kNoValueMark) return 0;
  return valid_number_or_null(f.nip) && valid_number_or_null(f.regon) ? 1 : 0;
}

namespace {

// What the company lookup reads of one company file: the department's last line and the file's
// last line. The file's index answers both; without one, the file is read from the end, and the
// scan stops at the department's line (only a department the file does not hold takes the whole
// file).
struct CompanyRecords {
  bool readable = false;
  bool missing = false;  // there is no such file (as opposed to one that cannot be read)
  std::optional<std::string> department, last;
  // A line read names both a NIP and a REGON: the company may have files under other numbers.
  // Read from the end, only a department the file does not hold reads every line; the index
  // tells of every line at once.
  bool two_numbers = false;
};

// A line that names both a NIP and a REGON: its company may have files under other numbers.
bool names_two_numbers(std::string_view read) {
  return view_or_null(find_value(read, "NIP")) != kNoValueMark &&
         view_or_null(find_value(read, "REGON")) != kNoValueMark;
}

// With keep, the file is opened for appending as well and handed over in *keep for the appends
// that follow: one open serves the lookup and the writes.
CompanyRecords read_company_file(const std::string& path, std::string_view dep,
                                 OpenRecordFile* keep) {
  CompanyRecords r;
  // The open comes first, in a statement of its own: it tells whether the file is writable, and
  // the order in which a call's arguments are taken is not fixed.
  bool writable = false;
  struct stat named;
  bool unchanged = false;  // the index knows as much
  const IndexQuery query = IndexQuery::last_read_with("DEP", dep, true, names_two_numbers);
  // A file with held lines is answered by its index alone, which holds them; its descriptor
  // waits with them.
  const bool held = keep != nullptr && holds_lines_for(path);
  UniqueFd fd = keep && !held ? take_kept_record_file(path, named, unchanged) : UniqueFd();
  const bool kept = fd.valid();
  if (held) {
    if (::stat(path.c_str(), &named) != 0) {
      note_read_outside_index(path);
      return r;
    }
  } else if (kept) {
    writable = true;
  } else {
    fd = keep ? open_for_lookup_and_append(path, writable) : open_file(path, O_RDONLY);
  }
  if (!fd && !held) {
    r.missing = errno == ENOENT || errno == ENOTDIR;
    log_unreadable(path, errno);
    return r;
  }
  if (auto indexed = record_index().lookup(path, held ? -1 : fd.get(), query,
                                           kept || held ? &named : nullptr)) {
    r.readable = indexed->error == 0;
    if (!r.readable) {
      log_unreadable(path, indexed->error);
      return r;
    }
    r.two_numbers = indexed->marked;
    r.department = std::move(indexed->record);
    r.last = std::move(indexed->last);
    if (keep) {
      keep->path = path;
      keep->size = indexed->size;
      keep->ends_whole = indexed->ends_whole;
      keep->seen = indexed->seen;
      if (writable) keep->fd = std::move(fd);
    }
    return r;
  }
  note_read_outside_index(path);
  if (held) return r;
  RecordsFromEnd reads(std::move(fd), writable);
  while (auto piece = reads.previous()) {
    if (!r.last) r.last.emplace(*piece);
    if (!r.two_numbers) r.two_numbers = names_two_numbers(*piece);
    if (field_equals(*piece, "DEP", dep)) {
      r.department.emplace(*piece);
      break;
    }
  }
  r.readable = !reads.failed();
  if (!r.readable) {
    log_unreadable(path, reads.error());
  } else if (keep) {
    keep->path = path;
    keep->size = reads.size();
    keep->ends_whole = reads.ends_whole();
    keep->fd = reads.release_if_writable();
  }
  return r;
}

}  // namespace

CompanyLookup check_dep_in_pesel_base(const StorageAreas& areas, std::string_view dep,
                                     std::string_view nip, std::string_view regon,
                                     std::string& uid32_out, std::string& euid_out,
                                     OpenRecordFile* keep) {
  uid32_out.assign(kNoValueMark);
  euid_out.assign(kNoValueMark);
  std::string path;
  CompanyRecords file;
  // A file that is there but cannot be read is no reason to take the company for a new one.
  bool unreadable = false;
  auto read = [&](const std::string& p) {
    file = read_company_file(p, dep, keep);
    if (!file.readable && !file.missing) unreadable = true;
    return file.readable;
  };
  // A company registered by its REGON alone is looked up in the REGON's file, where the REGON
  // stands in for the NIP: its departments then share one pair like any other company's.
  bool by_regon = false;
  if (working_path(areas, RecordKind::company, nip, path)) {
    if (!read(path) && (!working_path(areas, RecordKind::company, regon, path) || !read(path)))
      return unreadable ? CompanyLookup::unreadable : CompanyLookup::none;
  } else {
    if (!working_path(areas, RecordKind::company, regon, path) || !read(path))
      return unreadable ? CompanyLookup::unreadable : CompanyLookup::none;
    by_regon = true;
  }
  const std::string_view number_key = by_regon ? "REGON" : "NIP";
  const std::string_view number = by_regon ? regon : nip;

  if (file.department) {
    // The department's line read once for its pair and the company's number.
    const std::string_view keys[] = {"UID32", "EUID", number_key};
    std::optional<std::string_view> values[std::size(keys)];
    find_values(*file.department, keys, values);
    uid32_out.assign(view_or_null(values[0]));
    euid_out.assign(view_or_null(values[1]));
    return values[2] == number && uid32_out != kNoValueMark && euid_out != kNoValueMark
               ? CompanyLookup::known
               : CompanyLookup::contradicted;
  }
  const std::string last = file.last.value_or(std::string());
  uid32_out = field_or_null(last, "UID32");
  euid_out = field_or_null(last, "EUID");
  if (uid32_out == kNoValueMark || euid_out == kNoValueMark) return CompanyLookup::contradicted;
  if (!field_equals(last, number_key, number) &&
      (by_regon || !field_equals(last, "REGON", regon)))
    return CompanyLookup::contradicted;
  // The department may be filed under the company's other numbers alone: its pair is then the
  // one its node record carries, which a block may have replaced, never the last line's. A file
  // none of whose lines names a second number is the company's only one.
  std::string node_path;
  if (file.two_numbers && working_path(areas, RecordKind::node, uid32_out, node_path)) {
    const FileLookup known = read_last_record_with(node_path, "DEP", dep);
    if (known.record) {
      const std::string euid = field_or_null(*known.record, "EUID");
      if (euid != kNoValueMark) euid_out = euid;
    }
  }
  return CompanyLookup::known;
}

int read_dep_data_in_UID32BASE(const StorageAreas& areas, std::string_view dep,
                               std::string_view uid32, std::string& out) {
  out.assign(kNoValueMark);
  if (dep == kNoValueMark || uid32 == kNoValueMark) return -1;
  std::string address, path;
  if (!read_node_address(areas, uid32, address)) return -1;
  if (!working_path(areas, RecordKind::node, uid32, path)) return -1;
  const FileLookup node = read_last_record_with(path, "DEP", dep);
  if (!node.readable || !node.record) return -1;
  const std::string& line = *node.record;
  DepartmentFields f;
  read_record(RecordKind::node, line, f);
  for (const std::string* v : {&f.uid32, &f.euid, &f.puid, &f.portp, &f.portq, &f.nodes})
    if (*v == kNoValueMark) return -1;
  out.assign("UID32=").append(f.uid32);
  out.append("&EUID=").append(f.euid);
  out.append("&DEP=").append(f.dep);
  out.append("&LIP=").append(address);
  out.append("&PUID=").append(f.puid);
  out.append("&PORTP=").append(f.portp);
  out.append("&PORTQ=").append(f.portq);
  out.append("&NODES=").append(f.nodes);
  std::string date = field_or_null(line, "DATE");
  if (date != kNoValueMark) out.append("&DATE=").append(date);
  out.append("&");
  return 0;
}

int add_department(const CommandContext& context, std::string_view request, std::string& reply) {
  DepartmentFields f;
  if (!strip_dpt_string(request, f)) return reply_refused(reply, kAddDepartment, "incorrect_qvector");

  std::string uid32, euid;
  OpenRecordFile company;
  const CompanyLookup company_on_file =
      check_dep_in_pesel_base(context.areas(), f.dep, f.nip, f.regon, uid32, euid, &company);
  const std::string_view company_refusal = f.nip != kNoValueMark ? "no_file[1]" : "no_file[2]";
  if (company_on_file == CompanyLookup::unreadable)
    return reply_refused(reply, kAddDepartment, company_refusal);
  if (company_on_file == CompanyLookup::contradicted)
    return reply_refused(reply, kAddDepartment, "incorrect_arguments");
  if (company_on_file == CompanyLookup::none) {
    // A new company's files are made, which no held change does: given up before an
    // identifier pair is drawn for nothing.
    if (give_up_holding()) return reply_refused(reply, kAddDepartment, company_refusal);
    euid.clear();
    if (gen_UID64T(uid32, euid) != 0) return reply_refused(reply, kAddDepartment, "no_gen_UID");
  }
  f.uid32 = std::move(uid32);
  f.euid = std::move(euid);

  // Every line is built, and must fit, before the first one is written.
  std::string short_record, node_record, full_record;
  if (!build_record(RecordKind::company, f, short_record) ||
      !build_record(RecordKind::node, f, node_record) ||
      !build_line(kDepartmentFields, f, true, full_record) ||
      !done_reply_fits(kAddDepartment, full_record))
    return reply_refused(reply, kAddDepartment, "incorrect_qvector");

  // The company files under the NIP and under the REGON, and the node file: each step's refusal
  // is its own, a journal's that of the first file it covers.
  Change change(context.settings);
  change.adopt(std::move(company));
  if (!file_records(change, {{RecordKind::company, short_record},
                             {RecordKind::node, node_record}}) ||
      !change.commit()) {
    return reply_refused(reply, kAddDepartment, refusal_of(change.error().step, company_refusal),
                         change.error());
  }
  return reply_done(reply, kAddDepartment, full_record);
}

int get_dep_data(const CommandContext& context, std::string_view request, std::string& reply) {
  std::string dep, uid32;
  if (!request_value(request, "DEP", kValueWidth, dep) ||
      !request_value(request, "UID32", kValueWidth, uid32))
    return reply_refused(reply, kGetDepData, "incorrect_qvector");
  std::string data;
  if (read_dep_data_in_UID32BASE(context.areas(), dep, uid32, data) != 0)
    return reply_refused(reply, kGetDepData, "no_file");
  if (!done_reply_fits(kGetDepData, data))
    return reply_refused(reply, kGetDepData, "incorrect_qvector");
  return reply_done(reply, kGetDepData, data);
}

}  // namespace kord

#include "central/commands/department_blocking.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <utility>

#include "central/commands/commands.h"
#include "central/commands/departments.h"
#include "central/store/identifiers.h"
#include "central/commands/nodes.h"
#include "central/store/record_files.h"
#include "central/commands/replies.h"
#include "central/store/storage.h"
#include "central/store/store.h"
#include "common/field_string.h"

namespace kord {
namespace {

constexpr std::string_view kBlockDepartment = "block_department";

bool number_or_null(const std::string& number) {
  return number == kNoValueMark || check_form_pesel(number) == 1;
}

void add_once(std::vector<std::string>& list, const std::string& value) {
  if (std::find(list.begin(), list.end(), value) == list.end()) list.push_back(value);
}

// A line of the department to block; a line that names no UID32 is no department at all.
bool matches(std::string_view dep, const DepartmentFields& f) {
  return f.uid32 != kNoValueMark && (dep == kNoValueMark || f.dep == dep);
}

// Where the one journal record of a company line is written: in its NIP's file, or its REGON's
// when it has no NIP (the replay puts the record into both files of its numbers). A line whose
// own number has no file of the company is journalled where it is found.
bool journalled_in(const DepartmentBlock& plan, const DepartmentFields& f,
                   std::string_view number) {
  const std::string& own = f.nip != kNoValueMark ? f.nip : f.regon;
  if (own == number) return true;
  return std::none_of(plan.company_files.begin(), plan.company_files.end(),
                      [&](const CompanyFile& file) { return file.number == own; });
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

bool DepartmentBlock::changes(std::string_view uid32, std::string_view dep) const {
  return changed.count({std::string(uid32), std::string(dep)}) != 0;
}

int plan_department_block(const StorageAreas& areas, std::string_view dep, std::string_view nip,
                          std::string_view regon, std::string_view new_euid,
                          DepartmentBlock& plan) {
  plan = DepartmentBlock{};
  plan.dep.assign(dep);
  plan.new_euid.assign(new_euid);
  plan.by_nip = nip != kNoValueMark;
  plan.company_step = plan.by_nip ? "no_file[1]" : "no_file[3]";
  plan.node_step = plan.by_nip ? "no_file[2]" : "no_file[4]";
  plan.number.assign(plan.by_nip ? nip : regon);
  if (plan.number == kNoValueMark) return -1;

  // The company under all its numbers: each file read once, every number its lines name
  // followed in turn.
  plan.numbers.push_back(plan.number);
  for (std::size_t i = 0; i < plan.numbers.size(); ++i) {
    std::string path, content;
    if (!working_path(areas, RecordKind::company, plan.numbers[i], path)) {
      if (i == 0) return -1;
      continue;
    }
    if (!read_records(path, content)) {
      if (i == 0 || errno != ENOENT) return -1;  // only a file that is not there is no file
      continue;
    }
    RecordReads reads(content);
    while (auto line = reads.next()) {
      DepartmentFields f;
      strip_dpt_string(*line, f);
      for (const std::string* number : {&f.nip, &f.regon})
        if (*number != kNoValueMark) add_once(plan.numbers, *number);
      if (!matches(dep, f)) continue;
      add_once(plan.uid32s, f.uid32);
      plan.departments.insert({f.uid32, f.dep});
    }
    plan.company_files.push_back({plan.numbers[i], std::move(content)});
  }
  // A company file without a line names no company: nothing is rewritten.
  auto last = last_record(plan.company_files.front().content);
  if (!last) return -1;
  if (plan.uid32s.empty()) {
    DepartmentFields f;
    strip_dpt_string(*last, f);
    plan.uid32s.push_back(f.uid32);
  }
  return 0;
}

int plan_department_notices(const StorageAreas& areas, DepartmentBlock& plan) {
  for (const std::string& uid32 : plan.uid32s) {
    NodeFile node;
    node.uid32 = uid32;
    std::string path;
    if (!read_node_address(areas, uid32, node.address)) return -1;
    if (!working_path(areas, RecordKind::node, uid32, path) || !read_records(path, node.content))
      return -1;
    RecordReads reads(node.content);
    while (auto line = reads.next()) {
      DepartmentFields f;
      strip_dpt_string(*line, f);
      if (f.uid32 != uid32 || !matches(plan.dep, f)) continue;
      const int port = atoi_like(f.puid);
      if (port == 0) return -1;  // a node that cannot be reached is never told anything
      // One notice per node address, port and department, however often the line appears.
      std::string text = "OP=block_department&DEP=";
      text.append(f.dep).append("&EUID=").append(plan.new_euid).append("&");
      auto same = std::find_if(plan.notices.begin(), plan.notices.end(), [&](const Notice& n) {
        return n.address == node.address && n.port == port && n.text == text;
      });
      std::size_t index = static_cast<std::size_t>(same - plan.notices.begin());
      if (same == plan.notices.end()) plan.notices.push_back({node.address, port, text});
      auto& of_department = plan.notices_of[{uid32, f.dep}];
      if (std::find(of_department.begin(), of_department.end(), index) == of_department.end())
        of_department.push_back(index);
    }
    plan.node_files.push_back(std::move(node));
  }
  return 0;
}

void settle_department_block(DepartmentBlock& plan, const std::vector<bool>& accepted) {
  plan.all_accepted = accepted.size() == plan.notices.size() &&
                      std::all_of(accepted.begin(), accepted.end(), [](bool a) { return a; });
  plan.changed.clear();
  for (const auto& department : plan.departments) {
    if (plan.all_accepted) {
      plan.changed.insert(department);
      continue;
    }
    // A department changes only when every notice it needed was accepted.
    auto it = plan.notices_of.find(department);
    if (it == plan.notices_of.end()) continue;
    const bool told = std::all_of(it->second.begin(), it->second.end(), [&](std::size_t i) {
      return i < accepted.size() && accepted[i];
    });
    if (told) plan.changed.insert(department);
  }
  // Node lines of a department that the company file does not hold follow their notices too.
  for (const auto& [department, indices] : plan.notices_of) {
    const bool told = std::all_of(indices.begin(), indices.end(), [&](std::size_t i) {
      return i < accepted.size() && accepted[i];
    });
    if (told) plan.changed.insert(department);
  }
}

namespace {

// Every company file of the plan, the lines of the departments that change carrying the new
// EUID and a new stamp, the others as they are. A line filed under two numbers is rebuilt once,
// so that both files get the very same line; its one journal record names the line it replaces.
bool rewrite_company_files(Change& change, const DepartmentBlock& plan, std::string_view code) {
  std::map<std::string, std::string, std::less<>> rebuilt_by_old;
  for (const CompanyFile& file : plan.company_files) {
    std::string content;
    std::vector<std::string> journal;
    bool changed = false;
    RecordReads reads(file.content);
    while (auto line = reads.next()) {
      DepartmentFields f;
      strip_dpt_string(*line, f);
      if (!matches(plan.dep, f) || !plan.changes(f.uid32, f.dep)) {
        content.append(*line).append("\n");
        continue;
      }
      auto known = rebuilt_by_old.find(*line);
      if (known == rebuilt_by_old.end()) {
        std::string rebuilt;
        if (!create_dep_string(f.uid32, plan.new_euid, f.name, f.dep, f.nip, f.regon, rebuilt))
          return change.reject(code, {}, 0);
        known = rebuilt_by_old.emplace(std::string(*line), std::move(rebuilt)).first;
      }
      if (journalled_in(plan, f, file.number))
        journal.push_back(journal_record_replacing(known->second, *line));
      content.append(known->second).append("\n");
      changed = true;
    }
    if (changed && !rewrite_records(change, RecordKind::company, file.number, content,
                                    file.content, journal, code))
      return false;
  }
  return true;
}

// Every node file of the plan, its changing department lines rebuilt with the new EUID.
bool rewrite_node_files(Change& change, const DepartmentBlock& plan, std::string_view code) {
  for (const NodeFile& node : plan.node_files) {
    std::string content;
    std::vector<std::string> journal;
    RecordReads reads(node.content);
    while (auto line = reads.next()) {
      DepartmentFields f;
      strip_dpt_string(*line, f);
      if (f.uid32 != node.uid32 || !matches(plan.dep, f) || !plan.changes(f.uid32, f.dep)) {
        content.append(*line).append("\n");
        continue;
      }
      std::string rebuilt;
      if (!create_dep_string_uid32base(f.uid32, plan.new_euid, f.name, f.dep, f.puid, f.portp,
                                       f.portq, f.nodes, rebuilt))
        return change.reject(code, {}, 0);
      content.append(rebuilt).append("\n");
      journal.push_back(journal_record_replacing(rebuilt, *line));
    }
    if (journal.empty()) continue;
    if (!rewrite_records(change, RecordKind::node, node.uid32, content, node.content, journal,
                         code))
      return false;
  }
  return true;
}

}  // namespace

bool plan_still_holds(const StorageAreas& areas, const DepartmentBlock& plan, std::string& path,
                      std::string_view& code) {
  auto holds = [&](RecordKind kind, std::string_view key, std::string_view as_read) {
    std::string now;
    return working_path(areas, kind, key, path) && read_records(path, now) && now == as_read;
  };
  code = plan.company_step;
  for (const CompanyFile& file : plan.company_files)
    if (!holds(RecordKind::company, file.number, file.content)) return false;
  code = plan.node_step;
  for (const NodeFile& node : plan.node_files) {
    std::string address;
    if (!holds(RecordKind::node, node.uid32, node.content)) return false;
    if (!read_node_address(areas, node.uid32, address) || address != node.address) {
      // Only names the file in the refusal: a key that forms no path leaves it empty.
      (void)working_path(areas, RecordKind::address, node.uid32, path);
      return false;
    }
  }
  return true;
}

int apply_department_block(const KordSettings& settings, const DepartmentBlock& plan,
                           std::string& reply) {
  std::string changed_path;
  std::string_view changed_code;
  if (!plan_still_holds(settings.areas, plan, changed_path, changed_code)) {
    // Requests that touch these files wait for the block: a file changed all the same is a
    // fault of that order, and writing now would lose what changed it.
    const std::string line = std::string(kBlockDepartment) + ": " + changed_path +
                             ": changed while the block waited for its nodes; nothing written\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    return reply_refused(reply, kBlockDepartment, changed_code);
  }
  Change change(settings);
  // The files change all the same when a node did not confirm: the record tells the refusal.
  if (!plan.all_accepted) set_record_outcome(plan.node_step);
  if (!rewrite_company_files(change, plan, plan.company_step) ||
      !rewrite_node_files(change, plan, plan.node_step) || !change.commit())
    return reply_refused(reply, kBlockDepartment, change.error());
  if (!plan.all_accepted) return reply_refused(reply, kBlockDepartment, plan.node_step);
  return reply_done(reply, kBlockDepartment);
}

RecordKeys department_block_keys(const DepartmentBlock& plan) {
  RecordKeys keys;
  for (const std::string& number : plan.numbers) keys.add_pesel_area(number);
  for (const CompanyFile& file : plan.company_files) {
    RecordReads reads(file.content);
    while (auto line = reads.next()) {
      DepartmentFields f;
      strip_dpt_string(*line, f);
      keys.add_uid32_area(f.uid32);
    }
  }
  for (const std::string& uid32 : plan.uid32s) keys.add_uid32_area(uid32);
  return keys;
}

int block_department(const CommandContext& context, std::string_view request, std::string& reply,
                     NodeTelling& telling) {
  std::string nip, regon, dep;
  if (!strip_small_dpt_string(request, nip, regon, dep))
    return reply_refused(reply, kBlockDepartment, "incorrect_qvector");
  std::string unused_uid32, new_euid;
  if (gen_UID64T(unused_uid32, new_euid) != 0)
    return reply_refused(reply, kBlockDepartment, "no_gen_UID");
  if (nip == kNoValueMark && regon == kNoValueMark)
    return reply_refused(reply, kBlockDepartment, "no_gen_UID");

  auto plan = std::make_shared<DepartmentBlock>();
  if (plan_department_block(context.areas(), dep, nip, regon, new_euid, *plan) != 0)
    return reply_refused(reply, kBlockDepartment, plan->company_step);
  if (plan_department_notices(context.areas(), *plan) != 0)
    return reply_refused(reply, kBlockDepartment, plan->node_step);
  if (plan->notices.empty()) {
    settle_department_block(*plan, {});
    return apply_department_block(context.settings, *plan, reply);
  }

  // The nodes are told first, one notice at a time in file order; the first that is not
  // accepted ends the telling. Only what the nodes accepted is then written.
  telling.notices = plan->notices;
  telling.keys = department_block_keys(*plan);
  // The server's settings outlive every command it serves.
  const KordSettings* settings = &context.settings;
  telling.finish = [plan, settings](const std::vector<bool>& accepted, std::string& answer) {
    settle_department_block(*plan, accepted);
    return apply_department_block(*settings, *plan, answer);
  };
  return kTellsNodes;
}

}  // namespace kord

// The registry's lookups read their files from the end. One table of file layouts, and for each
// the same lookups answered by reading the files forwards (the rule the lookups always had, kept
// here as the reference) and by the lookups themselves: the answers must be the same, down to the
// record chosen and the refusal.

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "central/commands/departments.h"
#include "central/commands/nodes.h"
#include "central/store/record_files.h"
#include "central/store/record_index.h"
#include "central/store/store.h"
#include "central/commands/user_blocking.h"
#include "central/commands/users.h"
#include "common/field_string.h"
#include "common/kord_settings.h"
#include "tests/central/registry_requests.h"
#include "tests/support/index_cap.h"
#include "tests/support/scratch.h"

namespace kord::testing {
namespace {

// Every lookup here reads the registry of the default settings.
const StorageAreas kAreas;

// ---------------------------------------------------------------------------------------------
// The reference: each lookup as it read its file, whole and forwards.
namespace forward {

int check_dep_in_pesel_base(std::string_view dep, std::string_view nip, std::string_view regon,
                            std::string& uid32_out, std::string& euid_out) {
  uid32_out.assign(kNoValueMark);
  euid_out.assign(kNoValueMark);
  std::string path, content;
  bool by_regon = false;
  if (working_path(kAreas, RecordKind::company, nip, path)) {
    if (!read_records(path, content) &&
        (!working_path(kAreas, RecordKind::company, regon, path) || !read_records(path, content)))
      return -1;
  } else {
    if (!working_path(kAreas, RecordKind::company, regon, path) || !read_records(path, content))
      return -1;
    by_regon = true;
  }
  const std::string_view number_key = by_regon ? "REGON" : "NIP";
  const std::string_view number = by_regon ? regon : nip;
  if (auto line = last_record_with(content, "DEP", dep)) {
    uid32_out = field_or_null(*line, "UID32");
    euid_out = field_or_null(*line, "EUID");
    return field_equals(*line, number_key, number) && uid32_out != kNoValueMark &&
                   euid_out != kNoValueMark
               ? 1
               : 0;
  }
  std::string_view last = last_record(content).value_or(std::string_view{});
  uid32_out = field_or_null(last, "UID32");
  euid_out = field_or_null(last, "EUID");
  if (uid32_out == kNoValueMark || euid_out == kNoValueMark) return 0;
  if (field_equals(last, number_key, number)) return 1;
  return !by_regon && field_equals(last, "REGON", regon) ? 1 : 0;
}

int read_dep_data_in_UID32BASE(std::string_view dep, std::string_view uid32, std::string& out) {
  out.assign(kNoValueMark);
  if (dep == kNoValueMark || uid32 == kNoValueMark) return -1;
  std::string address, path, content;
  if (!read_node_address(kAreas, uid32, address)) return -1;
  if (!working_path(kAreas, RecordKind::node, uid32, path) || !read_records(path, content))
    return -1;
  auto line = last_record_with(content, "DEP", dep);
  if (!line) return -1;
  DepartmentFields f;
  strip_dpt_string(*line, f);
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
  std::string date = field_or_null(*line, "DATE");
  if (date != kNoValueMark) out.append("&DATE=").append(date);
  out.append("&");
  return 0;
}

int get_node_data(std::string_view uid32, std::string_view dep, std::string& out) {
  std::string path, content;
  if (!working_path(kAreas, RecordKind::node, uid32, path) || !read_records(path, content))
    return -1;
  auto record = last_record_with(content, "DEP", dep);
  if (!record) return -1;
  std::string address;
  if (!read_node_address(kAreas, uid32, address)) return -2;
  out.assign("LIP=").append(address).append("&").append(*record);
  return 0;
}

int check_user_in_uid32base(std::string_view uid32, std::string_view euid, std::string_view uidp,
                            std::string_view euidp) {
  std::string path, content;
  if (!working_path(kAreas, RecordKind::user, uidp, path) || !read_records(path, content))
    return -1;
  auto user_line = last_record(content);
  if (!user_line) return -1;
  const std::string user(*user_line);
  auto dep = find_value(user, "DEP");
  if (!dep) return -1;
  if (!working_path(kAreas, RecordKind::node, uid32, path) || !read_records(path, content))
    return -1;
  auto node = last_record_with(content, "DEP", *dep);
  if (!node || !field_equals(*node, "UID32", uid32) || !field_equals(*node, "EUID", euid))
    return -1;
  int answer = 0;
  if (!field_equals(user, "UID32", uid32) || !field_equals(user, "EUID", euid)) answer = -1;
  if (!field_equals(user, "UIDP", uidp) || !field_equals(user, "EUIDP", euidp)) answer = -2;
  return answer;
}

// The reference's answer as the check names it: 0 current, -2 the user's pair, else the node's.
UserCheck as_check(int answer) {
  if (answer == 0) return UserCheck::current;
  return answer == -2 ? UserCheck::blocked_user : UserCheck::blocked_node;
}

// The reference's answers as the lookups name them: 1 known, 0 contradicted, -1 no file (the
// reference reads a file it cannot read as none); 0 the node's data, -2 no address, else no
// record; 0 a person file read, -1 not.
CompanyLookup as_company(int answer) {
  if (answer == 1) return CompanyLookup::known;
  return answer == 0 ? CompanyLookup::contradicted : CompanyLookup::none;
}
NodeData as_node_data(int answer) {
  if (answer == 0) return NodeData::found;
  return answer == -2 ? NodeData::no_address : NodeData::no_record;
}
PersonFileRead as_person_read(int answer) {
  return answer == 0 ? PersonFileRead::read : PersonFileRead::unreadable;
}

int check_user_pesel(std::string_view pesel, std::string& out) {
  out.assign(kNoValueMark);
  std::string path, content;
  if (!working_path(kAreas, RecordKind::person, pesel, path) || !read_records(path, content))
    return -1;
  if (auto last = last_record(content)) out.assign(*last);
  return 0;
}

int read_user_from_pesel(std::string_view pesel, std::string& out) {
  out.clear();
  std::string path, content;
  if (!working_path(kAreas, RecordKind::person, pesel, path) || !read_records(path, content))
    return -1;
  RecordReads reads(content);
  std::size_t consumed = 0, last_start = 0, last_size = 0;
  while (auto piece = reads.next()) {
    last_start = consumed;
    last_size = piece->size();
    consumed += piece->size();
    if (consumed < content.size() && content[consumed] == '\n') {
      ++consumed;
      ++last_size;
    }
  }
  out.assign(content, last_start, last_size);
  return 0;
}

}  // namespace forward

// ---------------------------------------------------------------------------------------------
// File layouts. A layout is a list of runs of lines: records of D7 (the department or user looked
// up), of D8 (the rest of the history), "foreign" records of D7 that the lookups must refuse
// (another company's NIP, a node record without its PUID, a user line of another department's
// pair), lines longer than a block, lines at the edges of a 511-character read, and a torn tail.

const std::string kUid32 = "AAA17044423150123456789012345678";
const std::string kUidp = "BBB17044423150123456789012345679";

enum class Line { d7, d8, foreign, long_line, d7_in_second_read, edges, empty, torn_d7, torn_long };

struct Run {
  Line line;
  int count = 1;
};

struct Layout {
  const char* name;
  std::vector<Run> runs;
  bool indexed = true;  // false: the lookups read the files, as without an index
};

void PrintTo(const Layout& layout, std::ostream* os) { *os << layout.name; }

std::vector<Layout> layouts() {
  using L = Line;
  return {
      {"empty file", {}},
      {"only a torn line", {{L::torn_d7}}},
      {"one line of D7", {{L::d7}}},
      {"one line of D8", {{L::d8}}},
      {"D7 at the end of many lines", {{L::d8, 300}, {L::d7}}},
      {"D7 at the start of many lines", {{L::d7}, {L::d8, 300}}},
      {"D7 in the middle of many lines", {{L::d8, 150}, {L::d7}, {L::d8, 150}}},
      {"D7 nowhere in many lines", {{L::d8, 300}}},
      {"D7 at the start, in the middle and at the end",
       {{L::d7}, {L::d8, 100}, {L::d7}, {L::d8, 100}, {L::d7}}},
      {"a foreign D7 after D7", {{L::d7}, {L::d8, 50}, {L::foreign}}},
      {"a line longer than the block after D7", {{L::d8, 50}, {L::d7}, {L::long_line}}},
      {"a line longer than the block before D7", {{L::long_line}, {L::d7}, {L::d8, 3}}},
      {"D7 in the second read of a long line", {{L::d8, 20}, {L::d7_in_second_read}, {L::d8, 5}}},
      {"lines at the edges of a read", {{L::d7}, {L::edges}, {L::d8}}},
      {"an empty last line", {{L::d7}, {L::empty}}},
      {"a torn D7 after D8", {{L::d7}, {L::d8, 40}, {L::torn_d7}}},
      {"a torn tail longer than the block", {{L::d7}, {L::d8, 10}, {L::torn_long}}},
  };
}

// How one kind of record file writes a record of a department (a numbered line of history).
using RecordMaker = std::function<std::string(const std::string& dep, bool foreign, int i)>;

std::string stamp(int i) {
  char s[32];
  std::snprintf(s, sizeof s, "DATE=20240105-%02d:%02d:%02d&", i / 3600 % 24, i / 60 % 60, i % 60);
  return s;
}

std::string company_record(const std::string& dep, bool foreign, int i) {
  return "UID32=" + kUid32 + "&EUID=e" + std::to_string(i) + "&NAME=n" + std::to_string(i) +
         "&DEP=" + dep + "&NIP=" + (foreign ? kNip2 : kNip) + "&REGON=" + kRegon + "&" + stamp(i);
}

std::string node_record(const std::string& dep, bool foreign, int i) {
  return "UID32=" + kUid32 + "&EUID=e" + std::to_string(i) + "&NAME=n" + std::to_string(i) +
         "&DEP=" + dep + "&PUID=" + (foreign ? "null" : std::to_string(1000 + i)) +
         "&PORTP=2&PORTQ=3&NODES=1&" + stamp(i);
}

std::string user_record(const std::string& dep, bool foreign, int i) {
  return "UID32=" + (foreign ? std::string("CCC1") : kUid32) + "&EUID=e" + std::to_string(i) +
         "&UIDP=" + kUidp + "&EUIDP=p" + std::to_string(i) + "&PESEL=" + kPesel + "&DEP=" + dep +
         "&NAME=Jan&STAT=user&RANGE=null&ACT=null&" + stamp(i);
}

std::string build(const Layout& layout, const RecordMaker& record) {
  std::string content;
  int i = 0;
  for (const Run& run : layout.runs) {
    for (int n = 0; n < run.count; ++n, ++i) {
      switch (run.line) {
        case Line::d7: content += record("D7", false, i) + "\n"; break;
        case Line::d8: content += record("D8", false, i) + "\n"; break;
        case Line::foreign: content += record("D7", true, i) + "\n"; break;
        case Line::long_line:
          content += "NAME=" + std::string(9000, 'l') + "&" + record("D8", false, i) + "\n";
          break;
        case Line::d7_in_second_read:
          // Read forwards, the line's second read begins with a whole record of D7.
          content += "X=" + std::string(509, 'p') + record("D7", false, i) + "\n";
          break;
        case Line::edges:
          for (std::size_t n : {510, 511, 1021, 1022})
            content += record("D8", false, i) + "&X=" +
                       std::string(n - record("D8", false, i).size() - 3, 'q') + "\n";
          break;
        case Line::empty: content += "\n"; break;
        case Line::torn_d7: content += record("D7", false, i); break;
        case Line::torn_long: content += record("D7", false, i) + std::string(10000, 't'); break;
      }
    }
  }
  return content;
}

// The same layouts, read without an index.
std::vector<Layout> without_index(std::vector<Layout> all) {
  for (Layout& layout : all) layout.indexed = false;
  return all;
}

class Lookups : public ::testing::TestWithParam<Layout> {
 protected:
  // Each test builds its files' indexes anew, by the scan the first lookup makes.
  IndexCap index_{GetParam().indexed ? RecordIndex::kDefaultMemory : 0};
  void plant(const std::string& path, const std::string& content) {
    make_dirs(path.substr(0, path.rfind('/')));
    write_file(path, content);
  }

  ScratchDir dir_;
};

TEST_P(Lookups, CompanyCheckOfAddDepartment) {
  const std::string content = build(GetParam(), company_record);
  plant(company_file(kNip), content);
  plant(company_file(kRegon), content);
  plant(company_file(kRegon2), build({"D7 only", {{Line::d7}}}, company_record));
  struct Request {
    const char *dep, *nip, *regon;
  };
  // Known department, a department of another company's NIP, a department on file under
  // another REGON, new departments (decided by the last line), and a company without its NIP,
  // found by its REGON; kNip2 has no file, so its lookups read the REGON's file.
  const Request requests[] = {
      {"D7", kNip.c_str(), kRegon.c_str()},   {"D7", kNip2.c_str(), kRegon.c_str()},
      {"D8", kNip.c_str(), kRegon2.c_str()},  {"D9", kNip.c_str(), kRegon.c_str()},
      {"D9", kNip2.c_str(), kRegon.c_str()},  {"D9", kNip2.c_str(), kRegon2.c_str()},
      {"D7", "null", kRegon.c_str()},         {"D9", "null", kRegon.c_str()},
      {"D7", kNip2.c_str(), "null"},
  };
  for (const Request& r : requests) {
    SCOPED_TRACE(std::string(r.dep) + " " + r.nip + " " + r.regon);
    std::string f_uid32, f_euid, b_uid32, b_euid;
    const CompanyLookup expected = forward::as_company(
        forward::check_dep_in_pesel_base(r.dep, r.nip, r.regon, f_uid32, f_euid));
    EXPECT_EQ(check_dep_in_pesel_base(kAreas, r.dep, r.nip, r.regon, b_uid32, b_euid), expected);
    EXPECT_EQ(b_uid32, f_uid32);
    EXPECT_EQ(b_euid, f_euid);
  }
}

TEST_P(Lookups, DepartmentDataAndNodeOfGetDepDataAndGetNode) {
  plant(node_file(kUid32), build(GetParam(), node_record));
  plant(address_file(kUid32), "IPADDR=10.0.0.1&\n");
  for (const char* dep : {"D7", "D8", "D9", "null"}) {
    SCOPED_TRACE(dep);
    std::string expected, got;
    EXPECT_EQ(read_dep_data_in_UID32BASE(kAreas, dep, kUid32, got),
              forward::read_dep_data_in_UID32BASE(dep, kUid32, expected));
    EXPECT_EQ(got, expected);
    expected.clear();
    got.clear();
    EXPECT_EQ(get_node_data(kAreas, kUid32, dep, got),
              forward::as_node_data(forward::get_node_data(kUid32, dep, expected)));
    EXPECT_EQ(got, expected);
  }
}

TEST_P(Lookups, CheckUserAgainstTheUserFileAndTheNodeFile) {
  const std::string nodes = build(GetParam(), node_record);
  const std::string users = build(GetParam(), user_record);
  plant(node_file(kUid32), nodes);
  plant(user_file(kUidp), users);
  // The pairs presented: the current ones (as the reference finds them), the first ones of the
  // history, and pairs that were never issued.
  std::vector<std::string> euids = {"e0", "x"}, euidps = {"p0", "x"};
  if (auto u = last_record(whole_lines(users))) {
    euidps.push_back(field_or_null(*u, "EUIDP"));
    euids.push_back(field_or_null(*u, "EUID"));
    if (auto dep = find_value(*u, "DEP"))
      if (auto n = last_record_with(whole_lines(nodes), "DEP", *dep))
        euids.push_back(field_or_null(*n, "EUID"));
  }
  int passed = 0;
  for (const std::string& euid : euids) {
    for (const std::string& euidp : euidps) {
      SCOPED_TRACE(euid + " " + euidp);
      const int expected = forward::check_user_in_uid32base(kUid32, euid, kUidp, euidp);
      EXPECT_EQ(check_user_in_uid32base(kAreas, kUid32, euid, kUidp, euidp), forward::as_check(expected));
      passed += expected == 0;
    }
  }
  // Layouts whose last user line is a whole record of D7 with the department's pair give a
  // current set of identifiers; the table must then contain it.
  if (!GetParam().runs.empty() && GetParam().runs.back().line == Line::d7) {
    EXPECT_GT(passed, 0) << "no presented pair was current: the comparison tells nothing";
  }
}

TEST_P(Lookups, PersonFileOfAddUsrAndOfTheBlockByTheCentralAdministrator) {
  plant(person_file(kPesel), build(GetParam(), user_record));
  std::string expected, got;
  EXPECT_EQ(check_user_pesel(kAreas, kPesel, got),
            forward::as_person_read(forward::check_user_pesel(kPesel, expected)));
  EXPECT_EQ(got, expected);
  expected.clear();
  got.clear();
  EXPECT_EQ(read_user_from_pesel(kAreas, kPesel, got),
            forward::as_person_read(forward::read_user_from_pesel(kPesel, expected)));
  // The block reads the line without its line feed; a line of a multiple of 511 characters
  // once came back without it, now with it, which reads the same.
  EXPECT_EQ(strip_line_feed(got), strip_line_feed(expected));
}

std::string layout_name(const ::testing::TestParamInfo<Layout>& info) {
  std::string name;
  for (char c : std::string(info.param.name))
    if (std::isalnum(static_cast<unsigned char>(c))) name += c;
  return name;
}

INSTANTIATE_TEST_SUITE_P(Layouts, Lookups, ::testing::ValuesIn(layouts()), layout_name);
INSTANTIATE_TEST_SUITE_P(LayoutsWithoutIndex, Lookups, ::testing::ValuesIn(without_index(layouts())),
                         layout_name);

// Files that cannot be read answer as before: the lookups' refusals for missing files and for
// files that open but cannot be read.
TEST(LookupsUnreadable, MissingAndUnreadableFilesAreRefusedAsForwards) {
  ScratchDir dir;
  std::string a, b, c, d;
  EXPECT_EQ(check_dep_in_pesel_base(kAreas, "D7", kNip, kRegon, a, b), CompanyLookup::none);
  EXPECT_EQ(check_user_in_uid32base(kAreas, kUid32, "e0", kUidp, "p0"), UserCheck::blocked_node);
  EXPECT_EQ(check_user_pesel(kAreas, kPesel, c), PersonFileRead::unreadable);
  EXPECT_EQ(c, "null");
  EXPECT_EQ(read_user_from_pesel(kAreas, kPesel, d), PersonFileRead::unreadable);
  // A directory where the NIP's company file belongs: the REGON's file answers.
  make_dirs(company_file(kNip));
  make_dirs(pesel_dir(kRegon));
  write_file(company_file(kRegon), company_record("D7", false, 4) + "\n");
  std::string f_uid32, f_euid;
  EXPECT_EQ(check_dep_in_pesel_base(kAreas, "D7", kNip, kRegon, a, b),
            forward::as_company(
                forward::check_dep_in_pesel_base("D7", kNip, kRegon, f_uid32, f_euid)));
  EXPECT_EQ(b, f_euid);
  EXPECT_EQ(b, "e4");
  // A directory where the person file belongs.
  make_dirs(person_file(kPesel));
  EXPECT_EQ(check_user_pesel(kAreas, kPesel, c), PersonFileRead::unreadable);
  EXPECT_EQ(read_user_from_pesel(kAreas, kPesel, d), PersonFileRead::unreadable);
}

// ---------------------------------------------------------------------------------------------
// What the lookups cost: as far as their answer, whatever the history.

class LookupCost : public ::testing::Test {
 protected:
  LookupCost() {
    std::string company, nodes, users;
    // 20,000 registrations of D7 (about 2.5 MB a file) and, last, D8 once.
    for (int i = 0; i < kHistory; ++i) {
      company += company_record("D7", false, i) + "\n";
      nodes += node_record("D7", false, i) + "\n";
      users += user_record("D7", false, i) + "\n";
    }
    company += company_record("D8", false, kHistory) + "\n";
    nodes += node_record("D8", false, kHistory) + "\n";
    make_dirs(pesel_dir(kNip));
    make_dirs(pesel_dir(kPesel));
    make_dirs(uid32_dir_of(kUid32));
    make_dirs(uid32_dir_of(kUidp));
    write_file(company_file(kNip), company);
    write_file(node_file(kUid32), nodes);
    write_file(address_file(kUid32), "IPADDR=10.0.0.1&\n");
    write_file(user_file(kUidp), users);
    write_file(person_file(kPesel), users);
  }
  // Bytes read by the lookup fn.
  template <typename Fn>
  std::uint64_t cost(Fn fn) {
    const std::uint64_t before = RecordsFromEnd::total_bytes_read();
    fn();
    return RecordsFromEnd::total_bytes_read() - before;
  }

  static constexpr int kHistory = 20000;
  ScratchDir dir_;
};

TEST_F(LookupCost, RecentRecordsAreFoundInTheLastBlocks) {
  IndexCap no_index(0);  // as a file that lost its index to the cap is read
  const std::uint64_t near_the_end = 2 * RecordsFromEnd::kBlock;
  std::string uid32, euid, out;
  EXPECT_LE(
      cost([&] {
        EXPECT_EQ(check_dep_in_pesel_base(kAreas, "D7", kNip, kRegon, uid32, euid),
                  CompanyLookup::known);
      }),
      near_the_end);
  EXPECT_EQ(euid, "e" + std::to_string(kHistory - 1));
  EXPECT_LE(cost([&] {
              EXPECT_EQ(check_user_in_uid32base(kAreas, kUid32, "e" + std::to_string(kHistory - 1),
                                                kUidp, "p" + std::to_string(kHistory - 1)),
                        UserCheck::current);
            }),
            2 * near_the_end);
  EXPECT_LE(cost([&] { EXPECT_EQ(read_dep_data_in_UID32BASE(kAreas, "D7", kUid32, out), 0); }),
            near_the_end);
  EXPECT_LE(cost([&] { EXPECT_EQ(get_node_data(kAreas, kUid32, "D8", out), NodeData::found); }),
            near_the_end);
  EXPECT_LE(cost([&] { EXPECT_EQ(check_user_pesel(kAreas, kPesel, out), PersonFileRead::read); }),
            near_the_end);
  EXPECT_LE(
      cost([&] { EXPECT_EQ(read_user_from_pesel(kAreas, kPesel, out), PersonFileRead::read); }),
      near_the_end);
}

TEST_F(LookupCost, LookupsOfWhatNoLineHoldsAreAnsweredFromTheIndexWithoutARead) {
  // Whether a new department's company is known (and whether the company files it under another
  // number, which the node file tells), or a department has a node record, depends on no line
  // holding it: the scan that builds each file's index tells once, the index after.
  std::string uid32, euid, out;
  auto misses = [&] {
    EXPECT_EQ(check_dep_in_pesel_base(kAreas, "D9", kNip, kRegon, uid32, euid),
              CompanyLookup::known);
    EXPECT_EQ(euid, "e" + std::to_string(kHistory));
    EXPECT_EQ(read_dep_data_in_UID32BASE(kAreas, "D9", kUid32, out), -1);
    EXPECT_EQ(get_node_data(kAreas, kUid32, "D9", out), NodeData::no_record);
  };
  const std::uint64_t scans = record_index().scans();
  misses();
  EXPECT_EQ(record_index().scans() - scans, 3u);  // the company, address and node files
  for (int i = 0; i < 3; ++i) EXPECT_EQ(cost(misses), 0u);
  EXPECT_EQ(record_index().scans() - scans, 3u);
}

}  // namespace
}  // namespace kord::testing

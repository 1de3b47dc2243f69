// One company under several numbers: a block reaches every company file of it and stays a
// block, a restore gives back what the commands wrote, and a user block tells the node of the
// user's own department.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "central/commands/department_blocking.h"
#include "central/store/identifiers.h"
#include "central/programs/kord_check.h"
#include "common/sys_io.h"
#include "tests/central/local_nodes.h"
#include "tests/central/registry_requests.h"
#include "tests/support/storage_fixture.h"

namespace kord::testing {
namespace {

const std::string kBlocked = "RE=check_user&STATUS=refused&CP=blocked_node&";

struct Registration {
  std::string dep, nip, regon;
};

struct NamingCase {
  std::string label;
  std::vector<Registration> registrations;  // dep7 first, then dep8
  std::vector<std::string> numbers;         // every number of the company
  std::string named;                        // the number the block is given
  std::string dep;                          // dep8, or "null" for the whole company
};

// The block's and add_department's fields for one number: NIP or REGON, the other "null".
std::pair<std::string, std::string> nip_and_regon(const std::string& number) {
  return number[0] == 'N' ? std::pair{number, std::string("null")}
                          : std::pair{std::string("null"), number};
}

std::vector<NamingCase> naming_cases() {
  const std::vector<std::pair<std::string, std::vector<Registration>>> companies = {
      {"OneNipTwoRegons", {{"dep7", kNip, kRegon}, {"dep8", kNip, kRegon2}}},
      {"TwoNipsOneRegon", {{"dep7", kNip, kRegon}, {"dep8", kNip2, kRegon}}},
  };
  std::vector<NamingCase> cases;
  for (const auto& [label, registrations] : companies) {
    std::vector<std::string> numbers;
    for (const Registration& r : registrations)
      for (const std::string& n : {r.nip, r.regon})
        if (std::find(numbers.begin(), numbers.end(), n) == numbers.end()) numbers.push_back(n);
    for (const std::string& named : numbers)
      for (const std::string dep : {"dep8", "null"})
        cases.push_back({label + "_By" + named + (dep == "null" ? "_WholeCompany" : "_Dep8"),
                         registrations, numbers, named, dep});
  }
  return cases;
}

void PrintTo(const NamingCase& c, std::ostream* os) { *os << c.label; }

class CompanyNumbersTest : public StorageTest {
 protected:
  void SetUp() override {
    use_shared_key_schedule();
    // Every journal there, as setup_list leaves them: a restore needs them all.
    for (const char* name : {"list_pesel_usr.q", "list_pesel_obj.q", "list_pesel_nod.q",
                             "list_uid32base.q", "list_ip.nq", "list_start_base.q"})
      if (!exists(journal(name))) plant(journal(name), "");
  }

  std::string add_department(const std::string& dep, const std::string& nip,
                             const std::string& regon, int port) {
    DepartmentRequest d;
    d.dep = dep;
    d.nip = nip;
    d.regon = regon;
    d.puid = std::to_string(port);
    return call(d.text());
  }
  std::string block(const std::string& dep, const std::string& nip, const std::string& regon) {
    return call(request("block_department", {{"DEP", dep}, {"NIP", nip}, {"REGON", regon}}));
  }
  std::string euid_of(const std::string& uid32, const std::string& dep) {
    return value_of(call(request("get_dep_data", {{"DEP", dep}, {"UID32", uid32}})), "EUID");
  }
  static std::map<std::string, std::string> disk() { return files_below("DISK"); }

  // kord_check finds the registry consistent, and a restore then changes no byte of DISK.
  void expect_restore_changes_nothing(const std::string& label) {
    std::string report;
    EXPECT_EQ(check_registry(areas(), report), kCheckConsistent) << label << "\n" << report;
    const auto before = disk();
    ASSERT_EQ(call("OP=restore_files_local&"), "RE=restore_files_local&STATUS=done&") << label;
    const auto after = disk();
    EXPECT_EQ(after.size(), before.size()) << label;
    for (const auto& [path, content] : before) {
      auto it = after.find(path);
      if (it == after.end()) {
        ADD_FAILURE() << label << ": the restore lost " << path;
        continue;
      }
      EXPECT_EQ(it->second, content) << label << ": " << path;
    }
  }
};

class BlockUnderEveryNumberTest : public CompanyNumbersTest,
                                  public ::testing::WithParamInterface<NamingCase> {};

TEST_P(BlockUnderEveryNumberTest, OldEuidFailsAndEveryNumberFindsTheNewOne) {
  const NamingCase& c = GetParam();
  TaloNode node(dir() / "notices.q");
  ASSERT_TRUE(node.ready());
  std::string uid32, old_euid;
  for (const Registration& r : c.registrations) {
    const std::string reply = add_department(r.dep, r.nip, r.regon, node.port());
    ASSERT_EQ(reply.rfind("RE=add_department&STATUS=done&", 0), 0u) << reply;
    if (uid32.empty()) uid32 = value_of(reply, "UID32");
    EXPECT_EQ(value_of(reply, "UID32"), uid32) << "one company, one UID32";
    old_euid = value_of(reply, "EUID");
  }
  ASSERT_EQ(call(request("add_ip_node", {{"UID32", uid32}, {"IPNODE", "127.0.0.1"}})),
            "RE=add_ip_node&STATUS=done&");
  UserRequest u;
  u.uid32 = uid32;
  u.euid = old_euid;
  u.dep = "dep8";
  const std::string user = call(u.text());
  auto check = [&](const std::string& euid) {
    return call(request("check_user", {{"UID32", uid32}, {"EUID", euid},
                                       {"UIDP", value_of(user, "UIDP")},
                                       {"EUIDP", value_of(user, "EUIDP")}}));
  };
  ASSERT_EQ(check(old_euid), "RE=check_user&STATUS=done&");

  const auto [nip, regon] = nip_and_regon(c.named);
  ASSERT_EQ(block(c.dep, nip, regon), "RE=block_department&STATUS=done&");
  const std::string new_euid = euid_of(uid32, "dep8");
  ASSERT_TRUE(is_euid(new_euid)) << new_euid;
  ASSERT_NE(new_euid, old_euid);
  EXPECT_EQ(check(old_euid), kBlocked);
  // Every company file of the company carries dep8 under the new EUID only.
  for (const std::string& number : c.numbers)
    for (const std::string& line : file_lines(company_file(number)))
      if (value_of(line, "DEP") == "dep8") {
        EXPECT_EQ(value_of(line, "EUID"), new_euid) << number;
      }

  // Registered again under any of its numbers, dep8 gets the new EUID, never the revoked one.
  for (const std::string& number : c.numbers) {
    const auto [again_nip, again_regon] = nip_and_regon(number);
    const std::string reply = add_department("dep8", again_nip, again_regon, node.port());
    ASSERT_EQ(reply.rfind("RE=add_department&STATUS=done&", 0), 0u) << number << ": " << reply;
    EXPECT_EQ(value_of(reply, "UID32"), uid32) << number;
    EXPECT_EQ(value_of(reply, "EUID"), new_euid) << number;
  }
  EXPECT_EQ(euid_of(uid32, "dep8"), new_euid);
  EXPECT_EQ(check(old_euid), kBlocked);
  expect_restore_changes_nothing(c.label);
}

INSTANTIATE_TEST_SUITE_P(Namings, BlockUnderEveryNumberTest, ::testing::ValuesIn(naming_cases()),
                         [](const auto& info) { return info.param.label; });

// Random sequences over one company with four numbers: registrations and re-registrations under
// any of them, blocks by any number (accepted, refused, or partly refused when the departments'
// nodes differ), and address changes. After each sequence kord_check finds the registry
// consistent and a restore gives back DISK byte for byte.
TEST_F(CompanyNumbersTest, RandomSequencesAreRestoredByteForByte) {
  TaloNode accepting(dir() / "accepted.q");
  TaloNode refusing(dir() / "refused.q", true);
  ASSERT_TRUE(accepting.ready());
  ASSERT_TRUE(refusing.ready());
  const std::vector<std::string> nips = {kNip, kNip2, "null"};
  const std::vector<std::string> regons = {kRegon, kRegon2, "null"};
  const std::vector<std::string> deps = {"D1", "D2", "D3", "null"};
  constexpr int kSequences = 6, kSteps = 30;
  for (int seed = 1; seed <= kSequences; ++seed) {
    std::mt19937 random(static_cast<unsigned>(seed));
    auto pick = [&](const std::vector<std::string>& from) {
      return from[std::uniform_int_distribution<std::size_t>(0, from.size() - 1)(random)];
    };
    std::vector<std::string> uid32s;
    std::map<std::string, int> replies;
    for (int step = 0; step < kSteps; ++step) {
      const int what = std::uniform_int_distribution<int>(0, 9)(random);
      std::string reply;
      if (what < 5) {
        std::string nip = pick(nips), regon = pick(regons);
        if (nip == "null" && regon == "null") regon = kRegon;
        // D3's node refuses every notice: its blocks are refused, and a block of the whole
        // company is refused in part.
        const std::string dep = pick({"D1", "D2", "D3"});
        reply = add_department(dep, nip, regon,
                               dep == "D3" ? refusing.port() : accepting.port());
        const std::string uid32 = value_of(reply, "UID32");
        if (is_uid32(uid32) && std::find(uid32s.begin(), uid32s.end(), uid32) == uid32s.end()) {
          uid32s.push_back(uid32);
          call(request("add_ip_node", {{"UID32", uid32}, {"IPNODE", "127.0.0.1"}}));
        }
      } else if (what < 8) {
        // By the NIP, by the REGON, or by both.
        std::string nip = pick(nips), regon = pick(regons);
        if (nip == "null" && regon == "null") nip = kNip2;
        reply = block(pick(deps), nip, regon);
      } else if (!uid32s.empty()) {
        reply = call(request("add_ip_node", {{"UID32", pick(uid32s)}, {"IPNODE", "127.0.0.1"}}));
      }
      const std::size_t code = reply.find("CP=");
      ++replies[reply.substr(0, reply.find('&', code != std::string::npos ? code : reply.find("STATUS=")))];
    }
    std::string summary;
    for (const auto& [r, n] : replies) summary += r + " x" + std::to_string(n) + "; ";
    expect_restore_changes_nothing("seed " + std::to_string(seed) + " (" + summary + ")");
    if (HasFailure()) return;
  }
}

TEST_F(CompanyNumbersTest, UserBlockTellsTheNodeOfTheUsersOwnDepartment) {
  TaloNode dep7_node(dir() / "dep7.q");
  TaloNode dep8_node(dir() / "dep8.q");
  ASSERT_TRUE(dep7_node.ready());
  ASSERT_TRUE(dep8_node.ready());
  const std::string first = add_department("dep7", kNip, kRegon, dep7_node.port());
  // dep8 registers last: its node record is the node file's last line.
  add_department("dep8", kNip, kRegon, dep8_node.port());
  const std::string uid32 = value_of(first, "UID32");
  ASSERT_EQ(call(request("add_ip_node", {{"UID32", uid32}, {"IPNODE", "127.0.0.1"}})),
            "RE=add_ip_node&STATUS=done&");
  UserRequest u;
  u.uid32 = uid32;
  u.euid = value_of(first, "EUID");
  u.dep = "dep7";
  ASSERT_EQ(call(u.text()).rfind("RE=add_usr&STATUS=done&", 0), 0u);

  EXPECT_EQ(call(request("block_user_by_central_admin", {{"PESEL", kPesel}})),
            "RE=block_user_by_central_admin&STATUS=done&");
  const std::string new_euidp = value_of(file_lines(person_file(kPesel)).back(), "EUIDP");
  EXPECT_EQ(file_lines(dir() / "dep7.q"),
            std::vector<std::string>{"OP=block_user_by_KORD&PESEL=" + kPesel +
                                     "&EUIDP=" + new_euidp + "&"});
  EXPECT_TRUE(file_lines(dir() / "dep8.q").empty()) << "another department's node was told";

  // A user of a department that has no node record of its own: no node is guessed at.
  UserRequest stray = u;
  stray.pesel = kPesel2;
  stray.dep = "dep9";
  ASSERT_EQ(call(stray.text()).rfind("RE=add_usr&STATUS=done&", 0), 0u);
  EXPECT_EQ(call(request("block_user_by_central_admin", {{"PESEL", kPesel2}})),
            "RE=block_user_by_central_admin&STATUS=refused&CP=no_connect_TALO&");
  EXPECT_TRUE(file_lines(dir() / "dep8.q").empty());
}

// A failed write refuses with the code of its step: for a registration, the company journal's
// and the first file's is that of the number the request names, the REGON file's no_file[2], the
// node file's and its journal's no_file[3]; for a block by NIP the company's files no_file[1]
// and the node's no_file[2], by REGON no_file[3] and no_file[4]. Nothing is written.
TEST_F(CompanyNumbersTest, EachFailedStepRefusesWithItsOwnCode) {
  struct Case {
    std::string nip, path_part, code;
  };
  auto fails_with = [this](const Case& c, const std::function<std::string()>& command) {
    const auto before = disk();
    ::testing::internal::CaptureStderr();
    set_write_fault({1, ENOSPC, false, false, c.path_part});
    const std::string reply = command();
    const bool hit = write_fault_hit();
    set_write_fault({});
    ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(hit) << c.path_part;
    EXPECT_EQ(value_of(reply, "CP"), c.code) << c.nip << " " << c.path_part << ": " << reply;
    EXPECT_EQ(disk(), before) << c.path_part;
  };
  const std::vector<Case> registrations = {
      {kNip, "list_pesel_nod.q", "no_file[1]"}, {kNip, "N5/55", "no_file[1]"},
      {kNip, "RN/12", "no_file[2]"},            {kNip, "list_uid32base.q", "no_file[3]"},
      {kNip, "node.q", "no_file[3]"},           {"null", "list_pesel_nod.q", "no_file[2]"},
      {"null", "RN/12", "no_file[2]"},
  };
  for (const Case& c : registrations)
    fails_with(c, [&] { return add_department("dep7", c.nip, kRegon, 9001); });

  TaloNode node(dir() / "notices.q");
  ASSERT_TRUE(node.ready());
  const std::string uid32 = value_of(add_department("dep7", kNip, kRegon, node.port()), "UID32");
  ASSERT_EQ(call(request("add_ip_node", {{"UID32", uid32}, {"IPNODE", "127.0.0.1"}})),
            "RE=add_ip_node&STATUS=done&");
  // (The journals a block appends to are open already: a fault by path does not reach them.)
  const std::vector<Case> blocks = {
      {kNip, "tmp.q", "no_file[1]"},       {kNip, "TMP", "no_file[2]"},
      {"null", "pesel.nod", "no_file[3]"}, {"null", "node.q", "no_file[4]"},
  };
  for (const Case& c : blocks)
    fails_with(c, [&] { return block("dep7", c.nip, c.nip == kNip ? "null" : kRegon); });
}

// A file a block planned from that changes before it writes (a request the scheduler should have
// held) refuses the block with the step's code, and nothing is written.
TEST_F(CompanyNumbersTest, BlockWhoseFilesChangedMeanwhileWritesNothing) {
  struct Case {
    const char* label;
    std::string code;
    std::function<void(const std::string& uid32)> meanwhile;
  };
  const std::vector<Case> cases = {
      {"a department registered under the company's other NIP", "no_file[1]",
       [this](const std::string&) { add_department("dep9", kNip2, kRegon, 9001); }},
      {"the node file grew", "no_file[2]",
       [this](const std::string& uid32) {
         plant(node_file(uid32), read(node_file(uid32)) + read(node_file(uid32)));
       }},
      {"the node's address changed", "no_file[2]",
       [this](const std::string& uid32) {
         call(request("add_ip_node", {{"UID32", uid32}, {"IPNODE", "10.0.0.9"}}));
       }},
  };
  for (const Case& c : cases) {
    std::filesystem::remove_all("DISK/PESEL");
    std::filesystem::create_directories("DISK/PESEL");
    const std::string reply = add_department("dep7", kNip, kRegon, 9001);
    add_department("dep8", kNip2, kRegon, 9001);
    const std::string uid32 = value_of(reply, "UID32");
    call(request("add_ip_node", {{"UID32", uid32}, {"IPNODE", "127.0.0.1"}}));

    DepartmentBlock plan;
    ASSERT_EQ(plan_department_block(areas(), "dep7", kNip, "null", "newnewnewnewnewnewnewnewnewnewne",
                                    plan),
              0);
    ASSERT_EQ(plan_department_notices(areas(), plan), 0);
    EXPECT_EQ(plan.company_files.size(), 3u) << "the REGON's file and the other NIP's";
    c.meanwhile(uid32);
    settle_department_block(plan, std::vector<bool>(plan.notices.size(), true));
    const auto before = disk();
    std::string answer;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(apply_department_block(settings(), plan, answer), -1) << c.label;
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(answer, "RE=block_department&STATUS=refused&CP=" + c.code + "&") << c.label;
    EXPECT_NE(log.find("changed while the block waited for its nodes; nothing written"),
              std::string::npos)
        << c.label << ": " << log;
    EXPECT_EQ(disk(), before) << c.label;
  }
}

// The journal says where a rebuilt line stands; kord_check names a record whose old line is not
// there, and a stored journal without the placement field still replays by the old rule.
TEST_F(CompanyNumbersTest, KordCheckNamesARecordWhoseLineToReplaceIsGone) {
  TaloNode node(dir() / "notices.q");
  const std::string reply = add_department("dep7", kNip, kRegon, node.port());
  const std::string uid32 = value_of(reply, "UID32");
  call(request("add_ip_node", {{"UID32", uid32}, {"IPNODE", "127.0.0.1"}}));
  ASSERT_EQ(block("dep7", kNip, "null"), "RE=block_department&STATUS=done&");
  const auto journal_lines = file_lines(journal("list_pesel_nod.q"));
  ASSERT_EQ(journal_lines.size(), 2u);
  EXPECT_NE(journal_lines[0].find("AT=end&"), std::string::npos);
  EXPECT_NE(journal_lines[1].find("&REPLACES="), std::string::npos);
  std::string report;
  EXPECT_EQ(check_registry(areas(), report), kCheckConsistent) << report;

  // The registration's record gone: the rebuilt one finds nothing to replace.
  plant(journal("list_pesel_nod.q"), journal_lines[1] + "\n");
  EXPECT_EQ(check_registry(areas(), report), kCheckInconsistent);
  EXPECT_NE(report.find("line 1: a restore would put it at the end of "), std::string::npos)
      << report;
  EXPECT_NE(report.find("1 record it would misplace"), std::string::npos) << report;
}

}  // namespace
}  // namespace kord::testing

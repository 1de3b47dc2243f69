// A last line without its line feed was cut short by a crash: it is no record. Lookups pass
// over it, the next append never joins it, and the restore passes over it in a journal.

#include <gtest/gtest.h>

#include <string>

#include "tests/central/registry_requests.h"
#include "tests/support/storage_fixture.h"

namespace kord::testing {
namespace {

const std::string kTorn = "UID32=TLK81370";

class TornTailsTest : public StorageTest {
 protected:
  struct Company {
    std::string uid32, euid;
  };
  Company add(const DepartmentRequest& d) {
    const std::string reply = call(d.text());
    EXPECT_EQ(reply.rfind("RE=add_department&STATUS=done&", 0), 0u) << reply;
    return {value_of(reply, "UID32"), value_of(reply, "EUID")};
  }
  void tear(const std::string& path) { plant(path, read(path) + kTorn); }
};

TEST_F(TornTailsTest, CompanyFile) {
  const Company c = add(DepartmentRequest{});
  tear(company_file(kNip));
  tear(company_file(kRegon));
  // The company is still known by its last whole line: a new department takes over its pair.
  DepartmentRequest d9;
  d9.dep = "D9";
  const Company again = add(d9);
  EXPECT_EQ(again.uid32, c.uid32);
  EXPECT_EQ(again.euid, c.euid);
  for (const std::string& number : {kNip, kRegon}) {
    const auto lines = file_lines(company_file(number));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(value_of(lines[1], "DEP"), "D9");
    EXPECT_EQ(read(company_file(number)).back(), '\n');
  }
}

TEST_F(TornTailsTest, NodeFile) {
  const Company c = add(DepartmentRequest{});
  ASSERT_EQ(call(request("add_ip_node", {{"UID32", c.uid32}, {"IPNODE", "10.0.0.1"}})),
            "RE=add_ip_node&STATUS=done&");
  const std::string node_line = file_lines(node_file(c.uid32))[0];
  // A torn line that names the department is no record of it.
  plant(node_file(c.uid32), read(node_file(c.uid32)) + "UID32=" + c.uid32 + "&EUID=x&DEP=D7");
  EXPECT_EQ(call(request("get_node", {{"UID32", c.uid32}, {"DEP", "D7"}})),
            "RE=get_node&STATUS=done&LIP=10.0.0.1&" + node_line);
  UserRequest u;
  u.uid32 = c.uid32;
  u.euid = c.euid;
  const std::string user = call(u.text());
  EXPECT_EQ(call(request("check_user", {{"UID32", c.uid32},
                                        {"EUID", c.euid},
                                        {"UIDP", value_of(user, "UIDP")},
                                        {"EUIDP", value_of(user, "EUIDP")}})),
            "RE=check_user&STATUS=done&");
}

TEST_F(TornTailsTest, PersonFile) {
  const Company c = add(DepartmentRequest{});
  UserRequest u;
  u.uid32 = c.uid32;
  u.euid = c.euid;
  const std::string first = call(u.text());
  tear(person_file(kPesel));
  tear(user_file(value_of(first, "UIDP")));
  // The person is known by his last whole line: he keeps his pair.
  u.stat = "admin";
  const std::string second = call(u.text());
  ASSERT_EQ(second.rfind("RE=add_usr&STATUS=done&", 0), 0u) << second;
  EXPECT_EQ(value_of(second, "UIDP"), value_of(first, "UIDP"));
  EXPECT_EQ(value_of(second, "EUIDP"), value_of(first, "EUIDP"));
  for (const std::string& path : {person_file(kPesel), user_file(value_of(first, "UIDP"))}) {
    const auto lines = file_lines(path);
    ASSERT_EQ(lines.size(), 2u) << path;
    EXPECT_EQ(value_of(lines[1], "STAT"), "admin");
  }
}

TEST_F(TornTailsTest, JournalIsCutBeforeTheNextRecordAndPassedOverByTheRestore) {
  add(DepartmentRequest{});
  tear(journal("list_pesel_nod.q"));
  tear(journal("list_uid32base.q"));
  DepartmentRequest d9;
  d9.dep = "D9";
  add(d9);
  for (const char* name : {"list_pesel_nod.q", "list_uid32base.q"}) {
    const auto lines = file_lines(journal(name));
    ASSERT_EQ(lines.size(), 2u) << name;
    EXPECT_EQ(value_of(lines[1], "DEP"), "D9");
  }
  // A torn tail left by a crash after the last record: the restore passes over it.
  tear(journal("list_pesel_nod.q"));
  for (const char* j : {"list_pesel_usr.q", "list_pesel_obj.q", "list_ip.nq", "list_start_base.q"})
    plant(journal(j), "");
  auto working = [] {
    auto files = files_below("DISK/PESEL");
    files.merge(files_below("DISK/UID32BASE"));
    return files;
  };
  const auto before = working();
  EXPECT_EQ(call("OP=restore_files_local&"), "RE=restore_files_local&STATUS=done&");
  EXPECT_EQ(working(), before);
}

}  // namespace
}  // namespace kord::testing

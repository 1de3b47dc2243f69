// add_department and get_dep_data through the dispatcher, on a fresh registry per test.

#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <string>

#include "common/sys_io.h"
#include "tests/central/registry_requests.h"
#include "tests/support/storage_fixture.h"

namespace kord::testing {
namespace {

// Sends whole add_department and get_dep_data request texts and checks the reply, the recorded
// outcome and what is left on disk. A registration files one line under each company number it
// gives and one under the company's UID32, and journals both kinds of line. The UID32 parsed from
// the reply leads to the node file, to the address request and to the data request, so a lookup
// test has to register (or plant) a record and then file an address before it asks. Refusals are
// compared as whole texts, done replies mostly by their start, since identifiers and stamps differ
// from run to run.
const std::string kDone = "RE=add_department&STATUS=done&";
const std::string kQvector = "RE=add_department&STATUS=refused&CP=incorrect_qvector&";
const std::string kArguments = "RE=add_department&STATUS=refused&CP=incorrect_arguments&";

class DepartmentsTest : public StorageTest {
 protected:
  // The pair is cut out of the reply text. A refusal carries neither field, so a test that goes on
  // to use uid32 as a file name asserts the reply first.
  struct Registered {
    std::string reply, uid32, euid;
  };
  Registered add(const DepartmentRequest& d) {
    Registered r;
    r.reply = call(d.text());
    r.uid32 = value_of(r.reply, "UID32");
    r.euid = value_of(r.reply, "EUID");
    return r;
  }
  // A failed ASSERT in a helper leaves the helper, not the calling test, which then runs on
  // without the address and sees no_file answers.
  void add_ip(const std::string& uid32, const std::string& ip) {
    ASSERT_EQ(call(request("add_ip_node", {{"UID32", uid32}, {"IPNODE", ip}})),
              "RE=add_ip_node&STATUS=done&");
  }
  std::string dep_data(const std::string& dep, const std::string& uid32) {
    return call(request("get_dep_data", {{"DEP", dep}, {"UID32", uid32}}));
  }
  // Nothing of a refused request may reach a file.
  void expect_nothing_written() const {
    // Looks under the default numbers, so it holds only where no earlier request of the test was
    // accepted. A node file cannot be looked up here, because no reply names its UID32; the
    // list_uid32base.q journal, which gets the same record, shows whether one was written.
    EXPECT_FALSE(exists(company_file(kNip)));
    EXPECT_FALSE(exists(company_file(kRegon)));
    EXPECT_FALSE(exists(journal("list_pesel_nod.q")));
    EXPECT_FALSE(exists(journal("list_uid32base.q")));
  }
};

TEST_F(DepartmentsTest, FirstDepartmentWithBothNumbersGetsAFreshPairEverywhere) {
  auto r = add(DepartmentRequest{});
  // rfind with position 0 compares just the start of the text, so this asks whether the reply
  // begins with kDone.
  ASSERT_EQ(r.reply.rfind(kDone, 0), 0u) << r.reply;
  EXPECT_EQ(last_outcome(), RequestOutcome::done);
  EXPECT_TRUE(is_uid32(r.uid32)) << r.uid32;
  EXPECT_TRUE(is_euid(r.euid)) << r.euid;

  // Becomes part of three patterns. regex_match has to cover the whole text, so an extra, missing
  // or reordered field fails as surely as a wrong value.
  const std::string pair = "UID32=" + r.uid32 + "&EUID=" + r.euid;
  EXPECT_TRUE(std::regex_match(r.reply,
                               std::regex(kDone + pair + "&NAME=Warehouse&DEP=D7&NIP=" + kNip +
                                          "&REGON=" + kRegon +
                                          "&PUID=9001&PORTP=9002&PORTQ=9003&NODES=2&" + kStamp)))
      << r.reply;

  // The company line has the numbers but no ports or node count; the node line further down has
  // these and leaves the numbers out.
  const auto short_lines = file_lines(company_file(kNip));
  ASSERT_EQ(short_lines.size(), 1u);
  EXPECT_TRUE(std::regex_match(short_lines[0],
                               std::regex(pair + "&NAME=Warehouse&DEP=D7&NIP=" + kNip +
                                          "&REGON=" + kRegon + "&" + kStamp)))
      << short_lines[0];
  // One and the same line, stamp included, goes under both numbers.
  EXPECT_EQ(read(company_file(kRegon)), read(company_file(kNip)));
  // The journal's record says where the line stands: at the end of its files.
  EXPECT_EQ(read(journal("list_pesel_nod.q")), short_lines[0] + "AT=end&\n");

  const auto node_lines = file_lines(node_file(r.uid32));
  ASSERT_EQ(node_lines.size(), 1u);
  EXPECT_TRUE(std::regex_match(
      node_lines[0],
      std::regex(pair + "&NAME=Warehouse&DEP=D7&PUID=9001&PORTP=9002&PORTQ=9003&NODES=2&" +
                 kStamp)))
      << node_lines[0];
  EXPECT_EQ(read(journal("list_uid32base.q")), node_lines[0] + "AT=end&\n");
}

// The word null stands for a number that is not given. The label becomes part of the test's name,
// where a space or a dash is not allowed.
struct CompanyCase {
  const char* label;
  std::string nip, regon;
};

class SecondDepartmentTest : public DepartmentsTest,
                             public ::testing::WithParamInterface<CompanyCase> {};

// Whichever numbers identify the company, its second department must get the first one's UID32 and
// EUID, and both departments end up in one node file in the order of their requests.
TEST_P(SecondDepartmentTest, TakesOverThePairOfTheCompany) {
  const auto& c = GetParam();
  DepartmentRequest d;
  d.nip = c.nip;
  d.regon = c.regon;
  auto first = add(d);
  ASSERT_EQ(first.reply.rfind(kDone, 0), 0u) << first.reply;
  d.dep = "D8";
  auto second = add(d);
  ASSERT_EQ(second.reply.rfind(kDone, 0), 0u) << second.reply;
  EXPECT_EQ(second.uid32, first.uid32);
  EXPECT_EQ(second.euid, first.euid);

  const auto nodes = file_lines(node_file(first.uid32));
  ASSERT_EQ(nodes.size(), 2u);
  EXPECT_EQ(value_of(nodes[0], "DEP"), "D7");
  EXPECT_EQ(value_of(nodes[1], "DEP"), "D8");
  for (const auto& number : {c.nip, c.regon}) {
    // A number that was not given has no file to read. The lines under the other number still
    // carry it as the word null, which the NIP and REGON checks below rely on.
    if (number == "null") continue;
    const auto lines = file_lines(company_file(number));
    ASSERT_EQ(lines.size(), 2u) << number;
    EXPECT_EQ(value_of(lines[1], "UID32"), first.uid32);
    EXPECT_EQ(value_of(lines[1], "NIP"), c.nip);
    EXPECT_EQ(value_of(lines[1], "REGON"), c.regon);
  }
  if (c.nip == "null") {
    EXPECT_FALSE(exists(company_file(kNip)));
  }
  if (c.regon == "null") {
    EXPECT_FALSE(exists(company_file(kRegon)));
  }
  // The journal counts registrations, not files: with both numbers two departments make four
  // company lines in two files, yet two journal lines.
  EXPECT_EQ(file_lines(journal("list_pesel_nod.q")).size(), 2u);
  EXPECT_EQ(file_lines(journal("list_uid32base.q")).size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Companies, SecondDepartmentTest,
                         ::testing::Values(CompanyCase{"BothNumbers", kNip, kRegon},
                                           CompanyCase{"NipOnly", kNip, "null"},
                                           CompanyCase{"RegonOnly", "null", kRegon}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST_F(DepartmentsTest, RegonOnlyDepartmentJoinsACompanyRegisteredWithBothNumbers) {
  auto first = add(DepartmentRequest{});
  DepartmentRequest d;
  d.nip = "null";
  d.dep = "D9";
  auto second = add(d);
  ASSERT_EQ(second.reply.rfind(kDone, 0), 0u) << second.reply;
  EXPECT_EQ(second.uid32, first.uid32);
  // The new line goes under the numbers of its own request. The company is known by a NIP as well,
  // but that file is not extended, so the two files may differ in length.
  EXPECT_EQ(file_lines(company_file(kNip)).size(), 1u);
  EXPECT_EQ(file_lines(company_file(kRegon)).size(), 2u);
}

// A repeated department is neither refused nor merged: its lines are appended again. Readers of
// the node file therefore have to expect several records of one department.
TEST_F(DepartmentsTest, TheSameDepartmentTwiceIsFiledTwiceWithThePair) {
  auto first = add(DepartmentRequest{});
  auto again = add(DepartmentRequest{});
  ASSERT_EQ(again.reply.rfind(kDone, 0), 0u) << again.reply;
  EXPECT_EQ(again.uid32, first.uid32);
  EXPECT_EQ(again.euid, first.euid);
  EXPECT_EQ(file_lines(company_file(kNip)).size(), 2u);
  EXPECT_EQ(file_lines(company_file(kRegon)).size(), 2u);
  EXPECT_EQ(file_lines(node_file(first.uid32)).size(), 2u);
}

TEST_F(DepartmentsTest, KnownCompanyFileIsReadAndAppendedThroughOneOpen) {
  DepartmentRequest first;
  first.regon = "null";
  ASSERT_EQ(add(first).reply.rfind(kDone, 0), 0u);
  DepartmentRequest second = first;
  second.dep = "D8";
  // The fault is set for the 1000th write call, far beyond what one registration makes, so nothing
  // fails and the hook serves as a counter. It is set after the first registration, which opened
  // the journals and created the company file.
  set_write_fault({1000, ENOSPC, false});
  ASSERT_EQ(add(second).reply.rfind(kDone, 0), 0u);
  // The two journal lines (their files stay open), the company line through the descriptor its
  // lookup opened, and the node file's open and line. A company file opened again would count.
  EXPECT_EQ(write_calls_counted(), 5);
  set_write_fault({});
  EXPECT_EQ(file_lines(company_file(kNip)).size(), 2u);
}

// DEP=1 is the beginning of DEP=12, so a search for the bare text would take one department for
// the other.
TEST_F(DepartmentsTest, DepartmentOneBesideDepartmentTwelveIsAnotherDepartment) {
  DepartmentRequest d;
  d.dep = "12";
  auto twelve = add(d);
  d.dep = "1";
  auto one = add(d);
  ASSERT_EQ(one.reply.rfind(kDone, 0), 0u) << one.reply;
  EXPECT_EQ(one.uid32, twelve.uid32);
  // Digits of the stamps and identifiers are no department either.
  d.dep = "2";
  EXPECT_EQ(add(d).uid32, twelve.uid32);
  d.dep = "9001";
  EXPECT_EQ(add(d).uid32, twelve.uid32);
  // The departments 12, 1, 2 and 9001, one line each; the last two are checked above just by their
  // UID32, and the count shows that they were filed.
  EXPECT_EQ(file_lines(node_file(twelve.uid32)).size(), 4u);
}

TEST_F(DepartmentsTest, ContradictingCompanyIsRefusedBeforeAnyWrite) {
  // D7 is on file under the REGON with another NIP.
  add(DepartmentRequest{});
  const std::string before_regon = read(company_file(kRegon));
  DepartmentRequest d;
  d.nip = kNip2;
  // The answer is incorrect_arguments and not incorrect_qvector because the request is well formed
  // by itself; it is the line on file for D7 that disagrees with it.
  EXPECT_EQ(call(d.text()), kArguments);
  EXPECT_EQ(last_outcome(), RequestOutcome::refused);
  EXPECT_FALSE(exists(company_file(kNip2)));
  EXPECT_EQ(read(company_file(kRegon)), before_regon);
  EXPECT_EQ(file_lines(journal("list_pesel_nod.q")).size(), 1u);
}

TEST_F(DepartmentsTest, RegonOnlyDepartmentOnFileContradictsANipRequest) {
  DepartmentRequest d;
  d.nip = "null";
  add(d);
  // D7 is on file with NIP=null, and null counts as a value that differs from a real NIP, so a
  // number cannot be added to a department by registering it again.
  d.nip = kNip;
  EXPECT_EQ(call(d.text()), kArguments);
  // Another department of that company is taken in through the REGON.
  d.dep = "D8";
  // The request still carries the NIP that D7 was refused with. D8 has no line of its own to
  // disagree with, so the shared REGON is enough to join the company.
  auto r = add(d);
  EXPECT_EQ(r.reply.rfind(kDone, 0), 0u) << r.reply;
}

TEST_F(DepartmentsTest, CompanyFileWithoutUsablePairContradicts) {
  make_dirs(pesel_dir(kNip));
  // A company file that exists but is empty does not make the company a new one: the request is
  // refused instead of getting a pair of its own.
  plant(company_file(kNip), "");
  EXPECT_EQ(call(DepartmentRequest{}.text()), kArguments);
  plant(company_file(kNip), "UID32=null&EUID=null&NAME=W&DEP=D7&NIP=" + kNip + "&REGON=null&\n");
  EXPECT_EQ(call(DepartmentRequest{}.text()), kArguments);
}

TEST_F(DepartmentsTest, FailedDrawForANewCompanyIsNoGenUidBeforeAnyWrite) {
  {
    // Draws fail for as long as this object lives. The inner block ends it, so that the first
    // registration below can draw its pair again.
    FailingDraws failing;
    EXPECT_EQ(call(DepartmentRequest{}.text()),
              "RE=add_department&STATUS=refused&CP=no_gen_UID&");
    EXPECT_EQ(last_outcome(), RequestOutcome::refused);
  }
  expect_nothing_written();
  // A known company's pair is taken over without a draw.
  auto first = add(DepartmentRequest{});
  FailingDraws failing;
  DepartmentRequest d8;
  d8.dep = "D8";
  auto second = add(d8);
  ASSERT_EQ(second.reply.rfind(kDone, 0), 0u) << second.reply;
  EXPECT_EQ(second.uid32, first.uid32);
}

TEST_F(DepartmentsTest, RequestPairIsIgnored) {
  // Written out by hand because DepartmentRequest sends the word null in both fields. The values
  // have a plausible form, yet the reply must carry another pair.
  const std::string text = "OP=add_department&UID32=AAA11111111111111111111111111111&"
                           "EUID=abcdefghijabcdefghijabcdefghijab&NAME=W&DEP=D7&NIP=" +
                           kNip + "&REGON=null&PUID=1&PORTP=2&PORTQ=3&NODES=4&";
  const std::string reply = call(text);
  ASSERT_EQ(reply.rfind(kDone, 0), 0u);
  EXPECT_NE(value_of(reply, "UID32"), "AAA11111111111111111111111111111");
  EXPECT_NE(value_of(reply, "EUID"), "abcdefghijabcdefghijabcdefghijab");
}

TEST_F(DepartmentsTest, MalformedRequestsAreRefusedBeforeAnyWrite) {
  struct Case {
    const char* label;
    std::string text;
  };
  // Gives the text of a default request after one change, so a refusal can be traced to that
  // change.
  auto with = [](auto change) {
    DepartmentRequest d;
    change(d);
    return d.text();
  };
  const std::string base = DepartmentRequest{}.text();
  // Cuts from the separator before the key up to the next one, which stays:
  // "&NAME=Warehouse&DEP=D7&" becomes "&DEP=D7&". The key must be present and must not be the
  // first field, or find returns npos and erase throws.
  auto without = [&](const std::string& key) {
    std::string t = base;
    auto at = t.find("&" + key + "=");
    auto end = t.find('&', at + 1);
    return t.erase(at, end - at);
  };
  // A number may be given as null when the other one is real, but its key has to be there, and
  // NULL in capitals is refused even beside a valid number. In the check digit cases the leading
  // digits call for a final 5: nine fives weighted for a NIP sum to 225, which leaves 5 modulo 11.
  // Ten zeros satisfy that arithmetic and are refused all the same. The number also forms the
  // directory path of its company file, where a slash would lead elsewhere.
  const std::vector<Case> cases = {
      {"no NAME", without("NAME")},
      {"no DEP", without("DEP")},
      {"no NIP key", without("NIP")},
      {"no REGON key", without("REGON")},
      {"no PUID", without("PUID")},
      {"no PORTP", without("PORTP")},
      {"no PORTQ", without("PORTQ")},
      {"no NODES", without("NODES")},
      {"NAME null", with([](auto& d) { d.name = "null"; })},
      {"DEP null", with([](auto& d) { d.dep = "null"; })},
      {"DEP NULL", with([](auto& d) { d.dep = "NULL"; })},
      {"PUID null", with([](auto& d) { d.puid = "null"; })},
      {"NODES null", with([](auto& d) { d.nodes = "null"; })},
      {"both numbers null", with([](auto& d) { d.nip = d.regon = "null"; })},
      {"NIP NULL", with([](auto& d) { d.nip = "NULL"; })},  // read as not given
      {"REGON NULL", with([](auto& d) { d.regon = "NULL"; })},
      {"NIP check digit", with([](auto& d) { d.nip = "N5555555556"; })},
      {"REGON check digit", with([](auto& d) { d.regon = "RN123456786"; })},
      {"NIP N0000000000", with([](auto& d) { d.nip = "N0000000000"; })},
      {"NIP with slash", with([](auto& d) { d.nip = "N55/55/5555"; })},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(call(c.text), kQvector) << c.label;
    EXPECT_EQ(last_outcome(), RequestOutcome::refused) << c.label;
  }
  // One look after the loop covers all the cases, since they share a registry.
  expect_nothing_written();
}

TEST_F(DepartmentsTest, OverLongValuesAreRefusedBeforeAnyWrite) {
  const std::string v40(40, 'x');
  // Two kinds of limit are met here: the width of a single value, 255 characters for NAME and 39
  // for the other fields tried at 40, and the length of the assembled text, which values within
  // their widths can still exceed.
  const std::vector<std::pair<const char*, std::function<void(DepartmentRequest&)>>> cases = {
      {"NAME 256", [](auto& d) { d.name = std::string(256, 'n'); }},
      {"DEP 40", [&](auto& d) { d.dep = v40; }},
      {"PUID 40", [&](auto& d) { d.puid = v40; }},
      {"PORTP 40", [&](auto& d) { d.portp = v40; }},
      {"PORTQ 40", [&](auto& d) { d.portq = v40; }},
      {"NODES 40", [&](auto& d) { d.nodes = v40; }},
      {"NIP 40", [&](auto& d) { d.nip = v40; }},
      {"REGON 40", [&](auto& d) { d.regon = v40; }},
      // The stored lines fit, the done reply with the full record does not.
      {"reply too long", [](auto& d) {
         d.name = std::string(255, 'n');
         d.puid = d.portp = d.portq = d.nodes = std::string(15, '9');
       }},
      // Every value at its width: the node record would pass 510 characters.
      {"record too long", [](auto& d) {
         // The values come to 255 plus 5 times 39, that is 450 characters, and their keys and
         // separators add 38. At 488 the pair no longer fits below the limit.
         d.name = std::string(255, 'n');
         d.dep = d.puid = d.portp = d.portq = d.nodes = std::string(39, '9');
       }},
  };
  for (const auto& [label, change] : cases) {
    DepartmentRequest d;
    change(d);
    EXPECT_EQ(call(d.text()), kQvector) << label;
  }
  std::string text = DepartmentRequest{}.text();
  // The pair in a request is not used, but its width is still checked. The counts 10 and 9 are the
  // lengths of the replaced texts "UID32=null" and "EUID=null".
  EXPECT_EQ(call(text.replace(text.find("UID32=null"), 10, "UID32=" + v40)), kQvector);
  text = DepartmentRequest{}.text();
  EXPECT_EQ(call(text.replace(text.find("EUID=null"), 9, "EUID=" + v40)), kQvector);
  expect_nothing_written();
}

// The accepted side of the limits: one character more in either value, 256 or 40, is refused in
// the test above. The stored name is compared in full, so a cut value would show.
TEST_F(DepartmentsTest, ValuesAtTheirWidthsAreFiled) {
  DepartmentRequest d;
  d.name = std::string(255, 'n');
  d.dep = std::string(39, 'd');
  auto r = add(d);
  ASSERT_EQ(r.reply.rfind(kDone, 0), 0u) << r.reply;
  EXPECT_LE(r.reply.size(), 511u);
  EXPECT_EQ(value_of(file_lines(node_file(r.uid32))[0], "NAME"), d.name);
}

TEST_F(DepartmentsTest, DepDataOfTheLastRecordOfTheDepartment) {
  auto first = add(DepartmentRequest{});
  DepartmentRequest d;
  d.puid = "9100";
  d.nodes = "7";
  add(d);
  d.dep = "D8";
  d.puid = "9200";
  add(d);
  add_ip(first.uid32, "192.168.100.100");
  const std::string reply = dep_data("D7", first.uid32);
  // The node file holds D7 with PUID 9001, D7 with 9100 and D8 with 9200. Index 1 is the later D7
  // record; the reply must take its values and its DATE, passing over both the older record and
  // the file's last line.
  const std::string node_d7 = file_lines(node_file(first.uid32))[1];
  EXPECT_EQ(reply, "RE=get_dep_data&STATUS=done&UID32=" + first.uid32 + "&EUID=" + first.euid +
                       "&DEP=D7&LIP=192.168.100.100&PUID=9100&PORTP=9002&PORTQ=9003&NODES=7&DATE=" +
                       value_of(node_d7, "DATE") + "&");
  EXPECT_EQ(last_outcome(), RequestOutcome::done);
}

TEST_F(DepartmentsTest, DepDataMatchesTheWholeDepField) {
  DepartmentRequest d;
  d.dep = "12";
  auto r = add(d);
  // Without an address each lookup would answer no_file. With one on file, the refusals below are
  // down to the department alone.
  add_ip(r.uid32, "10.0.0.1");
  EXPECT_EQ(dep_data("1", r.uid32), "RE=get_dep_data&STATUS=refused&CP=no_file&");
  EXPECT_EQ(dep_data("9001", r.uid32), "RE=get_dep_data&STATUS=refused&CP=no_file&");
  d.dep = "1";
  d.puid = "7777";
  add(d);
  EXPECT_EQ(value_of(dep_data("1", r.uid32), "PUID"), "7777");
  EXPECT_EQ(value_of(dep_data("12", r.uid32), "PUID"), "9001");
}

TEST_F(DepartmentsTest, DepDataWithoutStampEndsAfterNodes) {
  const std::string u = "QWE12345678901234567890123456789";
  make_dirs(uid32_dir_of(u));
  // The planted record has no DATE, and the reply simply leaves that field out. NODES is treated
  // otherwise: a record without it is answered no_file.
  plant(node_file(u), "UID32=" + u + "&EUID=eeee&NAME=W&DEP=D7&PUID=1&PORTP=2&PORTQ=3&NODES=4&\n");
  add_ip(u, "10.0.0.1");
  EXPECT_EQ(dep_data("D7", u), "RE=get_dep_data&STATUS=done&UID32=" + u +
                                   "&EUID=eeee&DEP=D7&LIP=10.0.0.1&PUID=1&PORTP=2&PORTQ=3&NODES=4&");
}

TEST_F(DepartmentsTest, DepDataRefusals) {
  auto r = add(DepartmentRequest{});
  const std::string no_file = "RE=get_dep_data&STATUS=refused&CP=no_file&";
  // No address yet.
  EXPECT_EQ(dep_data("D7", r.uid32), no_file);
  add_ip(r.uid32, "10.0.0.1");
  // The same question succeeds once the address is filed, so the refusals that follow come from
  // the values they change.
  EXPECT_EQ(dep_data("D7", r.uid32).rfind("RE=get_dep_data&STATUS=done&", 0), 0u);
  // The UID32 names a file, so path pieces and a suffix are tried as well. The longest of these
  // values has 36 characters, which keeps it under the width limit and makes the answer no_file,
  // not incorrect_qvector.
  for (const auto& [dep, uid32] : std::vector<std::pair<std::string, std::string>>{
           {"null", r.uid32},
           {"D7", "null"},
           {"D9", r.uid32},
           {"D7", "KQX17044423150123456789012345678"},
           {"D7", r.uid32.substr(0, 3) + "/../" + r.uid32.substr(3)},
           {"D7", "../" + r.uid32},
           {"D7", r.uid32 + ".q"},
       })
    EXPECT_EQ(dep_data(dep, uid32), no_file) << dep << " " << uid32;
  // A record that lacks a value the data text needs.
  plant(node_file(r.uid32), "UID32=" + r.uid32 + "&EUID=e&NAME=W&DEP=D7&PUID=1&PORTP=2&PORTQ=3&\n");
  EXPECT_EQ(dep_data("D7", r.uid32), no_file);

  // A missing key or a value of 40 characters is a fault of the request itself and has a code
  // apart from that of records not found.
  const std::string qvector = "RE=get_dep_data&STATUS=refused&CP=incorrect_qvector&";
  EXPECT_EQ(call(request("get_dep_data", {{"DEP", "D7"}})), qvector);
  EXPECT_EQ(call(request("get_dep_data", {{"UID32", r.uid32}})), qvector);
  EXPECT_EQ(dep_data(std::string(40, 'd'), r.uid32), qvector);
  EXPECT_EQ(dep_data("D7", std::string(40, 'A')), qvector);
}

}  // namespace
}  // namespace kord::testing

namespace kord::testing {
namespace {

// A company file that is there but cannot be read does not make the company a new one: the
// request is refused, nothing is written, and the reason is logged.
TEST_F(DepartmentsTest, UnreadableCompanyFileIsRefusedNotTakenForANewCompany) {
  // Opening or reading a directory as a file fails even for root, whom permission bits would not
  // stop.
  make_dirs(company_file(kNip));  // a directory where the file belongs
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(call(DepartmentRequest{}.text()),
            "RE=add_department&STATUS=refused&CP=no_file[1]&");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "add_department: " + company_file(kNip) + ": Is a directory\n");
  // expect_nothing_written does not fit here: it wants the NIP path absent, and the directory made
  // above stands there.
  EXPECT_FALSE(exists(company_file(kRegon)));
  EXPECT_FALSE(exists(journal("list_pesel_nod.q")));
  EXPECT_FALSE(exists(journal("list_uid32base.q")));
}

}  // namespace
}  // namespace kord::testing

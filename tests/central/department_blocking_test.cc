// block_department through the dispatcher, with local nodes on loopback.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <regex>
#include <string>

#include "central/commands/dispatcher.h"
#include "tests/central/local_nodes.h"
#include "tests/central/registry_requests.h"
#include "tests/support/storage_fixture.h"

namespace kord::testing {
namespace {

// The success reply is the same whether the block changed some lines or none: a department that no
// line carries also gets it. Tests must therefore look at the files and notices as well as the
// reply. Refusals differ only in the code after CP.
const std::string kDone = "RE=block_department&STATUS=done&";
std::string refused(const std::string& code) {
  return "RE=block_department&STATUS=refused&CP=" + code + "&";
}

// The fixture files departments through the real commands and remembers the pair they were given.
// Anything that needs uid32_ or euid_, such as node_file(uid32_), must come after a registration,
// because both start out empty.
class DepartmentBlockingTest : public StorageTest {
 protected:
  void SetUp() override { use_shared_key_schedule(); }

  // Departments D7 and D8 of one company, both numbers unless told, the node at port.
  void register_company(int port, const std::string& nip = kNip,
                        const std::string& regon = kRegon, const std::string& puid = "") {
    // Each pass overwrites uid32_ and euid_, so the members end up with the pair from the D8
    // reply. An ASSERT in here returns from this helper only; the calling test goes on, so the
    // first failure reported is the one to read.
    for (const char* dep : {"D7", "D8"}) {
      DepartmentRequest d;
      d.dep = dep;
      d.nip = nip;
      d.regon = regon;
      // PUID is where a department's record keeps the port of its node. A caller passes its own
      // text only to file a record whose PUID is not a usable port.
      d.puid = puid.empty() ? std::to_string(port) : puid;
      const std::string reply = call(d.text());
      ASSERT_EQ(reply.rfind("RE=add_department&STATUS=done&", 0), 0u) << reply;
      uid32_ = value_of(reply, "UID32");
      euid_ = value_of(reply, "EUID");
    }
    // The node's host comes from this record and its port from PUID. Without the address a block
    // is refused with no_file[2] before any notice is sent.
    ASSERT_EQ(call(request("add_ip_node", {{"UID32", uid32_}, {"IPNODE", "127.0.0.1"}})),
              "RE=add_ip_node&STATUS=done&");
  }
  // All three fields are always sent, as leaving one out is a malformed request. The text "null"
  // is how a caller leaves one open: as dep it selects the whole company, as nip or regon it makes
  // the block go through the other number.
  std::string block(const std::string& dep, const std::string& nip, const std::string& regon) {
    return call(request("block_department", {{"DEP", dep}, {"NIP", nip}, {"REGON", regon}}));
  }
  std::string notices_file() const { return dir() / "notices.q"; }
  std::vector<std::string> notices() const { return file_lines(notices_file()); }

  // Every line of a file with the EUID of the departments in want_new replaced by new_euid,
  // as it must read after the block; the stamp of a changed line is new.
  static void expect_changed(const std::vector<std::string>& before,
                             const std::vector<std::string>& after,
                             const std::vector<std::string>& changed_deps,
                             const std::string& new_euid) {
    // The size check has to stop the helper, since the loop indexes both vectors with the same i.
    ASSERT_EQ(after.size(), before.size());
    for (std::size_t i = 0; i < before.size(); ++i) {
      // The department is read from the old line, so a changed line must also keep its place in
      // the file.
      const bool changes = std::find(changed_deps.begin(), changed_deps.end(),
                                     value_of(before[i], "DEP")) != changed_deps.end();
      if (!changes) {
        EXPECT_EQ(after[i], before[i]) << i;
        continue;
      }
      // The pattern takes in the ampersands on both sides and the replacement puts them back. The
      // leading one keeps it from matching inside another field name. With the new EUID "abc",
      // "UID32=X&EUID=old&NAME=W&" becomes "UID32=X&EUID=abc&NAME=W&".
      std::string want = std::regex_replace(before[i], std::regex("&EUID=[a-z]+&"),
                                            "&EUID=" + new_euid + "&");
      // The stamp cannot be predicted, so it is cut from the expected line. What is left must be
      // an exact prefix of the new line, which fixes the value and order of the fields before the
      // date, and the remainder must match the stamp pattern as a whole, so nothing may follow it.
      want = std::regex_replace(want, std::regex("DATE=[^&]*&$"), "");
      EXPECT_EQ(after[i].substr(0, want.size()), want) << i;
      EXPECT_TRUE(std::regex_match(after[i].substr(want.size()), std::regex(kStamp))) << after[i];
    }
  }

  std::string uid32_, euid_;
};

// An empty changed list means the block succeeds without touching anything. Otherwise the order
// matters: it is the order in which notices and journal lines are expected.
struct BlockCase {
  const char* label;
  std::string dep, nip, regon;
  std::vector<std::string> changed;
};

class BlockWithNodeTest : public DepartmentBlockingTest,
                          public ::testing::WithParamInterface<BlockCase> {};

TEST_P(BlockWithNodeTest, NewEuidInBothCompanyFilesAndTheNodeFileAndOneNoticePerRecord) {
  const auto& c = GetParam();
  TaloNode node(notices_file());
  ASSERT_TRUE(node.ready());
  register_company(node.port());
  // The snapshots are taken after registration, because filing the departments writes these files
  // too. The journal copies are kept for their length, which marks where the block's own lines
  // begin.
  const auto nip_before = file_lines(company_file(kNip));
  const auto node_before = file_lines(node_file(uid32_));
  const auto dep_journal = file_lines(journal("list_pesel_nod.q"));
  const auto uid_journal = file_lines(journal("list_uid32base.q"));

  EXPECT_EQ(block(c.dep, c.nip, c.regon), kDone);
  EXPECT_EQ(last_outcome(), RequestOutcome::done);

  const auto node_after = file_lines(node_file(uid32_));
  if (c.changed.empty()) {
    // No line carries the department: the files keep their content, no node is told.
    EXPECT_EQ(node_after, node_before);
    EXPECT_EQ(file_lines(company_file(kNip)), nip_before);
    EXPECT_EQ(read(company_file(kRegon)), read(company_file(kNip)));
    EXPECT_TRUE(notices().empty());
    return;
  }
  const std::string new_euid = value_of(node_after[0], "EUID");
  ASSERT_TRUE(is_euid(new_euid)) << new_euid;
  EXPECT_NE(new_euid, euid_);
  expect_changed(node_before, node_after, c.changed, new_euid);
  expect_changed(nip_before, file_lines(company_file(kNip)), c.changed, new_euid);
  // Equality of the whole content includes the stamps: a changed line must be the same in both
  // company files, not stamped separately for each.
  EXPECT_EQ(read(company_file(kRegon)), read(company_file(kNip)));

  std::vector<std::string> want_notices;
  for (const auto& dep : c.changed)
    want_notices.push_back("OP=block_department&DEP=" + dep + "&EUID=" + new_euid + "&");
  // Comparing the whole vector checks the order and the absence of extra notices, not just that
  // each department was named.
  EXPECT_EQ(notices(), want_notices);

  // One more journal line per changed line, each as written to the files.
  const auto dep_journal_after = file_lines(journal("list_pesel_nod.q"));
  const auto uid_journal_after = file_lines(journal("list_uid32base.q"));
  // These two must stop the test on failure, as the loop below reads past the old end of each
  // journal. If a journal held 2 lines before, a block of the whole company must add D7 at index 2
  // and D8 at index 3.
  ASSERT_EQ(dep_journal_after.size(), dep_journal.size() + c.changed.size());
  ASSERT_EQ(uid_journal_after.size(), uid_journal.size() + c.changed.size());
  for (std::size_t i = 0; i < c.changed.size(); ++i) {
    EXPECT_EQ(value_of(dep_journal_after[dep_journal.size() + i], "DEP"), c.changed[i]);
    EXPECT_EQ(value_of(dep_journal_after[dep_journal.size() + i], "EUID"), new_euid);
    EXPECT_EQ(value_of(uid_journal_after[uid_journal.size() + i], "DEP"), c.changed[i]);
    EXPECT_EQ(value_of(uid_journal_after[uid_journal.size() + i], "EUID"), new_euid);
  }
  // The rewrite goes through temporary files beside the originals. None may be left behind in
  // either company directory or in the node directory.
  EXPECT_FALSE(exists(pesel_dir(kNip) + "/tmp.q"));
  EXPECT_FALSE(exists(pesel_dir(kRegon) + "/tmp.q"));
  EXPECT_FALSE(exists(uid32_dir_of(uid32_) + "/TMP"));
}

// The two cases with a single number still expect both company files to change, so the other file
// has to be found from the lines themselves. Labels become part of the test names and must be
// unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Requests, BlockWithNodeTest,
    ::testing::Values(BlockCase{"D7ThroughNip", "D7", kNip, kRegon, {"D7"}},
                      BlockCase{"D7ThroughNipAlone", "D7", kNip, "null", {"D7"}},
                      BlockCase{"D7ThroughRegonAlone", "D7", "null", kRegon, {"D7"}},
                      BlockCase{"WholeCompany", "null", kNip, kRegon, {"D7", "D8"}},
                      BlockCase{"UnknownDepartment", "D9", kNip, kRegon, {}}),
    [](const auto& info) { return std::string(info.param.label); });

// A department filed twice has two node lines: told once per node address, port and DEP.
TEST_F(DepartmentBlockingTest, DepartmentOnSeveralNodeLinesIsToldOncePerNode) {
  TaloNode first(notices_file());
  TaloNode second(dir() / "second.q");
  struct Case {
    const char* label;
    std::string nip, regon;  // a company of its own per case
    std::vector<int> ports;  // of its D7 lines, in filing order
    std::size_t first_told, second_told;
  };
  // The third case is the one that catches a check of neighbouring lines only: with ports A, B, A
  // the two lines for A are not adjacent, yet A must be told once and B once, although three lines
  // change.
  const Case cases[] = {
      {"the same node twice", kNip, kRegon, {first.port(), first.port()}, 1, 0},
      {"two nodes", kNip2, kRegon2, {first.port(), second.port()}, 1, 1},
      {"the same node around another", "N1111111128", "RN111111110",
       {first.port(), second.port(), first.port()}, 1, 1},
  };
  // Both nodes live across the cases, so their notice files are deleted at the start of each one;
  // otherwise the counts would include notices of the case before.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ::unlink(notices_file().c_str());
    ::unlink((dir() / "second.q").c_str());
    // Filing the same department again adds a line and does not replace the earlier one, which is
    // why the node file must hold as many lines as there are ports.
    for (int port : c.ports) {
      DepartmentRequest d;
      d.nip = c.nip;
      d.regon = c.regon;
      d.puid = std::to_string(port);
      const std::string reply = call(d.text());
      ASSERT_EQ(reply.rfind("RE=add_department&STATUS=done&", 0), 0u) << reply;
      uid32_ = value_of(reply, "UID32");
    }
    ASSERT_EQ(call(request("add_ip_node", {{"UID32", uid32_}, {"IPNODE", "127.0.0.1"}})),
              "RE=add_ip_node&STATUS=done&");
    ASSERT_EQ(block("D7", c.nip, c.regon), kDone);
    const auto node_lines = file_lines(node_file(uid32_));
    ASSERT_EQ(node_lines.size(), c.ports.size());
    const std::string new_euid = value_of(node_lines[0], "EUID");
    // Telling a node once does not mean changing one line: each duplicate line must still get the
    // new EUID.
    for (const std::string& line : node_lines) EXPECT_EQ(value_of(line, "EUID"), new_euid);
    const std::string notice = "OP=block_department&DEP=D7&EUID=" + new_euid + "&";
    // A vector built from a count and a notice is empty when the count is 0, so the same
    // comparison also covers a node that must not be told.
    EXPECT_EQ(file_lines(notices_file()), std::vector<std::string>(c.first_told, notice));
    EXPECT_EQ(file_lines(dir() / "second.q"), std::vector<std::string>(c.second_told, notice));
  }
}

// The server's loop sends the notices: the command's first part tells no node and writes
// nothing, and leaves the records it holds until it has answered.
TEST_F(DepartmentBlockingTest, FirstPartLeavesTheNoticesAndTheRecordsItHolds) {
  TaloNode node(notices_file());
  register_company(node.port());
  // D9 under the REGON alone, of another UID32: the company file names it too.
  const std::string other_uid32 = "XYZ12345678901234567890123456789";
  make_dirs(uid32_dir_of(other_uid32));
  plant(company_file(kRegon), read(company_file(kRegon)) + "UID32=" + other_uid32 +
                                  "&EUID=old&NAME=W&DEP=D9&NIP=null&REGON=" + kRegon +
                                  "&DATE=20260101-10:00:00&\n");
  // Taken after the extra line is planted, so any later difference is the work of the first part.
  const auto before = files_below("DISK");
  std::string reply;
  NodeTelling telling;
  const std::string by_regon =
      request("block_department", {{"DEP", "D7"}, {"NIP", "null"}, {"REGON", kRegon}});
  // This calls the dispatcher directly to stop between the two parts. The return value says that
  // the notices are still to be sent, and telling carries what the caller needs for that: the
  // notices, the keys held and the finish step.
  ASSERT_EQ(dispatch(settings(), by_regon, reply, "127.0.0.1", telling), kTellsNodes);
  EXPECT_EQ(telling.op, "block_department");
  ASSERT_EQ(telling.notices.size(), 1u);
  EXPECT_EQ(telling.notices[0].address, "127.0.0.1");
  EXPECT_EQ(telling.notices[0].port, node.port());
  EXPECT_EQ(telling.notices[0].text.rfind("OP=block_department&DEP=D7&EUID=", 0), 0u);
  // The order of the keys is not part of the check, so both lists are sorted. The request names
  // only the REGON, yet the NIP's key is held because the lines name it, and so is the second
  // UID32's, though D9 is not being blocked.
  std::vector<std::string> keys = telling.keys.keys;
  std::sort(keys.begin(), keys.end());
  std::vector<std::string> want = {"P" + kNip, "P" + kRegon, "U" + uid32_, "U" + other_uid32};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(keys, want);
  EXPECT_EQ(files_below("DISK"), before);
  EXPECT_FALSE(exists(notices_file())) << "a node was told by the first part";

  // The rest, given the node's answer, writes what it accepted.
  EXPECT_EQ(telling.finish({true}, reply), 0);
  EXPECT_EQ(reply, kDone);
  // The EUID was already drawn in the first part. The file must carry the one in the notice, not a
  // second draw, or node and files would disagree.
  const std::string new_euid = value_of(telling.notices[0].text, "EUID");
  EXPECT_EQ(value_of(file_lines(node_file(uid32_))[0], "EUID"), new_euid);
}

TEST_F(DepartmentBlockingTest, OldEuidIsRefusedAndTheUserIsBlockedUntilRefiled) {
  TaloNode node(notices_file());
  register_company(node.port());
  UserRequest u;
  u.uid32 = uid32_;
  u.euid = euid_;
  const std::string user_reply = call(u.text());
  const std::string uidp = value_of(user_reply, "UIDP"), euidp = value_of(user_reply, "EUIDP");
  auto check = [&](const std::string& euid) {
    return call(request("check_user",
                        {{"UID32", uid32_}, {"EUID", euid}, {"UIDP", uidp}, {"EUIDP", euidp}}));
  };
  // This first check shows that the user passes before the block, so the refusals below can only
  // come from the changed EUID.
  EXPECT_EQ(check(euid_), "RE=check_user&STATUS=done&");

  ASSERT_EQ(block("D7", kNip, kRegon), kDone);
  const std::string new_euid = value_of(file_lines(node_file(uid32_))[0], "EUID");
  EXPECT_EQ(check(euid_), "RE=check_user&STATUS=refused&CP=blocked_node&");
  // Sending the new EUID does not help, because the user's own record still holds the pair it was
  // filed with.
  EXPECT_EQ(check(new_euid), "RE=check_user&STATUS=refused&CP=blocked_node&");
  // add_usr carries the stored (old) pair forward: still blocked.
  call(u.text());
  EXPECT_EQ(check(new_euid), "RE=check_user&STATUS=refused&CP=blocked_node&");
  // Filed again with the department's new pair, the user passes.
  UserRequest refiled = u;
  // Only the department's EUID changes; the user keeps the same UIDP and EUIDP, so the earlier
  // check can be repeated as it was.
  refiled.euid = new_euid;
  refiled.uidp = uidp;
  refiled.euidp = euidp;
  ASSERT_EQ(call(refiled.text("block_user")), "RE=block_user&STATUS=done&");
  EXPECT_EQ(check(new_euid), "RE=check_user&STATUS=done&");
}

TEST_F(DepartmentBlockingTest, NodeThatRefusesLeavesEveryFileAsItWas) {
  TaloNode node(notices_file(), /*refuse=*/true);
  register_company(node.port());
  const auto before = files_below("DISK");

  EXPECT_EQ(block("D7", kNip, kRegon), refused("no_file[2]"));
  EXPECT_EQ(last_outcome(), RequestOutcome::refused);
  // No node accepted the new EUID: no file may carry it, neither company file, nor the node
  // file, nor a journal, nor a temporary file.
  EXPECT_EQ(files_below("DISK"), before);
  EXPECT_FALSE(exists(notices_file()));

  // The number in brackets depends on how the company was reached. In these tests a request with a
  // NIP gets 1 for the company file and 2 for the node step, while one with the REGON alone gets 3
  // and 4 for the same two failures.
  EXPECT_EQ(block("D7", "null", kRegon), refused("no_file[4]"));
  EXPECT_EQ(files_below("DISK"), before);
}

// Two departments, each told through a node of its own: the first accepts, the second refuses.
// The block answers its refusal, the accepted department carries the new EUID everywhere, the
// other keeps the old one, and a restore gives back every working file byte for byte.
TEST_F(DepartmentBlockingTest, PartlyRefusedBlockAgreesWithWhatTheNodesWereTold) {
  TaloNode accepting(notices_file());
  TaloNode refusing(dir() / "refused.q", /*refuse=*/true);
  for (const auto& [dep, port] : {std::pair{"D7", accepting.port()}, {"D8", refusing.port()}}) {
    DepartmentRequest d;
    d.dep = dep;
    d.puid = std::to_string(port);
    const std::string reply = call(d.text());
    ASSERT_EQ(reply.rfind("RE=add_department&STATUS=done&", 0), 0u) << reply;
    uid32_ = value_of(reply, "UID32");
    euid_ = value_of(reply, "EUID");
  }
  ASSERT_EQ(call(request("add_ip_node", {{"UID32", uid32_}, {"IPNODE", "127.0.0.1"}})),
            "RE=add_ip_node&STATUS=done&");
  const auto nip_before = file_lines(company_file(kNip));
  const auto node_before = file_lines(node_file(uid32_));

  // One refusal is enough for the whole request to be answered as refused, even though D7's change
  // stands. The files, not the reply, show what was accepted.
  EXPECT_EQ(block("null", kNip, kRegon), refused("no_file[2]"));
  ASSERT_EQ(notices().size(), 1u);
  const std::string new_euid = value_of(notices()[0], "EUID");
  EXPECT_EQ(notices()[0], "OP=block_department&DEP=D7&EUID=" + new_euid + "&");
  expect_changed(nip_before, file_lines(company_file(kNip)), {"D7"}, new_euid);
  EXPECT_EQ(read(company_file(kRegon)), read(company_file(kNip)));
  expect_changed(node_before, file_lines(node_file(uid32_)), {"D7"}, new_euid);

  // The snapshot leaves the journals out, since they are the source of a restore and not its
  // result. The two trees have no path in common, so merge drops nothing.
  auto working = [] {
    auto files = files_below("DISK/PESEL");
    files.merge(files_below("DISK/UID32BASE"));
    return files;
  };
  const auto before_restore = working();
  // Only journals that do not exist are created empty; an existing one must keep its lines, as the
  // restore reads them.
  for (const char* j : {"list_pesel_usr.q", "list_pesel_obj.q", "list_start_base.q"})
    if (!exists(journal(j))) plant(journal(j), "");  // as the storage preparation leaves them
  ASSERT_EQ(call("OP=restore_files_local&"), "RE=restore_files_local&STATUS=done&");
  // This holds only if the journals agree with the nodes' answers: had D7's change not been
  // journaled, or D8's been journaled despite the refusal, the restored files would differ.
  EXPECT_EQ(working(), before_restore);
}

TEST_F(DepartmentBlockingTest, NodesThatDoNotConfirmAreRefusals) {
  struct Case {
    const char* label;
    // The cases own their nodes, so every node stays up until the test ends. The pointer also lets
    // a case move when the vector grows.
    std::unique_ptr<FakeNode> node;
    std::string nip, regon;  // a company of its own per case
  };
  using B = FakeNode::Behaviour;
  std::vector<Case> cases;
  cases.push_back({"I love you", std::make_unique<FakeNode>(B::plain_not_understood), kNip, kRegon});
  cases.push_back({"closes without answer", std::make_unique<FakeNode>(B::close_without_answer),
                   kNip2, kRegon2});
  cases.push_back({"short answer", std::make_unique<FakeNode>(B::short_answer), "N1111111128",
                   "RN111111110"});
  // The answer is 504 + 7 = 511 characters long, with the refusal in the last seven. Reading only
  // the beginning of a long reply would take it for an acceptance.
  cases.push_back({"refused at the end of a full reply",
                   std::make_unique<FakeNode>(B::scrambled_text, std::string(504, 'x') + "refused"),
                   "N2222222222", "RN222222220"});
  for (auto& c : cases) {
    register_company(c.node->port(), c.nip, c.regon);
    const std::string node_before = read(node_file(uid32_));
    EXPECT_EQ(block("D7", c.nip, c.regon), refused("no_file[2]")) << c.label;
    EXPECT_EQ(read(node_file(uid32_)), node_before) << c.label;
    // Exactly one notice is expected, so an unclear answer must not lead to a second attempt.
    const auto got = c.node->received();
    ASSERT_EQ(got.size(), 1u) << c.label;
    // The text before the EUID is 32 characters long; the value behind it is drawn anew and cannot
    // be compared.
    EXPECT_EQ(got[0].substr(0, 32), "OP=block_department&DEP=D7&EUID=") << c.label;
  }
}

TEST_F(DepartmentBlockingTest, SilentNodeIsGivenUpAtTheServicesNodeLimit) {
  service().limit_node_exchanges(300);
  FakeNode node(FakeNode::Behaviour::silent);
  register_company(node.port());
  const std::string node_before = read(node_file(uid32_));
  // The clock starts after registration, so only the block is measured. The lower bound shows that
  // the node was really waited for, the upper one that the shortened limit was used.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(block("D7", kNip, kRegon), refused("no_file[2]"));
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, std::chrono::milliseconds(300));
  EXPECT_LT(waited, std::chrono::seconds(5));  // not the 10 s of the default limit
  EXPECT_EQ(read(node_file(uid32_)), node_before);
  EXPECT_EQ(node.received().size(), 1u);
}

TEST_F(DepartmentBlockingTest, FullReplyWithoutRefusalIsAcceptance) {
  // The same length as the long refusal above, 511 characters, but without the word. Together they
  // show that the content decides and not the length.
  FakeNode node(FakeNode::Behaviour::scrambled_text, std::string(511, 'y'));
  register_company(node.port());
  EXPECT_EQ(block("null", kNip, kRegon), kDone);
  // D7 and D8 share the node, but the notices differ by DEP, so it is told twice.
  EXPECT_EQ(node.received().size(), 2u);
}

TEST_F(DepartmentBlockingTest, NodeThatCannotBeReached) {
  // Registration does not contact the node, so it succeeds with nobody listening; the failure
  // first shows in the block.
  register_company(free_port());
  const auto before = files_below("DISK");
  EXPECT_EQ(block("D8", kNip, kRegon), refused("no_file[2]"));
  EXPECT_EQ(files_below("DISK"), before);
}

TEST_F(DepartmentBlockingTest, PuidThatIsNoPortIsRefusedBeforeAnyNotice) {
  for (std::string puid : {"0", "abc"}) {
    TaloNode node(notices_file());
    // The company files are cleared so that the second round files D7 and D8 afresh instead of
    // adding to the lines of the first.
    remove_tree("DISK/PESEL");
    make_dirs("DISK/PESEL");
    // The node is up and its address is filed, so the refusal can only come from the PUID: one
    // value is a number that is no port, the other no number at all.
    register_company(node.port(), kNip, kRegon, puid);
    const std::string node_before = read(node_file(uid32_));
    EXPECT_EQ(block("D7", kNip, kRegon), refused("no_file[2]")) << puid;
    EXPECT_EQ(read(node_file(uid32_)), node_before);
    EXPECT_FALSE(exists(notices_file())) << puid;
  }
}

TEST_F(DepartmentBlockingTest, AddressFileMissingIsNoFile2BeforeAnyNotice) {
  TaloNode node(notices_file());
  register_company(node.port());
  ASSERT_EQ(::unlink(address_file(uid32_).c_str()), 0);
  const auto before = files_below("DISK");
  EXPECT_EQ(block("D7", kNip, kRegon), refused("no_file[2]"));
  EXPECT_EQ(files_below("DISK"), before);
  EXPECT_FALSE(exists(notices_file()));
}

TEST_F(DepartmentBlockingTest, LinesLeftInTemporaryFilesAreNeverTakenOver) {
  TaloNode node(notices_file());
  register_company(node.port());
  // These stand in for files left by an interrupted rewrite. If the block appended to them, the
  // result would hold three lines, one of them with the stale EUID.
  plant(uid32_dir_of(uid32_) + "/TMP", "UID32=" + uid32_ + "&EUID=stale&DEP=D0&\n");
  plant(pesel_dir(kNip) + "/tmp.q", "UID32=" + uid32_ + "&EUID=stale&DEP=D0&\n");
  ASSERT_EQ(block("D7", kNip, kRegon), kDone);
  EXPECT_EQ(file_lines(node_file(uid32_)).size(), 2u);
  EXPECT_EQ(file_lines(company_file(kNip)).size(), 2u);
  EXPECT_EQ(read(node_file(uid32_)).find("stale"), std::string::npos);
  EXPECT_EQ(read(company_file(kNip)).find("stale"), std::string::npos);
}

TEST_F(DepartmentBlockingTest, TwinLinesFiledUnderItsNumberAloneSurvive) {
  TaloNode node(notices_file());
  register_company(node.port());
  // D9 under the REGON alone: it shares the company's pair.
  DepartmentRequest d9;
  d9.dep = "D9";
  // With "null" as NIP the line goes into the REGON's file only, so the two company files now
  // differ: two lines under the NIP, three under the REGON.
  d9.nip = "null";
  d9.puid = std::to_string(node.port());
  ASSERT_EQ(value_of(call(d9.text()), "UID32"), uid32_);
  const auto regon_before = file_lines(company_file(kRegon));
  const auto dep_journal = file_lines(journal("list_pesel_nod.q")).size();

  // The request names both numbers, and D9 must change although the NIP's file does not have it.
  // Leaving it out would keep the old EUID on a department that shares the pair.
  ASSERT_EQ(block("null", kNip, kRegon), kDone);
  const std::string new_euid = value_of(file_lines(node_file(uid32_))[0], "EUID");
  const auto regon_after = file_lines(company_file(kRegon));
  ASSERT_EQ(regon_after.size(), 3u);
  expect_changed(regon_before, regon_after, {"D7", "D8", "D9"}, new_euid);
  EXPECT_EQ(file_lines(company_file(kNip)).size(), 2u);
  // The shared lines are the same in both files; each changed line is journaled once.
  EXPECT_EQ(regon_after[0], file_lines(company_file(kNip))[0]);
  // The two files hold 2 + 3 = 5 changed lines between them, but D7 and D8 are the same record in
  // both, so the journal grows by 3.
  EXPECT_EQ(file_lines(journal("list_pesel_nod.q")).size(), dep_journal + 3);
  EXPECT_EQ(notices().size(), 3u);
}

TEST_F(DepartmentBlockingTest, TwinFileIsFoundThroughEveryLineThatNamesIt) {
  // The selected file's last line is a department filed under that number alone, so it names no
  // twin; the twin's lines of D7 must change all the same.
  struct Case {
    const char* label;
    std::string nip, regon;  // a company of its own per case
    bool through_nip;
  };
  TaloNode node(notices_file());
  for (const Case& c : {Case{"NIP's file ends with a NIP-only line", kNip, kRegon, true},
                        Case{"REGON's file ends with a REGON-only line", kNip2, kRegon2, false}}) {
    register_company(node.port(), c.nip, c.regon);
    DepartmentRequest d9;
    d9.dep = "D9";
    // The extra line is filed under the selected number alone and is added last. A block that took
    // the other number from the last line would read "null" and leave the twin with the old EUID.
    d9.nip = c.through_nip ? c.nip : "null";
    d9.regon = c.through_nip ? "null" : c.regon;
    d9.puid = std::to_string(node.port());
    ASSERT_EQ(value_of(call(d9.text()), "UID32"), uid32_) << c.label;
    const std::string selected = c.through_nip ? c.nip : c.regon;
    const std::string twin = c.through_nip ? c.regon : c.nip;
    const auto twin_before = file_lines(company_file(twin));

    // The second case leaves the NIP out of the request, so the NIP's file can be found only
    // through the lines of D7 and D8.
    ASSERT_EQ(block("D7", c.through_nip ? c.nip : "null", c.regon), kDone) << c.label;
    const auto selected_after = file_lines(company_file(selected));
    const std::string new_euid = value_of(selected_after[0], "EUID");
    ASSERT_NE(new_euid, euid_) << c.label;
    const auto twin_after = file_lines(company_file(twin));
    expect_changed(twin_before, twin_after, {"D7"}, new_euid);
    ASSERT_EQ(twin_after.size(), 2u) << c.label;
    EXPECT_EQ(twin_after[0], selected_after[0]) << c.label;
  }
}

TEST_F(DepartmentBlockingTest, EveryUid32OfTheCompanyFileHasItsNodeFileRewritten) {
  TaloNode node(notices_file());
  const std::string u1 = "AAA11111111111111111111111111111", u2 = "BBB22222222222222222222222222222";
  const std::string port = std::to_string(node.port());
  std::string company;
  for (const auto& [u, dep] : {std::pair{u1, "D7"}, std::pair{u2, "D8"}}) {
    // These files are planted because filing through the command gives departments of one company
    // the same UID32, and this test needs two of them in one company file.
    make_dirs(uid32_dir_of(u));
    plant(node_file(u), "UID32=" + u + "&EUID=old&NAME=W&DEP=" + dep + "&PUID=" + port +
                            "&PORTP=1&PORTQ=2&NODES=3&DATE=20260101-10:00:00&\n");
    plant(address_file(u), "IPADDR=127.0.0.1&\n");
    company += "UID32=" + u + "&EUID=old&NAME=W&DEP=" + dep + "&NIP=null&REGON=" + kRegon +
               "&DATE=20260101-10:00:00&\n";
  }
  make_dirs(pesel_dir(kRegon));
  plant(company_file(kRegon), company);
  ASSERT_EQ(block("null", "null", kRegon), kDone);
  const std::string e1 = value_of(read(node_file(u1)), "EUID");
  EXPECT_TRUE(is_euid(e1));
  // One EUID is drawn for the whole block and not one per UID32, so both node files must end with
  // the same value.
  EXPECT_EQ(value_of(read(node_file(u2)), "EUID"), e1);
  EXPECT_EQ(notices(), (std::vector<std::string>{"OP=block_department&DEP=D7&EUID=" + e1 + "&",
                                                 "OP=block_department&DEP=D8&EUID=" + e1 + "&"}));
}

TEST_F(DepartmentBlockingTest, DepartmentWithAnEmptyCodeIsBlockedThroughTheReferenceNode) {
  // add_department files "DEP=&"; the notice for it then carries the empty code.
  TaloNode node(notices_file());
  DepartmentRequest d;
  d.dep = "";
  d.puid = std::to_string(node.port());
  const std::string reply = call(d.text());
  ASSERT_EQ(reply.rfind("RE=add_department&STATUS=done&", 0), 0u) << reply;
  uid32_ = value_of(reply, "UID32");
  ASSERT_EQ(call(request("add_ip_node", {{"UID32", uid32_}, {"IPNODE", "127.0.0.1"}})),
            "RE=add_ip_node&STATUS=done&");
  // An empty DEP is a code like any other and selects the records filed with it. It is neither
  // "null", which selects the whole company, nor a missing field, which is refused.
  EXPECT_EQ(block("", kNip, kRegon), kDone);
  const std::string new_euid = value_of(file_lines(node_file(uid32_))[0], "EUID");
  EXPECT_EQ(notices(), std::vector<std::string>{"OP=block_department&DEP=&EUID=" + new_euid + "&"});
}

TEST_F(DepartmentBlockingTest, CompanyFilesThatNameNoCompany) {
  EXPECT_EQ(block("D7", kNip, kRegon), refused("no_file[1]"));
  EXPECT_EQ(block("D7", "null", kRegon), refused("no_file[3]"));
  // A company file without a line: no node file is touched.
  TaloNode node(notices_file());
  register_company(node.port());
  const std::string node_before = read(node_file(uid32_));
  // The REGON's file still has its lines, but it is not used instead: with a NIP in the request,
  // an empty file for it is answered like a missing one.
  plant(company_file(kNip), "");
  EXPECT_EQ(block("null", kNip, kRegon), refused("no_file[1]"));
  EXPECT_EQ(read(node_file(uid32_)), node_before);
  EXPECT_EQ(read(company_file(kNip)), "");
  EXPECT_FALSE(exists(notices_file()));
}

TEST_F(DepartmentBlockingTest, FailedDrawIsNoGenUidAndTouchesNothing) {
  TaloNode node(notices_file());
  register_company(node.port());
  const std::string nip = read(company_file(kNip)), regon = read(company_file(kRegon)),
                    nodes = read(node_file(uid32_)), dep_journal = read(journal("list_pesel_nod.q"));
  {
    FailingDraws failing;
    // The draw comes before any write or notice, so a failure leaves nothing to undo; the checks
    // below hold it to that.
    EXPECT_EQ(block("D7", kNip, kRegon), refused("no_gen_UID"));
    EXPECT_EQ(last_outcome(), RequestOutcome::refused);
  }
  EXPECT_EQ(read(company_file(kNip)), nip);
  EXPECT_EQ(read(company_file(kRegon)), regon);
  EXPECT_EQ(read(node_file(uid32_)), nodes);
  EXPECT_EQ(read(journal("list_pesel_nod.q")), dep_journal);
  EXPECT_FALSE(exists(pesel_dir(kNip) + "/tmp.q"));
  EXPECT_FALSE(exists(notices_file()));
}

TEST_F(DepartmentBlockingTest, MalformedRequests) {
  // Two open numbers are not malformed: the request passes the field checks and is refused with a
  // code of its own.
  EXPECT_EQ(block("D7", "null", "null"), refused("no_gen_UID"));
  // No company is registered here, so a well-formed request would be answered no_file[1]. Getting
  // incorrect_qvector shows that the fields are checked before any file is looked up. The last
  // entry shows that only lower-case "null" means the whole company.
  const std::vector<std::string> texts = {
      request("block_department", {{"NIP", kNip}, {"REGON", kRegon}}),
      request("block_department", {{"DEP", "D7"}, {"REGON", kRegon}}),
      request("block_department", {{"DEP", "D7"}, {"NIP", kNip}}),
      request("block_department", {{"DEP", "D7"}, {"NIP", "N5555555556"}, {"REGON", kRegon}}),
      request("block_department", {{"DEP", "D7"}, {"NIP", kNip}, {"REGON", "RN12345678"}}),
      request("block_department", {{"DEP", "D7"}, {"NIP", "N55/55/5555"}, {"REGON", "null"}}),
      request("block_department", {{"DEP", std::string(40, 'd')}, {"NIP", kNip}, {"REGON", kRegon}}),
      request("block_department", {{"DEP", "NULL"}, {"NIP", kNip}, {"REGON", kRegon}}),
  };
  for (const auto& t : texts) EXPECT_EQ(call(t), refused("incorrect_qvector")) << t;
}

}  // namespace
}  // namespace kord::testing

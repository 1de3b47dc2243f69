// block_user_by_central_admin and block_user through the dispatcher, with a local node on
// loopback.

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "central/commands/dispatcher.h"
#include "tests/central/local_nodes.h"
#include "tests/central/registry_requests.h"
#include "tests/support/storage_fixture.h"

namespace kord::testing {
namespace {

const std::string kAdminDone = "RE=block_user_by_central_admin&STATUS=done&";
// Replies are compared whole, so the code is given exactly as the command spells it, brackets
// included, as in incorrect_qvector[2].
std::string admin_refused(const std::string& code) {
  return "RE=block_user_by_central_admin&STATUS=refused&CP=" + code + "&";
}
const std::string kBlockDone = "RE=block_user&STATUS=done&";

// Fixture for both blocking commands. register_user puts a department and a person on file and
// keeps their identifiers in the members below; check, short_record and the tests build requests
// and expected lines from them, so it has to run first. A second call overwrites them, which is
// how the looping tests start a new case. Requests go through call(), apart from one test that
// uses dispatch() to stop between filing the state and telling the node.
class UserBlockingTest : public StorageTest {
 protected:
  void SetUp() override { use_shared_key_schedule(); }

  // A department with its node at port and a user of it.
  void register_user(int port, bool with_address = true, const std::string& puid = "") {
    DepartmentRequest d;
    // PUID carries the port of the department's node, and the block sends its notice there. A
    // given puid replaces it, and port then has no effect.
    d.puid = puid.empty() ? std::to_string(port) : puid;
    const std::string dep_reply = call(d.text());
    uid32_ = value_of(dep_reply, "UID32");
    euid_ = value_of(dep_reply, "EUID");
    // Without this request the department's company has no node address on file, so a block files
    // its state but has nowhere to send the notice.
    if (with_address) {
      ASSERT_EQ(call(request("add_ip_node", {{"UID32", uid32_}, {"IPNODE", "127.0.0.1"}})),
                "RE=add_ip_node&STATUS=done&");
    }
    UserRequest u;
    u.uid32 = uid32_;
    u.euid = euid_;
    // RANGE and ACT are set so that a block has something to drop: the short record it leaves
    // carries neither.
    u.range = "5";
    u.act = "B";
    const std::string reply = call(u.text());
    // ASSERT_EQ may stand only in a function returning void, so the identifiers reach the tests
    // through members. A failure leaves this helper, not the test that called it.
    ASSERT_EQ(reply.rfind("RE=add_usr&STATUS=done&", 0), 0u) << reply;
    uidp_ = value_of(reply, "UIDP");
    euidp_ = value_of(reply, "EUIDP");
  }
  std::string block_by_admin(const std::string& pesel) {
    return call(request("block_user_by_central_admin", {{"PESEL", pesel}}));
  }
  // EUIDP is a parameter while the other identifiers come from the members, so a test can ask with
  // the EUIDP from before a block and with the one after it.
  std::string check(const std::string& euidp) {
    return call(request("check_user",
                        {{"UID32", uid32_}, {"EUID", euid_}, {"UIDP", uidp_}, {"EUIDP", euidp}}));
  }
  std::string notices_file() const { return dir() / "notices.q"; }
  // The short record a block leaves, without its stamp.
  std::string short_record(const std::string& euidp) const {
    // The tests use this as a regular expression with kStamp behind it, so the values must hold no
    // characters special to one. EUIDP is passed in because the admin's block draws it and the
    // test learns it from the file.
    return "UID32=" + uid32_ + "&EUID=" + euid_ + "&UIDP=" + uidp_ + "&EUIDP=" + euidp +
           "&PESEL=" + kPesel + "&DEP=D7&NAME=Jan Kowalski&STAT=user&";
  }
  // The file must hold at least one whole line, since back() on an empty vector is undefined.
  std::string last_line(const std::string& path) const { return file_lines(path).back(); }
  std::vector<std::size_t> journal_sizes() const {
    // The order is fixed, user journal first and UID32 journal second; the tests index it as [0]
    // and [1].
    return {file_lines(journal("list_pesel_usr.q")).size(),
            file_lines(journal("list_uid32base.q")).size()};
  }

  std::string uid32_, euid_, uidp_, euidp_;
};

TEST_F(UserBlockingTest, RegisteredUserGetsANewEuidpInBothFilesAndItsNodeIsTold) {
  TaloNode node(notices_file());
  register_user(node.port());
  // Counted after the registration, which itself adds lines to both journals, so the difference
  // later is the block's own.
  const auto journals = journal_sizes();
  EXPECT_EQ(block_by_admin(kPesel), kAdminDone);
  EXPECT_EQ(last_outcome(), RequestOutcome::done);

  const std::string line = last_line(person_file(kPesel));
  const std::string new_euidp = value_of(line, "EUIDP");
  EXPECT_TRUE(is_euid(new_euidp)) << new_euidp;
  EXPECT_NE(new_euidp, euidp_);
  EXPECT_TRUE(std::regex_match(line, std::regex(short_record(new_euidp) + kStamp))) << line;
  EXPECT_EQ(last_line(user_file(uidp_)), line);
  // One line from add_usr and one from the block: a block appends and leaves the earlier state in
  // the file.
  EXPECT_EQ(file_lines(person_file(kPesel)).size(), 2u);
  EXPECT_EQ(last_line(journal("list_pesel_usr.q")), line);
  EXPECT_EQ(last_line(journal("list_uid32base.q")), line);
  EXPECT_EQ(journal_sizes(), (std::vector<std::size_t>{journals[0] + 1, journals[1] + 1}));
  // Comparing the whole vector also proves that the node was told once. The notice carries the new
  // EUIDP, so it can be sent only after the draw.
  EXPECT_EQ(file_lines(notices_file()),
            std::vector<std::string>{"OP=block_user_by_KORD&PESEL=" + kPesel + "&EUIDP=" +
                                     new_euidp + "&"});

  EXPECT_EQ(check(euidp_), "RE=check_user&STATUS=refused&CP=blocked_user&");
  EXPECT_EQ(check(new_euidp), "RE=check_user&STATUS=done&");
  // A later add_usr files RANGE and ACT again and keeps the new EUIDP.
  UserRequest again;
  // Nothing but RANGE is set here. The person is known by his PESEL, so his identifiers come from
  // the stored line, which is now the block's.
  again.range = "1";
  const std::string readded = call(again.text());
  EXPECT_EQ(value_of(readded, "EUIDP"), new_euidp);
  EXPECT_EQ(value_of(readded, "RANGE"), "1");
}

// The server's loop sends the notice: the first part files the new state, tells nobody, and
// leaves the user's and his department's records held until the node has answered.
TEST_F(UserBlockingTest, FirstPartFilesTheStateAndLeavesTheNotice) {
  TaloNode node(notices_file());
  register_user(node.port());
  std::string reply;
  NodeTelling telling;
  // dispatch() is called directly because the test needs the state between the two parts:
  // kTellsNodes says that telling holds notices still to be sent and that the reply is not settled
  // yet.
  ASSERT_EQ(dispatch(settings(), request("block_user_by_central_admin", {{"PESEL", kPesel}}), reply,
                     "127.0.0.1", telling),
            kTellsNodes);
  const std::string new_euidp = value_of(last_line(person_file(kPesel)), "EUIDP");
  EXPECT_NE(new_euidp, euidp_);
  ASSERT_EQ(telling.notices.size(), 1u);
  EXPECT_EQ(telling.notices[0].address, "127.0.0.1");
  EXPECT_EQ(telling.notices[0].port, node.port());
  EXPECT_EQ(telling.notices[0].text,
            "OP=block_user_by_KORD&PESEL=" + kPesel + "&EUIDP=" + new_euidp + "&");
  // The comparison covers the order too: the person's key first, then the user's UIDP, then the
  // department's UID32.
  EXPECT_EQ(telling.keys.keys,
            (std::vector<std::string>{"P" + kPesel, "U" + uidp_, "U" + uid32_}));
  EXPECT_FALSE(exists(notices_file())) << "the node was told by the first part";
  // finish takes one result per notice and rewrites the reply from it. A result of false gives -1
  // and the refusal, true gives 0 and the done reply; the second call shows that the outcome
  // follows the results passed in, not the call before.
  EXPECT_EQ(telling.finish({false}, reply), -1);
  EXPECT_EQ(reply, admin_refused("no_connect_TALO"));
  EXPECT_EQ(telling.finish({true}, reply), 0);
  EXPECT_EQ(reply, kAdminDone);
}

TEST_F(UserBlockingTest, NodeNotConfirmingIsNoConnectTaloWithTheNewStateOnFile) {
  struct Case {
    const char* label;
    bool refuse, with_address;
  };
  for (const Case& c : {Case{"node refuses", true, true}, Case{"no address file", false, false}}) {
    // A known person would keep his stored identifiers, so the person area is emptied to make each
    // pass register him anew.
    remove_tree("DISK/PESEL");
    make_dirs("DISK/PESEL");
    TaloNode node(notices_file(), c.refuse);
    register_user(node.port(), c.with_address);
    // A refused reply here does not mean that nothing changed: the lines below find the new EUIDP
    // in the person file, the user file and the journal.
    EXPECT_EQ(block_by_admin(kPesel), admin_refused("no_connect_TALO")) << c.label;
    const std::string line = last_line(person_file(kPesel));
    EXPECT_NE(value_of(line, "EUIDP"), euidp_) << c.label;
    EXPECT_EQ(last_line(user_file(uidp_)), line) << c.label;
    EXPECT_EQ(last_line(journal("list_pesel_usr.q")), line) << c.label;
    EXPECT_FALSE(exists(notices_file())) << c.label;
  }
}

TEST_F(UserBlockingTest, NodesThatDoNotAnswerAreNoConnectTalo) {
  FakeNode silent(FakeNode::Behaviour::close_without_answer);
  register_user(silent.port());
  EXPECT_EQ(block_by_admin(kPesel), admin_refused("no_connect_TALO"));
  // One request received means that the block does not ask again when the node closes without an
  // answer.
  EXPECT_EQ(silent.received().size(), 1u);
  remove_tree("DISK/PESEL");
  make_dirs("DISK/PESEL");
  // No node is started on this port, so the connection itself fails, where the silent node above
  // accepted the request first.
  register_user(free_port());
  EXPECT_EQ(block_by_admin(kPesel), admin_refused("no_connect_TALO"));
}

TEST_F(UserBlockingTest, FailedDrawIsTheDoubledReGenErrorAndWritesNothing) {
  TaloNode node(notices_file());
  register_user(node.port());
  // Whole contents are kept, not line counts, so that a changed byte in either file would show as
  // well.
  const std::string person = read(person_file(kPesel)), user = read(user_file(uidp_));
  const auto journals = journal_sizes();
  {
    // Draws fail while this object lives, so the registration has to be finished before it and the
    // inner block limits it to the one request.
    FailingDraws failing;
    EXPECT_EQ(block_by_admin(kPesel),
              "RE==block_user_by_central_admin&STATUS=refused&gen_error&");
    EXPECT_EQ(last_outcome(), RequestOutcome::refused);
  }
  EXPECT_EQ(read(person_file(kPesel)), person);
  EXPECT_EQ(read(user_file(uidp_)), user);
  EXPECT_EQ(journal_sizes(), journals);
  EXPECT_FALSE(exists(notices_file()));
}

TEST_F(UserBlockingTest, PuidThatIsNoPortIsNoConnectTaloWithoutANotice) {
  for (const std::string puid : {"0", "abc"}) {
    remove_tree("DISK/PESEL");
    make_dirs("DISK/PESEL");
    // The node listens and its address is on file, so a missing notice can come only from the
    // PUID.
    TaloNode node(notices_file());
    register_user(node.port(), true, puid);
    EXPECT_EQ(block_by_admin(kPesel), admin_refused("no_connect_TALO")) << puid;
    EXPECT_NE(value_of(last_line(person_file(kPesel)), "EUIDP"), euidp_) << puid;
    EXPECT_FALSE(exists(notices_file())) << puid;
  }
}

TEST_F(UserBlockingTest, PersonsWithoutAFileAreRefusedAndNothingIsWritten) {
  TaloNode node(notices_file());
  register_user(node.port());
  const auto journals = journal_sizes();
  // The values with a slash and with a dot have eleven characters like a proper PESEL, so it is
  // not their length that refuses them. Each gives no_file, the same answer as a number nobody is
  // filed under.
  for (const std::string& pesel : {kPesel2, std::string("8001011234"), std::string("8001/112340"),
                                   std::string("80010.12340")})
    EXPECT_EQ(block_by_admin(pesel), admin_refused("no_file")) << pesel;
  // A missing PESEL and one of 40 characters are refused with another code, before the person file
  // is looked for.
  EXPECT_EQ(call("OP=block_user_by_central_admin&"), admin_refused("incorrect_qvector[1]"));
  EXPECT_EQ(block_by_admin(std::string(40, '8')), admin_refused("incorrect_qvector[1]"));
  EXPECT_EQ(journal_sizes(), journals);
  EXPECT_FALSE(exists(notices_file()));
}

TEST_F(UserBlockingTest, PersonFileWhoseLastLineCarriesAnotherNumber) {
  TaloNode node(notices_file());
  register_user(node.port());
  const std::string content = read(person_file(kPesel));
  // The first line is copied with the other number and appended, so the right number still stands
  // above it and the refusal shows that the last line decides. The line feed is needed: without it
  // the copy would be a torn line and passed over.
  plant(person_file(kPesel), content + std::regex_replace(file_lines(person_file(kPesel))[0],
                                                          std::regex(kPesel), kPesel2) +
                                 "\n");
  const std::string before = read(person_file(kPesel));
  EXPECT_EQ(block_by_admin(kPesel), admin_refused("incorrect_qvector[2]"));
  EXPECT_EQ(read(person_file(kPesel)), before);
  // A person file without a line names nobody either.
  plant(person_file(kPesel), "");
  // An empty file differs from a missing one, which gives no_file.
  EXPECT_EQ(block_by_admin(kPesel), admin_refused("incorrect_qvector[2]"));
  EXPECT_EQ(read(person_file(kPesel)), "");
}

TEST_F(UserBlockingTest, BlockUserFilesTheGivenStateWithoutAStoredPerson) {
  UserRequest u;
  u.uid32 = "QWE12345678901234567890123456789";
  u.euid = std::string(32, 'e');
  u.uidp = "ASD12345678901234567890123456789";
  u.euidp = std::string(32, 'p');
  // Sent but not filed: the expected line below has no RANGE, as in the record of the admin's
  // block.
  u.range = "7";
  EXPECT_EQ(call(u.text("block_user")), kBlockDone);
  EXPECT_EQ(last_outcome(), RequestOutcome::done);
  const std::string want = "UID32=" + u.uid32 + "&EUID=" + u.euid + "&UIDP=" + u.uidp +
                           "&EUIDP=" + u.euidp + "&PESEL=" + kPesel +
                           "&DEP=D7&NAME=Jan Kowalski&STAT=user&";
  const auto person = file_lines(person_file(kPesel));
  ASSERT_EQ(person.size(), 1u);
  EXPECT_TRUE(std::regex_match(person[0], std::regex(want + kStamp))) << person[0];
  // The files are compared byte for byte with the one-line person file, so the same stamp stands
  // in all of them and none holds a second line.
  EXPECT_EQ(read(user_file(u.uidp)), read(person_file(kPesel)));
  EXPECT_EQ(read(journal("list_pesel_usr.q")), read(person_file(kPesel)));
  EXPECT_EQ(read(journal("list_uid32base.q")), read(person_file(kPesel)));
}

TEST_F(UserBlockingTest, BlockUserOverAStoredPersonAndWithTheStoredEuidp) {
  TaloNode node(notices_file());
  register_user(node.port());
  UserRequest u;
  u.uid32 = uid32_;
  u.euid = euid_;
  u.uidp = uidp_;
  // block_user files the EUIDP it is given, where the admin's command draws one, so the test can
  // choose a value and know it beforehand.
  u.euidp = std::string(32, 'z');
  ASSERT_EQ(call(u.text("block_user")), kBlockDone);
  EXPECT_EQ(value_of(last_line(user_file(uidp_)), "EUIDP"), u.euidp);
  EXPECT_EQ(check(euidp_), "RE=check_user&STATUS=refused&CP=blocked_user&");
  EXPECT_EQ(check(u.euidp), "RE=check_user&STATUS=done&");
  // The same EUIDP again: still current.
  ASSERT_EQ(call(u.text("block_user")), kBlockDone);
  EXPECT_EQ(check(u.euidp), "RE=check_user&STATUS=done&");
  // The node is running and has an address, yet it hears nothing: block_user tells no node, unlike
  // the admin's command.
  EXPECT_FALSE(exists(notices_file()));
}

TEST_F(UserBlockingTest, BlockUserRefusals) {
  // Starts from a request that would be accepted and changes one field, so each refusal can be put
  // down to that field.
  auto with = [](auto change) {
    UserRequest u;
    u.uid32 = "QWE12345678901234567890123456789";
    u.euid = std::string(32, 'e');
    u.uidp = "ASD12345678901234567890123456789";
    u.euidp = std::string(32, 'p');
    change(u);
    return u.text("block_user");
  };
  const std::string no_file = "RE=block_user&STATUS=refused&CP=no_file&";
  const std::string qvector = "RE=block_user&STATUS=refused&CP=incorrect_qvector&";
  // Two refusals are kept apart: no_file when the UIDP gives no usable path, incorrect_qvector
  // when a value is malformed, too long or missing. The last text has no STAT key.
  const std::vector<std::pair<std::string, std::string>> cases = {
      // UIDPs without a letter directory in the UID32 area, or that form no path.
      {with([](auto& u) { u.uidp = "1SD12345678901234567890123456789"; }), no_file},
      {with([](auto& u) { u.uidp = "ASD/../12345"; }), no_file},
      {with([](auto& u) { u.uidp = "AS"; }), no_file},
      {with([](auto& u) { u.uidp = "null"; }), no_file},
      {with([](auto& u) { u.pesel = "80010112341"; }), qvector},
      {with([](auto& u) { u.name = std::string(256, 'n'); }), qvector},
      {with([](auto& u) { u.euidp = std::string(40, 'p'); }), qvector},
      {with([](auto& u) { u.stat = "NULL"; }), qvector},
      {"OP=block_user&UID32=a&EUID=b&UIDP=c&EUIDP=d&PESEL=" + kPesel + "&DEP=e&NAME=f&", qvector},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(call(text), want) << text;
  // The no_file cases carry a good PESEL, so a missing person file shows that the UIDP is checked
  // before the first write.
  EXPECT_FALSE(exists(person_file(kPesel)));
  EXPECT_FALSE(exists(journal("list_pesel_usr.q")));
}

}  // namespace
}  // namespace kord::testing

// talo_node: its answers to the central server's notices, in process and as the real program
// on loopback.

#include "node/talo_node.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "tests/central/local_nodes.h"
#include "tests/support/frame_client.h"
#include "tests/support/scratch.h"

namespace kord::testing {
namespace {

// Exactly 32 lowercase characters: the cases below refuse the same text at 31 and at 33, and also
// at 32 when the last one is a capital K.
const std::string kEuid(32, 'k');
// The last digit is a check digit: with the weights 1, 3, 7, 9 repeated, the first ten digits give
// 8+9+3+7+18+3+12 = 60, so it must be 0. The same number ending in 1 is therefore the refused
// case.
const std::string kPesel = "80010112340";

class TaloNodeAnswerTest : public ::testing::Test {
 protected:
  ScratchDir dir_;
  // Members are initialised in the order they are declared, so dir_ must stay above this one: the
  // lambda reads it to build the journal path. GoogleTest makes a new fixture for each test, so a
  // change to options_ does not reach the next test.
  talo::NodeOptions options_ = [this] {
    talo::NodeOptions o;
    o.journal = dir_ / "journal.q";
    return o;
  }();
};

TEST_F(TaloNodeAnswerTest, NoticesAndTheirAnswers) {
  struct Case {
    std::string request, reply;
    bool journaled;
  };
  const std::string dep_ok = "RE=block_department&STATUS=done&";
  const std::string dep_bad = "RE=block_department&STATUS=refused&CP=incorrect_qvector&";
  const std::string usr_ok = "RE=block_user_by_KORD&STATUS=done&";
  const std::string usr_bad = "RE=block_user_by_KORD&STATUS=refused&CP=incorrect_qvector&";
  // DEP and EUID may come in either order. An empty DEP is accepted, while a missing one or the
  // word null is refused. A new case has to set journaled to match its reply, since the journal is
  // compared as a whole.
  const std::vector<Case> cases = {
      {"OP=block_department&DEP=D7&EUID=" + kEuid + "&", dep_ok, true},
      {"OP=block_department&EUID=" + kEuid + "&DEP=12&", dep_ok, true},
      {"OP=block_department&DEP=D7&", dep_bad, false},
      {"OP=block_department&EUID=" + kEuid + "&", dep_bad, false},
      {"OP=block_department&DEP=null&EUID=" + kEuid + "&", dep_bad, false},
      {"OP=block_department&DEP=&EUID=" + kEuid + "&", dep_ok, true},
      {"OP=block_department&DEP=" + std::string(40, 'd') + "&EUID=" + kEuid + "&", dep_bad, false},
      {"OP=block_department&DEP=D7&EUID=" + std::string(31, 'k') + "&", dep_bad, false},
      {"OP=block_department&DEP=D7&EUID=" + std::string(31, 'k') + "K&", dep_bad, false},
      {"OP=block_user_by_KORD&PESEL=" + kPesel + "&EUIDP=" + kEuid + "&", usr_ok, true},
      {"OP=block_user_by_KORD&PESEL=80010112341&EUIDP=" + kEuid + "&", usr_bad, false},
      {"OP=block_user_by_KORD&PESEL=" + kPesel + "&", usr_bad, false},
      {"OP=block_user_by_KORD&PESEL=" + kPesel + "&EUIDP=" + kEuid + "x&", usr_bad, false},
      // The journal holds one notice a line: a text that would add a line of its own is refused.
      {"OP=block_department&DEP=D7&EUID=" + kEuid + "&\nOP=block_department&DEP=D9&EUID=" +
           kEuid + "&",
       dep_bad, false},
      {"OP=block_user_by_KORD&PESEL=" + kPesel + "&EUIDP=" + kEuid + "&\r", usr_bad, false},
      {"TEST=H00&", "REPLY=talo_node&", false},
  };
  // All cases write to the same journal, so the expected text grows in case order: four accepted
  // notices, four lines.
  std::string want_journal;
  for (const auto& c : cases) {
    std::string reply;
    // The return value says whether the request was one for this node, and the reply carries the
    // verdict; a refused notice still returns true.
    ASSERT_TRUE(talo::answer(c.request, options_, reply)) << c.request;
    EXPECT_EQ(reply, c.reply) << c.request;
    if (c.journaled) want_journal += c.request + "\n";
  }
  EXPECT_EQ(read_file_or_empty(options_.journal), want_journal);
}

TEST_F(TaloNodeAnswerTest, OtherRequestsAreNotTaken) {
  // The operation must match whole and in exact case: block_user is just the start of
  // block_user_by_KORD, and Block_department differs by one capital.
  for (const std::string& r : {std::string("OP=block_user&PESEL=" + kPesel + "&"),
                               std::string("OP=Block_department&DEP=D7&EUID=" + kEuid + "&"),
                               std::string("DEP=D7&EUID=" + kEuid + "&"), std::string("")}) {
    std::string reply;
    EXPECT_FALSE(talo::answer(r, options_, reply)) << r;
  }
  EXPECT_FALSE(exists(options_.journal));
}

TEST_F(TaloNodeAnswerTest, RefusingNodeRefusesEveryNotice) {
  // Both notices below are well formed and would be done without this flag, so the refusal comes
  // from the option and not from their contents.
  options_.refuse = true;
  std::string reply;
  ASSERT_TRUE(talo::answer("OP=block_department&DEP=D7&EUID=" + kEuid + "&", options_, reply));
  EXPECT_EQ(reply, "RE=block_department&STATUS=refused&CP=node_refuses&");
  ASSERT_TRUE(talo::answer("OP=block_user_by_KORD&PESEL=" + kPesel + "&EUIDP=" + kEuid + "&",
                           options_, reply));
  EXPECT_EQ(reply, "RE=block_user_by_KORD&STATUS=refused&CP=node_refuses&");
  EXPECT_FALSE(exists(options_.journal));
}

TEST_F(TaloNodeAnswerTest, JournalThatCannotBeWrittenIsARefusal) {
  // The parent directories do not exist, which stops the file from being created even when the
  // tests run as root; permission bits alone would not.
  options_.journal = dir_ / "no/such/dir/journal.q";
  std::string reply;
  ASSERT_TRUE(talo::answer("OP=block_department&DEP=D7&EUID=" + kEuid + "&", options_, reply));
  EXPECT_EQ(reply, "RE=block_department&STATUS=refused&CP=no_file&");
}

TEST(TaloNodeArguments, OptionsAndMisuse) {
  talo::NodeOptions o;
  std::string problem;
  ASSERT_TRUE(talo::parse_arguments({"--port", "9100", "--keys", "k.config", "--journal", "j.q",
                                     "--refuse"},
                                    &o, &problem));
  EXPECT_EQ(o.port, 9100);
  EXPECT_EQ(o.keys, "k.config");
  EXPECT_EQ(o.journal, "j.q");
  EXPECT_TRUE(o.refuse);
  // 0 and 65536 lie just outside the valid ports 1 to 65535, and 80a has a valid number with a
  // letter left over. The first element spells out its type so that the list's element type can be
  // deduced.
  for (const std::vector<std::string>& bad :
       {std::vector<std::string>{"--port"}, {"--port", "0"}, {"--port", "65536"},
        {"--port", "80a"}, {"--journal"}, {"--loud"}}) {
    talo::NodeOptions x;
    EXPECT_FALSE(talo::parse_arguments(bad, &x, &problem)) << bad[0];
  }
  std::ostringstream out, err;
  EXPECT_EQ(talo::run({"--bogus"}, out, err), 2);
  EXPECT_NE(err.str().find("usage: talo_node"), std::string::npos);
}

TEST(TaloNodeProgram, AnswersOverLoopbackAndJournalsInOrder) {
  use_shared_key_schedule();
  ScratchDir dir(false);
  const std::string journal = dir / "notices.q";
  TaloNode node(journal);
  ASSERT_TRUE(node.ready());
  const std::string first = "OP=block_department&DEP=D7&EUID=" + kEuid + "&";
  const std::string second = "OP=block_user_by_KORD&PESEL=" + kPesel + "&EUIDP=" + kEuid + "&";
  // Each call waits for its reply before the next is sent, which fixes the order of the two
  // journal lines checked at the end.
  EXPECT_EQ(ask_loopback(node.port(), first), "RE=block_department&STATUS=done&");
  EXPECT_EQ(ask_loopback(node.port(), second), "RE=block_user_by_KORD&STATUS=done&");
  // Anything else: the plain "I love you.", no reply text.
  EXPECT_EQ(ask_loopback(node.port(), "OP=get_node&UID32=A&DEP=B&"), std::nullopt);
  EXPECT_EQ(read_file_or_empty(journal), first + "\n" + second + "\n");
}

TEST(TaloNodeProgram, RefusingProgram) {
  use_shared_key_schedule();
  ScratchDir dir(false);
  TaloNode node(dir / "notices.q", /*refuse=*/true);
  ASSERT_TRUE(node.ready());
  // The notice is valid, so this shows the flag reaching the running program and giving the same
  // reply as the in-process test.
  EXPECT_EQ(ask_loopback(node.port(), "OP=block_department&DEP=D7&EUID=" + kEuid + "&"),
            "RE=block_department&STATUS=refused&CP=node_refuses&");
  EXPECT_FALSE(exists(dir / "notices.q"));
}

}  // namespace
}  // namespace kord::testing

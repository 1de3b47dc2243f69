// add_usr and check_user through the dispatcher, on a fresh registry per test.

#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <string>

#include "tests/central/registry_requests.h"
#include "tests/support/storage_fixture.h"

namespace kord::testing {
namespace {

// This is the exact text in front of the filed line: the tests cut it off with
// substr(kUsrDone.size()) and compare the rest with the files.
const std::string kUsrDone = "RE=add_usr&STATUS=done&";
const std::string kUsrQvector = "RE=add_usr&STATUS=refused&CP=incorrect_qvector&";
const std::string kCheckDone = "RE=check_user&STATUS=done&";
// blocked_node answers a wrong EUID and also a user or department without a usable record.
// blocked_user is left for an EUIDP that differs when the rest agrees.
const std::string kBlockedNode = "RE=check_user&STATUS=refused&CP=blocked_node&";
const std::string kBlockedUser = "RE=check_user&STATUS=refused&CP=blocked_user&";

// A reply of add_usr taken apart. The whole text is kept beside the identifiers because the tests
// also compare it with the file contents.
struct User {
  std::string reply, uid32, euid, uidp, euidp;
};

// Fixture that files one department before each test and keeps its UID32 and EUID. user_request()
// fills them into a request, add() sends it and takes the reply apart, and check() asks about the
// result. The change_ helpers write records straight into the files, so a blocked state can be
// tested without running a blocking command.
class UsersTest : public StorageTest {
 protected:
  void SetUp() override {
    const std::string reply = call(DepartmentRequest{}.text());
    // This registration leaves one line in the UID32 journal, which the tests count: one line
    // there means that no user was filed.
    ASSERT_EQ(reply.rfind("RE=add_department&STATUS=done&", 0), 0u) << reply;
    uid32_ = value_of(reply, "UID32");
    euid_ = value_of(reply, "EUID");
  }
  UserRequest user_request() const {
    UserRequest u;
    u.uid32 = uid32_;
    u.euid = euid_;
    return u;
  }
  User add(const UserRequest& u) {
    User r;
    r.reply = call(u.text());
    r.uid32 = value_of(r.reply, "UID32");
    r.euid = value_of(r.reply, "EUID");
    r.uidp = value_of(r.reply, "UIDP");
    r.euidp = value_of(r.reply, "EUIDP");
    return r;
  }
  std::string check(const std::string& uid32, const std::string& euid, const std::string& uidp,
                    const std::string& euidp) {
    return call(request("check_user",
                        {{"UID32", uid32}, {"EUID", euid}, {"UIDP", uidp}, {"EUIDP", euidp}}));
  }
  std::string check(const User& u) { return check(u.uid32, u.euid, u.uidp, u.euidp); }
  // The department record as blocking leaves it: the same department with a new EUID.
  void change_department_euid(const std::string& dep, const std::string& new_euid) {
    // The record is appended and the old one stays, so it takes effect because the department's
    // latest line counts. Its line feed is needed, since a last line without one is no record.
    std::string line = "UID32=" + uid32_ + "&EUID=" + new_euid + "&NAME=Warehouse&DEP=" + dep +
                       "&PUID=9001&PORTP=9002&PORTQ=9003&NODES=2&DATE=20260101-10:00:00&\n";
    plant(node_file(uid32_), read(node_file(uid32_)) + line);
  }
  void change_user_euidp(const User& u, const std::string& new_euidp) {
    std::string line = "UID32=" + u.uid32 + "&EUID=" + u.euid + "&UIDP=" + u.uidp + "&EUIDP=" +
                       new_euidp + "&PESEL=" + kPesel +
                       "&DEP=D7&NAME=Jan Kowalski&STAT=user&DATE=20260101-10:00:00&\n";
    // Both files need the line: check_user reads the user file, while add_usr takes a known
    // person's state from the person file. With one of them left out, the two commands would
    // disagree on the current EUIDP.
    plant(user_file(u.uidp), read(user_file(u.uidp)) + line);
    plant(person_file(kPesel), read(person_file(kPesel)) + line);
  }

  std::string uid32_, euid_;
};

TEST_F(UsersTest, NewPersonGetsAFreshPairAndOneLineInEveryFile) {
  UserRequest req = user_request();
  // The request brings a pair of its own to show that it is not used: a new person gets drawn
  // values, whatever was sent.
  req.uidp = "ABC11111111111111111111111111111";
  req.euidp = "abcdefghijabcdefghijabcdefghijab";
  req.range = "7";
  req.act = "B";
  auto u = add(req);
  ASSERT_EQ(u.reply.rfind(kUsrDone, 0), 0u) << u.reply;
  EXPECT_EQ(last_outcome(), RequestOutcome::done);
  EXPECT_TRUE(is_uid32(u.uidp)) << u.uidp;
  EXPECT_TRUE(is_euid(u.euidp)) << u.euidp;
  EXPECT_NE(u.uidp, req.uidp);
  EXPECT_NE(u.euidp, req.euidp);
  const std::string line = u.reply.substr(kUsrDone.size());
  EXPECT_TRUE(std::regex_match(
      line, std::regex("UID32=" + uid32_ + "&EUID=" + euid_ + "&UIDP=" + u.uidp + "&EUIDP=" +
                       u.euidp + "&PESEL=" + kPesel +
                       "&DEP=D7&NAME=Jan Kowalski&STAT=user&RANGE=7&ACT=B&" + kStamp)))
      << line;
  // Whole contents are compared, so a second line or a missing line feed would fail. The reply
  // carries the line without its line feed, hence the one added here.
  EXPECT_EQ(read(person_file(kPesel)), line + "\n");
  EXPECT_EQ(read(user_file(u.uidp)), line + "\n");
  EXPECT_EQ(read(journal("list_pesel_usr.q")), line + "\n");
  // The UID32 journal holds the department's node record, then the user's line.
  const auto uid32_journal = file_lines(journal("list_uid32base.q"));
  ASSERT_EQ(uid32_journal.size(), 2u);
  EXPECT_EQ(uid32_journal[1], line);
}

TEST_F(UsersTest, KnownPersonKeepsHisStoredStateAndTakesOnlyTheStatus) {
  auto first = add(user_request());
  // Every identifier and detail differs from the stored ones except the PESEL, which alone decides
  // who is meant.
  UserRequest again;
  again.uid32 = "ZZZ99999999999999999999999999999";
  again.euid = "zzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzz";
  again.dep = "D9";
  again.name = "Other";
  again.stat = "admin";
  auto second = add(again);
  ASSERT_EQ(second.reply.rfind(kUsrDone, 0), 0u) << second.reply;
  EXPECT_EQ(second.uid32, uid32_);
  EXPECT_EQ(second.euid, euid_);
  EXPECT_EQ(second.uidp, first.uidp);
  EXPECT_EQ(second.euidp, first.euidp);
  EXPECT_EQ(value_of(second.reply, "DEP"), "D7");
  EXPECT_EQ(value_of(second.reply, "NAME"), "Jan Kowalski");
  EXPECT_EQ(value_of(second.reply, "STAT"), "admin");
  // The second add_usr appends a full line, so the earlier state stays readable above it.
  EXPECT_EQ(file_lines(person_file(kPesel)).size(), 2u);
  EXPECT_EQ(file_lines(user_file(first.uidp)).size(), 2u);
  EXPECT_EQ(file_lines(journal("list_pesel_usr.q")).size(), 2u);
}

TEST_F(UsersTest, StatusRangeAndActByRole) {
  struct Case {
    std::string stat, range, act;            // "<absent>" leaves the key out
    std::string want_stat, want_range, want_act;
  };
  // An admin gets RANGE 11111111 whatever was sent, and ACT A when it is absent or null. Any other
  // status, ADMIN in capitals included, is filed as user; his RANGE and ACT stay as sent, or
  // become null when absent.
  const std::vector<Case> cases = {
      {"admin", "5", "<absent>", "admin", "11111111", "A"},
      {"admin", "<absent>", "X", "admin", "11111111", "X"},
      {"admin", "null", "null", "admin", "11111111", "A"},
      {"ADMIN", "5", "<absent>", "user", "5", "null"},
      {"user", "<absent>", "<absent>", "user", "null", "null"},
      {"guest", "3", "Q", "user", "3", "Q"},
      {"null", "3", "Q", "user", "3", "Q"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Nine fixed digits and the counter make the ten digits in front of the check digit, so n must
    // stay below 10; a tenth case is the last that fits.
    UserRequest req = user_request();
    // A new person each time, the check digit computed below.
    std::string p = "123456780" + std::to_string(n++);
    const int w[] = {9, 7, 3, 1, 9, 7, 3, 1, 9, 7};
    int s = 0;
    // The weighted sum modulo 10 is the check digit. The fixed digits give 152 and the counter
    // adds 7 times n: n = 0 gives 152 and digit 2, so 12345678002, and n = 1 gives 159 and digit
    // 9.
    for (int i = 0; i < 10; ++i) s += (p[i] - '0') * w[i];
    req.pesel = p + std::to_string(s % 10);
    req.stat = c.stat;
    req.range = c.range;
    req.act = c.act;
    auto u = add(req);
    ASSERT_EQ(u.reply.rfind(kUsrDone, 0), 0u) << u.reply;
    EXPECT_EQ(value_of(u.reply, "STAT"), c.want_stat) << c.stat;
    EXPECT_EQ(value_of(u.reply, "RANGE"), c.want_range) << c.stat << c.range;
    EXPECT_EQ(value_of(u.reply, "ACT"), c.want_act) << c.stat << c.act;
    // Holds because the person is new: for a known one the file would have earlier lines too.
    EXPECT_EQ(read(person_file(req.pesel)), u.reply.substr(kUsrDone.size()) + "\n");
  }
}

TEST_F(UsersTest, MalformedAndOverLongRequestsAreRefusedBeforeAnyWrite) {
  const std::string base = user_request().text();
  auto without = [&](const std::string& key) {
    std::string t = base;
    // The leading ampersand keeps UIDP from matching inside EUIDP. The erased part runs up to the
    // next ampersand, which stays and separates the neighbours: &EUID=b&UIDP=c& without UIDP is
    // &EUID=b&.
    auto at = t.find("&" + key + "=");
    auto end = t.find('&', at + 1);
    return t.erase(at, end - at);
  };
  auto with = [&](auto change) {
    UserRequest u = user_request();
    change(u);
    return u.text();
  };
  // One character over the longest value accepted, 39; NAME has its own limit of 255.
  const std::string v40(40, 'x');
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"no UID32", without("UID32")},
      {"no EUID", without("EUID")},
      {"no UIDP", without("UIDP")},
      {"no EUIDP", without("EUIDP")},
      {"no PESEL", without("PESEL")},
      {"no DEP", without("DEP")},
      {"no NAME", without("NAME")},
      {"no STAT", without("STAT")},
      {"PESEL check digit", with([](auto& u) { u.pesel = "80010112341"; })},
      {"PESEL 10 digits", with([](auto& u) { u.pesel = "8001011234"; })},
      {"PESEL null", with([](auto& u) { u.pesel = "null"; })},
      {"PESEL with slash", with([](auto& u) { u.pesel = "8001/112340"; })},
      {"UID32 40", with([&](auto& u) { u.uid32 = v40; })},
      {"EUID 40", with([&](auto& u) { u.euid = v40; })},
      {"UIDP 40", with([&](auto& u) { u.uidp = v40; })},
      {"EUIDP 40", with([&](auto& u) { u.euidp = v40; })},
      {"PESEL 40", with([&](auto& u) { u.pesel = v40; })},
      {"DEP 40", with([&](auto& u) { u.dep = v40; })},
      {"NAME 256", with([](auto& u) { u.name = std::string(256, 'n'); })},
      {"STAT 40", with([&](auto& u) { u.stat = v40; })},
      {"RANGE 40", with([&](auto& u) { u.range = v40; })},
      {"ACT 40", with([&](auto& u) { u.act = v40; })},
      // The line fits (503 characters), the done reply with it does not.
      {"reply too long", with([](auto& u) {
         // The done text in front adds 23 characters, so the reply would have 526.
         u.name = std::string(255, 'n');
         u.dep = std::string(10, 'd');
         u.range = u.act = "vvvvv";
       })},
      // Every value at its width: the line would pass 510 characters.
      {"record too long", with([](auto& u) {
         // No value is too long by itself. Compared with the case above, DEP gains 29 characters
         // and RANGE and ACT 34 each, so the line grows from 503 to 600.
         u.name = std::string(255, 'n');
         u.dep = u.range = u.act = std::string(39, 'v');
       })},
  };
  // The department's registration has already written this journal, so it is compared with its
  // earlier content, while the user journal must not exist at all.
  const std::string uid32_journal = read(journal("list_uid32base.q"));
  for (const auto& [label, text] : cases) {
    EXPECT_EQ(call(text), kUsrQvector) << label;
    EXPECT_EQ(last_outcome(), RequestOutcome::refused) << label;
  }
  EXPECT_FALSE(exists(person_file(kPesel)));
  EXPECT_FALSE(exists(journal("list_pesel_usr.q")));
  EXPECT_EQ(read(journal("list_uid32base.q")), uid32_journal);
}

TEST_F(UsersTest, FailedDrawIsGenErrorWithoutCpAndWritesNothing) {
  const std::string uid32_journal = read(journal("list_uid32base.q"));
  {
    FailingDraws failing;
    // This refusal has no CP key, so it is written out here and differs from the others in form.
    EXPECT_EQ(add(user_request()).reply, "RE=add_usr&STATUS=refused&gen_error&");
    EXPECT_EQ(last_outcome(), RequestOutcome::refused);
  }
  EXPECT_FALSE(exists(person_file(kPesel)));
  EXPECT_FALSE(exists(journal("list_pesel_usr.q")));
  EXPECT_EQ(read(journal("list_uid32base.q")), uid32_journal);
  // A known person keeps his pair and needs no draw.
  auto first = add(user_request());
  // Stands after the first add, which needs working draws, and lasts to the end of the test.
  FailingDraws failing;
  auto again = add(user_request());
  ASSERT_EQ(again.reply.rfind(kUsrDone, 0), 0u) << again.reply;
  EXPECT_EQ(again.uidp, first.uidp);
}

TEST_F(UsersTest, PersonFileWithoutUsableLineGivesAFreshPair) {
  // The person is not filed yet, so his directory has to be made before a file can be planted in
  // it.
  make_dirs(pesel_dir(kPesel));
  // An empty file, a blank line, and a line with the right PESEL but without UIDP and EUIDP: none
  // of them holds a pair to carry forward. Each plant replaces the file, so the person filed in
  // the pass before is forgotten.
  for (const std::string& planted :
       {std::string(""), std::string("\n"),
        "UID32=" + uid32_ + "&EUID=" + euid_ + "&PESEL=" + kPesel + "&DEP=D7&NAME=X&STAT=user&\n"}) {
    plant(person_file(kPesel), planted);
    auto u = add(user_request());
    ASSERT_EQ(u.reply.rfind(kUsrDone, 0), 0u) << u.reply;
    EXPECT_TRUE(is_uid32(u.uidp)) << u.uidp;
    EXPECT_TRUE(is_euid(u.euidp)) << u.euidp;
    // add_usr appends behind the planted text, so that many characters are skipped to read the new
    // line.
    EXPECT_EQ(value_of(read(person_file(kPesel)).substr(planted.size()), "UIDP"), u.uidp);
  }
  // A missing key must not reach the journal as the word null in place of an identifier.
  for (const auto& line : file_lines(journal("list_pesel_usr.q"))) {
    EXPECT_NE(value_of(line, "UIDP"), "null");
    EXPECT_NE(value_of(line, "PESEL"), "null");
  }
}

TEST_F(UsersTest, PersonFileThatCannotBeWrittenIsNoFileByRole) {
  // A file where the first level of the person's directory belongs.
  plant("DISK/PESEL/80", "");
  UserRequest req = user_request();
  auto plain = add(req);
  // The number in brackets follows the role asked for: 2 for a user, 1 for an admin.
  EXPECT_EQ(plain.reply, "RE=add_usr&STATUS=refused&CP=no_file[2]&");
  req.stat = "admin";
  EXPECT_EQ(add(req).reply, "RE=add_usr&STATUS=refused&CP=no_file[1]&");
  // The journals are untouched when the person file fails, so a journal does not name a person
  // whose line was not filed; the one line left below is the department's.
  EXPECT_FALSE(exists(journal("list_pesel_usr.q")));
  EXPECT_EQ(file_lines(journal("list_uid32base.q")).size(), 1u);
}

TEST_F(UsersTest, CheckPassesWithTheIdentifiersAddUsrReturned) {
  auto u = add(user_request());
  EXPECT_EQ(check(u), kCheckDone);
  EXPECT_EQ(last_outcome(), RequestOutcome::done);
  // EUIDP before UIDP: each key is read from its own field.
  EXPECT_EQ(call(request("check_user", {{"EUIDP", u.euidp}, {"UIDP", u.uidp},
                                        {"EUID", u.euid}, {"UID32", u.uid32}})),
            kCheckDone);
}

TEST_F(UsersTest, CheckRefusalsTable) {
  auto u = add(user_request());
  // Has the right length and form, so the refusals come from the comparison, not from the check of
  // the request.
  const std::string other_euid(32, 'q');
  struct Case {
    const char* label;
    std::string uid32, euid, uidp, euidp, want;
  };
  // With both EUID and EUIDP wrong the answer is blocked_node, so the department is judged before
  // the user. Slashes, dots and a UIDP of two characters are also answered with blocked_node, as
  // if nothing were on file. A value of 40 characters or NULL is refused as malformed.
  const std::vector<Case> cases = {
      {"wrong EUID", u.uid32, other_euid, u.uidp, u.euidp, kBlockedNode},
      {"wrong EUIDP", u.uid32, u.euid, u.uidp, other_euid, kBlockedUser},
      {"wrong EUID and EUIDP", u.uid32, other_euid, u.uidp, other_euid, kBlockedNode},
      {"UIDP without user file", u.uid32, u.euid, "QQQ12345678901234567890123456789", u.euidp,
       kBlockedNode},
      {"UID32 without node file", "QQQ12345678901234567890123456789", u.euid, u.uidp, u.euidp,
       kBlockedNode},
      {"UID32 with slash", u.uid32.substr(0, 3) + "/../" + u.uid32.substr(3), u.euid, u.uidp,
       u.euidp, kBlockedNode},
      {"UIDP with dot", u.uid32, u.euid, u.uidp + ".q", u.euidp, kBlockedNode},
      {"UIDP of two characters", u.uid32, u.euid, "AB", u.euidp, kBlockedNode},
      {"UID32 40", std::string(40, 'A'), u.euid, u.uidp, u.euidp,
       "RE=check_user&STATUS=refused&CP=incorrect_qvector&"},
      {"EUIDP NULL", u.uid32, u.euid, u.uidp, "NULL",
       "RE=check_user&STATUS=refused&CP=incorrect_qvector&"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(check(c.uid32, c.euid, c.uidp, c.euidp), c.want) << c.label;
    EXPECT_EQ(last_outcome(), RequestOutcome::refused) << c.label;
  }
  for (std::string key : {"UID32", "EUID", "UIDP", "EUIDP"}) {
    std::vector<std::pair<std::string, std::string>> f = {
        {"UID32", u.uid32}, {"EUID", u.euid}, {"UIDP", u.uidp}, {"EUIDP", u.euidp}};
    // Removes one key and leaves the others valid, so a single missing key is shown to be enough
    // for the refusal.
    std::erase_if(f, [&](const auto& kv) { return kv.first == key; });
    EXPECT_EQ(call(request("check_user", f)),
              "RE=check_user&STATUS=refused&CP=incorrect_qvector&")
        << key;
  }
}

TEST_F(UsersTest, CheckAfterTheDepartmentsEuidChanged) {
  auto u = add(user_request());
  const std::string new_euid(32, 'n');
  change_department_euid("D7", new_euid);
  // The EUID sent must agree with the department's latest record and with the user's own line. The
  // old one fails on the first, the new one on the second, so neither passes.
  EXPECT_EQ(check(u), kBlockedNode);
  // The user's line still carries the old EUID.
  EXPECT_EQ(check(u.uid32, new_euid, u.uidp, u.euidp), kBlockedNode);
  // Filed again, he carries the stored pair forward: still blocked until re-filed with the new.
  add(user_request());
  EXPECT_EQ(check(u.uid32, new_euid, u.uidp, u.euidp), kBlockedNode);
}

TEST_F(UsersTest, CheckFollowsTheUsersOwnDepartmentNotTheLastLine) {
  auto u = add(user_request());
  // Another department of the company is registered later with the old pair...
  DepartmentRequest d8;
  // The other department belongs to the same company and takes over its UID32 and EUID, so both
  // have records in one node file.
  d8.dep = "D8";
  call(d8.text());
  EXPECT_EQ(check(u), kCheckDone);
  // ...then only D7 is blocked: the node file's last line (D8) still shows the old EUID.
  const std::string new_euid(32, 'n');
  change_department_euid("D7", new_euid);
  // Line [1] is the record of D8, after D7 at [0] and before the new D7 line. Appended again, it
  // puts the old EUID last in the file, so a check that went by the last line would wrongly pass.
  plant(node_file(uid32_), read(node_file(uid32_)) + file_lines(node_file(uid32_))[1] + "\n");
  // Guards the set-up: without the old EUID in the last line, the check below would prove nothing.
  EXPECT_EQ(value_of(file_lines(node_file(uid32_)).back(), "EUID"), euid_);
  EXPECT_EQ(check(u), kBlockedNode);
}

TEST_F(UsersTest, CheckAfterTheUsersEuidpChanged) {
  auto u = add(user_request());
  const std::string new_euidp(32, 'p');
  change_user_euidp(u, new_euidp);
  // The department still agrees, so the refusal names the user, not the node.
  EXPECT_EQ(check(u), kBlockedUser);
  EXPECT_EQ(check(u.uid32, u.euid, u.uidp, new_euidp), kCheckDone);
  // A later add_usr carries the new EUIDP forward.
  auto again = add(user_request());
  EXPECT_EQ(again.euidp, new_euidp);
  EXPECT_EQ(check(u.uid32, u.euid, u.uidp, new_euidp), kCheckDone);
}

TEST_F(UsersTest, CheckWithoutUserLineOrDepartmentRecordIsBlockedNode) {
  auto u = add(user_request());
  const std::string user_content = read(user_file(u.uidp));
  // The file exists but has no line, which is answered like a missing user file.
  plant(user_file(u.uidp), "");
  EXPECT_EQ(check(u), kBlockedNode);
  // The user's department has no record in the node file.
  plant(user_file(u.uidp), user_content);
  std::string node = read(node_file(uid32_));
  // D70 begins with D7, so this also shows that the department is matched by its whole value. The
  // company's UID32 and EUID still stand in the record, yet they are not enough.
  plant(node_file(uid32_), std::regex_replace(node, std::regex("DEP=D7&"), "DEP=D70&"));
  EXPECT_EQ(check(u), kBlockedNode);
}

TEST_F(UsersTest, CheckOnAFileThatCannotBeReadIsLoggedAndOnOneNotThereIsNot) {
  auto u = add(user_request());
  ::testing::internal::CaptureStderr();
  // A missing file is an ordinary answer, so standard error must stay empty.
  EXPECT_EQ(check(u.uid32, u.euid, "ZZZ00000000000000000000000000000", u.euidp), kBlockedNode);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << "a user not on file is no fault";

  // The file has to go first, because a directory cannot be made under a name already taken.
  std::remove(user_file(u.uidp).c_str());
  make_dirs(user_file(u.uidp));  // a directory where the file belongs
  ::testing::internal::CaptureStderr();
  // The caller gets the same answer as for a missing file; the difference shows in the log, which
  // names the command, the path and the system's error text.
  EXPECT_EQ(check(u), kBlockedNode);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "check_user: " + user_file(u.uidp) + ": Is a directory\n");
}

}  // namespace
}  // namespace kord::testing

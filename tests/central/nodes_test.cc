// add_ip_node and get_node through the dispatcher, on a fresh registry per test.

#include <gtest/gtest.h>

#include <string>

#include "central/commands/nodes.h"
#include "central/store/store.h"
#include "tests/central/registry_requests.h"
#include "tests/support/storage_fixture.h"

namespace kord::testing {
namespace {

// Sends add_ip_node and get_node requests through the dispatcher and compares both the replies and
// the bytes left on disk. Adding an address writes two places that must agree: the company's own
// address file, and a journal of 65-byte slots, one per UID32. get_node then joins the address
// with the department's last record from the node file. Most tests therefore create the company
// directory first, plant or add what they need, and read the files back; the refusals also check
// that nothing was written.
const std::string kU1 = "KQX17044423150123456789012345678";
const std::string kU2 = "ABC17044423150123456789012345679";
const std::string kU3 = "ZZZ17044423150123456789012345670";

std::string slot(const std::string& uid32, const std::string& address) {
  std::string text = "UID32=" + uid32 + "&IPADDR=" + address + "&";
  std::string s = text + std::string(1, '\0');
  s.append(65 - s.size(), '0');
  return s;
}

class NodesTest : public StorageTest {
 protected:
  // A company directory as department registration leaves it.
  void company(const std::string& uid32) { make_dirs(uid32_dir_of(uid32)); }
  std::string add_ip(const std::string& uid32, const std::string& ip) {
    return call(request("add_ip_node", {{"UID32", uid32}, {"IPNODE", ip}}));
  }
  std::string get_node(const std::string& uid32, const std::string& dep) {
    return call(request("get_node", {{"UID32", uid32}, {"DEP", dep}}));
  }
  // The journal is compared as raw bytes; std::string equality includes the NULs inside the slots.
  std::string ip_journal() const { return read(journal("list_ip.nq")); }
};

TEST_F(NodesTest, SecondAddressReplacesTheFirstInFileAndSlot) {
  company(kU1);
  EXPECT_EQ(add_ip(kU1, "10.0.0.1"), "RE=add_ip_node&STATUS=done&");
  EXPECT_EQ(last_outcome(), RequestOutcome::done);
  EXPECT_EQ(read(address_file(kU1)), "IPADDR=10.0.0.1&\n");
  EXPECT_EQ(ip_journal(), slot(kU1, "10.0.0.1"));

  EXPECT_EQ(add_ip(kU1, "192.168.10.25"), "RE=add_ip_node&STATUS=done&");
  EXPECT_EQ(read(address_file(kU1)), "IPADDR=192.168.10.25&\n");
  // The journal holds one slot still: the second address overwrote the first rather than adding to
  // it. The address file ends in a line feed, the slot does not.
  EXPECT_EQ(ip_journal(), slot(kU1, "192.168.10.25"));
}

TEST_F(NodesTest, SlotLayoutIsTextNulThenZeros) {
  company(kU1);
  add_ip(kU1, "192.168.10.25");
  const std::string j = ip_journal();
  // 6 + 32 + 8 + 13 + 1 = 60 characters of text, so the NUL sits at index 60 and four zeros fill
  // indexes 61 to 64.
  ASSERT_EQ(j.size(), 65u);
  EXPECT_EQ(j.substr(0, 60), "UID32=" + kU1 + "&IPADDR=192.168.10.25&");
  EXPECT_EQ(j[60], '\0');
  EXPECT_EQ(j.substr(61), "0000");
}

TEST_F(NodesTest, TwiceForOneUid32AndOnceForAnotherMakes130Bytes) {
  company(kU1);
  company(kU2);
  add_ip(kU1, "10.0.0.1");
  add_ip(kU1, "10.0.0.2");
  add_ip(kU2, "10.0.0.3");
  EXPECT_EQ(ip_journal(), slot(kU1, "10.0.0.2") + slot(kU2, "10.0.0.3"));
  EXPECT_EQ(ip_journal().size(), 130u);
}

TEST_F(NodesTest, MiddleSlotIsUpdatedInPlace) {
  for (const auto& u : {kU1, kU2, kU3}) {
    company(u);
    add_ip(u, "10.0.0.1");
  }
  // The slot of kU2 takes bytes 65 to 129; the ones before and after it must keep their contents
  // and places.
  add_ip(kU2, "10.9.9.9");
  EXPECT_EQ(ip_journal(),
            slot(kU1, "10.0.0.1") + slot(kU2, "10.9.9.9") + slot(kU3, "10.0.0.1"));
}

TEST_F(NodesTest, TornTailIsNotASlotAndDoesNotShiftTheNextOne) {
  company(kU2);
  // One whole slot and 16 bytes of a broken one, 81 bytes in all. The new slot must start at 65,
  // over the torn bytes; starting at 81 would put it and later slots off the 65-byte grid.
  plant(journal("list_ip.nq"), slot(kU1, "10.0.0.1") + "UID32=" + kU2.substr(0, 10));
  add_ip(kU2, "10.0.0.3");
  EXPECT_EQ(ip_journal(), slot(kU1, "10.0.0.1") + slot(kU2, "10.0.0.3"));
}

TEST_F(NodesTest, AddressFormsAcceptedAndRefused) {
  company(kU1);
  const std::vector<std::string> accepted = {"10.0.0.1", "192.168.10.25", "0.0.0.0",
                                             "255.255.255.255", "192.168.100.100"};
  for (const auto& ip : accepted) {
    EXPECT_EQ(add_ip(kU1, ip), "RE=add_ip_node&STATUS=done&") << ip;
    EXPECT_EQ(read(address_file(kU1)), "IPADDR=" + ip + "&\n");
  }
  const std::vector<std::string> refused = {
      "1.2.3",     "1.2.3.4.5", "256.1.1.1", "1.2.3.a",   "01.2.3.4", "",  "1..2.3",
      "-1.2.3.4",  " 1.2.3.4",  "1.2.3.4 ",  "1.2.3.",    ".1.2.3",   "1000.1.1.1",
      "a.b.c.d",   "NULL"};
  for (const auto& ip : refused) {
    EXPECT_EQ(add_ip(kU1, ip), "RE=add_ip_node&STATUS=refused&CP=incorrect_qvector&") << ip;
    EXPECT_EQ(last_outcome(), RequestOutcome::refused);
  }
  // The last accepted address is still there, so none of the refusals touched the file.
  EXPECT_EQ(read(address_file(kU1)), "IPADDR=192.168.100.100&\n");
}

TEST_F(NodesTest, MissingFieldsAreRefusedBeforeAnyFile) {
  company(kU1);
  // The directory exists, so only the fields can cause the refusal. In the third request the
  // address is complete but lacks its closing "&", and counts as missing.
  for (const auto& text : {request("add_ip_node", {{"UID32", kU1}}),
                           request("add_ip_node", {{"IPNODE", "10.0.0.1"}}),
                           std::string("OP=add_ip_node&UID32=" + kU1 + "&IPNODE=10.0.0.1")}) {
    EXPECT_EQ(call(text), "RE=add_ip_node&STATUS=refused&CP=incorrect_qvector&") << text;
  }
  EXPECT_FALSE(exists(address_file(kU1)));
  EXPECT_FALSE(exists(journal("list_ip.nq")));
}

TEST_F(NodesTest, SlotTextLongerThan64IsRefused) {
  // 39 + 15 + 15 characters of text: too long for a 65-byte slot.
  const std::string long_uid(39, 'A');
  // With the directory in place the refusal must come from the slot's length, 69 characters, and
  // it has to come before the address file is written.
  company(long_uid);
  EXPECT_EQ(add_ip(long_uid, "192.168.100.100"),
            "RE=add_ip_node&STATUS=refused&CP=incorrect_qvector&");
  EXPECT_FALSE(exists(address_file(long_uid)));
  // 64 characters exactly still fit.
  const std::string fitting_uid(34, 'B');
  company(fitting_uid);
  EXPECT_EQ(add_ip(fitting_uid, "192.168.100.100"), "RE=add_ip_node&STATUS=done&");
  EXPECT_EQ(ip_journal(), slot(fitting_uid, "192.168.100.100").substr(0, 65));
  // At 64 characters the NUL takes the last byte and no zeros are left.
  EXPECT_EQ(ip_journal()[64], '\0');
}

TEST_F(NodesTest, JournalUpdateNeverWritesASlotTextLongerThan64) {
  // The slot is built whatever the caller hands over: a text that does not fit is not written.
  const std::string long_uid(60, 'A');
  company(long_uid);
  {
    // Calls save_ip_addr directly, past the checks a request goes through. The text would be 60 +
    // 15 + 15 = 90 characters; the change is dropped uncommitted at the end of the block.
    Change change(areas(), false);
    EXPECT_FALSE(save_ip_addr(change, long_uid, "192.168.100.100"));
  }
  EXPECT_EQ(ip_journal(), "");
  EXPECT_FALSE(exists(address_file(long_uid)));
  const std::string fitting(34, 'B');
  company(fitting);
  Change change(areas(), false);
  ASSERT_TRUE(save_ip_addr(change, fitting, "192.168.100.100"));
  // The slot reaches the journal through the commit, which the test must make itself here.
  ASSERT_TRUE(change.commit());
  EXPECT_EQ(ip_journal().size(), 65u);
}

TEST_F(NodesTest, OverLongValuesAreRefused) {
  const std::string uid40(40, 'A');
  company(uid40);
  EXPECT_EQ(add_ip(uid40, "10.0.0.1"), "RE=add_ip_node&STATUS=refused&CP=incorrect_qvector&");
  // kU1 has no directory in this test, yet the code is not no_file: widths are checked before the
  // company is looked for.
  EXPECT_EQ(add_ip(kU1, std::string(48, '1')),
            "RE=add_ip_node&STATUS=refused&CP=incorrect_qvector&");
  EXPECT_EQ(get_node(uid40, "D7"), "RE=get_node&STATUS=refused&CP=incorrect_qvector&");
  EXPECT_EQ(get_node(kU1, std::string(48, 'd')),
            "RE=get_node&STATUS=refused&CP=incorrect_qvector&");
  // At their widths the values are read and looked up.
  EXPECT_EQ(get_node(std::string(39, 'A'), std::string(47, 'd')),
            "RE=get_node&STATUS=refused&CP=no_data_node&");
}

TEST_F(NodesTest, Uid32WithoutDirectoryOrPathIsNoFileAndWritesNothing) {
  // The first UID32 is well formed but has no directory; the others are too short, hold "/" or
  // ".", or start with a digit. All get the same codes, and adding an address never creates the
  // company directory.
  for (const auto& u : {kU1, std::string("KQ"), std::string("KQX/../../x"),
                        std::string("KQX.1"), std::string("1AB234")}) {
    EXPECT_EQ(add_ip(u, "10.0.0.1"), "RE=add_ip_node&STATUS=refused&CP=no_file&") << u;
    EXPECT_EQ(get_node(u, "D7"), "RE=get_node&STATUS=refused&CP=no_data_node&") << u;
  }
  EXPECT_FALSE(exists(journal("list_ip.nq")));
  EXPECT_FALSE(exists(uid32_dir_of(kU1)));
}

// kD7a and kD7b share a department but differ in EUID and PUID, so a reply shows which was picked.
// DEP=1 in kD1 is a prefix of DEP=12 in kD12.
const std::string kD7a = "UID32=" + kU1 + "&EUID=aaaa&NAME=W&DEP=D7&PUID=9001&PORTP=1&PORTQ=2&"
                         "NODES=3&DATE=20260101-10:00:00&";
const std::string kD12 = "UID32=" + kU1 + "&EUID=aaaa&NAME=W&DEP=12&PUID=9005&PORTP=1&PORTQ=2&"
                         "NODES=3&DATE=20260101-10:00:01&";
const std::string kD7b = "UID32=" + kU1 + "&EUID=bbbb&NAME=W&DEP=D7&PUID=9002&PORTP=1&PORTQ=2&"
                         "NODES=3&DATE=20260101-10:00:02&";
const std::string kD1 = "UID32=" + kU1 + "&EUID=aaaa&NAME=W&DEP=1&PUID=9009&PORTP=1&PORTQ=2&"
                        "NODES=3&DATE=20260101-10:00:03&";

TEST_F(NodesTest, GetNodeReturnsTheLastRecordOfTheDepartment) {
  company(kU1);
  // The record wanted is neither the first of D7 nor the last line of the file, so both the
  // department and the order must be respected.
  plant(node_file(kU1), kD7a + "\n" + kD7b + "\n" + kD12 + "\n");
  add_ip(kU1, "192.168.10.25");
  EXPECT_EQ(get_node(kU1, "D7"), "RE=get_node&STATUS=done&LIP=192.168.10.25&" + kD7b);
  EXPECT_EQ(last_outcome(), RequestOutcome::done);
}

TEST_F(NodesTest, DepartmentIsMatchedByItsWholeDepField) {
  company(kU1);
  // kD12 comes last on purpose: a match by prefix would return it for department 1.
  plant(node_file(kU1), kD1 + "\n" + kD12 + "\n");
  add_ip(kU1, "10.0.0.1");
  EXPECT_EQ(get_node(kU1, "1"), "RE=get_node&STATUS=done&LIP=10.0.0.1&" + kD1);
  EXPECT_EQ(get_node(kU1, "12"), "RE=get_node&STATUS=done&LIP=10.0.0.1&" + kD12);
  // Texts that only occur inside other fields match nothing.
  for (const auto& dep : {"2", "9005", "aaaa", "2026", "D", ""})
    EXPECT_EQ(get_node(kU1, dep), "RE=get_node&STATUS=refused&CP=no_data_node&") << dep;
}

TEST_F(NodesTest, DepartmentWithoutAddressIsNoIpNode) {
  company(kU1);
  plant(node_file(kU1), kD7a + "\n");
  // The department's record is found here, so the code differs from no_data_node: only the address
  // is missing. The same holds when the file has no IPADDR field.
  EXPECT_EQ(get_node(kU1, "D7"), "RE=get_node&STATUS=refused&CP=no_ip_node&");
  plant(address_file(kU1), "ADDR=10.0.0.1&\n");
  EXPECT_EQ(get_node(kU1, "D7"), "RE=get_node&STATUS=refused&CP=no_ip_node&");
  // Only the first line of the address file is read.
  plant(address_file(kU1), "\nIPADDR=10.0.0.1&\n");
  EXPECT_EQ(get_node(kU1, "D7"), "RE=get_node&STATUS=refused&CP=no_ip_node&");
}

TEST_F(NodesTest, MissingFieldsOfGetNode) {
  EXPECT_EQ(call(request("get_node", {{"UID32", kU1}})),
            "RE=get_node&STATUS=refused&CP=incorrect_qvector&");
  EXPECT_EQ(call(request("get_node", {{"DEP", "D7"}})),
            "RE=get_node&STATUS=refused&CP=incorrect_qvector&");
  // The text NULL as a value counts as a missing field, unlike an empty DEP, which is looked up
  // and not found.
  EXPECT_EQ(get_node(kU1, "NULL"), "RE=get_node&STATUS=refused&CP=incorrect_qvector&");
}

TEST_F(NodesTest, RecordTooLongForTheReplyIsRefused) {
  company(kU1);
  // The record is 6 + 32 + 13 + 450 + 1 = 502 characters and the reply's opening adds 37, making
  // 539. The reply is refused outright, not cut short.
  const std::string record = "UID32=" + kU1 + "&DEP=D7&NAME=" + std::string(450, 'n') + "&";
  plant(node_file(kU1), record + "\n");
  add_ip(kU1, "10.0.0.1");
  const std::string reply = get_node(kU1, "D7");
  EXPECT_EQ(reply, "RE=get_node&STATUS=refused&CP=incorrect_qvector&");
}

}  // namespace
}  // namespace kord::testing

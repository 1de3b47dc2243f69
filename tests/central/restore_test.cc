#include "central/commands/restore.h"

#include <ftw.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <cstdio>
#include <unistd.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "central/store/identifiers.h"
#include "central/programs/kord_check.h"
#include "central/store/record_files.h"
#include "central/store/record_index.h"
#include "central/store/storage.h"
#include "central/store/store.h"
#include "common/field_string.h"
#include "common/sys_io.h"
#include "tests/central/local_nodes.h"
#include "tests/support/index_cap.h"
#include "tests/support/storage_fixture.h"

namespace kord::testing {
namespace {

const std::string kDone = "RE=restore_files_local&STATUS=done&";

std::string refused(const std::string& code) {
  return "RE=restore_files_local&STATUS=refused&CP=" + code + "&";
}

// Every regular file (its bytes) and every symbolic link ("-> target") below root, by path
// relative to root.
std::map<std::string, std::string> snapshot(const std::string& root) {
  std::map<std::string, std::string> files;
  for (auto& [path, content] : files_below(root)) files[path.substr(root.size() + 1)] = content;
  return files;
}

std::map<std::string, std::string> working_files() {
  std::map<std::string, std::string> all;
  for (const char* area : {"DISK/PESEL", "DISK/UID32BASE", "DISK/START"}) {
    for (auto& [path, content] : snapshot(area)) all[std::string(area) + "/" + path] = content;
  }
  return all;
}

std::string slot(const std::string& text) {
  std::string s = text;
  s.push_back('\0');
  s.resize(kAddressSlotSize, '0');
  return s;
}

bool is_dir_no_link(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

mode_t mode_of(const std::string& path) {
  struct stat st;
  lstat(path.c_str(), &st);
  return st.st_mode & 07777;
}

// Records as the commands write them (values illustrative).
const std::string kUidA = "KQX17044423150123456789012345678";
const std::string kUidB = "QRS17044423150987654321098765432";
const std::string kUser1 = "ABC17044423159999999999999999999";
const std::string kUser2 = "ZZZ17044423151111111111111111111";
const std::string kPesel1 = "44051401458";
const std::string kPesel2 = "02070803628";
const std::string kNip = "N5260250274";
const std::string kRegon = "RN012345678";

std::string dep_short(const std::string& uid, const std::string& dep, const std::string& nip,
                      const std::string& regon) {
  return "UID32=" + uid + "&EUID=abcdefghijklmnopqrstuvwxyzabcdef&NAME=Works " + dep +
         "&DEP=" + dep + "&NIP=" + nip + "&REGON=" + regon + "&DATE=20260105-07:08:09&";
}
std::string dep_node(const std::string& uid, const std::string& dep) {
  return "UID32=" + uid + "&EUID=abcdefghijklmnopqrstuvwxyzabcdef&NAME=Works " + dep + "&DEP=" +
         dep + "&PUID=9100&PORTP=9101&PORTQ=9102&NODES=2&DATE=20260105-07:08:09&";
}
std::string user_full(const std::string& uid, const std::string& uidp, const std::string& pesel,
                      const std::string& stat) {
  return "UID32=" + uid + "&EUID=abcdefghijklmnopqrstuvwxyzabcdef&UIDP=" + uidp +
         "&EUIDP=zyxwvutsrqponmlkjihgfedcbazyxwvu&PESEL=" + pesel + "&DEP=D7&NAME=Anna&STAT=" +
         stat + "&RANGE=11111111&ACT=A&DATE=20260105-07:08:10&";
}
std::string object_line(const std::string& pesel, const std::string& uid, const std::string& dep) {
  return "PESEL=" + pesel + "&UID32=" + uid + "&DEP=" + dep + "&";
}

struct Journals {
  std::string persons, objects, companies, uid32, addresses, codes;
};

// A registry of two companies (one with both numbers, one with its REGON alone), two users
// (one blocked once), objects, addresses and start codes.
Journals sample_journals() {
  Journals j;
  std::string u1 = user_full(kUidA, kUser1, kPesel1, "admin");
  std::string u1_block = "UID32=" + kUidA + "&EUID=abcdefghijklmnopqrstuvwxyzabcdef&UIDP=" +
                         kUser1 + "&EUIDP=newnewnewnewnewnewnewnewnewnewne&PESEL=" + kPesel1 +
                         "&DEP=D7&NAME=Anna&STAT=admin&DATE=20260105-07:09:00&";
  std::string u2 = user_full(kUidB, kUser2, kPesel2, "user");
  j.persons = u1 + "\n" + u2 + "\n" + u1_block + "\n";
  // The same object twice is written twice. The last line has no line feed: a write cut short by
  // a crash, which is no record and is passed over.
  j.objects = object_line(kPesel1, kUidA, "D7") + "\n" + object_line(kPesel1, kUidA, "D8") +
              "\n" + object_line(kPesel1, kUidA, "D7") + "\n" + object_line(kPesel1, kUidA, "D9");
  // A blank line and a line with neither number are passed over.
  j.companies = dep_short(kUidA, "D7", kNip, kRegon) + "\n" +
                dep_short(kUidA, "D8", kNip, kRegon) + "\n\n" +
                dep_short(kUidB, "D1", "null", "RN987654321") + "\n" +
                "UID32=" + kUidB + "&NIP=null&REGON=null&\n";
  j.uid32 = dep_node(kUidA, "D7") + "\n" + dep_node(kUidA, "D8") + "\n" + u1 + "\n" +
            dep_node(kUidB, "D1") + "\n" + u2 + "\n" + u1_block + "\n";
  j.addresses = slot("UID32=" + kUidA + "&IPADDR=192.168.10.25&") +
                slot("UID32=" + kUidB + "&IPADDR=192.168.100.100&");
  j.codes = "CODE=ABCD-EFGH-IJKL-MNOP-QRST&\nCODE=QRSA-BCDE-FGHI-JKLM-NOPQ&VDATE=20991231&\n"
            "CODE=ABCX-XXXX-XXXX-XXXX-XXXX&\n";
  return j;
}

// Where the working files of a subject lie, in the default areas unless others are given.
std::string pesel_file(const std::string& id, const char* file,
                       const StorageAreas& areas = StorageAreas{}) {
  std::string dir;
  make_path_pesel(areas, id, dir);
  return dir + file;
}
std::string uid_file(const std::string& uid, const char* file,
                     const StorageAreas& areas = StorageAreas{}) {
  std::string dir;
  uid32_dir(areas, uid, dir);
  return dir + "/" + file;
}
std::string code_file(const std::string& code) {
  std::string dir;
  start_leaf(StorageAreas{}, code, dir);
  return dir + kStartCodeFile;
}

class RestoreTest : public StorageTest {
 protected:
  void write_journals(const Journals& j) {
    plant("DISK/LIST/" + std::string(kPersonJournal), j.persons);
    plant("DISK/LIST/" + std::string(kObjectJournal), j.objects);
    plant("DISK/LIST/" + std::string(kDepartmentJournal), j.companies);
    plant("DISK/LIST/" + std::string(kUid32Journal), j.uid32);
    plant("DISK/LIST/" + std::string(kAddressJournal), j.addresses);
    plant("DISK/LIST/" + std::string(kStartCodeJournal), j.codes);
  }
  std::string restore(const std::string& caller = "127.0.0.1") {
    return call("OP=restore_files_local&", caller);
  }
};

// The working files the sample journals describe, line for line in journal order.
std::map<std::string, std::string> expected_sample_files() {
  Journals j = sample_journals();
  auto p = lines_of(j.persons);
  auto o = lines_of(j.objects);
  auto c = lines_of(j.companies);
  auto u = lines_of(j.uid32);
  std::map<std::string, std::string> files;
  files[pesel_file(kPesel1, kPersonFile)] = p[0] + "\n" + p[2] + "\n";
  files[pesel_file(kPesel2, kPersonFile)] = p[1] + "\n";
  files[pesel_file(kPesel1, kObjectFile)] = o[0] + "\n" + o[1] + "\n" + o[0] + "\n";
  files[pesel_file(kNip, kCompanyFile)] = c[0] + "\n" + c[1] + "\n";
  files[pesel_file(kRegon, kCompanyFile)] = c[0] + "\n" + c[1] + "\n";
  files[pesel_file("RN987654321", kCompanyFile)] = c[3] + "\n";
  files[uid_file(kUidA, kNodeFile)] = u[0] + "\n" + u[1] + "\n";
  files[uid_file(kUidB, kNodeFile)] = u[3] + "\n";
  files[uid_file(kUser1, kUserFile)] = u[2] + "\n" + u[5] + "\n";
  files[uid_file(kUser2, kUserFile)] = u[4] + "\n";
  files[uid_file(kUidA, kAddressFile)] = "IPADDR=192.168.10.25&\n";
  files[uid_file(kUidB, kAddressFile)] = "IPADDR=192.168.100.100&\n";
  files[code_file("ABCD")] = "CODE=ABCD-EFGH-IJKL-MNOP-QRST&\nCODE=ABCX-XXXX-XXXX-XXXX-XXXX&\n";
  files[code_file("QRSA")] = "CODE=QRSA-BCDE-FGHI-JKLM-NOPQ&VDATE=20991231&\n";
  files["DISK/UID32BASE/name"] = "UID32BASE\n";
  files["DISK/START/name"] = "START\n";
  return files;
}

TEST_F(RestoreTest, RebuildsEveryWorkingFileFromTheJournalsAlone) {
  write_journals(sample_journals());
  // Stale working files everywhere; none of them may survive.
  plant(pesel_file(kPesel1, kPersonFile), "stale\n");
  plant("DISK/PESEL/99/99/99/99/99/9/pesel.usr", "stale\n");
  plant(uid_file(kUidA, kNodeFile), "stale\n");
  plant(uid_file("QQQ1", kUserFile), "stale\n");
  plant(code_file("ABCD"), "stale\n");
  plant("DISK/UID32BASE/name", "old marker\n");
  // A lookup has indexed a stale file; the restore drops every index with the files.
  IndexCap index(RecordIndex::kDefaultMemory);
  EXPECT_EQ(read_last_record(uid_file(kUidA, kNodeFile)).record, "stale");
  EXPECT_EQ(record_index().files_indexed(), 1u);

  EXPECT_EQ(restore(), kDone);
  EXPECT_EQ(last_outcome(), RequestOutcome::done);
  EXPECT_EQ(working_files(), expected_sample_files());
  EXPECT_EQ(record_index().files_indexed(), 0u);
  // The LIST area is only read.
  Journals j = sample_journals();
  EXPECT_EQ(read("DISK/LIST/" + std::string(kObjectJournal)), j.objects);
  EXPECT_EQ(read("DISK/LIST/" + std::string(kAddressJournal)), j.addresses);

  // A second run gives the same files.
  EXPECT_EQ(restore(), kDone);
  EXPECT_EQ(working_files(), expected_sample_files());
}

TEST_F(RestoreTest, CopiesLinesByteForByte) {
  Journals j = sample_journals();
  // Carriage returns, values with "=", a line longer than one 511-character read.
  std::string odd = "PESEL=" + kPesel2 + "&NAME=a=b\r&NOTE=" + std::string(600, 'x') + "&";
  j.persons = odd + "\n" + user_full(kUidB, kUser2, kPesel2, "user") + "\n";
  write_journals(j);
  EXPECT_EQ(restore(), kDone);
  EXPECT_EQ(read(pesel_file(kPesel2, kPersonFile)),
            odd + "\n" + user_full(kUidB, kUser2, kPesel2, "user") + "\n");
}

// A department block rewrites the department's lines in place with a new EUID and journals the
// rebuilt lines: the replay puts each in the place of the line it replaced.
TEST_F(RestoreTest, BlockedDepartmentLinesTakeThePlaceOfTheLinesTheyReplaced) {
  auto with_euid = [](std::string line, const std::string& euid, const std::string& stamp) {
    line.replace(line.find("&EUID=") + 6, 32, euid);
    line.replace(line.find("DATE="), std::string::npos, "DATE=" + stamp + "&");
    return line;
  };
  const std::string e1(32, 'b'), e2(32, 'c');
  const std::string d7 = dep_short(kUidA, "D7", kNip, kRegon);
  const std::string d8 = dep_short(kUidA, "D8", kNip, kRegon);
  const std::string d7_again = with_euid(d7, std::string("abcdefghijklmnopqrstuvwxyzabcdef"),
                                         "20260105-07:08:30");
  const std::string d9_regon_only = dep_short(kUidA, "D9", "null", kRegon);
  const std::string d7_b = with_euid(d7, e1, "20260106-10:00:00");
  const std::string d7_again_b = with_euid(d7_again, e1, "20260106-10:00:00");
  // Then the whole company: every line, the twin-only one too, in file order.
  const std::string d7_c = with_euid(d7_b, e2, "20260107-11:00:00");
  const std::string d8_c = with_euid(d8, e2, "20260107-11:00:00");
  const std::string d7_again_c = with_euid(d7_again_b, e2, "20260107-11:00:00");
  const std::string d9_c = with_euid(d9_regon_only, e2, "20260107-11:00:01");
  // A registration after the block takes the new pair over and follows the others.
  const std::string d8_after = with_euid(d8, e2, "20260108-09:00:00");

  Journals j = sample_journals();
  j.companies = d7 + "\n" + d8 + "\n" + d7_again + "\n" + d9_regon_only + "\n" + d7_b + "\n" +
                d7_again_b + "\n" + d7_c + "\n" + d8_c + "\n" + d7_again_c + "\n" + d9_c + "\n" +
                d8_after + "\n";
  const std::string n7 = dep_node(kUidA, "D7"), n8 = dep_node(kUidA, "D8");
  const std::string n7_b = with_euid(n7, e1, "20260106-10:00:01");
  const std::string n7_c = with_euid(n7_b, e2, "20260107-11:00:02");
  const std::string n8_c = with_euid(n8, e2, "20260107-11:00:02");
  const std::string u1 = user_full(kUidA, kUser1, kPesel1, "admin");
  j.uid32 = n7 + "\n" + u1 + "\n" + n8 + "\n" + n7_b + "\n" + n7_c + "\n" + n8_c + "\n";
  write_journals(j);

  EXPECT_EQ(restore(), kDone);
  EXPECT_EQ(read(pesel_file(kNip, kCompanyFile)),
            d7_c + "\n" + d8_c + "\n" + d7_again_c + "\n" + d8_after + "\n");
  EXPECT_EQ(read(pesel_file(kRegon, kCompanyFile)), d7_c + "\n" + d8_c + "\n" + d7_again_c +
                                                        "\n" + d9_c + "\n" + d8_after + "\n");
  EXPECT_EQ(read(uid_file(kUidA, kNodeFile)), n7_c + "\n" + n8_c + "\n");
  EXPECT_EQ(read(uid_file(kUser1, kUserFile)), u1 + "\n");
}

TEST_F(RestoreTest, JournalsLongerThanOneReadComeThroughWhole) {
  // Lines and slots that straddle the reader's piece boundaries, into a few files.
  Journals j = sample_journals();
  std::string person1, person2, ip_a, ip_b;
  j.persons.clear();
  for (int i = 0; i < 12000; ++i) {
    std::string line = "PESEL=" + (i % 3 ? kPesel1 : kPesel2) + "&N=" + std::to_string(i) +
                       "&PAD=" + std::string(i % 300, 'p') + "&";
    j.persons += line + "\n";
    (i % 3 ? person1 : person2) += line + "\n";
  }
  j.addresses.clear();
  for (int i = 0; i < 40000; ++i) {
    std::string address = "10.0." + std::to_string(i / 256 % 256) + "." + std::to_string(i % 256);
    j.addresses += slot("UID32=" + (i % 2 ? kUidA : kUidB) + "&IPADDR=" + address + "&");
    (i % 2 ? ip_a : ip_b) += "IPADDR=" + address + "&\n";
  }
  j.addresses += "UID32=" + kUidA + "&IPADDR=1.2.3.4&";  // a short rest is no slot
  ASSERT_GT(j.persons.size(), 2u << 20);
  ASSERT_GT(j.addresses.size(), 2u << 20);
  write_journals(j);
  EXPECT_EQ(restore(), kDone);
  EXPECT_EQ(read(pesel_file(kPesel1, kPersonFile)), person1);
  EXPECT_EQ(read(pesel_file(kPesel2, kPersonFile)), person2);
  EXPECT_EQ(read(uid_file(kUidA, kAddressFile)), ip_a);
  EXPECT_EQ(read(uid_file(kUidB, kAddressFile)), ip_b);
}

TEST_F(RestoreTest, EmptyJournalsGiveEmptyAreas) {
  write_journals(Journals{});
  plant(pesel_file(kPesel1, kPersonFile), "stale\n");
  EXPECT_EQ(restore(), kDone);
  std::map<std::string, std::string> markers = {{"DISK/UID32BASE/name", "UID32BASE\n"},
                                                {"DISK/START/name", "START\n"}};
  EXPECT_EQ(working_files(), markers);
}

TEST_F(RestoreTest, CallerOutsideTheLocalNetworksChangesNothing) {
  write_journals(sample_journals());
  plant(pesel_file(kPesel1, kPersonFile), "current\n");
  plant(uid_file(kUidA, kNodeFile), "current\n");
  plant("DISK/LIST/rs_last_number.txt", "5\n");
  plant("DISK/rs_last_number.txt", "7\n");
  auto before = snapshot("DISK");
  for (const char* caller : {"8.8.8.8", "192.0.2.1", "172.16.0.1", "", "::1"}) {
    EXPECT_EQ(restore(caller), refused("wrong_lan_ip")) << caller;
    EXPECT_EQ(last_outcome(), RequestOutcome::refused);
  }
  EXPECT_EQ(snapshot("DISK"), before);
}

TEST_F(RestoreTest, LocalCallersAreServed) {
  write_journals(sample_journals());
  for (const char* caller : {"127.0.0.1", "10.1.2.3", "192.168.1.5"}) {
    EXPECT_EQ(restore(caller), kDone) << caller;
  }
}

TEST_F(RestoreTest, CounterFileNeverMovesBackwards) {
  struct Case {
    const char* copy;
    const char* working;  // nullptr: none
    const char* after;
  };
  const Case cases[] = {
      {"000000042\n", "000000001\n", "000000042\n"},  // the copy is ahead: it goes back
      {"000000007\n", "000000042\n", "000000042\n"},  // numbers the copy does not know of
      {"000000042\n", "000000042\n", "000000042\n"},
      {"000000042\n", nullptr, "000000042\n"},
      {"000000042\n", "garbage\n", "000000042\n"},   // a working file that is no counter
  };
  for (const Case& c : cases) {
    write_journals(sample_journals());
    plant("DISK/LIST/rs_last_number.txt", c.copy);
    ::unlink("DISK/rs_last_number.txt");
    if (c.working) plant("DISK/rs_last_number.txt", c.working);
    EXPECT_EQ(restore(), kDone);
    EXPECT_EQ(read("DISK/rs_last_number.txt"), c.after)
        << c.copy << " " << (c.working ? c.working : "-");
  }
}

TEST_F(RestoreTest, RefusedRestoreLeavesTheCounterAlone) {
  plant("DISK/LIST/rs_last_number.txt", "000000042\n");
  plant("DISK/rs_last_number.txt", "000000001\n");
  EXPECT_EQ(restore(), refused("no_file[1]"));  // no journals at all
  EXPECT_EQ(read("DISK/rs_last_number.txt"), "000000001\n");
}

TEST_F(RestoreTest, WithoutACounterCopyTheWorkingCounterStays) {
  write_journals(sample_journals());
  plant("DISK/rs_last_number.txt", "RS000000001\n");
  EXPECT_EQ(restore(), kDone);
  EXPECT_EQ(read("DISK/rs_last_number.txt"), "RS000000001\n");
  EXPECT_FALSE(exists("DISK/LIST/rs_last_number.txt"));
}

// ---------------------------------------------------------------------------------------------
// Refusals: each on a journal crafted to cause it. Every journal is read through before anything
// is cleared, so each refusal leaves every area, the LIST area and the counter as they were.

struct FailureCase {
  const char* name;
  std::function<void(Journals&)> spoil;  // makes the journals fail
  const char* missing_journal;           // or removes one (nullptr: none)
  std::string code;
};

std::vector<FailureCase> failure_cases() {
  auto append_line = [](std::string Journals::*member, std::string line) {
    return [member, line](Journals& j) { j.*member += line + "\n"; };
  };
  auto insert_second = [](std::string Journals::*member, std::string line) {
    return [member, line](Journals& j) {
      auto first_end = (j.*member).find('\n');
      (j.*member).insert(first_end + 1, line + "\n");
    };
  };
  return {
      {"person journal missing", nullptr, kPersonJournal, "no_file[1]"},
      {"person line without PESEL", insert_second(&Journals::persons, ""), nullptr,
       "incorrect_qvector[1]"},
      {"person line with PESEL of 10", insert_second(&Journals::persons, "PESEL=4405140145&"),
       nullptr, "no_file[2]"},
      {"person line with PESEL holding ..",
       insert_second(&Journals::persons, "PESEL=12/../45678&"), nullptr, "no_file[2]"},
      {"object journal missing", nullptr, kObjectJournal, "no_file[3]"},
      {"object line without PESEL", insert_second(&Journals::objects, "UID32=" + kUidA + "&"),
       nullptr, "incorrect_qvector[2]"},
      {"object line with PESEL of 12",
       insert_second(&Journals::objects, object_line("440514014580", kUidA, "D1")), nullptr,
       "no_file[4]"},
      {"company journal missing", nullptr, kDepartmentJournal, "no_file[5]"},
      {"company line with a bad NIP",
       insert_second(&Journals::companies, dep_short(kUidA, "D9", "N52602/0274", "null")),
       nullptr, "no_file[6]"},
      {"company line with a bad REGON",
       insert_second(&Journals::companies, dep_short(kUidA, "D9", kNip, "RN0123.5678")),
       nullptr, "no_file[6]"},
      {"UID32 journal missing", nullptr, kUid32Journal, "no_file[7]"},
      {"UID32 line with neither key", insert_second(&Journals::uid32, "EUID=abc&DEP=D1&"),
       nullptr, "incorrect_qvector[4]"},
      {"UID32 key beginning with digits",
       insert_second(&Journals::uid32, dep_node("12317044423150123456789012345678", "D1")),
       nullptr, "no_file[8]"},
      {"UIDP holding ../", insert_second(&Journals::uid32, "UIDP=AB/../CD&"), nullptr,
       "no_file[8]"},
      {"address journal missing", nullptr, kAddressJournal, "no_file[9]"},
      {"slot without UID32", [](Journals& j) { j.addresses += slot("IPADDR=10.0.0.1&"); },
       nullptr, "incorrect_qvector[5]"},
      {"slot without IPADDR",
       [](Journals& j) { j.addresses.insert(0, slot("UID32=" + kUidB + "&")); }, nullptr,
       "incorrect_qvector[6]"},
      {"slot whose UID32 forms no path",
       [](Journals& j) { j.addresses += slot("UID32=AB&IPADDR=10.0.0.1&"); }, nullptr,
       "no_file[10]"},
      {"start-code journal missing", nullptr, kStartCodeJournal, "no_file[11]"},
      {"start-code line without CODE", insert_second(&Journals::codes, "VDATE=20991231&"),
       nullptr, "incorrect_qvector[7]"},
      {"code beginning with small letters",
       append_line(&Journals::codes, "CODE=abcd-EFGH-IJKL-MNOP-QRST&"), nullptr, "no_file[12]"},
      {"code holding ../", append_line(&Journals::codes, "CODE=../../../x&"), nullptr,
       "no_file[12]"},
  };
}

TEST_F(RestoreTest, EachRefusalChangesNothing) {
  for (const FailureCase& c : failure_cases()) {
    SCOPED_TRACE(c.name);
    // Working files of an earlier registry, and a counter, all of which must stay.
    plant("DISK/PESEL/99/99/99/99/99/9/pesel.usr", "stale\n");
    plant("DISK/UID32BASE/Q/Q/Q/QQQ1/node.q", "stale\n");
    plant("DISK/START/Z/Z/Z/scode.q", "stale\n");
    plant("DISK/rs_last_number.txt", "000000001\n");
    plant("DISK/LIST/rs_last_number.txt", "000000042\n");

    Journals j = sample_journals();
    if (c.spoil) c.spoil(j);
    write_journals(j);
    if (c.missing_journal) unlink(("DISK/LIST/" + std::string(c.missing_journal)).c_str());
    const auto before = snapshot("DISK");

    EXPECT_EQ(restore(), refused(c.code));
    EXPECT_EQ(last_outcome(), RequestOutcome::refused);
    EXPECT_EQ(snapshot("DISK"), before);
  }
}

// A write that fails while the areas are rebuilt refuses with its step's code; the journals are
// untouched, so the same restore run again once the cause is gone rebuilds everything.
TEST_F(RestoreTest, FailedWriteRefusesAndTheRestoreCanBeRunAgain) {
  write_journals(sample_journals());
  const auto list_before = snapshot("DISK/LIST");
  set_write_fault({1, ENOSPC, false});
  const std::string first = restore();
  set_write_fault({});
  EXPECT_EQ(first, refused("no_file[2]"));  // the first person file
  EXPECT_EQ(snapshot("DISK/LIST"), list_before);
  EXPECT_EQ(restore(), kDone);
  EXPECT_EQ(working_files(), expected_sample_files());
}

// A clearing or rebuilding step that fails refuses with its area's code, logs the path and the
// reason, and builds nothing onto what it left: kord_check names what is left, and the restore
// run again once the cause is gone makes the registry whole.
struct StepFailure {
  const char* name;
  const char* path_part;  // the step: the nth call naming a path that holds this fails
  long nth;
  std::string code;
  std::string logged;     // the path in the log line
  std::string reported;   // a line of kord_check's report afterwards
};

TEST_F(RestoreTest, FailedClearingOrRebuildingStepsAreRefusedLoggedAndNamedByKordCheck) {
  const std::string stale = "DISK/PESEL/99/99/99/99/99/9/pesel.usr";
  const std::string stale_code = "DISK/START/Z/Z/Z/scode.q";
  const StepFailure failures[] = {
      {"a removal", "99/9/pesel.usr", 1, "no_file[2]", stale, "extra: " + stale},
      {"a letter directory's mkdir", "UID32BASE/Q/R/T", 1, "no_file[8]", "DISK/UID32BASE/Q/R/T",
       "missing: " + uid_file(kUidA, kNodeFile)},
      {"the marker's removal", "START/name", 1, "no_file[12]", "DISK/START/name",
       "extra: " + stale_code},
      {"the marker's write", "START/name", 2, "no_file[12]", "DISK/START/name",
       "extra: " + stale_code},
      {"a PESEL level's mkdir", "PESEL/44", 1, "no_file[2]", "DISK/PESEL/44",
       "missing: " + pesel_file(kPesel1, kPersonFile)},
      {"a working file's open", "usr.q", 1, "no_file[8]", uid_file(kUser1, kUserFile),
       "missing: " + uid_file(kUser1, kUserFile)},
  };
  write_journals(sample_journals());
  for (const StepFailure& f : failures) {
    SCOPED_TRACE(f.name);
    // Every row starts from empty areas, so that the step is the first call on its path.
    for (const char* area : {"DISK/PESEL", "DISK/UID32BASE", "DISK/START"}) remove_tree(area);
    make_dirs("DISK/PESEL");
    make_letter_tree("DISK/UID32BASE", kUid32Marker);
    make_letter_tree("DISK/START", kStartMarker);
    plant(stale, "stale\n");
    plant(stale_code, "stale\n");
    ASSERT_EQ(::rmdir("DISK/UID32BASE/Q/R/T"), 0);
    const auto list_before = snapshot("DISK/LIST");
    ::testing::internal::CaptureStderr();
    set_write_fault({f.nth, EIO, false, false, f.path_part});
    const std::string reply = restore();
    const bool hit = write_fault_hit();
    set_write_fault({});
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(hit);
    EXPECT_EQ(reply, refused(f.code));
    EXPECT_NE(log.find("restore_files_local: " + f.logged + ": Input/output error\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(snapshot("DISK/LIST"), list_before);
    std::string report;
    EXPECT_EQ(check_registry(areas(), report), kCheckInconsistent);
    EXPECT_NE(report.find(f.reported + "\n"), std::string::npos) << report;

    EXPECT_EQ(restore(), kDone);
    EXPECT_EQ(working_files(), expected_sample_files());
  }
}

// A journal that is no regular file is refused before anything is cleared, at once: a FIFO
// without a writer is never waited on, a device never read.
TEST_F(RestoreTest, AJournalThatIsNoRegularFileIsRefusedAndNothingChanges) {
  using Make = std::function<int(const char*)>;
  const std::pair<const char*, Make> in_its_place[] = {
      {"a FIFO", [](const char* p) { return ::mkfifo(p, 0600); }},
      {"a directory", [](const char* p) { return ::mkdir(p, 0700); }},
      {"a link to /dev/zero", [](const char* p) { return ::symlink("/dev/zero", p); }},
  };
  const std::string path = "DISK/LIST/" + std::string(kStartCodeJournal);
  for (const auto& [name, make] : in_its_place) {
    SCOPED_TRACE(name);
    write_journals(sample_journals());
    plant(code_file("ABCD"), "stale\n");
    ASSERT_EQ(::unlink(path.c_str()), 0);
    ASSERT_EQ(make(path.c_str()), 0);
    const auto before = snapshot("DISK");
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(restore(), refused("no_file[11]"));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "restore_files_local: " + path + ": not a regular file\n");
    EXPECT_EQ(snapshot("DISK"), before);
    ::remove(path.c_str());
  }
}

// A line past the line limit is no record: refused with its journal's code, nothing cleared.
TEST_F(RestoreTest, ALineLongerThanTheLimitIsRefused) {
  Journals j = sample_journals();
  j.objects = object_line(kPesel1, kUidA, std::string(5000, 'D')) + "\n" + j.objects;
  write_journals(j);
  const auto before = snapshot("DISK");
  const std::size_t limit = set_journal_line_limit(4096);
  ::testing::internal::CaptureStderr();
  const std::string reply = restore();
  const std::string log = ::testing::internal::GetCapturedStderr();
  set_journal_line_limit(limit);
  EXPECT_EQ(reply, refused("no_file[3]"));
  EXPECT_EQ(log, "restore_files_local: DISK/LIST/" + std::string(kObjectJournal) +
                     ": line 1 is longer than 4096 bytes\n");
  EXPECT_EQ(snapshot("DISK"), before);
}

// ---------------------------------------------------------------------------------------------
// What the clearing removes and what it leaves.

TEST_F(RestoreTest, ClearingTakesOnlyTheContentsOfTheLeaves) {
  write_journals(Journals{});
  plant("DISK/UID32BASE/readme.txt", "operator's note\n");       // area top: stays
  plant("DISK/UID32BASE/Q/R/notes", "level two\n");               // second level: stays
  plant("DISK/UID32BASE/Q/extra/file", "not a letter\n");        // not a tree name: stays
  plant("DISK/UID32BASE/Q/R/S/stray", "leaf\n");                  // third level: goes
  plant("DISK/UID32BASE/Q/R/S/QRS1/deep/er/file", "deep\n");      // goes with its tree
  plant("DISK/UID32BASE/A/A/A/.hidden", "dot name\n");            // spared as by dir/*
  plant("DISK/START/B/C/D/scode.q", "CODE=BCD&\n");               // goes
  plant("DISK/START/keep", "top\n");                              // stays
  plant("DISK/PESEL/.keep", "dot name\n");                        // spared as by area/*
  plant("DISK/PESEL/11/22/.x", "inside\n");                       // goes with its directory
  plant("DISK/PESEL/loose", "top file\n");                        // goes

  EXPECT_EQ(restore(), kDone);
  EXPECT_EQ(read("DISK/UID32BASE/readme.txt"), "operator's note\n");
  EXPECT_EQ(read("DISK/UID32BASE/Q/R/notes"), "level two\n");
  EXPECT_EQ(read("DISK/UID32BASE/Q/extra/file"), "not a letter\n");
  EXPECT_FALSE(exists("DISK/UID32BASE/Q/R/S/stray"));
  EXPECT_FALSE(exists("DISK/UID32BASE/Q/R/S/QRS1"));
  EXPECT_TRUE(is_dir_no_link("DISK/UID32BASE/Q/R/S"));
  EXPECT_EQ(read("DISK/UID32BASE/A/A/A/.hidden"), "dot name\n");
  EXPECT_FALSE(exists("DISK/START/B/C/D/scode.q"));
  EXPECT_EQ(read("DISK/START/keep"), "top\n");
  EXPECT_EQ(read("DISK/PESEL/.keep"), "dot name\n");
  EXPECT_FALSE(exists("DISK/PESEL/11"));
  EXPECT_FALSE(exists("DISK/PESEL/loose"));
}

TEST_F(RestoreTest, MissingTreeDirectoriesAndAreasAreMadeAgain) {
  write_journals(sample_journals());
  remove_tree("DISK/START");
  remove_tree("DISK/UID32BASE/M");
  remove_tree("DISK/UID32BASE/Q/R/S");
  EXPECT_EQ(restore(), kDone);
  EXPECT_EQ(working_files(), expected_sample_files());
  for (const char* dir : {"DISK/START/Z/Z/Z", "DISK/UID32BASE/M/A/Z", "DISK/UID32BASE/Q/R/S"}) {
    EXPECT_TRUE(is_dir_no_link(dir)) << dir;
  }
}

TEST_F(RestoreTest, DirectoriesAreNotWorldWritableAndTheUmaskStays) {
  write_journals(sample_journals());
  remove_tree("DISK/UID32BASE");
  mode_t old_mask = umask(022);
  EXPECT_EQ(restore(), kDone);
  mode_t mask_after = umask(old_mask);
  EXPECT_EQ(mask_after, 022);
  for (const std::string& dir :
       {std::string("DISK/UID32BASE"), std::string("DISK/UID32BASE/K"),
        std::string("DISK/UID32BASE/K/Q"), std::string("DISK/UID32BASE/K/Q/X"),
        "DISK/UID32BASE/K/Q/X/" + kUidA, std::string("DISK/PESEL/44"),
        std::string("DISK/PESEL/44/05/14/01/45/8")}) {
    EXPECT_EQ(mode_of(dir), 0755u) << dir;
  }
  EXPECT_EQ(mode_of("DISK/UID32BASE/name"), 0644u);
  EXPECT_EQ(mode_of(uid_file(kUidA, kNodeFile)), 0644u);
}

// Symbolic links planted in an area: removed as links, their targets left untouched.
TEST_F(RestoreTest, PlantedLinksAreRemovedAsLinksNeverFollowed) {
  write_journals(sample_journals());
  const std::string outside = dir() / "outside";
  plant(outside + "/dir/R/S/victim", "keep me\n");
  plant(outside + "/dir/file", "keep me too\n");
  plant(outside + "/marker", "outside marker\n");
  plant(outside + "/lone", "lone file\n");
  auto outside_before = snapshot(outside);

  make_dirs("DISK/PESEL/12");
  symlink((outside + "/dir").c_str(), "DISK/PESEL/44");           // where a person's tree goes
  symlink((outside + "/dir").c_str(), "DISK/PESEL/12/34");        // deeper in the area
  symlink((outside + "/lone").c_str(), "DISK/PESEL/file-link");
  symlink((outside + "/dir").c_str(), "DISK/UID32BASE/Q/R/S/QRS9");  // inside a leaf
  remove_tree("DISK/UID32BASE/K");
  symlink((outside + "/dir").c_str(), "DISK/UID32BASE/K");        // in place of a letter
  remove_tree("DISK/UID32BASE/A/B");
  symlink((outside + "/dir").c_str(), "DISK/UID32BASE/A/B");      // in place of a second level
  remove_tree("DISK/START/A/B/C");
  symlink((outside + "/dir").c_str(), "DISK/START/A/B/C");        // in place of a leaf
  unlink("DISK/START/name");
  symlink((outside + "/marker").c_str(), "DISK/START/name");      // in place of the marker

  EXPECT_EQ(restore(), kDone);
  EXPECT_EQ(snapshot(outside), outside_before);
  EXPECT_FALSE(exists(outside + "/dir/R/S/Q"));
  EXPECT_FALSE(exists(outside + "/dir/Q"));
  // Every link is gone; the tree stands in real directories again and holds the rebuilt files.
  EXPECT_EQ(working_files(), expected_sample_files());
  for (const char* d : {"DISK/UID32BASE/K", "DISK/UID32BASE/K/Q/X", "DISK/UID32BASE/A/B",
                        "DISK/UID32BASE/A/B/Z", "DISK/START/A/B/C", "DISK/PESEL/44"}) {
    EXPECT_TRUE(is_dir_no_link(d)) << d;
  }
}

TEST_F(RestoreTest, AreaTopReachedThroughALinkIsClearedWhereItPoints) {
  // The configured area path itself may be a link (an area moved to another disk); the restore
  // works where it points, as every other command does.
  write_journals(sample_journals());
  const std::string real = dir() / "elsewhere/PESEL";
  make_dirs(real);
  plant(real + "/99/stale", "x\n");
  remove_tree("DISK/PESEL");
  symlink(real.c_str(), "DISK/PESEL");
  EXPECT_EQ(restore(), kDone);
  EXPECT_FALSE(exists(real + "/99"));
  auto expected = expected_sample_files();
  for (const auto& [path, content] : snapshot(real)) {
    EXPECT_EQ(content, expected["DISK/PESEL/" + path]) << path;
  }
  EXPECT_EQ(snapshot(real).size(), 6u);
}

TEST_F(RestoreTest, ClearingOperationsStandAlone) {
  plant("DISK/PESEL/12/x", "x\n");
  plant("DISK/UID32BASE/Z/Z/Z/ZZZ1/node.q", "x\n");
  plant("DISK/START/Z/Z/Z/scode.q", "x\n");
  EXPECT_EQ(clear_base_PESEL(areas()), std::nullopt);
  EXPECT_FALSE(exists("DISK/PESEL/12"));
  EXPECT_TRUE(exists("DISK/UID32BASE/Z/Z/Z/ZZZ1/node.q"));
  EXPECT_EQ(clear_UID32BASE(areas()), std::nullopt);
  EXPECT_FALSE(exists("DISK/UID32BASE/Z/Z/Z/ZZZ1"));
  EXPECT_TRUE(exists("DISK/START/Z/Z/Z/scode.q"));
  EXPECT_EQ(clear_base_START(areas()), std::nullopt);
  EXPECT_FALSE(exists("DISK/START/Z/Z/Z/scode.q"));
  EXPECT_TRUE(is_dir_no_link("DISK/PESEL"));
}

TEST_F(RestoreTest, ConfiguredAreaPathsAreUsed) {
  settings().areas = {"DISK/U2", "DISK/P2", "DISK/L2", "DISK/S2"};
  make_dirs("DISK/P2");
  make_dirs("DISK/L2");
  Journals j = sample_journals();
  for (auto [name, content] : std::vector<std::pair<const char*, std::string*>>{
           {kPersonJournal, &j.persons}, {kObjectJournal, &j.objects},
           {kDepartmentJournal, &j.companies}, {kUid32Journal, &j.uid32},
           {kAddressJournal, &j.addresses}, {kStartCodeJournal, &j.codes}}) {
    plant("DISK/L2/" + std::string(name), *content);
  }
  plant("DISK/L2/rs_last_number.txt", "RS000000009\n");
  EXPECT_EQ(restore(), kDone);
  EXPECT_EQ(read("DISK/rs_last_number.txt"), "RS000000009\n");
  EXPECT_EQ(read(pesel_file(kPesel2, kPersonFile, areas())), lines_of(j.persons)[1] + "\n");
  EXPECT_EQ(read(uid_file(kUidB, kAddressFile, areas())), "IPADDR=192.168.100.100&\n");
  EXPECT_EQ(read("DISK/P2/" + kPesel2.substr(0, 2) + "/" + kPesel2.substr(2, 2) + "/" +
                 kPesel2.substr(4, 2) + "/" + kPesel2.substr(6, 2) + "/" + kPesel2.substr(8, 2) +
                 "/" + kPesel2.substr(10) + "/" + kPersonFile),
            lines_of(j.persons)[1] + "\n");
  EXPECT_EQ(read("DISK/S2/name"), "START\n");
  EXPECT_EQ(read("DISK/U2/name"), "UID32BASE\n");
  EXPECT_FALSE(exists("DISK/PESEL/44"));
}


// ---------------------------------------------------------------------------------------------
// The round trip: a registry built through the commands, restored from its journals alone.

// The first number from stem + one more digit that the number check accepts.
std::string checked_number(const std::string& stem) {
  for (char c = '0'; c <= '9'; ++c) {
    if (check_form_pesel(stem + c) == 1) return stem + c;
  }
  return {};
}

class RoundTripTest : public RestoreTest {
 protected:
  // The reply's value of key, or "" (the test then fails on the reply itself).
  static std::string value_in(const std::string& reply, const std::string& key) {
    std::string out;
    return select_value(reply, key, out) == 0 ? out : std::string();
  }
  std::string done(const std::string& request, const std::string& expected_prefix) {
    std::string reply = call(request, "192.168.1.5");
    EXPECT_EQ(reply.rfind(expected_prefix, 0), 0u) << request << " -> " << reply;
    return reply;
  }
};

TEST_F(RoundTripTest, ARegistryBuiltThroughTheCommandsComesBackEqual) {
  use_shared_key_schedule();
  TaloNode node(dir() / "notices.q");
  ASSERT_TRUE(node.ready());
  const std::string port = std::to_string(node.port());
  // Departments of several companies: both numbers, NIP alone, REGON alone.
  struct Company {
    std::string nip, regon;
    std::vector<std::string> deps;
  };
  std::vector<Company> companies = {
      {checked_number("N526025027"), checked_number("RN01234567"), {"D7", "D8", "12"}},
      {checked_number("N777000111"), "null", {"A1", "A2"}},
      {"null", checked_number("RN98765432"), {"S1", "S2"}},
  };
  std::vector<std::string> uids;
  for (const Company& c : companies) {
    ASSERT_FALSE(c.nip.empty());
    ASSERT_FALSE(c.regon.empty());
    for (const std::string& dep : c.deps) {
      std::string reply = done("OP=add_department&UID32=null&EUID=null&NAME=Works " + dep +
                                   "&DEP=" + dep + "&NIP=" + c.nip + "&REGON=" + c.regon +
                                   "&PUID=" + port + "&PORTP=9101&PORTQ=9102&NODES=2&",
                               "RE=add_department&STATUS=done&");
      uids.push_back(value_in(reply, "UID32"));
    }
  }
  // Addresses of the companies' nodes, one replaced; the node in this test serves two.
  for (const auto& [uid, address] : std::vector<std::pair<std::string, std::string>>{
           {uids[0], "192.168.10.25"}, {uids[3], "10.0.0.1"}, {uids[0], "127.0.0.1"},
           {uids[5], "127.0.0.1"}}) {
    done("OP=add_ip_node&UID32=" + uid + "&IPNODE=" + address + "&", "RE=add_ip_node&STATUS=done&");
  }
  // Users: new ones, one registered again with another status, an administrator.
  std::vector<std::string> pesels;
  for (const char* stem : {"4405140145", "0207080362", "8501011234", "9912319876"}) {
    pesels.push_back(checked_number(stem));
    ASSERT_FALSE(pesels.back().empty());
  }
  for (std::size_t i = 0; i < pesels.size(); ++i) {
    const std::string& uid = uids[i % uids.size()];
    std::string euid = value_in(read(uid_file(uid, kNodeFile)), "EUID");
    done("OP=add_usr&UID32=" + uid + "&EUID=" + euid + "&UIDP=null&EUIDP=null&PESEL=" +
             pesels[i] + "&DEP=D7&NAME=Person " + std::to_string(i) + "&STAT=" +
             (i == 1 ? "admin" : "user") + "&RANGE=5&ACT=null&",
         "RE=add_usr&STATUS=done&");
  }
  done("OP=add_usr&UID32=x&EUID=y&UIDP=null&EUIDP=null&PESEL=" + pesels[0] +
           "&DEP=D7&NAME=Again&STAT=admin&",
       "RE=add_usr&STATUS=done&");
  // Objects, the same one twice (stored once).
  for (const char* dep : {"D7", "D8", "D7"}) {
    done("OP=add_pesel_obj&PESEL=" + pesels[2] + "&UID32=" + uids[0] + "&DEP=" + std::string(dep) + "&",
         "RE=add_pesel_obj&STATUS=done&");
  }
  done("OP=add_pesel_obj&PESEL=" + pesels[3] + "&UID32=" + uids[4] + "&DEP=A1&",
       "RE=add_pesel_obj&STATUS=done&");
  // Blocks: one department through its NIP, a whole company through its REGON, a user by the
  // central administrator (told to the node), a user's new state handed over; then a
  // department and a user registered again after their blocks.
  done("OP=block_department&DEP=D7&NIP=" + companies[0].nip + "&REGON=null&",
       "RE=block_department&STATUS=done&");
  done("OP=block_department&DEP=null&NIP=null&REGON=" + companies[2].regon + "&",
       "RE=block_department&STATUS=done&");
  done("OP=block_user_by_central_admin&PESEL=" + pesels[1] + "&",
       "RE=block_user_by_central_admin&STATUS=done&");
  std::string stored = lines_of(read(pesel_file(pesels[2], kPersonFile))).back();
  done("OP=block_user&UID32=" + value_in(stored, "UID32") + "&EUID=" + value_in(stored, "EUID") +
           "&UIDP=" + value_in(stored, "UIDP") + "&EUIDP=" + std::string(32, 'q') + "&PESEL=" +
           pesels[2] + "&DEP=D7&NAME=Person 2&STAT=user&",
       "RE=block_user&STATUS=done&");
  done("OP=add_department&UID32=null&EUID=null&NAME=Works D7&DEP=D7&NIP=" + companies[0].nip +
           "&REGON=" + companies[0].regon + "&PUID=" + port + "&PORTP=9101&PORTQ=9102&NODES=2&",
       "RE=add_department&STATUS=done&");
  done("OP=add_usr&UID32=x&EUID=y&UIDP=null&EUIDP=null&PESEL=" + pesels[1] +
           "&DEP=D7&NAME=Again&STAT=user&",
       "RE=add_usr&STATUS=done&");
  EXPECT_EQ(lines_of(read(dir() / "notices.q")).size(), 4u);  // D7 once, S1 and S2, the user

  // Start codes, with and without a last day.
  for (const char* vdate : {"", "VDATE=20991231&", ""}) {
    done("OP=get_start_code&" + std::string(vdate), "RE=get_start_code&CODE=");
  }

  auto before = working_files();
  ASSERT_GT(before.size(), 20u);
  EXPECT_EQ(restore(), kDone);
  EXPECT_EQ(working_files(), before);
  // And the restored registry answers as before.
  EXPECT_EQ(call("OP=get_nlines_pesel&PESEL=" + pesels[2] + "&"), "RE=get_nlines_pesel&NLINES=2&");
}

}  // namespace
}  // namespace kord::testing

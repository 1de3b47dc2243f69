// Every registering command, failed at each of its write points in turn (an error, and a write
// cut short half way): each time it answers its refusal and every file under DISK is byte for
// byte as before, or, where its change was held and it was carried out again, done. The first
// run that passes every write point answers done.

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "central/commands/start_codes.h"
#include "central/store/store.h"
#include "common/sys_io.h"
#include "tests/central/local_nodes.h"
#include "tests/central/registry_requests.h"
#include "tests/support/storage_fixture.h"

namespace kord::testing {
namespace {

class WriteFaultsTest;

struct FaultCase {
  const char* name;
  // Registers what the command needs and answers its request.
  std::function<std::string(WriteFaultsTest&)> prepare;
  std::string refusal;  // the whole reply of a failed write
  std::string done;     // the beginning of the done reply
};

struct FaultKind {
  const char* name;
  int error;
  bool partial;
};

class WriteFaultsTest : public StorageTest,
                        public ::testing::WithParamInterface<std::tuple<FaultCase, FaultKind>> {
 protected:
  void SetUp() override { use_shared_key_schedule(); }
  void TearDown() override { set_write_fault({}); }

 public:
  using StorageTest::call;
  using StorageTest::plant;
  // A company with departments D7 and D8 under both numbers, its node's address, and a user.
  void register_company() {
    for (const char* dep : {"D7", "D8"}) {
      DepartmentRequest d;
      d.dep = dep;
      d.puid = std::to_string(node().port());
      const std::string reply = call(d.text());
      ASSERT_EQ(reply.rfind("RE=add_department&STATUS=done&", 0), 0u) << reply;
      uid32 = value_of(reply, "UID32");
      euid = value_of(reply, "EUID");
    }
    ASSERT_EQ(call(request("add_ip_node", {{"UID32", uid32}, {"IPNODE", "127.0.0.1"}})),
              "RE=add_ip_node&STATUS=done&");
  }
  void register_user() {
    register_company();
    UserRequest u;
    u.uid32 = uid32;
    u.euid = euid;
    const std::string reply = call(u.text());
    ASSERT_EQ(reply.rfind("RE=add_usr&STATUS=done&", 0), 0u) << reply;
    uidp = value_of(reply, "UIDP");
    euidp = value_of(reply, "EUIDP");
  }
  std::string user_request(const std::string& op) const {
    UserRequest u;
    u.uid32 = uid32;
    u.euid = euid;
    u.uidp = uidp.empty() ? "null" : uidp;
    u.euidp = euidp.empty() ? "null" : euidp;
    return u.text(op);
  }

  // The local node, started for the commands that need one.
  TaloNode& node() {
    if (!node_) node_ = std::make_unique<TaloNode>(dir() / "notices.q");
    EXPECT_TRUE(node_->ready());
    return *node_;
  }

  std::unique_ptr<TaloNode> node_;
  std::string uid32, euid, uidp, euidp;
};

std::vector<FaultCase> cases() {
  using T = WriteFaultsTest;
  auto refused = [](const std::string& op, const std::string& code) {
    return "RE=" + op + "&STATUS=refused&CP=" + code + "&";
  };
  return {
      {"NewCompany", [](T&) { return DepartmentRequest{}.text(); }, "", "RE=add_department&STATUS=done&"},
      {"DepartmentOfAKnownCompany",
       [](T& t) {
         t.register_company();
         DepartmentRequest d;
         d.dep = "D9";
         return d.text();
       },
       "", "RE=add_department&STATUS=done&"},
      {"CompanyUnderItsRegonAlone",
       [](T&) {
         DepartmentRequest d;
         d.nip = "null";
         return d.text();
       },
       "", "RE=add_department&STATUS=done&"},
      {"NewUser",
       [](T& t) {
         t.register_company();
         return t.user_request("add_usr");
       },
       refused("add_usr", "no_file[2]"), "RE=add_usr&STATUS=done&"},
      {"KnownAdministrator",
       [](T& t) {
         t.register_user();
         UserRequest u;
         u.uid32 = t.uid32;
         u.euid = t.euid;
         u.stat = "admin";
         return u.text();
       },
       refused("add_usr", "no_file[1]"), "RE=add_usr&STATUS=done&"},
      {"Object",
       [](T&) {
         return request("add_pesel_obj", {{"PESEL", kPesel}, {"UID32", "KQX1"}, {"DEP", "D7"}});
       },
       refused("add_pesel_obj", "no_file"), "RE=add_pesel_obj&STATUS=done&"},
      {"NodeAddress",
       [](T& t) {
         t.register_company();
         return request("add_ip_node", {{"UID32", t.uid32}, {"IPNODE", "10.0.0.7"}});
       },
       refused("add_ip_node", "no_file"), "RE=add_ip_node&STATUS=done&"},
      {"StartCode", [](T&) { return std::string("OP=get_start_code&VDATE=20991231&"); },
       "RE=get_start_code&CODE=null&", "RE=get_start_code&CODE="},
      {"BlockOneDepartment",
       [](T& t) {
         t.register_company();
         return request("block_department", {{"DEP", "D7"}, {"NIP", kNip}, {"REGON", kRegon}});
       },
       "", "RE=block_department&STATUS=done&"},
      {"BlockTheCompanyThroughItsRegon",
       [](T& t) {
         t.register_company();
         return request("block_department",
                        {{"DEP", "null"}, {"NIP", "null"}, {"REGON", kRegon}});
       },
       "", "RE=block_department&STATUS=done&"},
      {"BlockUserByCentralAdmin",
       [](T& t) {
         t.register_user();
         return request("block_user_by_central_admin", {{"PESEL", kPesel}});
       },
       refused("block_user_by_central_admin", "no_file"),
       "RE=block_user_by_central_admin&STATUS=done&"},
      {"BlockUser",
       [](T& t) {
         t.register_user();
         return t.user_request("block_user");
       },
       refused("block_user", "no_file"), "RE=block_user&STATUS=done&"},
      {"FirstLogEntry",
       [](T&) { return request("log_adm", {{"PESEL", kPesel}, {"NICK", "admin"}}); },
       refused("log_adm", "no_log"), "RE=log_adm&STATUS=done&"},
      {"LogEntryOverAnOlderOne",
       [](T& t) {
         t.call(request("log_adm", {{"PESEL", kPesel2}, {"NICK", "first"}}));
         t.call(request("log_adm", {{"PESEL", kPesel}, {"NICK", "old"}}));
         return request("log_adm", {{"PESEL", kPesel}, {"NICK", "new"}});
       },
       refused("log_adm", "no_log"), "RE=log_adm&STATUS=done&"},
  };
}

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }
void PrintTo(const FaultKind& k, std::ostream* os) { *os << k.name; }

bool is_refusal_of(const std::string& reply, const FaultCase& c) {
  if (!c.refusal.empty()) return reply == c.refusal;
  // Commands whose step codes vary with the write point: a refusal of the command with one of
  // its file codes.
  const std::string op = c.done.substr(0, c.done.find("&STATUS"));
  return reply.rfind(op + "&STATUS=refused&CP=no_file[", 0) == 0;
}

// A registration's change may be held for the round's one write per file: a failure there
// undoes every held write and carries the request out again on its own, which then passes
// (done, as one clean run leaves the files) or fails at a write point of its own (refused, every
// file as before). The fault's second failure (again) reaches each of those points.
TEST_P(WriteFaultsTest, EveryFailedWriteAnswersTheRefusalAndLeavesEveryFileAsItWas) {
  const auto& [c, kind] = GetParam();
  const std::string text = c.prepare(*this);
  const auto before = files_below("DISK");
  std::vector<std::map<std::string, std::string>> done_after_a_fault;
  long refused_after_two = 0;
  std::string clean_reply;  // of the run that no fault reached
  // The answer to text with fault set: a refusal leaves every file as before; done after a
  // failed write is kept to be compared with a clean run, and the files put back.
  auto check = [&](const WriteFault& fault, const std::string& where) {
    ::testing::internal::CaptureStderr();
    set_write_fault(fault);
    const std::string reply = call(text);
    const long hits = write_faults_hit();
    set_write_fault({});
    const std::string log = ::testing::internal::GetCapturedStderr();
    if (hits == 0) {
      clean_reply = reply;
      return hits;
    }
    if (log.find("undo failed") != std::string::npos) {
      // The second failure met the undo of the first: logged, and what it could not undo
      // stays, as for any change.
      EXPECT_EQ(hits, 2) << where;
      put_files_below("DISK", before);
      return hits;
    }
    if (is_refusal_of(reply, c)) {
      EXPECT_EQ(last_outcome(), RequestOutcome::refused) << where;
      EXPECT_EQ(files_below("DISK"), before) << where;
      if (hits == 2) ++refused_after_two;
      return hits;
    }
    EXPECT_EQ(reply.rfind(c.done, 0), 0u) << where << ": " << reply;
    done_after_a_fault.push_back(without_dates(files_below("DISK")));
    put_files_below("DISK", before);
    return hits;
  };
  long n = 1;
  for (;; ++n) {
    const std::size_t done_before = done_after_a_fault.size();
    if (check({n, kind.error, kind.partial}, "write point " + std::to_string(n)) == 0) break;
    if (done_after_a_fault.size() == done_before) continue;
    for (long m = 1; check({n, kind.error, kind.partial, false, {}, m},
                           "write points " + std::to_string(n) + ", +" + std::to_string(m)) == 2;
         ++m) {
    }
  }
  EXPECT_GT(n, 2) << "the command writes more than one thing";
  EXPECT_EQ(clean_reply.rfind(c.done, 0), 0u) << clean_reply;
  const auto clean = without_dates(files_below("DISK"));
  EXPECT_NE(clean, without_dates(before));
  for (const auto& files : done_after_a_fault) EXPECT_EQ(files, clean);
  if (!done_after_a_fault.empty()) {
    EXPECT_GT(refused_after_two, 0) << "no write of the request carried out again failed";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Commands, WriteFaultsTest,
    ::testing::Combine(::testing::ValuesIn(cases()),
                       ::testing::Values(FaultKind{"Error", EIO, false},
                                         FaultKind{"ShortWrite", ENOSPC, true})),
    [](const auto& info) {
      return std::string(std::get<0>(info.param).name) + std::get<1>(info.param).name;
    });

// The failure the system caused is told on standard error with the command, the file and the
// reason; a refusal the request caused is not.
TEST(WriteFaultLog, SystemFailuresAreLoggedWithCommandPathAndReason) {
  struct Fixture : StorageTest {
    using StorageTest::call;
    void TestBody() override {}
  } registry;
  ::testing::internal::CaptureStderr();
  set_write_fault({1, ENOSPC, false});
  const std::string reply = registry.call(UserRequest{.uid32 = "KQX1", .euid = "e"}.text());
  set_write_fault({});
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(reply, "RE=add_usr&STATUS=refused&CP=no_file[2]&");
  EXPECT_EQ(log, "add_usr: DISK/LIST/list_uid32base.q: No space left on device\n");

  ::testing::internal::CaptureStderr();
  EXPECT_EQ(registry.call(request("add_ip_node", {{"UID32", "KQX1"}, {"IPNODE", "10.0.0.1"}})),
            "RE=add_ip_node&STATUS=refused&CP=no_file&");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

// Failures that used to be swallowed: a record file that is there but cannot be read, a
// configuration or counter file that cannot be read or written. Each is refused with the
// command's code and logged with the command, the file and the reason, and nothing changes.
struct SwallowedFailure {
  const char* name;
  std::function<std::string(WriteFaultsTest&)> prepare;  // answers the request
  WriteFault fault;
  std::string reply;
  std::string log;
};

const std::string kFixedCode = "ABCD-EFGH-IJKL-MNOP-QRST";
const std::string kFixedLeaf = "DISK/START/A/B/C/scode.q";

int fixed_code(std::string& out) {
  out = kFixedCode;
  return 0;
}

std::string person_path() {
  std::string path;
  EXPECT_TRUE(working_path(StorageAreas{}, RecordKind::person, kPesel, path));
  return path;
}
std::string object_path() {
  std::string path;
  EXPECT_TRUE(working_path(StorageAreas{}, RecordKind::object, kPesel, path));
  return path;
}

const WriteFault kFirstRead{1, EIO, false, true};

std::vector<SwallowedFailure> swallowed_failures() {
  using T = WriteFaultsTest;
  return {
      {"PersonFileUnreadable",
       [](T& t) {
         t.register_user();
         return t.user_request("add_usr");
       },
       kFirstRead, "RE=add_usr&STATUS=refused&CP=no_file[2]&",
       "add_usr: " + person_path() + ": Input/output error\n"},
      {"StartCodeLeafUnreadableAtIssue",
       [](T& t) {
         t.plant(kFixedLeaf, "CODE=ZZZZ-ZZZZ-ZZZZ-ZZZZ-ZZZZ&\n");
         set_start_code_source(fixed_code);
         return std::string("OP=get_start_code&");
       },
       kFirstRead, "RE=get_start_code&CODE=null&",
       "get_start_code: " + kFixedLeaf + ": Input/output error\n"},
      {"StartCodeLeafUnreadableAtCheck",
       [](T& t) {
         t.plant(kFixedLeaf, "CODE=" + kFixedCode + "&\n");
         return "OP=chk_scode&CODE=" + kFixedCode + "&";
       },
       kFirstRead, "RE=chk_scode&STAT=null&",
       "chk_scode: " + kFixedLeaf + ": Input/output error\n"},
      {"ObjectFileUnreadable",
       [](T& t) {
         t.call(request("add_pesel_obj", {{"PESEL", kPesel}, {"UID32", "KQX1"}, {"DEP", "D7"}}));
         return request("add_pesel_obj", {{"PESEL", kPesel}, {"UID32", "KQX1"}, {"DEP", "D8"}});
       },
       kFirstRead, "RE=add_pesel_obj&STATUS=refused&CP=no_file&",
       "add_pesel_obj: " + object_path() + ": Input/output error\n"},
      {"ConfigurationUnreadable",
       [](T& t) {
         t.plant("vexaKORD.config", "PORT_CENTRAL=8809&\n");
         return std::string("OP=chg_kord_config&PORTKORD=5010&");
       },
       kFirstRead, "RE=get_kord_config&IPKORD=null&PORTKORD=null&CP=no_file[1]&",
       "chg_kord_config: vexaKORD.config: Input/output error\n"},
      {"ConfigurationNotRewritten",
       [](T& t) {
         t.plant("vexaKORD.config", "PORT_CENTRAL=8809&\n");
         return std::string("OP=chg_kord_config&PORTKORD=5010&");
       },
       WriteFault{1, ENOSPC}, "RE=get_kord_config&IPKORD=null&PORTKORD=null&CP=no_file[2]&",
       "chg_kord_config: vexaTALO.tmp: No space left on device\n"},
      {"CounterCopyNotWritten",
       [](T& t) {
         write_file("BIN/idcounter", "#!/bin/sh\necho RS000000001\n", 0755);
         t.plant("DISK/rs_last_number.txt", "000000001\n");
         return std::string("OP=get_special_pesel&");
       },
       WriteFault{1, ENOSPC, false, false, "LIST/rs_last_number"},
       "RE=get_special_pesel&STATUS=refused&CP=no_copy[2]&",
       "get_special_pesel: DISK/LIST/rs_last_number.txt: No space left on device\n"},
  };
}

class SwallowedFailuresTest : public WriteFaultsTest {
 protected:
  void TearDown() override {
    set_write_fault({});
    set_start_code_source(nullptr);
  }
};

TEST_F(SwallowedFailuresTest, EachIsRefusedLoggedAndChangesNothing) {
  for (const SwallowedFailure& f : swallowed_failures()) {
    SCOPED_TRACE(f.name);
    const std::string text = f.prepare(*this);
    const auto before = files_below("DISK");
    ::testing::internal::CaptureStderr();
    set_write_fault(f.fault);
    const std::string reply = call(text);
    const bool hit = write_fault_hit();
    set_write_fault({});
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(hit);
    EXPECT_EQ(reply, f.reply);
    EXPECT_EQ(log, f.log);
    EXPECT_EQ(files_below("DISK"), before);
    set_start_code_source(nullptr);
  }
}

// With SYNC=1 the administrative log is flushed before done, and the directory that gains it
// too: both flushes are write points of log_adm, and either failing refuses it, the log as it
// was.
TEST_F(SwallowedFailuresTest, LogAdmWithSyncFlushesTheLogAndItsDirectory) {
  const std::string text = request("log_adm", {{"PESEL", kPesel}, {"NICK", "admin"}});
  auto write_points = [&](int sync) {
    settings().sync_mode = sync;
    set_write_fault({1000000, ENOSPC});
    EXPECT_EQ(call(text), "RE=log_adm&STATUS=done&");
    const long calls = write_calls_counted();
    set_write_fault({});
    EXPECT_EQ(::unlink("DISK/log.q"), 0);
    return calls;
  };
  const long without_sync = write_points(0);
  const long with_sync = write_points(1);
  EXPECT_EQ(with_sync, without_sync + 2);  // the log's flush and its directory's

  settings().sync_mode = 1;
  for (long n : {with_sync - 1, with_sync}) {
    SCOPED_TRACE(n);
    ::testing::internal::CaptureStderr();
    set_write_fault({n, EIO});
    EXPECT_EQ(call(text), "RE=log_adm&STATUS=refused&CP=no_log&");
    EXPECT_TRUE(write_fault_hit());
    set_write_fault({});
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(log.rfind("log_adm: DISK", 0), 0u) << log;
    EXPECT_NE(log.find(": Input/output error\n"), std::string::npos) << log;
    EXPECT_FALSE(exists("DISK/log.q"));
  }
}

}  // namespace
}  // namespace kord::testing

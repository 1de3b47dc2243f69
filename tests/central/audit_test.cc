// The audit trail: one record per request, before its reply, with the subjects hashed; a record
// that cannot be written refuses the request; kord_audit finds a person's records again.

#include "central/service/audit.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <chrono>
#include <memory>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "central/service/central_service.h"
#include "central/programs/kord_audit.h"
#include "common/process.h"
#include "common/sys_io.h"
#include "proto/scrambler.h"
#include "tests/central/local_nodes.h"
#include "tests/central/registry_requests.h"
#include "tests/central/running_service.h"
#include "common/tls.h"
#include "tests/support/loopback_client.h"
#include "tests/support/test_certificates.h"
#include "tests/support/storage_fixture.h"

namespace kord::testing {
namespace {

using std::chrono::seconds;

struct FaultKind {
  int error;
  bool partial;
};

const AuditKey kKey = [] {
  AuditKey k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i);
  return k;
}();

std::vector<std::string> split(const std::string& line) {
  std::vector<std::string> out;
  std::size_t at = 0;
  for (;;) {
    const std::size_t blank = line.find(' ', at);
    out.push_back(line.substr(at, blank == std::string::npos ? std::string::npos : blank - at));
    if (blank == std::string::npos) return out;
    at = blank + 1;
  }
}

// A record as docs/audit.md describes it.
const std::regex kRecord(
    R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z [0-9.]+:\d+ (plain|tls):\d+ \S+ \S+ \S+ \d+( [A-Z0-9]+=[0-9a-f]{16})*)");

TEST(SubjectHasher, IsHmacSha256CutToSixteenHexCharacters) {
  const SubjectHasher hasher(kKey);
  ASSERT_TRUE(hasher.ready());
  // HMAC-SHA-256(key 00 01 .. 1f, "85010112345") begins 2de547ee3b656938.
  EXPECT_EQ(hasher.hash("85010112345"), "2de547ee3b656938");
  EXPECT_EQ(hasher.hash("85010112345"), "2de547ee3b656938") << "the same again";
  EXPECT_NE(hasher.hash("85010112346"), hasher.hash("85010112345"));
  AuditKey other = kKey;
  other[0] ^= 1;
  EXPECT_NE(SubjectHasher(other).hash("85010112345"), hasher.hash("85010112345"));
}

// The hasher keys its two digests once and copies them per value: the same as libcrypto's own
// HMAC for values that fill none, part of, exactly or more than one block with its padding.
TEST(SubjectHasher, AgreesWithLibcryptoHmacAtEveryBlockBoundary) {
  const SubjectHasher hasher(kKey);
  ASSERT_TRUE(hasher.ready());
  for (std::size_t length : {0, 1, 11, 32, 55, 56, 63, 64, 65, 119, 128, 300}) {
    std::string value(length, 'x');
    for (std::size_t i = 0; i < length; ++i) value[i] = static_cast<char>('A' + i % 26);
    unsigned char mac[EVP_MAX_MD_SIZE];
    std::size_t mac_length = 0;
    ASSERT_NE(EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, kKey.data(), kKey.size(),
                        reinterpret_cast<const unsigned char*>(value.data()), value.size(), mac,
                        sizeof mac, &mac_length),
              nullptr);
    std::string expected;
    for (std::size_t i = 0; i < kSubjectHashLength / 2; ++i) {
      constexpr char kHexDigits[] = "0123456789abcdef";
      expected += kHexDigits[mac[i] >> 4];
      expected += kHexDigits[mac[i] & 0xf];
    }
    EXPECT_EQ(hasher.hash(value), expected) << "a value of " << length << " bytes";
  }
}

TEST(AuditRecord, EscapingLeavesOneColumnOnOneLine) {
  struct Case {
    std::string text, escaped;
  } cases[] = {
      {"add_department", "add_department"},
      {"CN=Jan Kowalski,O=Firma", "CN=Jan%20Kowalski,O=Firma"},
      {"a\nb\tc%", "a%0ab%09c%25"},
      {std::string("\xc5\x81\x7f", 3), "%c5%81%7f"},
  };
  for (const Case& c : cases) {
    std::string out;
    append_escaped(out, c.text, 100);
    EXPECT_EQ(out, c.escaped) << c.text;
  }
  std::string cut;
  append_escaped(cut, std::string(300, 'x'), kAuditOpMax);
  EXPECT_EQ(cut.size(), kAuditOpMax);
}

TEST(AuditRecord, OutcomeIsDoneTheCatalogueCodeOrRefused) {
  struct Case {
    int result;
    std::string reply, outcome;
  } cases[] = {
      {0, "RE=add_department&STATUS=done&UID32=X&", "done"},
      {-1, "RE=add_department&STATUS=refused&CP=no_file[2]&", "no_file[2]"},
      {-1, "RE=versionKORD&VER=null&SYS=null&CP=no_file&", "no_file"},
      {-1, "RE=add_usr&STATUS=refused&gen_error&", "refused"},
      {-1, "RE=chk_scode&STAT=null&", "refused"},
      {-1, "RE=get_start_code&CODE=null&", "refused"},
      {0, "RE=chk_scode&STAT=done&", "done"},
      {1, "REPLY=vexaKORD&", "done"},
      {-2, "I love you.", std::string(kAuditNotUnderstood)},
      // A code outside the catalogue never reaches the record: it might come from a stored line.
      {-1, "RE=get_line_pesel_obj&STATUS=refused&CP=Kowalski&", "refused"},
      {-1, "RE=x&STATUS=refused&CP=no_file[13]&", "refused"},
      // A stored object line as the reply of get_line_pesel_obj is done, whatever it holds.
      {0, "PESEL=80010112340&CP=Kowalski&", "done"},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome_of(c.result, c.reply), c.outcome) << c.reply;
}

TEST(AuditSettings, AuditIsOnByDefaultAndNullTurnsItOff) {
  ScratchDir dir;
  struct Case {
    std::string config, file;
  } cases[] = {
      {"", "DISK/audit.log"},
      {"AUDIT=null&\n", ""},
      {"AUDIT=/var/log/kord/audit.log&\n", "/var/log/kord/audit.log"},
      {"AUDIT=&\n", "DISK/audit.log"},  // refused: the default stays
  };
  for (const Case& c : cases) {
    write_file("vexaKORD.config", c.config);
    KordSettings s;
    bool refused = false;
    read_kord_settings("vexaKORD.config", s, [&](std::string_view key) { refused = key == "AUDIT"; });
    EXPECT_EQ(s.audit_file, c.file) << c.config;
    EXPECT_EQ(refused, c.config == "AUDIT=&\n");
  }
}

TEST(AuditKeyFile, IsMadeWhenMissingAndRefusedWhenOpenShortOrAnothersOwn) {
  ScratchDir dir;
  const unsigned me = ::geteuid();
  AuditKeyResult made = load_or_make_audit_key("audit.key", me);
  ASSERT_TRUE(made.key) << made.problem;
  EXPECT_TRUE(made.made);
  struct stat st {};
  ASSERT_EQ(::stat("audit.key", &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_size, 32);
  AuditKeyResult again = load_or_make_audit_key("audit.key", me);
  ASSERT_TRUE(again.key);
  EXPECT_FALSE(again.made);
  EXPECT_EQ(*again.key, *made.key);

  struct Case {
    const char* name;
    std::function<void()> spoil;
    const char* problem;
  } cases[] = {
      {"group-readable", [] { ::chmod("audit.key", 0640); }, "open to group or others"},
      {"world-writable", [] { ::chmod("audit.key", 0602); }, "open to group or others"},
      {"short", [] { write_file("audit.key", std::string(31, 'k'), 0600); }, "not 32 bytes"},
      {"long", [] { write_file("audit.key", std::string(33, 'k'), 0600); }, "not 32 bytes"},
      {"another's", [me] { ASSERT_EQ(::chown("audit.key", me + 1, static_cast<gid_t>(-1)), 0); },
       "not owned by uid"},
      {"a link", [] { ::unlink("audit.key"); ASSERT_EQ(::symlink("other", "audit.key"), 0); },
       "audit key audit.key: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink("audit.key");
    write_file("audit.key", std::string(32, 'k'), 0600);
    c.spoil();
    AuditKeyResult r = load_or_make_audit_key("audit.key", me);
    EXPECT_FALSE(r.key);
    EXPECT_FALSE(r.made);
    EXPECT_NE(r.problem.find(c.problem), std::string::npos) << r.problem;
  }
}

// The central server on its loop with the audit trail of the scratch registry.
class AuditServiceTest : public StorageTest {
 protected:
  void SetUp() override { use_shared_key_schedule(); }
  void TearDown() override {
    set_write_fault({});
    stop();
  }

  void open_trail() {
    std::string problem;
    bool made = false;
    audit_ = AuditTrail::open(settings(), ::geteuid(), problem, made);
    ASSERT_TRUE(audit_) << problem;
    EXPECT_TRUE(made);
  }
  void start(ServerOptions options = ServerOptions(FRAME_SIZE)) {
    open_trail();
    options.port = "0";
    service_ = std::make_unique<RunningService>(settings(), options, &*audit_);
    port_ = service_->port();
  }
  void stop() { service_.reset(); }

  struct Answer {
    std::string reply;       // "" when the connection closed unanswered
    std::string local_port;  // of the connection it came on
  };
  Answer ask_raw(const std::string& frame_bytes) {
    UniqueFd fd = connect_to(port_, nullptr, "127.0.0.1", 20);
    sockaddr_in me{};
    socklen_t len = sizeof me;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&me), &len);
    Answer a;
    a.local_port = std::to_string(ntohs(me.sin_port));
    send_all(fd.get(), frame_bytes);
    ::shutdown(fd.get(), SHUT_WR);  // a short frame is served with what came
    const std::string got = read_to_end(fd.get());
    if (got.size() != FRAME_SIZE) {
      if (!got.empty()) ADD_FAILURE() << got.size() << " bytes of a reply";
      return a;
    }
    if (got.compare(0, 12, std::string("I love you.\0", 12)) == 0) {
      a.reply = "I love you.";
      return a;
    }
    char plain[PLAIN_SIZE + 1];
    decodeV1(reinterpret_cast<std::uint8_t*>(const_cast<char*>(got.data())), plain);
    a.reply = plain;
    return a;
  }
  Answer ask(const std::string& text) {
    std::uint8_t frame[FRAME_SIZE];
    codeV1(text, frame);
    return ask_raw(std::string(reinterpret_cast<char*>(frame), FRAME_SIZE));
  }
  std::vector<std::string> records() const { return file_lines("DISK/audit.log"); }
  std::string hash(const std::string& value) const { return audit_->hasher().hash(value); }

  std::optional<AuditTrail> audit_;
  std::unique_ptr<RunningService> service_;
  int port_ = 0;
};

// The request's fields that a record names, as " KEY=hash" in the record's order.
std::string subjects_of(const std::string& request, const SubjectHasher& hasher) {
  std::string out;
  for (std::string_view key : kAuditSubjects) {
    auto v = find_value(request, key);
    if (v && *v != "null") out += " " + std::string(key) + "=" + hasher.hash(*v);
  }
  return out;
}

TEST_F(AuditServiceTest, EveryKindOfRequestLeavesOneRecordWithItsFieldsAndNoValueInTheClear) {
  FakeNode node(FakeNode::Behaviour::scrambled_text, "RE=block_department&STATUS=done&");
  DepartmentRequest company;
  company.puid = std::to_string(node.port());
  const std::string added = call(company.text());
  const std::string uid32 = value_of(added, "UID32"), euid = value_of(added, "EUID");
  ASSERT_FALSE(uid32.empty()) << added;
  ASSERT_EQ(call(request("add_ip_node", {{"UID32", uid32}, {"IPNODE", "127.0.0.1"}})),
            "RE=add_ip_node&STATUS=done&");
  UserRequest user;
  user.uid32 = uid32;
  user.euid = euid;
  const std::string user_added = call(user.text());
  const std::string uidp = value_of(user_added, "UIDP"), euidp = value_of(user_added, "EUIDP");
  ASSERT_FALSE(uidp.empty()) << user_added;
  start();

  DepartmentRequest second = company;
  second.dep = "D9";
  second.name = "Magazyn Wschodni";
  // Text, and the outcome its record must tell ("" : "done" exactly when the reply is done).
  const std::vector<std::pair<std::string, std::string>> cases = {
      {second.text(), "done"},
      {request("get_dep_data", {{"DEP", "D7"}, {"UID32", uid32}}), "done"},
      {request("check_user", {{"UID32", uid32}, {"EUID", euid}, {"UIDP", uidp},
                              {"EUIDP", euidp}, {"PESEL", kPesel}}), ""},
      {request("add_pesel_obj", {{"PESEL", kPesel}, {"OBJ", "Szafa-pancerna-7"}}), ""},
      {request("get_nlines_pesel", {{"PESEL", kPesel}}), ""},
      {request("get_line_pesel_obj", {{"PESEL", kPesel}, {"NLINE", "1"}}), ""},
      {request("get_node", {{"UID32", uid32}, {"DEP", "D7"}}), ""},
      {request("add_ip_node", {{"UID32", uid32}, {"IPNODE", "127.0.0.1"}}), "done"},
      {request("log_adm", {{"PESEL", kPesel2}, {"NICK", "admin-nowak"}}), "done"},
      {request("get_last_log", {{"PESEL", kPesel2}}), "done"},
      {request("get_start_code", {{"VDATE", "20991231"}}), ""},
      {request("chk_scode", {{"CODE", "ABCD-EFGH-IJKL-MNOP-QRST"}}), "refused"},
      {"OP=get_UID64&", ""},
      {"OP=get_special_pesel&", ""},
      {"OP=versionKORD&", "no_file"},
      {"OP=get_kord_config&", ""},
      {request("block_user", {{"UID32", uid32}, {"EUID", euid}, {"UIDP", uidp},
                              {"EUIDP", euidp}, {"PESEL", kPesel}, {"DEP", "D7"}}), ""},
      {request("block_user_by_central_admin", {{"PESEL", kPesel2}, {"UIDP", uidp}}), ""},
      {request("block_department", {{"DEP", "D7"}, {"NIP", kNip}, {"REGON", kRegon}}), "done"},
      {request("add_usr", {{"UID32", uid32}}), "incorrect_qvector"},
      {request("chg_kord_config", {{"PORTKORD", "5010"}}), ""},
      {"TEST=H00&OP=add_usr&PESEL=" + kPesel + "&", "done"},
      {"OP=drop_everything&PESEL=" + kPesel + "&", std::string(kAuditNotUnderstood)},
      {"OP=Add_department&", std::string(kAuditNotUnderstood)},
      {"TEST=1&", std::string(kAuditNotUnderstood)},
      {"OP", std::string(kAuditNotUnderstood)},  // a frame too short to carry a field
      {"OP=restore_files_local&", ""},
  };
  const std::string port = std::to_string(port_);
  for (const auto& [text, outcome] : cases) {
    SCOPED_TRACE(text);
    const std::size_t before = records().size();
    const Answer a = ask(text);
    ASSERT_FALSE(a.reply.empty()) << "answered";
    const std::vector<std::string> now = records();
    ASSERT_EQ(now.size(), before + 1) << "one record";
    const std::string& line = now.back();
    EXPECT_TRUE(std::regex_match(line, kRecord)) << line;
    const std::vector<std::string> c = split(line);
    ASSERT_GE(c.size(), 7u) << line;
    EXPECT_EQ(c[1], "127.0.0.1:" + a.local_port);
    EXPECT_EQ(c[2], "plain:" + port);
    EXPECT_EQ(c[3], "-");
    const bool probe = text.rfind("TEST=H00&", 0) == 0;
    auto op = find_value(text, "OP");
    EXPECT_EQ(c[4], probe ? "TEST=H00" : text.size() <= 3 || !op ? "-" : std::string(*op));
    if (!outcome.empty())
      EXPECT_EQ(c[5], outcome) << a.reply;
    else
      EXPECT_EQ(c[5] == "done",
                a.reply.find("STATUS=done&") != std::string::npos ||
                    a.reply.find("STAT=done&") != std::string::npos ||
                    (a.reply.find("STATUS=") == std::string::npos &&
                     a.reply.find("CP=") == std::string::npos &&
                     a.reply.find("=null&") == std::string::npos))
          << a.reply;
    const std::string expected_subjects = text.size() <= 3 ? "" : subjects_of(text, audit_->hasher());
    EXPECT_EQ(line.substr(line.size() - expected_subjects.size()), expected_subjects);
  }

  // Of the requests, only OP and the address are in the clear: no name, no number, no pair.
  const std::string trail = read("DISK/audit.log");
  for (const auto& [text, outcome] : cases) {
    std::size_t at = 0;
    for (std::size_t amp; (amp = text.find('&', at)) != std::string::npos; at = amp + 1) {
      const std::string field = text.substr(at, amp - at);
      const std::size_t eq = field.find('=');
      if (eq == std::string::npos || field.substr(0, eq) == "OP") continue;
      const std::string value = field.substr(eq + 1);
      if (value.size() < 5 || value == "null" || value == "127.0.0.1") continue;
      EXPECT_EQ(trail.find(value), std::string::npos) << value << " in the clear";
    }
  }
  for (const std::string& secret : {euid, euidp, company.name, user.name})
    EXPECT_EQ(trail.find(secret), std::string::npos) << secret;
}

TEST_F(AuditServiceTest, TlsCallerIsRecordedWithItsPortAndCertificateSubject) {
  if (::getuid() != 0) GTEST_SKIP() << "the TLS key must be root's";
  ASSERT_EQ(::mkdir("certs", 0700), 0);
  ASSERT_TRUE(make_test_certificates("certs"));
  ServerOptions options(FRAME_SIZE);
  options.tls_port = "0";
  options.tls_files = {certificate_file("certs", "server"), key_file("certs", "server"),
                       certificate_file("certs", "ca")};
  start(options);
  const int tls_port = service_->tls_port();
  ASSERT_GT(tls_port, 0);
  const auto exchange = [&](const std::string& who) {
    std::uint8_t frame[FRAME_SIZE], reply[FRAME_SIZE];
    codeV1("OP=get_dep_data&DEP=D7&UID32=QWE82124644297092119542370570681&", frame);
    const TlsClientSettings as{certificate_file("certs", "ca"), certificate_file("certs", who),
                               key_file("certs", who)};
    return tls_exchange_frames("127.0.0.1", tls_port, as, frame, FRAME_SIZE, reply, 5000);
  };
  const TlsExchangeEnd served = exchange("client");
  ASSERT_TRUE(served.replied) << served.problem;
  std::vector<std::string> lines = records();
  ASSERT_EQ(lines.size(), 1u);
  for (const std::string& line : lines) {
    EXPECT_TRUE(std::regex_match(line, kRecord)) << line;
    const std::vector<std::string> c = split(line);
    EXPECT_EQ(c[2], "tls:" + std::to_string(tls_port));
    EXPECT_NE(c[3].find("CN=client"), std::string::npos) << c[3];
    EXPECT_EQ(c[4], "get_dep_data");
    EXPECT_EQ(c[5], "no_file");
  }
  // A certificate of another CA fails the handshake: closed unanswered, and recorded so.
  EXPECT_FALSE(exchange("stranger").replied);
  for (int i = 0; i < 50 && (lines = records()).size() < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(split(lines[1])[2], "tls:" + std::to_string(tls_port));
  EXPECT_EQ(split(lines[1])[3], "-") << "no subject from a failed handshake";
  EXPECT_EQ(split(lines[1])[5], "dropped:handshake");
}

TEST_F(AuditServiceTest, ConnectionsClosedUnansweredLeaveOneDroppedRecordEach) {
  settings().caller_limit = 1;
  ServerOptions options(FRAME_SIZE);
  options.caller_limit = 1;
  options.idle_timeout_ms = 300;
  start(options);
  UniqueFd silent = connect_to(port_);
  // Over the limit while the first is open: closed unanswered at once.
  UniqueFd over = connect_to(port_);
  sockaddr_in me{};
  socklen_t len = sizeof me;
  ::getsockname(over.get(), reinterpret_cast<sockaddr*>(&me), &len);
  EXPECT_TRUE(closed_by_server(over.get(), 3000));
  // The silent one, at the idle limit.
  EXPECT_TRUE(closed_by_server(silent.get(), 3000));
  std::vector<std::string> lines;
  for (int i = 0; i < 50 && (lines = records()).size() < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(lines.size(), 2u);
  const std::vector<std::string> first = split(lines[0]), second = split(lines[1]);
  EXPECT_EQ(first[1], "127.0.0.1:" + std::to_string(ntohs(me.sin_port)));
  EXPECT_EQ(first[4], "-");
  EXPECT_EQ(first[5], "dropped:caller_limit");
  EXPECT_EQ(second[5], "dropped:timeout");
  EXPECT_EQ(second.size(), 7u) << "no subjects";
}

// Every write point of a request failing in turn: what is answered is recorded, a refused
// registering command leaves DISK as it was, and a request whose record cannot be written gets
// its refusal for a failed file or no answer at all.
TEST_F(AuditServiceTest, FailedAuditWriteRefusesTheRequestAndAnswersNothingUnrecorded) {
  const std::string added = call(DepartmentRequest().text());
  const std::string uid32 = value_of(added, "UID32");
  start();
  struct Case {
    std::string text;
    std::string refusal;  // when its record cannot be written; "": no answer
    bool registers;
    int sync = 0;  // SYNC: the record flushed with the journals, a failed flush refusing
  } cases[] = {
      {[] {
         DepartmentRequest d;
         d.dep = "D9";
         return d.text();
       }(),
       "RE=add_department&STATUS=refused&CP=no_file[1]&", true},
      {[] {
         DepartmentRequest d;
         d.dep = "D10";
         return d.text();
       }(),
       "RE=add_department&STATUS=refused&CP=no_file[1]&", true, 1},
      {request("get_dep_data", {{"DEP", "D7"}, {"UID32", uid32}}),
       "RE=get_dep_data&STATUS=refused&CP=no_file&", false},
      {"TEST=H00&", "", false},
      {"OP=nothing&", "", false},
  };
  for (const FaultKind& kind : {FaultKind{ENOSPC, true}, FaultKind{EROFS, false}}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.text + " errno " + std::to_string(kind.error) + " SYNC " +
                   std::to_string(c.sync));
      settings().sync_mode = c.sync;  // read by the loop at the next request, none in flight
      bool audit_refused = false;
      // The request with fault set: the faults that came, negative when it was answered done
      // all the same (a registration whose held write failed, carried out again on its own).
      auto attempt = [&](const WriteFault& fault, const std::string& where) -> long {
        // The letter tree makes a walk of DISK dear: only a registration's files are compared.
        auto before = c.registers ? files_below("DISK") : std::map<std::string, std::string>();
        before.erase("DISK/audit.log");
        const std::size_t recorded = records().size();
        ::testing::internal::CaptureStderr();
        set_write_fault(fault);
        const Answer a = ask(c.text);
        const long hits = write_faults_hit();
        set_write_fault({});
        const bool undo_failed =
            ::testing::internal::GetCapturedStderr().find("undo failed") != std::string::npos;
        const std::string trail = read("DISK/audit.log");
        EXPECT_TRUE(trail.empty() || trail.back() == '\n') << "a torn record at " << where;
        const std::vector<std::string> now = records();
        for (const std::string& line : now) EXPECT_TRUE(std::regex_match(line, kRecord)) << line;
        if (hits == 0 || undo_failed) return hits;  // a failed undo is logged, as for any change
        if (a.reply.empty()) {
          EXPECT_EQ(c.refusal, "") << "unanswered at " << where;
          EXPECT_EQ(now.size(), recorded);
          audit_refused = true;
          return hits;
        }
        if (now.size() == recorded) {
          // Its own record is what failed: the refusal says nothing of the registry.
          EXPECT_EQ(a.reply, c.refusal) << "answered unrecorded at write point " << where;
          audit_refused = true;
          return hits;
        }
        EXPECT_EQ(now.size(), recorded + 1) << "write point " << where;
        if (a.reply == c.refusal) audit_refused = true;
        if (!c.registers) return hits;
        auto after = files_below("DISK");
        after.erase("DISK/audit.log");
        if (value_of(a.reply, "STATUS") == "done") {
          // Carried out again: every file as before, and one line more in each of its change.
          EXPECT_EQ(split(now.back())[5], "done");
          for (const auto& [path, content] : after) {
            const std::string old = before.count(path) ? before.at(path) : "";
            EXPECT_EQ(content.rfind(old, 0), 0u) << path << " at " << where;
            if (content != old) {
              EXPECT_EQ(lines_of(content.substr(old.size())).size(), 1u) << path;
            }
          }
          return -hits;
        }
        EXPECT_NE(a.reply.find("STATUS=refused"), std::string::npos) << where << ": " << a.reply;
        EXPECT_EQ(after, before) << "write point " << where;
        EXPECT_EQ(split(now.back())[5], find_value(a.reply, "CP").value_or("?"));
        return hits;
      };
      // The writes of a request carried out again are the same after any failed held write:
      // failed in turn after the first.
      bool carried_out_again = false;
      for (long n = 1;; ++n) {
        const long hits = attempt({n, kind.error, kind.partial}, std::to_string(n));
        if (hits == 0) break;
        if (hits > 0 || carried_out_again) continue;
        carried_out_again = true;
        for (long m = 1;; ++m) {
          const long second = attempt({n, kind.error, kind.partial, false, {}, m},
                                      std::to_string(n) + ", +" + std::to_string(m));
          if (second != 2 && second != -2) break;
        }
        if (HasFailure()) return;
      }
      EXPECT_TRUE(audit_refused) << "no write point was the record's";
    }
  }
}

// What a request whose record cannot be written comes to, as the service tells a caller without a
// connection: its command's refusal, or no answer at all.
TEST_F(AuditServiceTest, RequestWhoseRecordFailsIsRefusedOrUnansweredInProcess) {
  const std::string uid32 = value_of(call(DepartmentRequest().text()), "UID32");
  open_trail();
  CentralService service(settings(), in_process_options(), &*audit_);
  struct Case {
    std::string text;
    RequestOutcome outcome;
    std::string reply;
  } cases[] = {
      {request("get_dep_data", {{"DEP", "D7"}, {"UID32", uid32}}), RequestOutcome::refused,
       "RE=get_dep_data&STATUS=refused&CP=no_file&"},
      {"TEST=H00&", RequestOutcome::unanswered, ""},
  };
  for (const Case& c : cases) {
    const std::size_t recorded = records().size();
    set_write_fault({1, ENOSPC, false});  // these write nothing but their record
    const ServedRequest served = serve_text(service, c.text);
    EXPECT_TRUE(write_fault_hit()) << c.text;
    set_write_fault({});
    EXPECT_EQ(served.outcome, c.outcome) << c.text;
    EXPECT_EQ(served.reply, c.reply) << c.text;
    EXPECT_EQ(records().size(), recorded) << c.text;
  }
  // Once the trail takes records again, so does the request.
  const ServedRequest served = serve_text(service, "TEST=H00&");
  EXPECT_EQ(served.outcome, RequestOutcome::probe);
  EXPECT_EQ(records().size(), 1u);
}

// The OP column of each record.
std::vector<std::string> recorded_ops(const std::vector<std::string>& lines) {
  std::vector<std::string> ops;
  for (const std::string& line : lines) {
    std::size_t at = 0;
    for (int column = 0; column < 4 && at != std::string::npos; ++column) at = line.find(' ', at) + 1;
    ops.push_back(line.substr(at, line.find(' ', at) - at));
  }
  return ops;
}

// Requests that reach the service in one turn of its loop, as a round of accepts hands them on;
// the loop's turn is run by the test.
TEST_F(AuditServiceTest, RecordsOfOneTurnGoInOneWriteInOrderBeforeAnyOfTheirReplies) {
  const std::string uid32 = value_of(call(DepartmentRequest().text()), "UID32");
  open_trail();
  CentralService service(settings(), in_process_options(), &*audit_);
  std::vector<std::string> answered;
  auto take = [&](const std::string& text) {
    static std::uint32_t serial = 1000;
    std::uint8_t frame[FRAME_SIZE];
    codeV1(text, frame);
    service.take(frame, Caller{"127.0.0.1"}, RequestId{-1, ++serial},
                 [&answered](const kord::Answer& a) {
                   answered.push_back(a.frame ? std::string(a.text) : "unanswered");
                 });
  };
  const std::string lookup = request("get_dep_data", {{"DEP", "D7"}, {"UID32", uid32}});
  const std::string refused = "RE=get_dep_data&STATUS=refused&CP=no_file&";
  DepartmentRequest other;
  other.dep = "D9";

  // Lookups wait for the turn's end; a registration has their records written before its own,
  // which waits, held with its change, for the turn's end or the next lookup, and its answer
  // waits with theirs.
  take("TEST=H00&");
  take(lookup);
  EXPECT_TRUE(answered.empty());
  EXPECT_TRUE(records().empty());
  take(other.text());
  EXPECT_TRUE(answered.empty());
  EXPECT_EQ(records().size(), 2u);
  take(lookup);
  take("TEST=H00&");
  EXPECT_TRUE(answered.empty());
  service.server().loop().run_once(0);
  ASSERT_EQ(answered.size(), 5u);
  EXPECT_EQ(answered[0], "REPLY=vexaKORD&");
  EXPECT_EQ(answered[1], refused);
  EXPECT_EQ(value_of(answered[2], "STATUS"), "done");
  EXPECT_EQ(answered[3], refused);
  EXPECT_EQ(answered[4], "REPLY=vexaKORD&");
  const std::vector<std::string> expected_ops = {"-", "get_dep_data", "add_department",
                                                 "get_dep_data", "-"};
  std::vector<std::string> ops = recorded_ops(records());
  ops[0] = ops[0] == kAuditProbe ? "-" : ops[0];
  ops[4] = ops[4] == kAuditProbe ? "-" : ops[4];
  EXPECT_EQ(ops, expected_ops);

  // One write for the turn: when it fails, every lookup of the turn is refused or unanswered,
  // and none is recorded. A registration before them, recorded with its change, stays done.
  answered.clear();
  DepartmentRequest another;
  another.dep = "D10";
  take(another.text());
  take(lookup);
  take("TEST=H00&");
  take(lookup);
  set_write_fault({1, ENOSPC, false});
  service.server().loop().run_once(0);
  EXPECT_TRUE(write_fault_hit());
  set_write_fault({});
  const std::string failed_file = audit_failure_reply("get_dep_data").value_or("none");
  ASSERT_EQ(answered.size(), 4u);
  EXPECT_EQ(value_of(answered[0], "STATUS"), "done");
  EXPECT_EQ(std::vector<std::string>(answered.begin() + 1, answered.end()),
            (std::vector<std::string>{failed_file, "unanswered", failed_file}));
  EXPECT_EQ(records().size(), 6u);
}

// Random turns of probes, requests naming no command and registrations, with write faults at
// random points: every request is answered once, in the order it came, within its turn; the
// trail holds, in the same order, a record of every request but those whose record could not be
// written (answered with the refusal for a failed file, or not at all).
TEST_F(AuditServiceTest, RandomTurnsAnswerInOrderAndNeverUnrecorded) {
  ASSERT_EQ(value_of(call(DepartmentRequest().text()), "STATUS"), "done");
  open_trail();
  CentralService service(settings(), in_process_options(), &*audit_);
  struct Taken {
    std::string op;  // the record's OP column
    std::string answer;
    bool answered = false;
  };
  std::vector<Taken> taken;
  std::size_t answered_in_order = 0;
  std::uint32_t serial = 5000;
  std::mt19937 random(20261226);
  auto take = [&](const std::string& text, const std::string& op) {
    const std::size_t index = taken.size();
    taken.push_back({op, "", false});
    std::uint8_t frame[FRAME_SIZE];
    codeV1(text, frame);
    service.take(frame, Caller{"127.0.0.1"}, RequestId{-1, ++serial}, [&, index](const kord::Answer& a) {
      EXPECT_EQ(index, answered_in_order) << "answered out of order";
      ++answered_in_order;
      taken[index].answered = true;
      taken[index].answer = a.frame == nullptr ? "unanswered"
                            : a.outcome == RequestOutcome::not_understood ? "I love you."
                                                                          : std::string(a.text);
    });
  };
  // Half of the faults fail a second call too: a registration whose held write failed is
  // carried out again, and may fail at a file of its own then.
  auto maybe_fault = [&] {
    if (random() % 3 != 0) return;
    const long nth = static_cast<long>(1 + random() % 5);
    const bool partial = random() % 2 == 0;
    const long again = random() % 2 == 0 ? 0 : static_cast<long>(1 + random() % 8);
    set_write_fault({nth, ENOSPC, partial, false, {}, again});
  };
  const std::string departments[] = {"D7", "D9", "D11"};
  for (int turn = 0; turn < 40; ++turn) {
    const int requests = 1 + static_cast<int>(random() % 5);
    for (int r = 0; r < requests; ++r) {
      maybe_fault();
      switch (random() % 3) {
        case 0: take("TEST=H00&", std::string(kAuditProbe)); break;
        case 1: take("OP=nothing&", "nothing"); break;
        default: {
          DepartmentRequest registration;
          registration.dep = departments[random() % 3];
          take(registration.text(), "add_department");
        }
      }
      set_write_fault({});
    }
    maybe_fault();
    service.server().loop().run_once(0);
    set_write_fault({});
    ASSERT_EQ(answered_in_order, taken.size()) << "turn " << turn << " left answers waiting";
  }

  // The trail against the answers, in order. A registration refused with the failed file's code
  // may have failed at its first file, and then be recorded, or at its record, and then not.
  const std::string failed_file = audit_failure_reply("add_department").value_or("none");
  const std::vector<std::string> lines = records();
  const std::vector<std::string> ops = recorded_ops(lines);
  std::size_t next = 0, unrecorded = 0, refused_changes = 0;
  for (const Taken& t : taken) {
    if (t.answer == "unanswered") {
      ++unrecorded;
      continue;
    }
    const bool next_is_its = next < ops.size() && ops[next] == t.op;
    if (t.op == "add_department" && t.answer == failed_file) {
      if (next_is_its && lines[next].find(" no_file[1] ") != std::string::npos) ++next;
      else ++unrecorded;
      continue;
    }
    if (t.op != "add_department") {
      EXPECT_TRUE(t.answer == "REPLY=vexaKORD&" || t.answer == "I love you.") << t.answer;
    } else if (value_of(t.answer, "STATUS") != "done") {
      // A later file of its change failed: undone, refused with its step, and recorded so.
      EXPECT_EQ(t.answer.rfind("RE=add_department&STATUS=refused&CP=no_file[", 0), 0u) << t.answer;
      ++refused_changes;
    }
    ASSERT_TRUE(next_is_its) << "no record of " << t.op << " answered " << t.answer;
    ++next;
  }
  EXPECT_EQ(next, ops.size()) << "records of requests not answered so";
  // The faults hit records and changes, and spared others.
  EXPECT_GT(unrecorded, 0u);
  EXPECT_GT(refused_changes, 0u);
  EXPECT_GT(next, taken.size() / 3);
}

// A request naming no command waits with the others, and is still answered over its own frame.
TEST_F(AuditServiceTest, RequestNamingNoCommandIsAnsweredOverItsOwnFrameWithTheTrailOn) {
  open_trail();
  CentralService service(settings(), in_process_options(), &*audit_);
  std::uint8_t frame[FRAME_SIZE];
  codeV1("OP=nothing&UID32=1234&", frame);
  std::uint8_t expected[FRAME_SIZE];
  std::copy(frame, frame + FRAME_SIZE, expected);
  char plain[PLAIN_SIZE + 1];
  decodeV1(expected, plain);  // the rest of the frame is what the unscrambling left there
  std::memcpy(expected, "I love you.", 12);
  const ServedRequest served = serve_frame(service, frame, Caller{"127.0.0.1"});
  EXPECT_EQ(served.outcome, RequestOutcome::not_understood);
  EXPECT_TRUE(std::equal(served.frame.begin(), served.frame.end(), expected));
  EXPECT_EQ(records().size(), 1u);
}

TEST_F(AuditServiceTest, KordAuditFindsAPersonAcrossARotatedCompressedFileAndTheCurrentOne) {
  start();
  const std::string log1 = request("log_adm", {{"PESEL", kPesel}, {"NICK", "first"}});
  const std::string log2 = request("log_adm", {{"PESEL", kPesel2}, {"NICK", "other"}});
  const std::string get1 = request("get_last_log", {{"PESEL", kPesel}});
  for (const std::string& text : {log1, log2, get1}) ASSERT_FALSE(ask(text).reply.empty());
  // As logrotate does it: moved, the server told, then compressed.
  ASSERT_EQ(::rename("DISK/audit.log", "DISK/audit.log.1"), 0);
  std::string problem;
  ASSERT_TRUE(audit_->reopen(problem)) << problem;
  ASSERT_TRUE(run_program({"gzip", "DISK/audit.log.1"}).succeeded());
  ASSERT_TRUE(file_exists("DISK/audit.log.1.gz"));
  for (const std::string& text : {log2, log1}) ASSERT_FALSE(ask(text).reply.empty());
  ASSERT_EQ(records().size(), 2u);

  const std::string program = built_program("central", "kord_audit");
  const auto run = [&](std::vector<std::string> args) {
    args.insert(args.begin(), program);
    return run_program(args);
  };
  ProgramResult found = run({"PESEL=" + kPesel});
  EXPECT_EQ(found.exit_status, 0);
  const std::vector<std::string> lines = [&] {
    std::vector<std::string> out;
    std::size_t at = 0;
    for (std::size_t nl; (nl = found.output.find('\n', at)) != std::string::npos; at = nl + 1)
      out.push_back(found.output.substr(at, nl - at));
    return out;
  }();
  ASSERT_EQ(lines.size(), 3u) << found.output;
  EXPECT_EQ(split(lines[0])[4], "log_adm");
  EXPECT_EQ(split(lines[1])[4], "get_last_log");
  EXPECT_EQ(lines[2], records().back()) << "the current file last";
  for (const std::string& line : lines)
    EXPECT_NE(line.find("PESEL=" + hash(kPesel)), std::string::npos);

  struct Case {
    std::vector<std::string> args;
    int status;
    std::size_t lines;
  } cases[] = {
      {{"PESEL=" + kPesel2}, 0, 2},
      {{"PESEL=" + kPesel, "--op", "get_last_log"}, 0, 1},
      {{"--op", "log_adm", "--from", "127.0.0.1", "--outcome", "done"}, 0, 4},
      {{"PESEL=" + kPesel, "--since", "2999-01-01"}, 1, 0},
      {{"PESEL=" + kPesel, "--until", "2000-01-01"}, 1, 0},
      {{"PESEL=" + kPesel, "--from", "10.0.0.1"}, 1, 0},
      {{"PESEL=85010112345"}, 1, 0},
      {{"PESEL=" + kPesel, "DISK/audit.log"}, 0, 1},  // the files named, alone
      {{"NAME=Jan"}, 2, 0},
      {{"--bogus", "x"}, 2, 0},
      {{"--op"}, 2, 0},
      {{}, 2, 0},
      {{"PESEL=" + kPesel, "--key", "DISK/none"}, 2, 0},
      {{"PESEL=" + kPesel, "DISK/missing.log"}, 2, 0},
  };
  for (const Case& c : cases) {
    std::string trace;
    for (const auto& a : c.args) trace += a + " ";
    SCOPED_TRACE(trace);
    ProgramResult r = run(c.args);
    EXPECT_EQ(r.exit_status, c.status) << r.output;
    EXPECT_EQ(static_cast<std::size_t>(std::count(r.output.begin(), r.output.end(), '\n')),
              c.lines)
        << r.output;
  }
}

}  // namespace
}  // namespace kord::testing

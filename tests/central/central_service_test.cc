// The central server on its loop while commands wait for local nodes: other callers are served
// at once, the requests that touch a waiting command's records wait for its reply, in order.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "central/service/central_service.h"
#include "central/store/identifiers.h"
#include "common/field_string.h"
#include "common/metrics.h"
#include "tests/central/local_nodes.h"
#include "tests/central/registry_requests.h"
#include "tests/central/running_service.h"
#include "tests/support/loopback_client.h"
#include "tests/support/storage_fixture.h"

namespace kord::testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;
using B = FakeNode::Behaviour;

const std::string kNodeDone = "RE=block_department&STATUS=done&";

class CentralServiceTest : public StorageTest {
 protected:
  void SetUp() override { use_shared_key_schedule(); }
  void TearDown() override { stop(); }

  // The registry is filled through the dispatcher first; from start() on only through the
  // server, whose loop runs in a thread of its own.
  // before_run is given the loop before it runs, to set timers of the test's own.
  void start(int idle_timeout_ms = 10000, const std::function<void(EventLoop&)>& before_run = {}) {
    ServerOptions options(FRAME_SIZE);
    options.port = "0";
    options.idle_timeout_ms = idle_timeout_ms;
    service_ = std::make_unique<RunningService>(settings(), options, nullptr, before_run);
    port_ = service_->port();
  }
  void stop() { service_.reset(); }

  // A connection with the request sent; its reply is read later (within 40 s).
  UniqueFd send_request(const std::string& text) {
    UniqueFd fd = connect_to(port_, nullptr, "127.0.0.1", 40);
    std::uint8_t frame[FRAME_SIZE];
    codeV1(text, frame);
    if (fd) send_all(fd.get(), std::string_view(reinterpret_cast<char*>(frame), FRAME_SIZE));
    return fd;
  }
  // The reply text of a request sent, read until the server closes.
  static std::string reply_of(const UniqueFd& fd) {
    std::string got = read_to_end(fd.get());
    if (got.size() != FRAME_SIZE) return "<" + std::to_string(got.size()) + " bytes>";
    if (got.compare(0, 12, std::string("I love you.\0", 12)) == 0) return "I love you.";
    char plain[PLAIN_SIZE + 1];
    decodeV1(reinterpret_cast<std::uint8_t*>(got.data()), plain);
    return plain;
  }
  std::string ask(const std::string& text) { return reply_of(send_request(text)); }

  // Departments D7 and D8 of a company with its node at port, through the dispatcher.
  std::string register_company(int port, const std::string& nip, const std::string& regon) {
    std::string uid32;
    for (const char* dep : {"D7", "D8"}) {
      DepartmentRequest d;
      d.dep = dep;
      d.nip = nip;
      d.regon = regon;
      d.puid = std::to_string(port);
      const std::string reply = call(d.text());
      EXPECT_EQ(reply.rfind("RE=add_department&STATUS=done&", 0), 0u) << reply;
      uid32 = value_of(reply, "UID32");
    }
    EXPECT_EQ(call(request("add_ip_node", {{"UID32", uid32}, {"IPNODE", "127.0.0.1"}})),
              "RE=add_ip_node&STATUS=done&");
    return uid32;
  }
  static std::string block(const std::string& dep, const std::string& nip,
                           const std::string& regon) {
    return request("block_department", {{"DEP", dep}, {"NIP", nip}, {"REGON", regon}});
  }
  static std::string dep_data(const std::string& uid32) {
    return request("get_dep_data", {{"DEP", "D7"}, {"UID32", uid32}});
  }
  static bool done(const std::string& reply, const std::string& op) {
    return reply.rfind("RE=" + op + "&STATUS=done&", 0) == 0;
  }

  // The probe answered, and soon: nothing the loop waits for holds it up.
  void expect_probe_at_once() {
    const auto asked = Clock::now();
    EXPECT_EQ(ask("TEST=H00&"), "REPLY=vexaKORD&");
    EXPECT_LT(Clock::now() - asked, seconds(3));
  }

  std::unique_ptr<RunningService> service_;
  int port_ = 0;
};

// The test-mode trace captured since CaptureStdout. The failures reported meanwhile went into it
// as well: on a failure it is shown.
std::string traced() {
  std::string trace = ::testing::internal::GetCapturedStdout();
  if (::testing::Test::HasFailure()) std::fprintf(stderr, "%s", trace.c_str());
  return trace;
}

// Where in the trace a reply starting so was written; npos when none was.
std::size_t reply_traced(const std::string& trace, const std::string& reply_start) {
  return trace.find("EXEC OUT[2]: " + reply_start);
}

TEST_F(CentralServiceTest, NodeThatNeverAnswersHoldsOnlyTheRequestsOfItsCompany) {
  FakeNode silent(B::silent);
  const std::string a = register_company(silent.port(), kNip, kRegon);
  const std::string b = register_company(free_port(), kNip2, kRegon2);
  settings().test_mode = 1;
  ::testing::internal::CaptureStdout();
  start(2000);  // an idle limit well within the block's wait

  const auto started = Clock::now();
  UniqueFd blocking = send_request(block("D7", kNip, kRegon));
  ASSERT_TRUE(silent.wait_for_requests(1, seconds(5)));

  // Everything else is served at once meanwhile: the probe, and another company's records.
  expect_probe_at_once();
  EXPECT_TRUE(done(ask(dep_data(b)), "get_dep_data"));
  DepartmentRequest other;
  other.dep = "D9";
  other.nip = kNip2;
  other.regon = kRegon2;
  EXPECT_TRUE(done(ask(other.text()), "add_department"));

  // The blocked company's records, named by UID32 or by number, wait.
  UniqueFd by_uid32 = send_request(dep_data(a));
  DepartmentRequest same;
  same.dep = "D9";
  UniqueFd by_nip = send_request(same.text());
  EXPECT_FALSE(readable_within(by_uid32.get(), 3000))
      << "served, or closed at the idle limit, while the block waited";
  EXPECT_FALSE(readable_within(by_nip.get(), 0));
  // Requests that come after them for another company still do not.
  expect_probe_at_once();
  EXPECT_TRUE(done(ask(dep_data(b)), "get_dep_data"));
  EXPECT_FALSE(readable_within(blocking.get(), 0));
  EXPECT_LT(Clock::now() - started, seconds(9)) << "the machine was too slow to tell";

  EXPECT_EQ(reply_of(blocking), "RE=block_department&STATUS=refused&CP=no_file[2]&");
  const auto waited = Clock::now() - started;
  EXPECT_GE(waited, milliseconds(9500));
  EXPECT_LT(waited, seconds(25));
  const std::string held_by_uid32 = reply_of(by_uid32);
  EXPECT_TRUE(done(held_by_uid32, "get_dep_data")) << held_by_uid32;
  EXPECT_TRUE(done(reply_of(by_nip), "add_department"));

  stop();
  const std::string trace = traced();
  const std::size_t block_reply =
      reply_traced(trace, "RE=block_department&STATUS=refused&CP=no_file[2]&");
  ASSERT_NE(block_reply, std::string::npos) << trace;
  EXPECT_LT(reply_traced(trace, "RE=get_dep_data&STATUS=done&UID32=" + b), block_reply);
  EXPECT_LT(reply_traced(trace, "RE=add_department&STATUS=done&UID32=" + b), block_reply);
  const std::size_t uid32_reply = reply_traced(trace, "RE=get_dep_data&STATUS=done&UID32=" + a);
  const std::size_t nip_reply = reply_traced(trace, "RE=add_department&STATUS=done&UID32=" + a);
  ASSERT_NE(uid32_reply, std::string::npos);
  ASSERT_NE(nip_reply, std::string::npos);
  EXPECT_GT(uid32_reply, block_reply);
  EXPECT_GT(nip_reply, uid32_reply) << "held requests are served in the order they came";
}

TEST_F(CentralServiceTest, NodeThatAnswersSlowlyOnTwoLinesHasTheLimitForEachNotice) {
  // Six seconds an answer: the two together take longer than one limit, each is within it.
  FakeNode slow(B::scrambled_text, kNodeDone, seconds(6));
  const std::string a = register_company(slow.port(), kNip, kRegon);
  start();
  const auto started = Clock::now();
  UniqueFd blocking = send_request(block("null", kNip, kRegon));
  ASSERT_TRUE(slow.wait_for_requests(1, seconds(5)));
  expect_probe_at_once();
  ASSERT_TRUE(slow.wait_for_requests(2, seconds(15)));
  expect_probe_at_once();
  EXPECT_FALSE(readable_within(blocking.get(), 0));

  EXPECT_EQ(reply_of(blocking), "RE=block_department&STATUS=done&");
  EXPECT_GE(Clock::now() - started, milliseconds(11500));
  stop();
  const auto notices = slow.received();
  ASSERT_EQ(notices.size(), 2u);
  const std::string new_euid = value_of(notices[0], "EUID");
  EXPECT_EQ(notices[0], "OP=block_department&DEP=D7&EUID=" + new_euid + "&");
  EXPECT_EQ(notices[1], "OP=block_department&DEP=D8&EUID=" + new_euid + "&");
  for (const std::string& line : file_lines(node_file(a)))
    EXPECT_EQ(value_of(line, "EUID"), new_euid);
}

TEST_F(CentralServiceTest, CallerThatHangsUpDuringTheBlockLosesOnlyTheReply) {
  FakeNode slow(B::scrambled_text, kNodeDone, milliseconds(1500));
  const std::string a = register_company(slow.port(), kNip, kRegon);
  const std::string old_euid = value_of(call(dep_data(a)), "EUID");
  start();
  {
    UniqueFd gone = send_request(block("D7", kNip, kRegon));
    ASSERT_TRUE(slow.wait_for_requests(1, seconds(5)));
    linger reset{1, 0};
    setsockopt(gone.get(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  }
  // Held until the block has ended, then served with what the block wrote: the node was told.
  const std::string after = ask(dep_data(a));
  ASSERT_TRUE(done(after, "get_dep_data")) << after;
  const std::string new_euid = value_of(slow.received().at(0), "EUID");
  EXPECT_NE(new_euid, old_euid);
  EXPECT_EQ(value_of(after, "EUID"), new_euid);
  expect_probe_at_once();
}

TEST_F(CentralServiceTest, RestoreWaitsForTheBlockAndWhatComesAfterItWaitsBehindIt) {
  FakeNode slow(B::scrambled_text, kNodeDone, seconds(2));
  register_company(slow.port(), kNip, kRegon);
  const std::string b = register_company(free_port(), kNip2, kRegon2);
  for (const char* j : {"list_pesel_usr.q", "list_pesel_obj.q", "list_start_base.q"})
    if (!exists(journal(j))) plant(journal(j), "");  // as the storage preparation leaves them
  settings().test_mode = 1;
  ::testing::internal::CaptureStdout();
  start(1000);

  UniqueFd blocking = send_request(block("D7", kNip, kRegon));
  ASSERT_TRUE(slow.wait_for_requests(1, seconds(5)));
  UniqueFd restore = send_request("OP=restore_files_local&");
  UniqueFd behind = send_request(dep_data(b));  // another company, but after the restore
  // What touches no record is still served at once.
  expect_probe_at_once();
  EXPECT_EQ(ask("OP=versionKORD&").rfind("RE=versionKORD&", 0), 0u);
  EXPECT_FALSE(readable_within(behind.get(), 0));
  EXPECT_FALSE(readable_within(restore.get(), 0));

  EXPECT_EQ(reply_of(blocking), "RE=block_department&STATUS=done&");
  EXPECT_EQ(reply_of(restore), "RE=restore_files_local&STATUS=done&");
  EXPECT_TRUE(done(reply_of(behind), "get_dep_data"));
  stop();
  const std::string trace = traced();
  const std::size_t block_reply = reply_traced(trace, "RE=block_department&STATUS=done&");
  const std::size_t restore_reply = reply_traced(trace, "RE=restore_files_local&STATUS=done&");
  const std::size_t behind_reply = reply_traced(trace, "RE=get_dep_data&STATUS=done&UID32=" + b);
  ASSERT_NE(behind_reply, std::string::npos) << trace;
  EXPECT_LT(block_reply, restore_reply);
  EXPECT_LT(restore_reply, behind_reply);
}

TEST_F(CentralServiceTest, UserBlockHoldsTheRequestsOfThatUserOnly) {
  FakeNode slow(B::scrambled_text, "RE=block_user_by_KORD&STATUS=done&", seconds(2));
  const std::string a = register_company(slow.port(), kNip, kRegon);
  const std::string b = register_company(free_port(), kNip2, kRegon2);
  struct User {
    std::string uid32, euid, uidp, euidp;
  };
  auto add_user = [&](const std::string& uid32, const std::string& pesel) {
    UserRequest u;
    u.uid32 = uid32;
    u.euid = value_of(call(dep_data(uid32)), "EUID");
    u.pesel = pesel;
    const std::string reply = call(u.text());
    EXPECT_TRUE(done(reply, "add_usr")) << reply;
    return User{uid32, u.euid, value_of(reply, "UIDP"), value_of(reply, "EUIDP")};
  };
  const User blocked = add_user(a, kPesel), other = add_user(b, kPesel2);
  auto check = [](const User& u) {
    return request("check_user",
                   {{"UID32", u.uid32}, {"EUID", u.euid}, {"UIDP", u.uidp}, {"EUIDP", u.euidp}});
  };
  start();

  UniqueFd blocking = send_request(request("block_user_by_central_admin", {{"PESEL", kPesel}}));
  ASSERT_TRUE(slow.wait_for_requests(1, seconds(5)));
  UniqueFd held = send_request(check(blocked));
  EXPECT_EQ(ask(check(other)), "RE=check_user&STATUS=done&");
  UserRequest refiled;
  refiled.uid32 = other.uid32;
  refiled.euid = other.euid;
  refiled.uidp = other.uidp;
  refiled.euidp = other.euidp;
  refiled.pesel = kPesel2;
  EXPECT_EQ(ask(refiled.text("block_user")), "RE=block_user&STATUS=done&");
  EXPECT_FALSE(readable_within(held.get(), 500));

  EXPECT_EQ(reply_of(blocking), "RE=block_user_by_central_admin&STATUS=done&");
  EXPECT_EQ(reply_of(held), "RE=check_user&STATUS=refused&CP=blocked_user&");
}

// The server in a child under a limit of 128 descriptors, held by 240 idle connections from
// four addresses: the connections give way to new ones, and the descriptors kept for the store
// stay free, so registering commands are still carried out.
TEST_F(CentralServiceTest, IdleConnectionsNeverTakeTheStoresDescriptors) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(p[0]);
    rlimit lim{128, 128};
    if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) ::_exit(1);
    ServerOptions options(FRAME_SIZE);
    options.port = "0";
    options.idle_timeout_ms = 60000;  // only the shortage closes an idle connection
    CentralService service(settings(), options);
    const int bound = service.server().listening_port();
    if (::write(p[1], &bound, sizeof bound) != sizeof bound) ::_exit(1);
    ::close(p[1]);
    service.run(nullptr);
    ::_exit(0);
  }
  ::close(p[1]);
  struct Child {
    pid_t pid;
    ~Child() {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } child{pid};
  ASSERT_GT(pid, 0);
  ASSERT_EQ(::read(p[0], &port_, sizeof port_), static_cast<ssize_t>(sizeof port_));
  ::close(p[0]);

  std::vector<UniqueFd> idle;
  const char* sources[] = {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"};
  for (int i = 0; i < 240; ++i) idle.push_back(connect_to(port_, sources[i % 4]));
  EXPECT_EQ(ask("TEST=H00&"), "REPLY=vexaKORD&");
  EXPECT_EQ(ask(DepartmentRequest{}.text()).rfind("RE=add_department&STATUS=done&", 0), 0u);
  for (int i = 0; i < 3; ++i) {
    const std::string code = ask("OP=get_start_code&");
    EXPECT_EQ(code.rfind("RE=get_start_code&CODE=", 0), 0u);
    EXPECT_EQ(code.find("CODE=null"), std::string::npos) << code;
  }
  EXPECT_EQ(ask(request("add_pesel_obj", {{"PESEL", kPesel}, {"UID32", "KQX1"}, {"DEP", "D7"}})),
            "RE=add_pesel_obj&STATUS=done&");
  EXPECT_EQ(ask(request("log_adm", {{"PESEL", kPesel}, {"NICK", "admin"}})),
            "RE=log_adm&STATUS=done&");
}

// Each notice's end counted under its result, and nothing under the others.
struct ExchangeCase {
  const char* name;
  std::optional<B> behaviour;  // none: nothing listens on the node's port
  const char* reply;
  const char* result;
};

class NodeExchangeMetricsTest : public CentralServiceTest,
                                public ::testing::WithParamInterface<ExchangeCase> {};

TEST_P(NodeExchangeMetricsTest, EveryNoticeIsCountedUnderItsResult) {
  const ExchangeCase& c = GetParam();
  std::optional<FakeNode> node;
  if (c.behaviour) node.emplace(*c.behaviour, c.reply);
  register_company(node ? node->port() : free_port(), kNip, kRegon);
  metrics::reset_for_tests();
  start();
  const std::string reply = ask(block("D7", kNip, kRegon));
  stop();  // the loop's thread has ended: the counts can be read
  for (const char* result : {"accepted", "refused", "silent", "unreachable"}) {
    const std::uint64_t n = metrics::counter(metrics::kNodeExchanges, "result", result).value();
    if (std::string_view(result) == c.result)
      EXPECT_GE(n, 1u) << result;
    else
      EXPECT_EQ(n, 0u) << result;
  }
  const std::optional<std::string_view> cp = find_value(reply, "CP");
  const std::string code = cp ? std::string(*cp) : "";
  EXPECT_EQ(code.empty(), std::string_view(c.result) == "accepted") << reply;
  EXPECT_EQ(metrics::counter(metrics::kRequests, "op", "block_department", "outcome",
                             code.empty() ? "done" : code)
                .value(),
            1u);
}

INSTANTIATE_TEST_SUITE_P(
    Results, NodeExchangeMetricsTest,
    ::testing::Values(
        ExchangeCase{"accepted", B::scrambled_text, "RE=block_department&STATUS=done&",
                     "accepted"},
        ExchangeCase{"refused", B::scrambled_text, "RE=block_department&STATUS=refused&CP=x&",
                     "refused"},
        ExchangeCase{"not_understood", B::plain_not_understood, "", "refused"},
        ExchangeCase{"closed", B::close_without_answer, "", "silent"},
        ExchangeCase{"cut_short", B::short_answer, "", "silent"},
        ExchangeCase{"nothing_listening", std::nullopt, "", "unreachable"}),
    [](const auto& info) { return std::string(info.param.name); });

// A company filed under two NIPs and one REGON: while a block named by one NIP waits, requests
// under the other NIP and under the REGON wait too, and are served in order afterwards, with what
// they wrote kept; another company's requests are served at once.
TEST_F(CentralServiceTest, BlockHoldsTheRequestsUnderEveryNumberOfItsCompany) {
  const std::string other_nip = "N1111111111", other_regon = "RN111111110";
  ASSERT_EQ(check_form_pesel(other_nip), 1);
  ASSERT_EQ(check_form_pesel(other_regon), 1);
  FakeNode slow(B::scrambled_text, kNodeDone, seconds(3));
  DepartmentRequest d7, d8;
  d7.puid = d8.puid = std::to_string(slow.port());
  d8.dep = "D8";
  d8.nip = kNip2;  // the same REGON: one company, one UID32
  const std::string a = value_of(call(d7.text()), "UID32");
  ASSERT_EQ(value_of(call(d8.text()), "UID32"), a);
  call(request("add_ip_node", {{"UID32", a}, {"IPNODE", "127.0.0.1"}}));
  settings().test_mode = 1;
  ::testing::internal::CaptureStdout();
  start();

  UniqueFd blocking = send_request(block("D7", kNip, "null"));
  ASSERT_TRUE(slow.wait_for_requests(1, seconds(5)));
  DepartmentRequest by_other_nip, by_regon, elsewhere;
  by_other_nip.dep = "D9";
  by_other_nip.nip = kNip2;
  by_other_nip.regon = "null";
  by_regon.dep = "D10";
  by_regon.nip = "null";
  by_regon.regon = kRegon;
  elsewhere.nip = other_nip;
  elsewhere.regon = other_regon;
  UniqueFd first = send_request(by_other_nip.text());
  UniqueFd second = send_request(by_regon.text());
  UniqueFd third = send_request(request("get_dep_data", {{"DEP", "D8"}, {"UID32", a}}));
  EXPECT_TRUE(done(ask(elsewhere.text()), "add_department"));
  EXPECT_FALSE(readable_within(first.get(), 1000));
  EXPECT_FALSE(readable_within(second.get(), 0));
  EXPECT_FALSE(readable_within(third.get(), 0));

  EXPECT_EQ(reply_of(blocking), "RE=block_department&STATUS=done&");
  const std::string new_euid = value_of(slow.received().at(0), "EUID");
  EXPECT_TRUE(done(reply_of(first), "add_department"));
  EXPECT_TRUE(done(reply_of(second), "add_department"));
  const std::string d8_data = reply_of(third);
  EXPECT_TRUE(done(d8_data, "get_dep_data")) << d8_data;
  stop();
  const std::string trace = traced();
  // Where the reply that holds text was traced.
  auto reply_with = [&](const std::string& text) {
    for (std::size_t at = trace.find("EXEC OUT[2]: "); at != std::string::npos;
         at = trace.find("EXEC OUT[2]: ", at + 1))
      if (trace.substr(at, trace.find('\n', at) - at).find(text) != std::string::npos) return at;
    return std::string::npos;
  };
  const std::size_t block_reply = reply_with("RE=block_department&STATUS=done&");
  const std::size_t d9 = reply_with("&DEP=D9&"), d10 = reply_with("&DEP=D10&");
  const std::size_t d8_reply = reply_with("RE=get_dep_data&STATUS=done&");
  ASSERT_NE(block_reply, std::string::npos) << trace;
  ASSERT_NE(d8_reply, std::string::npos) << trace;
  EXPECT_LT(reply_with("&NIP=" + other_nip), block_reply) << "another company waits for nothing";
  EXPECT_GT(d9, block_reply);
  EXPECT_GT(d10, d9) << "held requests are served in the order they came";
  EXPECT_GT(d8_reply, d10);

  // Nothing the held requests wrote was lost to the block's rewrite.
  std::vector<std::string> deps;
  for (const std::string& line : file_lines(node_file(a))) {
    deps.push_back(value_of(line, "DEP"));
    if (deps.back() == "D7") {
      EXPECT_EQ(value_of(line, "EUID"), new_euid);
    }
  }
  EXPECT_EQ(deps, (std::vector<std::string>{"D7", "D8", "D9", "D10"}));
}

// Two blocks of one company named by its two NIPs, the second while the first waits: node.q, the
// company files and the node end agreeing on one EUID per department.
TEST_F(CentralServiceTest, TwoBlocksOfOneCompanyByDifferentNumbersAgreeWithTheNode) {
  FakeNode slow(B::scrambled_text, kNodeDone, seconds(2));
  DepartmentRequest d7, d8;
  d7.puid = d8.puid = std::to_string(slow.port());
  d8.dep = "D8";
  d8.nip = kNip2;
  const std::string a = value_of(call(d7.text()), "UID32");
  call(d8.text());
  call(request("add_ip_node", {{"UID32", a}, {"IPNODE", "127.0.0.1"}}));
  start();
  UniqueFd one = send_request(block("D7", kNip, "null"));
  ASSERT_TRUE(slow.wait_for_requests(1, seconds(5)));
  UniqueFd two = send_request(block("null", kNip2, "null"));
  EXPECT_EQ(reply_of(one), "RE=block_department&STATUS=done&");
  EXPECT_EQ(reply_of(two), "RE=block_department&STATUS=done&");
  stop();

  // The EUID each department's node heard last.
  std::map<std::string, std::string> told;
  for (const std::string& notice : slow.received()) told[value_of(notice, "DEP")] = value_of(notice, "EUID");
  ASSERT_EQ(told.size(), 2u);
  for (const std::string& path :
       {node_file(a), company_file(kNip), company_file(kNip2), company_file(kRegon)})
    for (const std::string& line : file_lines(path))
      EXPECT_EQ(value_of(line, "EUID"), told[value_of(line, "DEP")]) << path << ": " << line;
}

// Reads, on the loop's own thread every few milliseconds, the held-requests gauge as the metrics
// text shows it and the count of requests closed over HELD_LIMIT.
struct HeldMetricsSampler {
  std::atomic<int> held{-1};
  std::atomic<std::uint64_t> held_cap{0};

  void start(EventLoop& loop) {
    loop.after(5, [this, &loop] {
      sample();
      start(loop);
    });
  }
  void sample() {
    const std::string text = metrics::exposition_text();
    const std::string name = "\nvexakord_held_requests ";
    const std::size_t at = text.find(name);
    const int now = at == std::string::npos ? -1 : std::atoi(text.c_str() + at + name.size());
    held = now;
    held_cap = metrics::counter(metrics::kConnectionsRefused, "reason", "held_cap").value();
  }
  bool wait_for_held(int value, Clock::duration within) {
    const auto deadline = Clock::now() + within;
    while (held != value && Clock::now() < deadline) std::this_thread::sleep_for(milliseconds(5));
    return held == value;
  }
};

long resident_kb() {
  for (const std::string& line : lines_of(read_file_or_empty("/proc/self/status")))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

// Held requests whose callers reset are dropped unserved; past HELD_LIMIT a request is closed
// unanswered, which is logged once.
TEST_F(CentralServiceTest, HeldRequestsDieWithTheirCallersAndStopAtTheHeldLimit) {
  // The node holds its answer until every request below is in, however slow the host.
  FakeNode slow(B::scrambled_text, kNodeDone, seconds(9));
  register_company(slow.port(), kNip, kRegon);
  settings().held_limit = 50;
  HeldMetricsSampler sampler;
  start(10000, [&](EventLoop& loop) { sampler.start(loop); });
  UniqueFd blocking = send_request(block("D7", kNip, kRegon));
  ASSERT_TRUE(slow.wait_for_requests(1, seconds(5)));
  ::testing::internal::CaptureStderr();

  auto registration = [](const std::string& dep) {
    DepartmentRequest d;
    d.dep = dep;
    return d.text();
  };
  [[maybe_unused]] const long before_kb = resident_kb();
  constexpr int kReset = 2000;
  for (int i = 0; i < kReset; ++i) {
    UniqueFd gone = send_request(registration("R" + std::to_string(i)));
    linger reset{1, 0};
    setsockopt(gone.get(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  }
  // Until the loop has seen the resets, their connections count against the address's
  // CALLER_LIMIT and a probe from it is closed unanswered; a loaded host may take a while.
  const auto until = Clock::now() + seconds(20);
  while (ask("TEST=H00&") != "REPLY=vexaKORD&" && Clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  expect_probe_at_once();
  [[maybe_unused]] const long after_kb = resident_kb();
  // The gauge reads the held queue: the requests of callers who reset are gone from it.
  EXPECT_TRUE(sampler.wait_for_held(0, seconds(5))) << sampler.held.load();
  const std::uint64_t capped_before = sampler.held_cap.load();

  constexpr int kLive = 60, kLimit = 50;
  std::vector<UniqueFd> live;
  for (int i = 0; i < kLive; ++i) live.push_back(send_request(registration("L" + std::to_string(i))));
  expect_probe_at_once();  // and the live ones
  // Until the node answers, the gauge shows the queue full.
  EXPECT_TRUE(sampler.wait_for_held(kLimit, seconds(5))) << sampler.held.load();
  slow.release();
  EXPECT_EQ(reply_of(blocking), "RE=block_department&STATUS=done&");
  int answered = 0, closed_unanswered = 0;
  for (const UniqueFd& fd : live) {
    const std::string reply = reply_of(fd);
    if (done(reply, "add_department")) ++answered;
    if (reply == "<0 bytes>") ++closed_unanswered;
  }
  EXPECT_TRUE(sampler.wait_for_held(0, seconds(5))) << "served, they are held no longer";
  stop();
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(answered, kLimit);
  EXPECT_EQ(closed_unanswered, kLive - kLimit);
  EXPECT_EQ(metrics::counter(metrics::kConnectionsRefused, "reason", "held_cap").value(),
            capped_before + (kLive - kLimit));
  std::size_t logged = 0;
  for (std::size_t at = log.find("held requests at HELD_LIMIT (50)"); at != std::string::npos;
       at = log.find("held requests at HELD_LIMIT (50)", at + 1))
    ++logged;
  EXPECT_EQ(logged, 1u) << log;

  int carried_out = 0;
  for (const std::string& line : file_lines(company_file(kNip)))
    if (value_of(line, "DEP")[0] == 'R') ++carried_out;
  EXPECT_EQ(carried_out, 0) << "requests of callers who had gone were carried out";
#ifndef __SANITIZE_ADDRESS__  // its quarantine keeps freed memory resident on purpose
  EXPECT_LT(after_kb - before_kb, 2048) << "resident memory grew from " << before_kb << " kB";
#endif
}

}  // namespace
}  // namespace kord::testing

// The central server on its loop while commands wait for local nodes: other callers are served
// at once, the requests that touch a waiting command's records wait for its reply, in order.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "central/executor.h"
#include "tests/central/local_nodes.h"
#include "tests/central/registry_requests.h"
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
  void start(int idle_timeout_ms = 10000) {
    ServerOptions options(FRAME_SIZE);
    options.port = "0";
    options.idle_timeout_ms = idle_timeout_ms;
    service_ = std::make_unique<CentralService>(settings(), options);
    port_ = service_->server().listening_port();
    thread_ = std::thread([this] { service_->run(&stop_); });
  }
  void stop() {
    if (thread_.joinable()) {
      stop_ = true;
      thread_.join();
    }
    service_.reset();
  }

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

  std::unique_ptr<CentralService> service_;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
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

}  // namespace
}  // namespace kord::testing

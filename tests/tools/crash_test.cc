// The installed server killed with SIGKILL at a random moment while several clients register
// departments, users and objects. After a restart: every lookup still reads whole records, every
// record that was answered done is in its working files and its journals, and kord_check says
// exactly what a restore then changes, after which it finds the registry consistent.

#include <gtest/gtest.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/process.h"
#include "common/server_frame.h"
#include "proto/scrambler.h"
#include "tests/support/scratch.h"
#include "tests/tools/install_build.h"
#include "tests/tools/programs.h"

#ifndef KORD_CMAKE_COMMAND
#define KORD_CMAKE_COMMAND "cmake"
#endif

namespace kord::testing {
namespace {

// Also the number of companies: client c works with nips[c], uid32s[c] and euids[c] alone.
constexpr int kClients = 4;
// Each round kills and restarts the server on the same registry, so a later round builds on what
// earlier ones left.
constexpr int kRounds = 3;

std::string real_path(const std::string& path) {
  char buf[PATH_MAX];
  return realpath(path.c_str(), buf) ? std::string(buf) : path;
}

// The value of key in "KEY=value&" text. The key must stand at the start or after "&", so UIDP is
// not found inside EUIDP. An absent key and an empty value both give an empty string.
std::string value(const std::string& text, const std::string& key) {
  std::smatch m;
  if (std::regex_search(text, m, std::regex("(^|&)" + key + "=([^&]*)&"))) return m[2];
  return {};
}

// NIP with a fitting check digit for a nine-digit stem, or empty.
std::string nip_of(long stem) {
  std::string d = std::to_string(stem);
  const int w[] = {6, 5, 7, 2, 3, 4, 5, 6, 7};
  int s = 0;
  // For 200000001 the sum is 2*6 + 1*7 = 19, and 19 % 11 = 8 gives "N2000000018". For 200000006 it
  // is 54, whose remainder 10 is no single digit, so the result is empty.
  for (int i = 0; i < 9; ++i) s += (d[i] - '0') * w[i];
  return s % 11 == 10 ? std::string() : "N" + d + std::to_string(s % 11);
}

// PESEL with a fitting check digit for a ten-digit stem.
std::string pesel_of(long long stem) {
  std::string d = std::to_string(stem);
  const int w[] = {9, 7, 3, 1, 9, 7, 3, 1, 9, 7};
  int s = 0;
  // For 4405140100 the sum is 107, so the digit is 7 and the result "44051401007".
  for (int i = 0; i < 10; ++i) s += (d[i] - '0') * w[i];
  return d + std::to_string(s % 10);
}

// Installs the build below a scratch directory, enters it and sets up an empty registry. Starting
// the server is left to the test, which stops and starts it repeatedly on one port and one DISK.
class CrashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (getuid() != 0) GTEST_SKIP() << "vexaKORD needs root";
    install_ = real_path(scratch_.path()) + "/vexa";
    ProgramResult r = install_build(install_);
    ASSERT_TRUE(r.succeeded()) << r.output;
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof cwd)) previous_cwd_ = cwd;
    ASSERT_EQ(chdir(install_.c_str()), 0);
    // Written before any start: start_server waits on this same port_.
    write_file("vexaKORD.config", "PORT_CENTRAL=" + std::to_string(port_) + "&\n");
    make_dirs("DISK");
    for (const char* p : {"BIN/setup_uid32base", "BIN/setup_pesel", "BIN/setup_list",
                          "BIN/setup_start_code"})
      ASSERT_TRUE(run_program({p}).succeeded()) << p;
    std::string problem;
    // ask codes and decodes frames in this process, so the installation's key schedule is loaded
    // here before the first request.
    ASSERT_TRUE(load_key_schedule("keyschedule.config", &problem)) << problem;
  }

  // Runs even when SetUp skipped or failed, so both steps allow for no server and no saved
  // directory. The process leaves install_ before scratch_ removes it.
  void TearDown() override {
    stop_server(SIGKILL);
    if (!previous_cwd_.empty()) (void)chdir(previous_cwd_.c_str());
  }

  // Returns once the port answers, so requests can follow at once. Its ASSERTs end only this
  // function; callers need ASSERT_NO_FATAL_FAILURE to stop as well.
  void start_server() {
    server_ = start_program({"BIN/vexaKORD"}, install_, scratch_ / "server.out");
    ASSERT_GT(server_, 0);
    ASSERT_TRUE(wait_for_port(port_, std::chrono::seconds(10)))
        << read_file_or_empty(scratch_ / "server.out");
  }
  void stop_server(int signal) {
    if (server_ <= 0) return;
    kill(server_, signal);
    // Waits until the process is really gone, so a restart does not overlap it. Setting server_ to
    // -1 then makes a second stop harmless.
    waitpid(server_, nullptr, 0);
    server_ = -1;
  }

  // One request; the reply text, or empty when the server did not answer a whole frame.
  std::string ask(const std::string& text) {
    // The buffers are local because several client threads call ask at once.
    std::vector<std::uint8_t> frame(FRAME_SIZE);
    codeV1(text, frame.data());
    auto reply = exchange_frame(port_, frame);
    // A short reply counts as none; client threads take the empty result as the sign that the
    // server has died.
    if (!reply || reply->size() != FRAME_SIZE) return {};
    char plain[PLAIN_SIZE + 1];
    decodeV1(reply->data(), plain);
    return plain;
  }

  // The working files and the paths below the areas.
  static std::map<std::string, std::string> working() {
    // merge skips paths already present, but the three trees share none, so nothing is lost. The
    // journals in DISK/LIST are left out.
    auto files = files_below("DISK/PESEL");
    files.merge(files_below("DISK/UID32BASE"));
    files.merge(files_below("DISK/START"));
    return files;
  }

  // Does not enter its directory: SetUp enters install_ below it and remembers the way back
  // itself.
  ScratchDir scratch_{false};
  std::string install_, previous_cwd_;
  // Drawn once and kept over restarts, since the configuration file names it.
  int port_ = free_port();
  pid_t server_ = -1;
};

// What a client had answered done.
struct Done {
  // Guards the three lists, which all client threads append to.
  std::mutex mutex;
  std::vector<std::string> departments;  // "UID32 DEP"
  std::vector<std::string> users;        // the add_usr reply's record
  std::vector<std::string> objects;      // the object line
};

TEST_F(CrashTest, KilledServerLosesNoAnsweredRecordAndKordCheckAgreesWithARestore) {
  // The seed fixes the pauses before the kills, not how the threads interleave, so the same seed
  // need not repeat a failure exactly.
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  ASSERT_NO_FATAL_FAILURE(start_server());

  // One company per client, with its node's address.
  std::vector<std::string> nips, uid32s, euids;
  // Stems without a check digit are passed over, so the loop counts companies made, not stems
  // tried.
  for (long stem = 200000001; nips.size() < kClients; ++stem) {
    const std::string nip = nip_of(stem);
    if (nip.empty()) continue;
    const std::string r = ask("OP=add_department&NAME=Crash&DEP=HQ&NIP=" + nip +
                              "&REGON=null&PUID=9&PORTP=1&PORTQ=2&NODES=1&");
    ASSERT_EQ(r.rfind("RE=add_department&STATUS=done&", 0), 0u) << r;
    nips.push_back(nip);
    uid32s.push_back(value(r, "UID32"));
    euids.push_back(value(r, "EUID"));
    ASSERT_EQ(ask("OP=add_ip_node&UID32=" + uid32s.back() + "&IPNODE=127.0.0.1&"),
              "RE=add_ip_node&STATUS=done&");
  }

  Done done;
  // Ten-digit PESEL stems. Rounds lie 10,000,000 apart and clients 100,000 apart: client 2 of the
  // second round starts at 4415340100. A client making fewer than 100,000 passes stays in its own
  // range, which the NLINES=1 check below relies on.
  long long next_person = 4405140100LL;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::atomic<bool> stop{false};
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
      const long long first_person = next_person + 100000LL * c;
      // c and first_person are copied because they end with this pass of the loop; the rest is
      // taken by reference and outlives the threads, which are joined within the round.
      clients.emplace_back([&, c, first_person] {
        for (int i = 0; !stop; ++i) {
          // Unique over rounds, clients and passes, as in "r1c2n7", so a journal can be searched
          // for it.
          const std::string dep = "r" + std::to_string(round) + "c" + std::to_string(c) + "n" +
                                  std::to_string(i);
          std::string r = ask("OP=add_department&NAME=Crash&DEP=" + dep + "&NIP=" + nips[c] +
                              "&REGON=null&PUID=9&PORTP=1&PORTQ=2&NODES=1&");
          if (r.empty()) return;  // the server is gone
          // Only an answer of done is recorded. A request cut off by the kill may have been stored
          // or not, and the test expects neither.
          if (r.rfind("RE=add_department&STATUS=done&", 0) == 0) {
            std::lock_guard<std::mutex> lock(done.mutex);
            done.departments.push_back(uid32s[c] + " " + dep);
          }
          const std::string pesel = pesel_of(first_person + i);
          r = ask("OP=add_usr&UID32=" + uid32s[c] + "&EUID=" + euids[c] +
                  "&UIDP=null&EUIDP=null&PESEL=" + pesel + "&DEP=" + dep +
                  "&NAME=Crash&STAT=user&");
          if (r.empty()) return;
          if (r.rfind("RE=add_usr&STATUS=done&", 0) == 0) {
            std::lock_guard<std::mutex> lock(done.mutex);
            // Without its head, the reply is the record as the journals are expected to hold it.
            done.users.push_back(r.substr(std::string("RE=add_usr&STATUS=done&").size()));
          }
          const std::string object = "PESEL=" + pesel + "&UID32=" + uid32s[c] + "&DEP=" + dep + "&";
          r = ask("OP=add_pesel_obj&" + object);
          if (r.empty()) return;
          if (r == "RE=add_pesel_obj&STATUS=done&") {
            std::lock_guard<std::mutex> lock(done.mutex);
            done.objects.push_back(object);
          }
        }
      });
    }
    // Lets the clients run for 100 to 499 ms.
    std::this_thread::sleep_for(std::chrono::milliseconds(100 + random() % 400));
    // The kill comes before stop is set, so the clients are still sending when the server dies.
    // They are joined before the restart, so no late request reaches the new server.
    stop_server(SIGKILL);
    stop = true;
    for (auto& t : clients) t.join();
    next_person += 10000000LL;
    ASSERT_NO_FATAL_FAILURE(start_server());

    // Every record answered done reads back whole through the server, and stands in its
    // working files and its journals.
    const std::string dep_journal = read_file_or_empty("DISK/LIST/list_pesel_nod.q");
    const std::string uid_journal = read_file_or_empty("DISK/LIST/list_uid32base.q");
    const std::string usr_journal = read_file_or_empty("DISK/LIST/list_pesel_usr.q");
    const std::string obj_journal = read_file_or_empty("DISK/LIST/list_pesel_obj.q");
    std::lock_guard<std::mutex> lock(done.mutex);
    EXPECT_FALSE(done.departments.empty()) << "no request was answered before the kill";
    // The lists are not emptied between rounds, so records from earlier rounds must also survive
    // each later kill and restore.
    for (const std::string& d : done.departments) {
      const std::string uid32 = d.substr(0, d.find(' '));
      const std::string dep = d.substr(d.find(' ') + 1);
      const std::string r = ask("OP=get_dep_data&DEP=" + dep + "&UID32=" + uid32 + "&");
      EXPECT_EQ(r.rfind("RE=get_dep_data&STATUS=done&UID32=" + uid32, 0), 0u) << r;
      // The "&" on both sides keeps "r0c1n1" from matching within "r0c1n10".
      EXPECT_NE(dep_journal.find("&DEP=" + dep + "&"), std::string::npos) << dep;
      EXPECT_NE(uid_journal.find("&DEP=" + dep + "&"), std::string::npos) << dep;
    }
    for (const std::string& u : done.users) {
      // Searching with the newline demands the record's end as well, so one cut short does not
      // pass.
      EXPECT_NE(usr_journal.find(u + "\n"), std::string::npos) << u;
      EXPECT_NE(uid_journal.find(u + "\n"), std::string::npos) << u;
      const std::string r =
          ask("OP=check_user&UID32=" + value(u, "UID32") + "&EUID=" + value(u, "EUID") +
              "&UIDP=" + value(u, "UIDP") + "&EUIDP=" + value(u, "EUIDP") + "&");
      EXPECT_EQ(r, "RE=check_user&STATUS=done&") << u;
    }
    for (const std::string& o : done.objects) {
      EXPECT_NE(obj_journal.find(o + "\n"), std::string::npos) << o;
      const std::string r = ask("OP=get_nlines_pesel&PESEL=" + value(o, "PESEL") + "&");
      // Each PESEL was given one object by one client, so a second line would mean a duplicate.
      EXPECT_EQ(r, "RE=get_nlines_pesel&NLINES=1&") << o;
    }

    // kord_check names exactly the files a restore then changes.
    ProgramResult check = run_program({"BIN/kord_check"});
    ASSERT_TRUE(check.started);
    std::set<std::string> named;
    std::smatch m;
    // The second group takes the path, up to the next blank.
    const std::regex file_line(R"((missing|different|extra): (\S+))");
    for (auto it = std::sregex_iterator(check.output.begin(), check.output.end(), file_line);
         it != std::sregex_iterator(); ++it)
      named.insert((*it)[2]);
    // The exit status must agree with the report: 0 when no file is named, 1 otherwise.
    EXPECT_EQ(check.exit_status, named.empty() ? 0 : 1) << check.output;
    EXPECT_EQ(check.output.find("a restore would refuse it"), std::string::npos) << check.output;
    // Taken after kord_check has reported and right before the restore, so the difference from
    // after is the restore's own work.
    const auto before = working();
    ASSERT_EQ(ask("OP=restore_files_local&"), "RE=restore_files_local&STATUS=done&");
    const auto after = working();
    std::set<std::string> changed;
    // Collects files the restore removed or altered; the loop after it adds those it created.
    for (const auto& [path, content] : before) {
      auto it = after.find(path);
      if (it == after.end() || it->second != content) changed.insert(path);
    }
    for (const auto& [path, content] : after)
      if (!before.count(path)) changed.insert(path);
    changed.erase("DISK/UID32BASE/name");  // the markers are written anew, equal
    changed.erase("DISK/START/name");
    EXPECT_EQ(named, changed) << check.output;
    check = run_program({"BIN/kord_check"});
    EXPECT_EQ(check.exit_status, 0) << check.output;
  }
  stop_server(SIGTERM);
}

}  // namespace
}  // namespace kord::testing

// The local restore's figures, in a scratch registry under $TMPDIR (else /tmp):
//   Renew letter trees: clear_UID32BASE + clear_base_START on existing trees.
//   ClearRebuiltAreas: the three clearing steps alone, on areas a restore has just filled.
//   RestoreVersusCopy: restore_files_local from journals of 100,000 records in all, then cp -a of
//     the rebuilt PESEL, UID32BASE and START areas, side by side; counters restore_s, cp_a_s,
//     ratio (restore / cp -a), and rm_rf_s (rm -rf of that copy: what clearing such areas
//     costs the file system, a share of every restore after the first).
// Run: build/bench/restore_bench

#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "bench/scratch_registry.h"
#include "central/commands/commands.h"
#include "central/commands/restore.h"
#include "central/store/storage.h"
#include "central/programs/storage_setup.h"
#include "common/process.h"
#include "common/sys_io.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Deterministic draws, so that every run rebuilds the same registry.
struct Draw {
  std::uint64_t state = 0x9E3779B97F4A7C15ull;
  std::uint64_t next() {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  }
  std::string capitals(int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += static_cast<char>('A' + next() % 26);
    return s;
  }
  std::string digits(int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += static_cast<char>('0' + next() % 10);
    return s;
  }
  std::string smalls(int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += static_cast<char>('a' + next() % 26);
    return s;
  }
  std::string uid32() { return capitals(3) + digits(29); }
};

constexpr int kCompanies = 2000;
constexpr int kDepartmentsPerCompany = 5;  // 10,000 company lines + 10,000 node lines
constexpr int kUsers = 20000;              // 20,000 person lines + 20,000 user lines
constexpr int kUserBlocks = 5000;          // 5,000 + 5,000
constexpr int kObjects = 15000;
constexpr int kStartCodes = 13000;
constexpr int kAddresses = kCompanies;     // 2,000 slots
constexpr int kRecords = kCompanies * kDepartmentsPerCompany * 2 + kUsers * 2 + kUserBlocks * 2 +
                         kObjects + kStartCodes + kAddresses;
static_assert(kRecords == 100000);

void write_journals() {
  Draw d;
  std::string persons, objects, companies, uid32, addresses, codes;
  const std::string stamp = "DATE=20260105-07:08:09&";
  std::vector<std::string> company_uids;
  for (int c = 0; c < kCompanies; ++c) {
    std::string uid = d.uid32(), euid = d.smalls(32);
    std::string nip = "N" + d.digits(10), regon = "RN" + d.digits(9);
    company_uids.push_back(uid);
    for (int dep = 1; dep <= kDepartmentsPerCompany; ++dep) {
      std::string name = "Works " + std::to_string(dep);
      std::string depv = "D" + std::to_string(dep);
      companies += "UID32=" + uid + "&EUID=" + euid + "&NAME=" + name + "&DEP=" + depv +
                   "&NIP=" + nip + "&REGON=" + regon + "&" + stamp + "\n";
      uid32 += "UID32=" + uid + "&EUID=" + euid + "&NAME=" + name + "&DEP=" + depv +
               "&PUID=9100&PORTP=9101&PORTQ=9102&NODES=2&" + stamp + "\n";
    }
    std::string slot = "UID32=" + uid + "&IPADDR=192.168." + std::to_string(c % 256) + "." +
                       std::to_string(c / 256) + "&";
    slot.push_back('\0');
    slot.resize(kord::kAddressSlotSize, '0');
    addresses += slot;
  }
  std::vector<std::string> users;
  for (int u = 0; u < kUsers + kUserBlocks; ++u) {
    int who = u < kUsers ? u : static_cast<int>(d.next() % kUsers);
    if (u < kUsers) users.push_back(d.digits(11) + "|" + d.uid32());
    const std::string& user = users[who];
    std::string pesel = user.substr(0, 11), uidp = user.substr(12);
    const std::string& company = company_uids[who % kCompanies];
    std::string line = "UID32=" + company + "&EUID=abcdefghijklmnopqrstuvwxyzabcdef&UIDP=" +
                       uidp + "&EUIDP=" + d.smalls(32) + "&PESEL=" + pesel +
                       "&DEP=D1&NAME=Person " + std::to_string(who) + "&STAT=user&";
    if (u < kUsers) line += "RANGE=null&ACT=null&";
    line += stamp;
    persons += line + "\n";
    uid32 += line + "\n";
  }
  for (int o = 0; o < kObjects; ++o) {
    const std::string& user = users[d.next() % kUsers];
    objects += "PESEL=" + user.substr(0, 11) + "&UID32=" + company_uids[o % kCompanies] +
               "&DEP=D" + std::to_string(o) + "&\n";
  }
  for (int s = 0; s < kStartCodes; ++s) {
    std::string code = d.capitals(4);
    for (int g = 0; g < 4; ++g) code += "-" + d.capitals(4);
    codes += "CODE=" + code + "&" + (s % 2 ? "VDATE=20991231&" : "") + "\n";
  }
  auto put = [](const char* journal, const std::string& content) {
    if (!kord::replace_file_atomically(std::string("DISK/LIST/") + journal, content))
      throw std::runtime_error(std::string("cannot write the journal ") + journal);
  };
  put(kord::kPersonJournal, persons);
  put(kord::kObjectJournal, objects);
  put(kord::kDepartmentJournal, companies);
  put(kord::kUid32Journal, uid32);
  put(kord::kAddressJournal, addresses);
  put(kord::kStartCodeJournal, codes);
}

void BM_RenewLetterTrees(benchmark::State& state) {
  kord::bench::ScratchRegistry registry("kord-restore-bench");
  for (auto _ : state) {
    if (kord::clear_UID32BASE(registry.settings.areas)) state.SkipWithError("clearing failed");
    if (kord::clear_base_START(registry.settings.areas)) state.SkipWithError("clearing failed");
  }
}
BENCHMARK(BM_RenewLetterTrees)->Unit(benchmark::kMillisecond)->Iterations(5);

// The clearing alone, on areas that a restore of the 100,000 records has just filled.
void BM_ClearRebuiltAreas(benchmark::State& state) {
  kord::bench::ScratchRegistry registry("kord-restore-bench");
  write_journals();
  for (auto _ : state) {
    std::string reply;
    if (kord::restore_files_local({registry.settings, "127.0.0.1"}, "OP=restore_files_local&",
                                  reply) != 0)
      state.SkipWithError(reply.c_str());
    auto start = Clock::now();
    if (kord::clear_base_PESEL(registry.settings.areas)) state.SkipWithError("clearing failed");
    if (kord::clear_UID32BASE(registry.settings.areas)) state.SkipWithError("clearing failed");
    if (kord::clear_base_START(registry.settings.areas)) state.SkipWithError("clearing failed");
    state.SetIterationTime(seconds_since(start));
  }
}
BENCHMARK(BM_ClearRebuiltAreas)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

void BM_RestoreVersusCopy(benchmark::State& state) {
  kord::bench::ScratchRegistry registry("kord-restore-bench");
  write_journals();
  double restore_total = 0, copy_total = 0, remove_total = 0;
  for (auto _ : state) {
    std::string reply;
    auto start = Clock::now();
    // Judged by its reply just below.
    (void)kord::restore_files_local({registry.settings, "127.0.0.1"}, "OP=restore_files_local&",
                                    reply);
    double restore_s = seconds_since(start);
    if (reply != "RE=restore_files_local&STATUS=done&") {
      state.SkipWithError(reply.c_str());
      break;
    }
    state.SetIterationTime(restore_s);
    if (!kord::make_area_directory("COPY")) {
      state.SkipWithError("COPY cannot be made");
      break;
    }
    start = Clock::now();
    auto cp = kord::run_program({"cp", "-a", "DISK/PESEL", "DISK/UID32BASE", "DISK/START", "COPY"});
    double copy_s = seconds_since(start);
    if (!cp.succeeded()) {
      state.SkipWithError("cp -a failed");
      break;
    }
    // Removing the copy is the work the next restore's clearing does on the areas: the share
    // of the file system itself in that clearing.
    start = Clock::now();
    kord::run_program({"rm", "-rf", "COPY"});
    remove_total += seconds_since(start);
    restore_total += restore_s;
    copy_total += copy_s;
  }
  auto n = static_cast<double>(state.iterations());
  state.counters["records"] = kRecords;
  state.counters["restore_s"] = restore_total / n;
  state.counters["cp_a_s"] = copy_total / n;
  state.counters["rm_rf_s"] = remove_total / n;
  state.counters["ratio"] = copy_total > 0 ? restore_total / copy_total : 0;
}
BENCHMARK(BM_RestoreVersusCopy)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

}  // namespace

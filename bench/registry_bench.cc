// Cost of the registry commands inside the server, through its whole request path (frames,
// request ordering, dispatcher, reply frame) without the network:
// check_user, get_node, get_dep_data, add_department of new departments for existing companies,
// add_usr for known persons. A scratch registry under $TMPDIR (else /tmp).
// Run: build/bench/registry_bench (SYNC=1 cost: --benchmark_filter=AddDepartment)

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/scratch_registry.h"
#include "central/programs/storage_setup.h"
#include "common/field_string.h"

namespace {

using kord::bench::call;
using kord::bench::value;

// NIP with a fitting check digit for a nine-digit stem, or empty.
std::string nip_of(long stem) {
  std::string d = std::to_string(stem);
  const int w[] = {6, 5, 7, 2, 3, 4, 5, 6, 7};
  int s = 0;
  for (int i = 0; i < 9; ++i) s += (d[i] - '0') * w[i];
  return s % 11 == 10 ? std::string() : "N" + d + std::to_string(s % 11);
}

std::string department(const std::string& nip, const std::string& dep) {
  return "OP=add_department&NAME=Branch&DEP=" + dep + "&NIP=" + nip +
         "&REGON=null&PUID=9001&PORTP=9002&PORTQ=9003&NODES=2&";
}

// One company with three departments, its node address, and one user.
struct Registered {
  std::string uid32, euid, uidp, euidp;
  explicit Registered(kord::bench::ScratchRegistry& scratch) {
    auto call = [&](const std::string& request) { return kord::bench::call(scratch, request); };
    const std::string nip = nip_of(100000001).empty() ? nip_of(100000002) : nip_of(100000001);
    for (const char* dep : {"D7", "D8", "D9"}) {
      std::string r = call(department(nip, dep));
      uid32 = value(r, "UID32");
      euid = value(r, "EUID");
    }
    call("OP=add_ip_node&UID32=" + uid32 + "&IPNODE=10.0.0.1&");
    std::string u = call("OP=add_usr&UID32=" + uid32 + "&EUID=" + euid +
                         "&UIDP=null&EUIDP=null&PESEL=80010112340&DEP=D7&NAME=Jan&STAT=user&");
    uidp = value(u, "UIDP");
    euidp = value(u, "EUIDP");
  }
};

void run_one(benchmark::State& state, kord::bench::ScratchRegistry& scratch,
             const std::string& request, const std::string& expect) {
  std::string reply;
  for (auto _ : state) {
    reply = call(scratch, request);
    benchmark::DoNotOptimize(reply.data());
  }
  if (reply.rfind(expect, 0) != 0) state.SkipWithError(("unexpected reply: " + reply).c_str());
}

void BM_CheckUser(benchmark::State& state) {
  kord::bench::ScratchRegistry scratch("kord-registry-bench", false);
  Registered r(scratch);
  run_one(state, scratch,
          "OP=check_user&UID32=" + r.uid32 + "&EUID=" + r.euid + "&UIDP=" + r.uidp +
              "&EUIDP=" + r.euidp + "&",
          "RE=check_user&STATUS=done&");
}
BENCHMARK(BM_CheckUser);

void BM_GetNode(benchmark::State& state) {
  kord::bench::ScratchRegistry scratch("kord-registry-bench", false);
  Registered r(scratch);
  run_one(state, scratch, "OP=get_node&UID32=" + r.uid32 + "&DEP=D8&",
          "RE=get_node&STATUS=done&");
}
BENCHMARK(BM_GetNode);

void BM_GetDepData(benchmark::State& state) {
  kord::bench::ScratchRegistry scratch("kord-registry-bench", false);
  Registered r(scratch);
  run_one(state, scratch, "OP=get_dep_data&DEP=D8&UID32=" + r.uid32 + "&",
          "RE=get_dep_data&STATUS=done&");
}
BENCHMARK(BM_GetDepData);

// New departments of existing companies: 1,000 companies, departments drawn in turn. The
// argument is the SYNC setting: 1 waits for the journal records to reach the disk (run it with
// the scratch registry on the disk whose cost it tells: TMPDIR unset puts it in /tmp).
void BM_AddDepartmentOfKnownCompany(benchmark::State& state) {
  kord::bench::ScratchRegistry scratch("kord-registry-bench", false);
  scratch.settings.sync_mode = static_cast<int>(state.range(0));
  std::vector<std::string> nips;
  for (long stem = 100000001; nips.size() < 1000; stem += 7919) {
    std::string n = nip_of(stem);
    if (n.empty()) continue;
    nips.push_back(n);
    call(scratch, department(n, "HQ"));
  }
  std::size_t i = 0;
  std::string reply;
  for (auto _ : state) {
    const std::string request =
        department(nips[i % nips.size()], "B" + std::to_string(i / nips.size()));
    reply = call(scratch, request);
    ++i;
  }
  if (reply.rfind("RE=add_department&STATUS=done&", 0) != 0)
    state.SkipWithError(("unexpected reply: " + reply).c_str());
}
BENCHMARK(BM_AddDepartmentOfKnownCompany)->Arg(0)->Iterations(20000);
BENCHMARK(BM_AddDepartmentOfKnownCompany)->Arg(1)->Iterations(2000)->UseRealTime();

void BM_AddUsrKnownPerson(benchmark::State& state) {
  kord::bench::ScratchRegistry scratch("kord-registry-bench", false);
  Registered r(scratch);
  run_one(state, scratch,
          "OP=add_usr&UID32=" + r.uid32 + "&EUID=" + r.euid +
              "&UIDP=null&EUIDP=null&PESEL=80010112340&DEP=D7&NAME=Jan&STAT=user&",
          "RE=add_usr&STATUS=done&");
}
BENCHMARK(BM_AddUsrKnownPerson)->Iterations(20000);

}  // namespace

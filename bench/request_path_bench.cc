// What the server does in user space for one request, between the frame read and the frame
// written: unscrambling, the audit record (its text, the subjects' hashes, its append), request
// ordering, dispatch, the handler with its lookups, the reply and the metrics. As an installed
// server runs: with its audit trail, SYNC=0. The probe, check_user, get_node, and
// add_department of a department already registered (its re-registration).
//
// The machine's load moves times; instruction counts do not. Each request goes through
// served_request alone, so that callgrind counts exactly the requests:
//   valgrind --tool=callgrind --toggle-collect='*served_request*' \
//     build/release/bench/request_path_bench --benchmark_filter=CheckUser
//   callgrind_annotate callgrind.out.PID | head    (instructions / the bench's iterations)
// bench/request_path_counts.sh runs that for each request and prints instructions per request.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "bench/scratch_registry.h"
#include "proto/scrambler.h"

namespace {

using kord::bench::value;

const std::string kNip = "N5555555555";
const std::string kDepartment =
    "OP=add_department&NAME=Branch&DEP=D7&NIP=" + kNip +
    "&REGON=null&PUID=9001&PORTP=9002&PORTQ=9003&NODES=2&UID32=null&EUID=null&";

// Requests served here and nowhere else: callgrind's toggle counts what they cost.
std::uint64_t served_requests = 0;

[[gnu::noinline]] kord::ServedRequest served_request(kord::CentralService& service,
                                                     const std::uint8_t* frame) {
  ++served_requests;
  return kord::serve_frame(service, frame);
}

// A registry as a caller meets it: one department with its node address and one user.
struct Registry {
  kord::bench::ScratchRegistry scratch{"kord-request-path-bench", false};
  std::string uid32, euid, uidp, euidp, problem;
  bool ready = false;

  Registry() {
    if (!scratch.keep_audit_trail(problem)) return;
    const std::string department = kord::bench::call(scratch, kDepartment);
    uid32 = value(department, "UID32");
    euid = value(department, "EUID");
    kord::bench::call(scratch, "OP=add_ip_node&UID32=" + uid32 + "&IPNODE=10.0.0.1&");
    const std::string user = kord::bench::call(
        scratch, "OP=add_usr&UID32=" + uid32 + "&EUID=" + euid +
                     "&UIDP=null&EUIDP=null&PESEL=80010112340&DEP=D7&NAME=Jan&STAT=user&");
    uidp = value(user, "UIDP");
    euidp = value(user, "EUIDP");
    ready = !uidp.empty();
    if (!ready) problem = "the registry could not be laid out: " + user;
  }
};

// request, scrambled once as a caller does, served again and again; its reply must begin so.
void serve_again(benchmark::State& state, Registry& registry, const std::string& request,
                 const std::string& expect) {
  if (!registry.ready) return state.SkipWithError(registry.problem.c_str());
  std::uint8_t frame[kord::FRAME_SIZE];
  kord::codeV1(request, frame);
  kord::ServedRequest served;
  for (auto _ : state) {
    served = served_request(registry.scratch.service(), frame);
    benchmark::DoNotOptimize(served.reply.data());
  }
  if (served.reply.rfind(expect, 0) != 0)
    state.SkipWithError(("unexpected reply: " + served.reply).c_str());
  state.counters["served"] = static_cast<double>(served_requests);
}

void BM_Probe(benchmark::State& state) {
  Registry registry;
  serve_again(state, registry, "TEST=H00&", "REPLY=vexaKORD&");
}
BENCHMARK(BM_Probe);

void BM_CheckUser(benchmark::State& state) {
  Registry registry;
  serve_again(state, registry,
              "OP=check_user&UID32=" + registry.uid32 + "&EUID=" + registry.euid +
                  "&UIDP=" + registry.uidp + "&EUIDP=" + registry.euidp + "&",
              "RE=check_user&STATUS=done&");
}
BENCHMARK(BM_CheckUser);

void BM_GetNode(benchmark::State& state) {
  Registry registry;
  serve_again(state, registry, "OP=get_node&UID32=" + registry.uid32 + "&DEP=D7&",
              "RE=get_node&STATUS=done&");
}
BENCHMARK(BM_GetNode);

// Each re-registration appends its lines: a fixed count keeps the files' growth the same from
// run to run.
void BM_AddDepartmentAgain(benchmark::State& state) {
  Registry registry;
  serve_again(state, registry, kDepartment, "RE=add_department&STATUS=done&");
}
BENCHMARK(BM_AddDepartmentAgain)->Iterations(2000);

}  // namespace

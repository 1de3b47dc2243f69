// What the audit trail costs one request inside the server: the subjects hashed and the record
// appended to the audit file through a change of its own, as for check_user, beside check_user
// itself through the dispatcher without a trail.

#include <benchmark/benchmark.h>

#include <string>

#include "bench/scratch_registry.h"
#include "central/service/audit.h"
#include "central/store/store.h"

namespace kord::bench {
namespace {

constexpr const char* kCheckUser =
    "OP=check_user&UID32=QWE82124644297092119542370570681&EUID=abcdefghijklmnopqrstuvwxyzabcdef&"
    "UIDP=RTY82124644297092119542370570682&EUIDP=bcdefghijklmnopqrstuvwxyzabcdefg&";

void BM_SubjectHash(benchmark::State& state) {
  AuditKey key{};
  const SubjectHasher hasher(key);
  for (auto _ : state) benchmark::DoNotOptimize(hasher.hash("85010112345"));
}
BENCHMARK(BM_SubjectHash);

// One check_user's whole record: what it tells, the line, the append (SYNC=0).
void BM_CheckUserRecord(benchmark::State& state) {
  ScratchRegistry registry("audit-bench", false);
  std::string problem;
  bool made = false;
  auto trail = AuditTrail::open(registry.settings, ::geteuid(), problem, made);
  if (!trail) {
    state.SkipWithError(problem.c_str());
    return;
  }
  const Caller caller{"10.1.2.3", 41234, PortKind::plain, 8809};
  for (auto _ : state) {
    const AuditedRequest audited = audited_request(caller, kCheckUser, trail->hasher());
    RequestRecord record;
    record.fd = trail->fd();
    record.path = trail->path();
    record.ends_whole_at = trail->ends_whole_at();
    record.line = [&audited](std::string_view outcome) { return audit_line(audited, outcome); };
    record.outcome = "blocked_user";
    Change change(registry.settings);
    RequestRecordScope scope(&record);
    if (!change.append_request_record() || !change.commit()) {
      state.SkipWithError("the record was not written");
      return;
    }
  }
}
BENCHMARK(BM_CheckUserRecord);

}  // namespace
}  // namespace kord::bench

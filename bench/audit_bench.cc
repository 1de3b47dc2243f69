// What the audit trail costs one request inside the server: the subjects hashed and the record
// appended to the audit file through a change of its own, as for check_user, beside check_user
// itself through the dispatcher without a trail.

#include <fcntl.h>

#include <benchmark/benchmark.h>

#include <string>

#include "bench/scratch_registry.h"
#include "central/service/audit.h"
#include "central/store/store.h"
#include "common/sys_io.h"
#include "common/unique_fd.h"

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

// Why the record's append finds the file's size by seeking to its end: after an fstat, which
// asks for the file's times, the next write stamps the file anew and writes its inode (file
// systems with fine-grained timestamps); after the seek it does not. Arg 1: fstat first; 0:
// the seek, as the trail does.
void BM_AppendOfARecordLine(benchmark::State& state) {
  ScratchRegistry registry("append-bench", false);
  UniqueFd fd = open_file("append.log", O_RDWR | O_APPEND | O_CREAT, 0600);
  if (!fd) {
    state.SkipWithError("append.log cannot be made");
    return;
  }
  const std::string line(120, 'x');
  const bool fstat_first = state.range(0) == 1;
  for (auto _ : state) {
    const off_t size = fstat_first ? file_size(fd.get()) : end_of_file(fd.get());
    if (size < 0 || append_line_to(fd.get(), line) != 0) {
      state.SkipWithError("the line was not appended");
      return;
    }
  }
}
BENCHMARK(BM_AppendOfARecordLine)->Arg(1)->Arg(0);

}  // namespace
}  // namespace kord::bench

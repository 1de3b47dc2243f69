// Cost of the lookups against a department's history, inside the server, without the network:
// check_user, get_dep_data, get_node, add_department (the department registered again) and
// add_usr (the person registered again), for a department whose company file, node file, user
// and person files and journals hold 1, 50,000 or 500,000 of its own records (its lines as the
// server wrote them, repeated, as re-registrations leave them). The counter bytes_read is what the
// lookups read of the record files per request. Also: the refusals and registrations that depend
// on no line holding a department (get_dep_data of a department without a node record,
// add_department of departments new to the company), the first lookup after a start (the scan
// that builds a file's index, against the whole-file read without one), and the index's memory
// with 100,000 departments of one company. A scratch registry under $TMPDIR (else /tmp);
// 500,000 records take about 300 MB there.
// Run: build/release/bench/history_bench

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>

#include "bench/scratch_registry.h"
#include "central/store/record_files.h"
#include "central/store/record_index.h"
#include "central/store/store.h"
#include "common/field_string.h"
#include "common/sys_io.h"

namespace {

const std::string kNip = "N5555555555";
const std::string kPesel = "80010112340";

using kord::bench::call;
using kord::bench::value;

const std::string kDepartment =
    "OP=add_department&NAME=Branch&DEP=D7&NIP=" + kNip +
    "&REGON=null&PUID=9001&PORTP=9002&PORTQ=9003&NODES=2&UID32=null&EUID=null&";

// The first line of from, with its line feed.
std::string first_line(const std::string& from) {
  std::string content;
  if (!kord::read_file(from, content)) throw std::runtime_error("cannot read " + from);
  return content.substr(0, content.find('\n') + 1);
}

void append_to(std::initializer_list<std::string> files, const std::string& copies) {
  for (const std::string& f : files) {
    std::FILE* out = std::fopen(f.c_str(), "a");
    if (!out || std::fwrite(copies.data(), 1, copies.size(), out) != copies.size() ||
        std::fclose(out) != 0)
      throw std::runtime_error("cannot append to " + f);
  }
}

// Appends the first line of from to each of the files until from holds n lines.
void grow(const std::string& from, std::initializer_list<std::string> files, long n) {
  const std::string line = first_line(from);
  std::string copies;
  for (long i = 1; i < n; ++i) copies += line;
  append_to(files, copies);
}

// The first line of from with "&DEP=D7&" made "&DEP=K<i>&", for each i below n, appended to
// from: n departments more.
void add_departments(const std::string& from, long n) {
  const std::string line = first_line(from);
  const std::size_t at = line.find("&DEP=D7&");
  if (at == std::string::npos) throw std::runtime_error("no DEP in " + from);
  std::string copies;
  for (long i = 0; i < n; ++i)
    copies += line.substr(0, at) + "&DEP=K" + std::to_string(i) + line.substr(at + 7);
  append_to({from}, copies);
}

// One department of one company, its node's address and one user, each with n records.
struct History {
  kord::bench::ScratchRegistry scratch{"kord-history-bench", false};
  std::string uid32, euid, uidp, euidp;
  std::string company, node;
  explicit History(long n) {
    auto call = [&](const std::string& request) { return kord::bench::call(scratch, request); };
    const kord::StorageAreas& areas = scratch.settings.areas;
    std::string r = call(kDepartment);
    uid32 = value(r, "UID32");
    euid = value(r, "EUID");
    call("OP=add_ip_node&UID32=" + uid32 + "&IPNODE=10.0.0.1&");
    r = call("OP=add_usr&UID32=" + uid32 + "&EUID=" + euid + "&UIDP=null&EUIDP=null&PESEL=" +
             kPesel + "&DEP=D7&NAME=Jan&STAT=user&");
    uidp = value(r, "UIDP");
    euidp = value(r, "EUIDP");
    std::string user, person;
    if (!kord::working_path(areas, kord::RecordKind::company, kNip, company) ||
        !kord::working_path(areas, kord::RecordKind::node, uid32, node) ||
        !kord::working_path(areas, kord::RecordKind::user, uidp, user) ||
        !kord::working_path(areas, kord::RecordKind::person, kPesel, person))
      throw std::runtime_error("no registration");
    grow(company, {company, kord::journal_path(areas, kord::RecordKind::company)}, n);
    grow(node, {node, kord::journal_path(areas, kord::RecordKind::node)}, n);
    grow(person,
         {user, person, kord::journal_path(areas, kord::RecordKind::person),
          kord::journal_path(areas, kord::RecordKind::user)},
         n);
  }
};

void run(benchmark::State& state, kord::bench::ScratchRegistry& scratch, const std::string& request,
         const std::string& expect) {
  std::string reply;
  const std::uint64_t before = kord::RecordsFromEnd::total_bytes_read();
  for (auto _ : state) {
    reply = kord::bench::call(scratch, request);
    benchmark::DoNotOptimize(reply.data());
  }
  state.counters["bytes_read"] = benchmark::Counter(
      static_cast<double>(kord::RecordsFromEnd::total_bytes_read() - before),
      benchmark::Counter::kAvgIterations);
  if (reply.rfind(expect, 0) != 0) state.SkipWithError(("unexpected reply: " + reply).c_str());
}

void BM_CheckUser(benchmark::State& state) {
  History h(state.range(0));
  run(state, h.scratch,
      "OP=check_user&UID32=" + h.uid32 + "&EUID=" + h.euid + "&UIDP=" + h.uidp +
          "&EUIDP=" + h.euidp + "&",
      "RE=check_user&STATUS=done&");
}

void BM_GetDepData(benchmark::State& state) {
  History h(state.range(0));
  run(state, h.scratch, "OP=get_dep_data&DEP=D7&UID32=" + h.uid32 + "&",
      "RE=get_dep_data&STATUS=done&");
}

void BM_GetNode(benchmark::State& state) {
  History h(state.range(0));
  run(state, h.scratch, "OP=get_node&UID32=" + h.uid32 + "&DEP=D7&",
      "RE=get_node&STATUS=done&");
}

void BM_AddDepartmentAgain(benchmark::State& state) {
  History h(state.range(0));
  run(state, h.scratch, kDepartment, "RE=add_department&STATUS=done&");
}

void BM_AddUsrAgain(benchmark::State& state) {
  History h(state.range(0));
  run(state, h.scratch,
      "OP=add_usr&UID32=" + h.uid32 + "&EUID=" + h.euid + "&UIDP=null&EUIDP=null&PESEL=" + kPesel +
          "&DEP=D7&NAME=Jan&STAT=user&",
      "RE=add_usr&STATUS=done&");
}

void BM_GetDepDataOfNoNodeRecord(benchmark::State& state) {
  History h(state.range(0));
  run(state, h.scratch, "OP=get_dep_data&DEP=NONE&UID32=" + h.uid32 + "&",
      "RE=get_dep_data&STATUS=refused&CP=no_file&");
}

void BM_AddDepartmentNew(benchmark::State& state) {
  History h(state.range(0));
  std::string reply;
  long i = 0;
  for (auto _ : state) {
    reply = kord::bench::call(
        h.scratch,
        "OP=add_department&NAME=Branch&DEP=N" + std::to_string(i++) + "&NIP=" + kNip +
            "&REGON=null&PUID=9001&PORTP=9002&PORTQ=9003&NODES=2&UID32=null&EUID=null&");
    benchmark::DoNotOptimize(reply.data());
  }
  if (reply.rfind("RE=add_department&STATUS=done&", 0) != 0)
    state.SkipWithError(("unexpected reply: " + reply).c_str());
}

// The first lookup after a start: a refusal that needs the whole node file, with the index
// (range 1: its scan builds the file's index) or without it (range 0: the whole file read from
// its end, as every such refusal read it before there was an index).
void BM_FirstLookupOfAFile(benchmark::State& state) {
  History h(state.range(0));
  kord::record_index().set_memory_cap(state.range(1) != 0 ? kord::RecordIndex::kDefaultMemory : 0);
  std::string reply;
  for (auto _ : state) {
    kord::record_index().clear();
    reply = kord::bench::call(h.scratch, "OP=get_dep_data&DEP=NONE&UID32=" + h.uid32 + "&");
    benchmark::DoNotOptimize(reply.data());
  }
  kord::record_index().set_memory_cap(kord::RecordIndex::kDefaultMemory);
}

// The index's memory with many departments of one company: each in the company file and the
// node file once, beside the one department's history.
void BM_IndexMemoryOfDepartments(benchmark::State& state) {
  History h(1);
  add_departments(h.company, state.range(0));
  add_departments(h.node, state.range(0));
  kord::record_index().clear();
  std::string reply;
  for (auto _ : state) {
    reply = kord::bench::call(h.scratch, kDepartment);
    reply = kord::bench::call(h.scratch, "OP=get_dep_data&DEP=NONE&UID32=" + h.uid32 + "&");
  }
  state.counters["index_bytes"] = static_cast<double>(kord::index_memory_bytes());
  state.counters["files_indexed"] = static_cast<double>(kord::record_index().files_indexed());
}

void histories(benchmark::internal::Benchmark* b) {
  b->Arg(1)->Arg(50000)->Arg(500000)->Unit(benchmark::kMicrosecond);
}
BENCHMARK(BM_CheckUser)->Apply(histories);
BENCHMARK(BM_GetDepData)->Apply(histories);
BENCHMARK(BM_GetNode)->Apply(histories);
// Each registration adds a line to every file: a bounded number keeps the history what it says.
BENCHMARK(BM_AddDepartmentAgain)->Apply(histories)->Iterations(5000);
BENCHMARK(BM_AddUsrAgain)->Apply(histories)->Iterations(5000);
BENCHMARK(BM_GetDepDataOfNoNodeRecord)->Apply(histories);
BENCHMARK(BM_AddDepartmentNew)->Apply(histories)->Iterations(5000);
BENCHMARK(BM_FirstLookupOfAFile)
    ->Args({500000, 0})
    ->Args({500000, 1})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10);
BENCHMARK(BM_IndexMemoryOfDepartments)->Arg(100000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

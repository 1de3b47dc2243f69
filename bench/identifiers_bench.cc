// Issuing identifiers: a UID32/EUID pair (kernel random bytes and the clock), a start code, and
// the check of an outside number.
#include <benchmark/benchmark.h>

#include <string>

#include "central/store/identifiers.h"

namespace {

// Both strings outlive the loop, so a pass can reuse the buffers the previous one left. A nonzero
// return means failure here.
void BM_gen_UID64T(benchmark::State& state) {
  std::string uid32, euid;
  for (auto _ : state) {
    if (kord::gen_UID64T(uid32, euid) != 0) state.SkipWithError("no random source");
    // Nothing reads the identifiers, so their buffers are handed over to keep the compiler from
    // dropping them as unused.
    benchmark::DoNotOptimize(uid32.data());
    benchmark::DoNotOptimize(euid.data());
  }
}
BENCHMARK(BM_gen_UID64T);

void BM_gen_start_code(benchmark::State& state) {
  std::string code;
  for (auto _ : state) {
    if (kord::gen_start_code(code) != 0) state.SkipWithError("no random source");
    benchmark::DoNotOptimize(code.data());
  }
}
BENCHMARK(BM_gen_start_code);

void BM_true_random_generator_32(benchmark::State& state) {
  std::string out;
  for (auto _ : state) {
    if (kord::true_random_generator(out, 32, 1) != 0) state.SkipWithError("no random bytes");
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_true_random_generator_32);

void BM_check_form_pesel(benchmark::State& state) {
  const char* ids[] = {"12345678903", "N1111111111", "RN123456785", "RS123456789"};
  std::size_t i = 0;
  // The index runs 0, 1, 2, 3, then 4 & 3 gives 0 again, so the time is a mean over the four
  // forms. The mask fits exactly four entries: a fifth would never be reached.
  for (auto _ : state) benchmark::DoNotOptimize(kord::check_form_pesel(ids[i++ & 3]));
}
BENCHMARK(BM_check_form_pesel);

}  // namespace

// Costs of the frame scrambler: one request/reply pair, its pieces, and the daily key rebuild.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "proto/scrambler.h"

namespace {

std::string text_of(std::size_t n) {
  std::string s(n, ' ');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('A' + i % 26);
  return s;
}

// What the server does per request: unscramble the request, scramble the reply.
void BM_CodeAndDecode511(benchmark::State& state) {
  const std::string text = text_of(511);
  std::uint8_t frame[kord::FRAME_SIZE];
  char out[kord::PLAIN_SIZE + 1];
  for (auto _ : state) {
    kord::codeV1(text, frame);
    kord::decodeV1(frame, out);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_CodeAndDecode511);

void BM_CodeV1(benchmark::State& state) {
  const std::string text = text_of(static_cast<std::size_t>(state.range(0)));
  std::uint8_t frame[kord::FRAME_SIZE];
  for (auto _ : state) {
    kord::codeV1(text, frame);
    benchmark::DoNotOptimize(frame);
  }
}
BENCHMARK(BM_CodeV1)->Arg(15)->Arg(511);

void BM_DecodeV1(benchmark::State& state) {
  std::uint8_t frame[kord::FRAME_SIZE];
  kord::codeV1(text_of(511), frame);
  char out[kord::PLAIN_SIZE + 1];
  for (auto _ : state) {
    kord::decodeV1(frame, out);  // rewrites the odd bytes; the cost is the same either way
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_DecodeV1);

void BM_NoiseGen512(benchmark::State& state) {
  std::uint8_t block[kord::PLAIN_SIZE];
  for (auto _ : state) {
    kord::noise_gen(block, sizeof block);
    benchmark::DoNotOptimize(block);
  }
}
BENCHMARK(BM_NoiseGen512);

// The block alone: seed bytes from a counter in place of the kernel's source.
int counting_source(void* buffer, std::size_t n) {
  static std::uint8_t next = 0;
  auto* p = static_cast<std::uint8_t*>(buffer);
  for (std::size_t i = 0; i < n; ++i) p[i] = next++;
  return 0;
}

// Argument 1: the baseline SSE2 code where the processor also has AVX2.
void BM_NoiseBlock512(benchmark::State& state) {
  kord::set_scrambler_sources({nullptr, counting_source, nullptr});
  kord::set_noise_baseline_only(state.range(0) == 1);
  std::uint8_t block[kord::PLAIN_SIZE];
  for (auto _ : state) {
    kord::noise_gen(block, sizeof block);
    benchmark::DoNotOptimize(block);
  }
  kord::set_noise_baseline_only(false);
  kord::set_scrambler_sources({});
}
BENCHMARK(BM_NoiseBlock512)->Arg(0)->Arg(1);

// The two ways of reading the 8 seed bytes.
void BM_Getrandom8(benchmark::State& state) {
  std::uint8_t seed[8];
  for (auto _ : state) {
    benchmark::DoNotOptimize(kord::dev_urandom(seed, sizeof seed));
  }
}
BENCHMARK(BM_Getrandom8);

void BM_RandomDevice8(benchmark::State& state) {
  std::uint8_t seed[8];
  for (auto _ : state) {
    benchmark::DoNotOptimize(kord::read_random_device("/dev/urandom", seed, sizeof seed));
  }
}
BENCHMARK(BM_RandomDevice8);

// srand and 256 rand() calls of the C library against the lock-free copy.
void BM_LibcSrandRand256(benchmark::State& state) {
  std::uint32_t seed = 1;
  for (auto _ : state) {
    std::srand(seed++);
    int sum = 0;
    for (int i = 0; i < 256; ++i) sum += std::rand();
    benchmark::DoNotOptimize(sum);
  }
}
BENCHMARK(BM_LibcSrandRand256);

void BM_PlatformRandom256(benchmark::State& state) {
  std::uint32_t seed = 1;
  std::int32_t out[256];
  for (auto _ : state) {
    kord::PlatformRandom r(seed++);
    r.fill(out, 256);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_PlatformRandom256);

void BM_KeyNumber(benchmark::State& state) {
  std::int32_t k = 0;
  for (auto _ : state) {
    kord::key_number(&k);
    benchmark::DoNotOptimize(k);
  }
}
BENCHMARK(BM_KeyNumber);

// The daily rebuild of the key buffer: 512 generator steps.
void BM_KeyBufferRebuild(benchmark::State& state) {
  std::uint8_t buffer[kord::PLAIN_SIZE];
  std::int32_t number = kord::key_number_for(2026, 0, 1);
  for (auto _ : state) {
    kord::build_key_buffer(number++, buffer);
    benchmark::DoNotOptimize(buffer);
  }
}
BENCHMARK(BM_KeyBufferRebuild)->Unit(benchmark::kMicrosecond);

// The same 512 steps in decimal strings (multiply and mod), for comparison.
void BM_KeyBufferRebuildDecimal(benchmark::State& state) {
  const kord::KeySchedule& s = kord::key_schedule();
  std::uint8_t buffer[kord::PLAIN_SIZE];
  std::uint32_t number = static_cast<std::uint32_t>(kord::key_number_for(2026, 0, 1));
  for (auto _ : state) {
    std::uint32_t seed = number++;
    for (std::size_t i = 0; i < kord::PLAIN_SIZE; ++i) {
      const std::string base = std::to_string(seed);
      std::string product = base;
      for (int e = 1; e < s.power; ++e) product = kord::multiply(product, base);
      seed = static_cast<std::uint32_t>(kord::mod(product, static_cast<std::int64_t>(s.modulus)));
      buffer[i] = static_cast<std::uint8_t>(static_cast<std::int32_t>(seed) % 255);
    }
    benchmark::DoNotOptimize(buffer);
  }
}
BENCHMARK(BM_KeyBufferRebuildDecimal)->Unit(benchmark::kMicrosecond);

}  // namespace

// Reading the trainer's standard output: output that never ends its line, fed in the child-process
// layer's 64 KiB reads and followed by one real line, against the same amount of ordinary lines.
// The counter "kept_bytes" is what waits for a line feed before the last line arrives.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "app/trainer-runner/trainer_output.h"

namespace {

using nimbrel::trainer::SplatConversionProgress;
using nimbrel::trainer::TrainerOutput;

constexpr std::size_t kChunk = 64 * 1024;

void BM_UnterminatedOutput(benchmark::State& state) {
  const auto total = static_cast<std::size_t>(state.range(0)) << 20;
  const std::string chunk(kChunk, 'x');
  std::size_t kept = 0;
  std::int64_t records = 0;
  for (auto _ : state) {
    TrainerOutput output(100);
    records = 0;
    const auto sink = [&](const SplatConversionProgress&) { ++records; };
    for (std::size_t fed = 0; fed < total; fed += kChunk) output.appendStdout(chunk, sink);
    kept = output.pendingStdoutBytes();
    output.appendStdout("\nDone training\n", sink);
  }
  state.counters["kept_bytes"] = static_cast<double>(kept);
  state.counters["records"] = static_cast<double>(records);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total));
}
BENCHMARK(BM_UnterminatedOutput)->Arg(16)->Arg(100)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_OrdinaryLines(benchmark::State& state) {
  const auto total = static_cast<std::size_t>(state.range(0)) << 20;
  std::string chunk;
  while (chunk.size() + 80 < kChunk) chunk += "Iter 300: loss 0.125, visible 900, splats 6000, elapsed 12s\n";
  chunk += "Iter 300: loss 0.1";  // the last line goes on in the next chunk
  std::int64_t records = 0;
  for (auto _ : state) {
    TrainerOutput output(30000);
    const auto sink = [&](const SplatConversionProgress&) { ++records; };
    for (std::size_t fed = 0; fed < total; fed += chunk.size()) output.appendStdout(chunk, sink);
  }
  benchmark::DoNotOptimize(records);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total));
}
BENCHMARK(BM_OrdinaryLines)->Arg(16)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

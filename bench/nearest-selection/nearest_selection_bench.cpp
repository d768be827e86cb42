// selectNearestSplats (CPU form, the load's batch of 131,072 records) keeping a third of the
// records. Arguments: the record count and the file's pattern: 0 zeros, every record at the origin
// (a sparse file of zeros: equal distances, so the first third in file order); 1 random positions
// in a cube; 2 records nearer and nearer in file order, so each one displaces a kept one.
#include <benchmark/benchmark.h>

#include <sys/mman.h>

#include <cstring>
#include <random>

#include "app/renderer/load/nearest_selection.h"
#include "bench/renderer-gpu/peak_memory.h"

namespace {

// Anonymous pages: the zeros are read from the shared zero page, as a sparse file's are.
struct Records {
  explicit Records(std::size_t bytes) : size(bytes) {
    data = static_cast<std::byte*>(mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    if (data == MAP_FAILED) data = nullptr;
  }
  ~Records() {
    if (data != nullptr) munmap(data, size);
  }
  Records(const Records&) = delete;
  Records& operator=(const Records&) = delete;
  std::byte* data = nullptr;
  std::size_t size = 0;
};

void fill(std::byte* records, std::int64_t count, int pattern) {
  std::mt19937 random(5);
  std::uniform_real_distribution<float> coordinate(-100, 100);
  for (std::int64_t i = 0; i < count; ++i) {
    float p[3];
    if (pattern == 1) {
      for (float& v : p) v = coordinate(random);
    } else {
      p[0] = static_cast<float>(count - i) * 1e-3f;
      p[1] = p[2] = 0;
    }
    std::memcpy(records + i * 32, p, sizeof p);
  }
}

void BM_NearestSelectionKeepingAThird(benchmark::State& state) {
  const std::int64_t count = state.range(0);
  const int pattern = static_cast<int>(state.range(1));
  Records file(static_cast<std::size_t>(count) * 32);
  if (file.data == nullptr) {
    state.SkipWithError("no memory for the records");
    return;
  }
  if (pattern != 0) fill(file.data, count, pattern);
  // Every page mapped before the clock starts (zeros: the shared zero page), so the figures are
  // the selection's own; a first touch costs about as much again on this machine's VM.
  std::uint64_t touched = 0;
  for (std::size_t at = 0; at < file.size; at += 4096) touched += static_cast<std::uint64_t>(file.data[at]);
  benchmark::DoNotOptimize(touched);
  const std::int64_t keep = count / 3;
  nimbrel::bench::resetPeakResident();
  std::size_t kept = 0;
  for (auto _ : state) {
    const auto nearest =
        nimbrel::selectNearestSplats(file.data, count, nimbrel::kSelectionCpuBatch, 32, keep, nimbrel::Vec3{0, 0, 0});
    kept = nearest.size();
    benchmark::DoNotOptimize(nearest.data());
  }
  state.counters["kept"] = static_cast<double>(kept);
  state.counters["peakMiB"] = nimbrel::bench::peakResidentMiB();
  state.counters["perRecord"] = benchmark::Counter(static_cast<double>(count) * static_cast<double>(state.iterations()),
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void arguments(benchmark::internal::Benchmark* b) {
  for (const std::int64_t count : {3'145'728LL, 12'582'912LL, 25'165'824LL, 100'663'296LL}) {
    for (const int pattern : {0, 1, 2}) b->Args({count, pattern});
  }
}

BENCHMARK(BM_NearestSelectionKeepingAThird)->Apply(arguments)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();

// The readers' per-splat loops at 1,000,000 splats: an inflated SPZ version 3 buffer, a KSplat
// file at compression level 1 with degree-1 SH, and a .splat file record by record.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "app/formats/dot_splat_record.h"
#include "app/formats/ksplat.h"
#include "app/formats/ksplat_test_support.h"
#include "app/formats/spz.h"

namespace {

// Times three decoding loops over one million splats held in memory. Each benchmark builds its
// input before the timed loop, so only decoding is measured, and reports iterations times the
// splat count as items, which gives a per-splat rate that can be compared across the formats. The
// fixed generator seeds keep the input the same from one run to the next.
constexpr std::uint32_t kSplats = 1'000'000;

std::vector<std::uint8_t> randomBytes(std::size_t n) {
  std::mt19937 random(7);
  std::vector<std::uint8_t> bytes(n);
  for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
  return bytes;
}

// Version 3, degree 1: positions 9, alpha 1, colour 3, scale 3, rotation 4, SH 9 bytes a splat.
std::vector<std::uint8_t> spzVersion3() {
  std::vector<std::uint8_t> data = {'N', 'G', 'S', 'P', 3, 0, 0, 0};
  // The count goes in low byte first: 1,000,000 is 0x000F4240, so the bytes are 40 42 0F 00.
  for (int i = 0; i < 4; ++i) data.push_back(static_cast<std::uint8_t>(kSplats >> (8 * i)));
  data.insert(data.end(), {1, 12, 0, 0});
  // 29 bytes a splat, 29,000,000 in all. The size must agree with the count and the degree written
  // in the header above.
  const auto sections = randomBytes(std::size_t{kSplats} * (9 + 1 + 3 + 3 + 4 + 9));
  data.insert(data.end(), sections.begin(), sections.end());
  return data;
}

void BM_ParseSPZ(benchmark::State& state) {
  const auto data = spzVersion3();
  for (auto _ : state) benchmark::DoNotOptimize(nimbrel::parseSPZ(data));
  state.SetItemsProcessed(state.iterations() * kSplats);
}
BENCHMARK(BM_ParseSPZ)->Unit(benchmark::kMillisecond);

void BM_DecodeKSplat(benchmark::State& state) {
  namespace kt = nimbrel::ksplattest;
  kt::Section section;
  section.shDegree = 1;
  section.bucketSize = 256;
  std::mt19937 random(11);
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
  section.splats.resize(kSplats);
  for (auto& s : section.splats) {
    s.position = {unit(random), unit(random), unit(random)};
    // Degree 1 has three coefficients for each of three colour channels, hence nine values.
    s.sh.assign(9, 0.25f);
  }
  kt::File file;
  file.level = 1;
  file.sections = {section};
  const auto bytes = kt::write(file);
  const auto header = nimbrel::parseKSplatHeader(bytes);
  for (auto _ : state) benchmark::DoNotOptimize(nimbrel::decodeKSplat(bytes, header, kSplats));
  state.SetItemsProcessed(state.iterations() * kSplats);
}
BENCHMARK(BM_DecodeKSplat)->Unit(benchmark::kMillisecond);

void BM_DecodeDotSplatRecords(benchmark::State& state) {
  const auto bytes = randomBytes(std::size_t{kSplats} * nimbrel::kDotSplatRecordSize);
  for (auto _ : state) {
    // The sum uses a value from every record, so the compiler cannot drop the decoding as unused
    // work.
    float sum = 0;
    for (std::int64_t i = 0; i < kSplats; ++i) {
      const auto record =
          nimbrel::decodeDotSplatRecord(bytes, i * nimbrel::kDotSplatRecordSize, i);
      sum += record->position[0];
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kSplats);
}
BENCHMARK(BM_DecodeDotSplatRecords)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

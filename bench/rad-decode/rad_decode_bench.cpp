/*
 * Measures decoding of a synthetic RAD file of 2^20 splats held in memory: as a whole, as bare
 * inflation of its property blocks, and as a single chunk fetched through a paged source. The test
 * file and its assembled bytes are function-local statics, built on first use and shared by the
 * cases that follow. Each case asks for its input before its timing loop, so building it stays out
 * of the figures.
 */
#include <benchmark/benchmark.h>

#include "app/rad/rad_codec.h"
#include "app/rad/rad_paged_reading.h"
#include "app/rad/rad_reader.h"
#include "app/rad/rad_test_file.h"
#include "app/rad/raw_deflate.h"

namespace nimbrel {
namespace {

const RADTestFile& millionFile() {
  // At 65536 splats a chunk, 2^20 splats make 16 chunks, so the chunk index 3 used by the paged
  // case exists.
  static const RADTestFile file = makeTestFile(makeTestSplats(1 << 20, 0, false, 1), 65536);
  return file;
}

const std::vector<std::uint8_t>& millionBytes() {
  static const std::vector<std::uint8_t> bytes = assembleRADFile(millionFile());
  return bytes;
}

void BM_DecodeRADContainer1M(benchmark::State& state) {
  const auto& bytes = millionBytes();
  for (auto _ : state) benchmark::DoNotOptimize(decodeRADContainer(bytes, INT64_MAX, false));
  state.SetItemsProcessed(state.iterations() * (1 << 20));
}

// The floor: inflating every property block of the same file, nothing decoded.
void BM_RawInflateOfSamePayloads1M(benchmark::State& state) {
  std::vector<std::pair<std::vector<std::uint8_t>, std::int64_t>> blocks;
  for (const RADTestChunk& chunk : millionFile().chunks) {
    for (const RADTestProperty& p : chunk.properties) {
      // Deflating happens here, ahead of the timed loop; the raw size is kept because the inflater
      // is given the expected output size.
      blocks.push_back({rawDeflate(p.raw, 1).bytes, static_cast<std::int64_t>(p.raw.size())});
    }
  }
  for (auto _ : state) {
    for (const auto& [stored, size] : blocks) benchmark::DoNotOptimize(inflateRADPayload(stored, size));
  }
  state.SetItemsProcessed(state.iterations() * (1 << 20));
}

class MemorySource : public RADChunkSource {
 public:
  // Only a reference is kept, so the vector must outlive the source; millionBytes() lasts until
  // the process ends.
  explicit MemorySource(const std::vector<std::uint8_t>& b) : bytes_(b) {}
  std::int64_t length() const override { return static_cast<std::int64_t>(bytes_.size()); }
  std::vector<std::uint8_t> read(std::int64_t offset, std::int64_t count) override {
    return {bytes_.begin() + offset, bytes_.begin() + offset + count};
  }
  void cancel() override {}

 private:
  const std::vector<std::uint8_t>& bytes_;
};

void BM_DecodeRADChunkPaged65536(benchmark::State& state) {
  MemorySource source(millionBytes());
  const RADMetadataRead meta = readRADMetadata(source);
  // The metadata was read once above, so an iteration pays only for fetching and decoding one
  // chunk.
  for (auto _ : state) benchmark::DoNotOptimize(decodeRADChunkPaged(source, meta.meta, meta.chunksStart, 3));
  state.SetItemsProcessed(state.iterations() * 65536);
}

BENCHMARK(BM_DecodeRADContainer1M)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawInflateOfSamePayloads1M)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeRADChunkPaged65536)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace nimbrel

BENCHMARK_MAIN();

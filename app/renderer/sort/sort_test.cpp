// The depth sort passes and GpuKeySort against std::stable_sort / std::sort of the same keys.
#include <algorithm>
#include <random>

#include "app/platform/errors/platform_error.h"
#include "app/renderer/camera.h"
#include "app/renderer/device/gpu_records.h"
#include "app/renderer/device/gpu_test_support.h"
#include "app/renderer/sort/gpu_key_sort.h"
#include "app/renderer/sort/radix_sort.h"
#include "app/splat/pack_splat.h"

namespace nimbrel {
namespace {

using SortTest = testing::GpuTest;

// Keys drawn from a small range, so equal keys are common and stability shows.
std::vector<DepthIndex> depthRecords(std::size_t n, std::uint32_t range, unsigned seed) {
  // A fixed seed gives the same records on each run. The index is the position in the input, so
  // records of equal depth start in ascending index order and a stable sort has to keep them so.
  std::mt19937 random(seed);
  std::uniform_int_distribution<std::uint32_t> key(0, range);
  std::vector<DepthIndex> records(n);
  for (std::size_t i = 0; i < n; ++i) records[i] = {key(random), static_cast<std::uint32_t>(i)};
  return records;
}

// Runs the depth passes on uploaded records and reads the result from the same buffer the input
// went into. That works because the passes swap between keys and scratch an even number of times,
// four, so the last one writes back into keys.
std::vector<DepthIndex> radixSorted(SortTest& test, const std::vector<DepthIndex>& input,
                                    CommandRecorder* recorder = nullptr) {
  RadixPipelines pipelines = makeRadixPipelines(*test.library);
  const compute::Context& context = test.library->context();
  compute::Buffer keys = test.upload(input);
  // One record takes 8 bytes, a 32-bit depth and a 32-bit index, so scratch can hold the whole
  // input.
  compute::Buffer scratch = makeReadyBuffer(context, input.size() * 8);
  compute::Buffer histogram = makeReadyBuffer(context, radixScratchBytes(input.size()));
  compute::Buffer offsets = makeReadyBuffer(context, radixScratchBytes(input.size()));
  encodeRadixPasses(*test.queue, pipelines, {&keys, &scratch, &histogram, &offsets},
                    static_cast<std::uint32_t>(input.size()), recorder);
  return test.download<DepthIndex>(keys, input.size());
}

bool equalRecords(const std::vector<DepthIndex>& a, const std::vector<DepthIndex>& b) {
  // The sizes are compared first because this form of std::equal reads as many elements from b as
  // a has.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](auto& x, auto& y) {
           return x.depth == y.depth && x.index == y.index;
         });
}

TEST_F(SortTest, RadixPassesEqualAStableSort) {
  // The sizes sit around the 256-key block: a single key, one full block, one key more, and then
  // many blocks.
  for (const std::size_t n : {1u, 256u, 257u, 1'000'000u}) {
    // A range of 50 allows 51 depths, so a million records hold about 20,000 of each and ties are
    // everywhere. The full 32-bit range brings all four 8-bit digits into play.
    for (const std::uint32_t range : {50u, 0xFFFFFFFFu}) {
      const auto input = depthRecords(n, range, static_cast<unsigned>(n + range));
      auto expected = input;
      std::stable_sort(expected.begin(), expected.end(),
                       [](const DepthIndex& a, const DepthIndex& b) { return a.depth < b.depth; });
      EXPECT_TRUE(equalRecords(radixSorted(*this, input), expected)) << n << " " << range;
    }
  }
}

TEST_F(SortTest, RadixPassesOf257KeysUseTwoBlocksAndFourPasses) {
  CommandRecorder recorder;
  radixSorted(*this, depthRecords(257, 9, 1), &recorder);
  const auto passes = recorder.passes();
  // Four digits of 8 bits cover a 32-bit depth, and each digit takes three dispatches: 4 * 3 = 12.
  // The assertion ends the test on a mismatch, before the fixed indices below are used.
  ASSERT_EQ(passes.size(), 12u);
  const char* functions[] = {"radix_histogram_block", "radix_scan_bins", "radix_scatter_stable"};
  for (std::size_t i = 0; i < passes.size(); ++i) {
    // Dispatch i belongs to pass i / 3 and step i % 3. For i = 7 that is pass 2 with shift 16, and
    // step 1, the scan.
    EXPECT_EQ(passes[i].label, "Radix Pass shift=" + std::to_string(8 * (i / 3)));
    EXPECT_EQ(passes[i].function, functions[i % 3]);
    // Histogram and scatter round 257 keys up to two blocks of 256, which makes 512 threads. The
    // scan runs 256, as many as an 8-bit digit has values.
    EXPECT_EQ(passes[i].threads, i % 3 == 1 ? 256u : 512u);
  }
  EXPECT_EQ(passes[0].values.at(3), 257u);
  EXPECT_EQ(passes[1].values.at(2), 2u);  // blocks
}

std::vector<std::uint64_t> wideKeys(std::size_t n, unsigned seed) {
  std::mt19937_64 random(seed);
  std::vector<std::uint64_t> keys(n);
  // The shift lies between 0 and 59, so a key keeps between 64 and 5 significant bits. Since C++17
  // the left operand of the shift is evaluated first, which keeps the two draws in a fixed order
  // for a given seed.
  for (auto& k : keys) k = random() >> (random() % 60);  // every digit position in play, ties too
  return keys;
}

// Sorts into a separate output buffer and also checks that the input buffer still holds the
// original keys, so each test that calls it covers both.
std::vector<std::uint64_t> key64Sorted(SortTest& test, GpuKeySort& sorter,
                                     const std::vector<std::uint64_t>& keys) {
  compute::Buffer input = test.upload(keys);
  compute::Buffer output = makeReadyBuffer(test.library->context(), keys.size() * 8);
  sorter.sort(*test.queue, input, output, static_cast<std::int64_t>(keys.size()));
  EXPECT_EQ(test.download<std::uint64_t>(input, keys.size()), keys) << "input left as it was";
  return test.download<std::uint64_t>(output, keys.size());
}

TEST_F(SortTest, GpuKeySortEqualsStdSortInOneRun) {
  // The default chunk limit is 4,000,000 keys, so even the largest size here is sorted without a
  // merge. Equal 64-bit keys cannot be told apart, so std::sort is a sufficient reference.
  GpuKeySort sorter(*library, false);
  for (const std::size_t n : {1u, 256u, 257u, 1'000'000u}) {
    const auto keys = wideKeys(n, static_cast<unsigned>(n));
    auto expected = keys;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(key64Sorted(*this, sorter, keys), expected) << n;
  }
}

// The chunk-and-merge path, with a small chunk limit so it runs quickly: the same structure as
// the 4,000,000-key limit (full chunks, a remainder chunk, width-doubling merges).
TEST_F(SortTest, GpuKeySortChunksAndMergesBothWays) {
  for (const bool descending : {false, true}) {
    CommandRecorder recorder;
    GpuKeySort sorter(*library, descending, &recorder, 1000);
    // With a limit of 1000, 1000 keys fit one run, 1001 leave a one-key remainder, 3000 make three
    // full chunks, and 4999 make four full chunks and a remainder of 999.
    for (const std::size_t n : {1000u, 1001u, 3000u, 4999u}) {
      // One recorder serves all sizes, so it is emptied first; otherwise merges of the previous
      // size would be counted again.
      recorder.clear();
      const auto keys = wideKeys(n, static_cast<unsigned>(n) + descending);
      auto expected = keys;
      if (descending) {
        std::sort(expected.begin(), expected.end(), std::greater<>());
      } else {
        std::sort(expected.begin(), expected.end());
      }
      EXPECT_EQ(key64Sorted(*this, sorter, keys), expected) << n << " " << descending;
      const auto merges = recorder.passesLabelled("GpuKeySort Merge");
      // The recorded merges are held against the plan for the same count and limit. Value 3 of a
      // merge is its width and value 4 its direction, 1 for descending.
      const GpuKeySortPlan plan = planGpuKeySort(static_cast<std::int64_t>(n), 1000);
      ASSERT_EQ(merges.size(), plan.mergeWidths.size());
      for (std::size_t i = 0; i < merges.size(); ++i) {
        EXPECT_EQ(merges[i].values.at(3), plan.mergeWidths[i]);
        EXPECT_EQ(merges[i].values.at(4), descending ? 1u : 0u);
      }
    }
  }
}

// One key past the real limit: a full chunk, a one-key chunk and one merge of width 4,000,000.
TEST_F(SortTest, GpuKeySortOneKeyPastTheLimit) {
  CommandRecorder recorder;
  GpuKeySort sorter(*library, false, &recorder);
  const auto keys = wideKeys(4'000'001, 17);
  auto expected = keys;
  std::sort(expected.begin(), expected.end());
  EXPECT_TRUE(key64Sorted(*this, sorter, keys) == expected);
  const auto merges = recorder.passesLabelled("GpuKeySort Merge");
  ASSERT_EQ(merges.size(), 1u);
  EXPECT_EQ(merges[0].values.at(3), 4'000'000u);
  EXPECT_EQ(merges[0].values.at(2), 4'000'001u);
  // Two chunk runs of eight radix passes each (three dispatches a pass).
  EXPECT_EQ(recorder.passesLabelled("GpuKeySort Radix shift=").size(), 2u * 8u * 3u);
}

// Checks the plan alone, without a device. A count at the limit is one run with no chunks counted;
// above it, merge widths double from the limit while they are smaller than the count.
TEST(GpuKeySortPlan, ChunksAndMergePassesAtTheLimit) {
  struct Case {
    std::int64_t count;
    bool oneRun;
    std::int64_t full;
    std::int64_t remainder;
    std::vector<std::uint32_t> widths;
  };
  // Twelve million keys make three full chunks: width 4,000,000 joins the first two, and width
  // 8,000,000 joins that pair with the third.
  const Case cases[] = {
      {0, false, 0, 0, {}},
      {4'000'000, true, 0, 0, {}},
      {4'000'001, false, 1, 1, {4'000'000}},
      {12'000'000, false, 3, 0, {4'000'000, 8'000'000}},
      {16'000'001, false, 4, 1, {4'000'000, 8'000'000, 16'000'000}},
  };
  for (const Case& c : cases) {
    const GpuKeySortPlan plan = planGpuKeySort(c.count);
    EXPECT_EQ(plan.sortsInOneRun, c.oneRun) << c.count;
    EXPECT_EQ(plan.fullChunks, c.full) << c.count;
    EXPECT_EQ(plan.remainder, c.remainder) << c.count;
    EXPECT_EQ(plan.mergeWidths, c.widths) << c.count;
  }
}

TEST_F(SortTest, GpuKeySortOfNothingEncodesNothing) {
  CommandRecorder recorder;
  GpuKeySort sorter(*library, false, &recorder);
  compute::Buffer keys = makeReadyBuffer(library->context(), 8);
  compute::Buffer out = makeReadyBuffer(library->context(), 8);
  sorter.sort(*queue, keys, out, 0);
  // A negative count is treated like zero: nothing is encoded and nothing is thrown.
  sorter.sort(*queue, keys, out, -5);
  EXPECT_TRUE(recorder.passes().empty());
}

TEST_F(SortTest, MissingFunctionsAreNamedErrors) {
  const compute::Device device = *library->context().device();
  // This library is built from the radix source alone, so the merge function is absent while the
  // radix functions load.
  ShaderLibrary noMerge(compute::Context(device), testing::sourceFile("app/shaders/radix_sort.cl"));
  ASSERT_TRUE(noMerge.isLoaded()) << noMerge.loadError();
  GpuKeySort sorter(noMerge, false, nullptr, 10);
  // The queue and buffers come from this library's own context, because OpenCL objects of
  // different contexts cannot be used together.
  GpuQueue noMergeQueue(noMerge.context(), completionThread);
  // 88 bytes hold 11 keys of 8 bytes, one more than the chunk limit of 10, which is the smallest
  // count that needs a merge.
  compute::Buffer keys = makeReadyBuffer(noMerge.context(), 88);
  compute::Buffer out = makeReadyBuffer(noMerge.context(), 88);
  try {
    sorter.sort(noMergeQueue, keys, out, 11);
    FAIL() << "sorted without a merge function";
  } catch (const PlatformError& error) {
    EXPECT_TRUE(error.is("GpuKeySort", 1));
    EXPECT_STREQ(error.what(), "Missing merge_uint64_pass in the OpenCL library");
  }
  // Short arrays need no merge.
  EXPECT_NO_THROW(sorter.sort(noMergeQueue, keys, out, 10));

  // The reverse case: the merge source loads, but the radix functions are absent, and the error
  // names the histogram function.
  ShaderLibrary noRadix(compute::Context(device), testing::sourceFile("app/shaders/merge_sort.cl"));
  ASSERT_TRUE(noRadix.isLoaded()) << noRadix.loadError();
  try {
    makeRadixPipelines(noRadix);
    FAIL() << "radix pipelines without their functions";
  } catch (const PlatformError& error) {
    EXPECT_TRUE(error.is("OpenCL", 2));
    EXPECT_STREQ(error.what(), "Missing radix_histogram_block in the OpenCL library");
  }
}

}  // namespace
}  // namespace nimbrel

#include "app/rad/rad_paged_reading.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "app/rad/rad_reader.h"
#include "app/rad/rad_test_expect.h"
#include "app/rad/rad_test_file.h"

namespace nimbrel {
namespace {

using Bytes = std::vector<std::uint8_t>;

const Splat kEmptySplat{};

// A chunk source over bytes in memory that records every read.
class MemorySource : public RADChunkSource {
 public:
  explicit MemorySource(Bytes bytes) : bytes_(std::move(bytes)) {}
  std::int64_t length() const override { return static_cast<std::int64_t>(bytes_.size()); }
  std::vector<std::uint8_t> read(std::int64_t offset, std::int64_t count) override {
    if (!radRangeInBounds(offset, count, length())) throw PlatformError("RAD", 73, "RAD: range out of bounds");
    reads.push_back({offset, count});
    return {bytes_.begin() + offset, bytes_.begin() + offset + count};
  }
  void cancel() override {}
  std::vector<std::pair<std::int64_t, std::int64_t>> reads;

 private:
  Bytes bytes_;
};

Bytes fileWithMetadataOfSize(std::size_t jsonSize) {
  std::string json = R"({"version":1,"type":"gsplat","count":0,"chunks":[],"pad":")";
  json += std::string(jsonSize - json.size() - 2, 'x') + "\"}";
  Bytes out{'R', 'A', 'D', '0'};
  for (int b = 0; b < 4; ++b) out.push_back(static_cast<std::uint8_t>(json.size() >> (8 * b)));
  out.insert(out.end(), json.begin(), json.end());
  return out;
}

TEST(RADPagedReading, EveryChunkEqualsItsSliceOfTheWholeFileDecode) {
  const RADTestSplats s = makeTestSplats(700, 2, true, 21);
  const Bytes file = assembleRADFile(makeTestFile(s, 256));
  const RADDecodedScene whole = decodeRADContainer(file, INT64_MAX, true);
  MemorySource source(file);
  const RADMetadataRead meta = readRADMetadata(source);
  ASSERT_EQ(meta.meta.chunks.size(), 3u);
  std::int64_t base = 0;
  for (std::int64_t c = 0; c < 3; ++c) {
    const RADPagedChunk chunk = decodeRADChunkPaged(source, meta.meta, meta.chunksStart, c);
    EXPECT_EQ(chunk.chunkIndex, c);
    ASSERT_EQ(chunk.count, std::min<std::int64_t>(256, 700 - base));
    EXPECT_EQ(std::memcmp(chunk.splatRecords.data(), whole.splats.data() + base, chunk.count * sizeof(Splat)), 0);
    EXPECT_EQ(std::memcmp(chunk.lodNodes.data(), whole.lodNodes->data() + base, chunk.count * sizeof(CompactLodNode)), 0);
    EXPECT_EQ(chunk.shDegree, 2);
    EXPECT_EQ(*chunk.shCoefficients, std::vector<float>(whole.shCoefficients->begin() + base * 24,
                                                        whole.shCoefficients->begin() + (base + chunk.count) * 24));
    base += chunk.count;
  }
  // One read per chunk, of exactly the chunk's range.
  EXPECT_EQ(source.reads.back().second, meta.meta.chunks[2].bytes);
}

// A streamed scene starts from chunk 0, the top of its tree, and the whole-file read gives the
// same answer for the same file: a root chunk with no usable splat (every centre not finite, or
// beyond 1e9) loads, its splats the empty records of the whole-file read and those not finite
// counted, as long as some later chunk holds a usable splat; a scene with none is refused with
// code 22 by both.
TEST(RADPagedReading, ARootChunkWithNoUsableSplatGivesTheWholeFileAnswer) {
  struct Case {
    const char* name;
    float centre;
    int unusableChunks;  // from the root on, of 3
    std::int64_t rootNonFinite;
    bool loads;
  };
  const Case cases[] = {
      {"root +Inf", INFINITY, 1, 256, true},
      {"root and the next chunk +Inf, the last usable", INFINITY, 2, 256, true},
      {"root beyond 1e9", 2e9f, 1, 0, true},
      {"every chunk NaN", std::nanf(""), 3, 256, false},
      {"every chunk beyond 1e9", 2e9f, 3, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RADTestSplats s = makeTestSplats(600, 0, true, 8);
    std::fill_n(s.centers.begin(), 3 * std::min<std::int64_t>(600, 256 * c.unusableChunks), c.centre);
    const Bytes file = assembleRADFile(makeTestFile(s, 256));
    MemorySource source(file);
    const RADMetadataRead meta = readRADMetadata(source);
    ASSERT_EQ(meta.meta.chunks.size(), 3u);
    if (!c.loads) {
      const std::string message = "RAD: every splat has values that are not finite or beyond 1e9";
      EXPECT_TRUE(failsWithRAD([&] { decodeRADContainer(file, INT64_MAX, true); }, 22, message));
      EXPECT_TRUE(failsWithRAD([&] { decodeRADRootChunkPaged(source, meta.meta, meta.chunksStart); }, 22, message));
      continue;
    }
    const RADDecodedScene whole = decodeRADContainer(file, INT64_MAX, true);
    const RADPagedChunk root = decodeRADRootChunkPaged(source, meta.meta, meta.chunksStart);
    ASSERT_EQ(root.count, 256);
    EXPECT_EQ(root.nonFiniteSplats, c.rootNonFinite);
    EXPECT_EQ(whole.nonFiniteSplats, c.rootNonFinite * c.unusableChunks);
    EXPECT_EQ(std::memcmp(root.splatRecords.data(), whole.splats.data(), 256 * sizeof(Splat)), 0);
    EXPECT_EQ(std::memcmp(root.lodNodes.data(), whole.lodNodes->data(), 256 * sizeof(CompactLodNode)), 0);
  }
}

// A splat with a value that is not finite in any other chunk is left out as in the whole-file
// read: the chunk decodes, that splat's record empty and counted; a usable root decodes as any
// chunk does.
TEST(RADPagedReading, NonFiniteSplatsOfALaterChunkAreLeftOut) {
  RADTestSplats s = makeTestSplats(300, 0, true, 8);
  for (std::size_t i = 0; i < 3 * 255; i += 3) s.centers[i] = 2e9f;
  MemorySource oneUsable(assembleRADFile(makeTestFile(s, 256)));
  const RADMetadataRead fine = readRADMetadata(oneUsable);
  const RADPagedChunk root = decodeRADRootChunkPaged(oneUsable, fine.meta, fine.chunksStart);
  const RADPagedChunk plain = decodeRADChunkPaged(oneUsable, fine.meta, fine.chunksStart, 0);
  ASSERT_EQ(root.count, 256);
  EXPECT_EQ(std::memcmp(root.splatRecords.data(), plain.splatRecords.data(), 256 * sizeof(Splat)), 0);
  EXPECT_EQ(std::memcmp(root.lodNodes.data(), plain.lodNodes.data(), 256 * sizeof(CompactLodNode)), 0);
  EXPECT_EQ(root.nonFiniteSplats, 0);

  s.centers[3 * 290 + 2] = std::nanf("");
  const Bytes damagedFile = assembleRADFile(makeTestFile(s, 256));
  MemorySource damagedPage(damagedFile);
  const RADMetadataRead damaged = readRADMetadata(damagedPage);
  EXPECT_EQ(decodeRADRootChunkPaged(damagedPage, damaged.meta, damaged.chunksStart).count, 256);
  const RADPagedChunk page = decodeRADChunkPaged(damagedPage, damaged.meta, damaged.chunksStart, 1);
  ASSERT_EQ(page.count, 44);
  EXPECT_EQ(page.nonFiniteSplats, 1);
  // The same records as the whole-file read, where that splat is the empty one.
  const RADDecodedScene whole = decodeRADContainer(damagedFile, INT64_MAX, true);
  EXPECT_EQ(whole.nonFiniteSplats, 1);
  EXPECT_EQ(std::memcmp(&whole.splats[290], &kEmptySplat, sizeof(Splat)), 0);
  EXPECT_EQ(std::memcmp(page.splatRecords.data(), &whole.splats[256], 44 * sizeof(Splat)), 0);
}

// The metadata costs one read of 64 KiB; where it runs past that, the larger prefixes are read
// from the start in turn, up to 1 MiB.
TEST(RADPagedReading, MetadataPrefixRetries) {
  struct Case {
    const char* name;
    Bytes file;
    std::vector<std::int64_t> readSizes;
    int code;  // 0: success
    std::string message;
  };
  const Bytes small = fileWithMetadataOfSize(92);  // 100 bytes in all
  const Bytes big = fileWithMetadataOfSize(100000);
  const Bytes huge = fileWithMetadataOfSize(2000000);
  Bytes badMagic = big;
  badMagic[0] = 'X';
  const std::vector<Case> cases = {
      {"100-byte file read whole", small, {100}, 0, ""},
      {"second prefix", big, {65536, 100008}, 0, ""},
      {"three attempts", huge, {65536, 262144, 1048576}, 12, "RAD: truncated metadata"},
      {"bad magic at once", badMagic, {65536}, 11, ""},
      {"shorter than a header", Bytes{'R', 'A', 'D'}, {3, 3, 3}, 12, "RAD: truncated metadata"},
      {"empty source", Bytes{}, {}, 12, "RAD: failed to read metadata: the file is empty"},
  };
  for (const Case& c : cases) {
    MemorySource source(c.file);
    if (c.code == 0) {
      const RADMetadataRead read = readRADMetadata(source);
      EXPECT_EQ(read.chunksStart, radChunksStart(static_cast<std::uint32_t>(c.file.size() - 8))) << c.name;
    } else {
      EXPECT_TRUE(failsWithRAD([&] { readRADMetadata(source); }, c.code, c.message)) << c.name;
    }
    std::vector<std::int64_t> sizes;
    for (const auto& r : source.reads) {
      EXPECT_EQ(r.first, 0) << c.name;
      sizes.push_back(r.second);
    }
    EXPECT_EQ(sizes, c.readSizes) << c.name;
  }
}

TEST(RADPagedReading, ChunkErrorsAndEmptyChunks) {
  const RADTestSplats s = makeTestSplats(10, 0, false, 2);
  RADTestFile f = makeTestFile(s, 5);
  f.chunks[1].header["count"] = 0;
  f.chunks[1].payloadLength = ~0ull;  // garbage, never looked at for an empty chunk
  const Bytes file = assembleRADFile(f);
  MemorySource source(file);
  const RADMetadataRead meta = readRADMetadata(source);
  const RADPagedChunk empty = decodeRADChunkPaged(source, meta.meta, meta.chunksStart, 1);
  EXPECT_EQ(empty.count, 0);
  EXPECT_TRUE(empty.splatRecords.empty());
  EXPECT_FALSE(empty.shCoefficients);

  EXPECT_TRUE(failsWithRAD([&] { decodeRADChunkPaged(source, meta.meta, meta.chunksStart, 2); }, 72, "RAD: chunk index out of range"));
  EXPECT_TRUE(failsWithRAD([&] { decodeRADChunkPaged(source, meta.meta, meta.chunksStart, -1); }, 72, "RAD: chunk index out of range"));
  RADMeta shifted = meta.meta;
  shifted.chunks[1].bytes += 1;
  shifted.chunks[1].offset = source.length() - meta.chunksStart - shifted.chunks[1].bytes + 1;
  EXPECT_TRUE(failsWithRAD([&] { decodeRADChunkPaged(source, shifted, meta.chunksStart, 1); }, 15, "RAD: chunk out of range"));
  shifted.chunks[1].offset = INT64_MAX;
  EXPECT_TRUE(failsWithRAD([&] { decodeRADChunkPaged(source, shifted, meta.chunksStart, 1); }, 15, "RAD: chunk out of range"));
  shifted.chunks[1] = {0, -1, {}, {}};
  EXPECT_TRUE(failsWithRAD([&] { decodeRADChunkPaged(source, shifted, meta.chunksStart, 1); }, 73, "RAD: range out of bounds"));
  shifted.chunks[1] = {0, 3, {}, {}};
  EXPECT_TRUE(failsWithRAD([&] { decodeRADChunkPaged(source, shifted, meta.chunksStart, 1); }, 61, "RAD: out-of-bounds u32 read"));
  shifted.chunks[1] = {0, 6, {}, {}};
  EXPECT_TRUE(failsWithRAD([&] { decodeRADChunkPaged(source, shifted, meta.chunksStart, 1); }, 61, "RAD: out-of-bounds u32 read"));
  shifted.chunks[1] = {0, 12, {}, {}};
  EXPECT_TRUE(failsWithRAD([&] { decodeRADChunkPaged(source, shifted, meta.chunksStart, 1); }, 17, "RAD: truncated chunk metadata"));
  shifted.chunks[1] = {8, 8, {}, {}};
  EXPECT_TRUE(failsWithRAD([&] { decodeRADChunkPaged(source, shifted, meta.chunksStart, 1); }, 16, "RAD: expected RADC chunk"));

  RADTestFile g = makeTestFile(s, 5);
  g.chunks[0].payloadLength = 1u << 20;
  MemorySource bad(assembleRADFile(g));
  const RADMetadataRead badMeta = readRADMetadata(bad);
  EXPECT_TRUE(failsWithRAD([&] { decodeRADChunkPaged(bad, badMeta.meta, badMeta.chunksStart, 0); }, 19, "RAD: chunk payload out of range"));
  g = makeTestFile(s, 5);
  g.chunks[0].header["count"] = 70000;
  MemorySource tooMany(assembleRADFile(g));
  const RADMetadataRead tooManyMeta = readRADMetadata(tooMany);
  EXPECT_TRUE(failsWithRAD([&] { decodeRADChunkPaged(tooMany, tooManyMeta.meta, tooManyMeta.chunksStart, 0); }, 20, "RAD: chunk count out of range"));
}

// A server may claim a file of 2^50 bytes whose metadata names a 3 GB chunk: the paged read
// refuses the chunk before asking the source for it.
TEST(RADPagedReading, ChunkBeyondAnySaneSizeIsNotFetched) {
  struct ClaimingSource : MemorySource {
    using MemorySource::MemorySource;
    std::int64_t length() const override { return std::int64_t{1} << 50; }
  };
  const RADTestSplats s = makeTestSplats(4, 0, false, 3);
  const Bytes file = assembleRADFile(makeTestFile(s, 4));
  MemorySource honest(file);
  const RADMetadataRead meta = readRADMetadata(honest);
  RADMeta huge = meta.meta;
  huge.chunks[0].bytes = std::int64_t{3} << 30;
  // Only the refused chunk goes to the claiming source, which holds far fewer bytes than it says.
  ClaimingSource source(file);
  EXPECT_TRUE(failsWithRAD([&] { decodeRADChunkPaged(source, huge, meta.chunksStart, 0); }, 15,
                           "RAD: chunk out of range"));
  EXPECT_TRUE(source.reads.empty());
}

TEST(RADPagedReading, ChildLinksAreJudgedBySceneIndex) {
  // Chunk 1 holds splats 4..7; node 4 links to 6..7 (valid), node 5 to 2..3 (before it: leaf).
  RADTestSplats s = makeTestSplats(8, 0, true, 4);
  s.childCounts = {0, 0, 0, 0, 2, 2, 0, 0};
  s.childStarts = {0, 0, 0, 0, 6, 2, 0, 0};
  MemorySource source(assembleRADFile(makeTestFile(s, 4)));
  const RADMetadataRead meta = readRADMetadata(source);
  const RADPagedChunk chunk = decodeRADChunkPaged(source, meta.meta, meta.chunksStart, 1);
  EXPECT_EQ(chunk.lodNodes[0].childCount, 2);
  EXPECT_EQ(chunk.lodNodes[0].childStart, 6u);
  EXPECT_EQ(chunk.lodNodes[1].childCount, 0);
}

}  // namespace
}  // namespace nimbrel

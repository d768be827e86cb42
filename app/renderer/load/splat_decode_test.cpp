// The .splat GPU decode equals packSplat of the same record values, on every record.
#include <bit>
#include <cstring>
#include <random>

#include "app/platform/errors/platform_error.h"
#include "app/renderer/device/gpu_test_support.h"
#include "app/renderer/load/splat_decode.h"
#include "app/splat/pack_splat.h"

namespace nimbrel {
namespace {

using SplatDecodeTest = testing::GpuTest;

// Records with values in and out of range: big positions and scales, NaN, negative scales,
// every colour and rotation byte.
std::vector<std::byte> dotSplatFile(std::size_t n, unsigned seed) {
  // A fixed seed gives the same records on each run, so a failing index can be looked up again.
  std::mt19937 random(seed);
  // Reaches past kMaxPositionValue on both sides. Only one record in five draws from it, and the
  // rest stay near the origin.
  std::uniform_real_distribution<float> position(-12000.0f, 12000.0f);
  std::uniform_real_distribution<float> small(-3.0f, 3.0f);
  // Covers negative scales and scales above kMaxScaleValue.
  std::uniform_real_distribution<float> scale(-1.0f, 25.0f);
  std::vector<std::byte> bytes(n * 32);
  for (std::size_t i = 0; i < n; ++i) {
    float f[6];
    for (int k = 0; k < 3; ++k) f[k] = i % 5 == 0 ? position(random) : small(random);
    for (int k = 3; k < 6; ++k) f[k] = i % 3 == 0 ? scale(random) : std::fabs(small(random)) * 0.1f;
    // Records 7, 108, 209 and so on get one NaN, and i % 6 moves it between the fields: y in
    // record 7, x in record 108, the last scale in record 209.
    if (i % 101 == 7) f[i % 6] = std::numeric_limits<float>::quiet_NaN();
    // Records 1 and 2 sit exactly on the position and scale limits, where a strict and a
    // non-strict comparison would part.
    if (i == 1) f[0] = 10000.0f;
    if (i == 2) f[3] = 20.0f;
    // The six floats fill bytes 0 to 23; colour and alpha take 24 to 27 and the rotation 28 to 31.
    std::memcpy(bytes.data() + 32 * i, f, sizeof f);
    for (int b = 24; b < 32; ++b) bytes[32 * i + b] = static_cast<std::byte>(random());
    // 128 is the byte that maps to 0 in (byte - 128) / 128, so all four components vanish and
    // normalising has no length to divide by.
    if (i == 3) std::memset(bytes.data() + 32 * i + 28, 128, 4);  // a zero quaternion
  }
  return bytes;
}

// The CPU side of the comparison: unpacks one file record by hand and packs it with packSplat.
// Rotation bytes run from -1 (byte 0) to 127/128 (byte 255), and byte 28, the first in the file,
// is passed last. Any change to the record layout in the kernel has to be matched here.
Splat reference(const std::byte* record) {
  float f[6];
  // Copied rather than cast, since a byte array promises no alignment for floats.
  std::memcpy(f, record, sizeof f);
  auto byte = [&](int k) { return static_cast<float>(std::to_integer<std::uint8_t>(record[k])); };
  return packSplat({f[0], f[1], f[2]}, {f[3], f[4], f[5]},
                   {(byte(29) - 128.0f) / 128.0f, (byte(30) - 128.0f) / 128.0f,
                    (byte(31) - 128.0f) / 128.0f, (byte(28) - 128.0f) / 128.0f},
                   {byte(24) / 255.0f, byte(25) / 255.0f, byte(26) / 255.0f}, byte(27) / 255.0f);
}

// Bit-exact, except that the device's pow may land the colour one half step away.
void expectDecoded(const std::vector<Splat>& decoded, const std::vector<std::byte>& file,
                   const std::vector<std::uint32_t>& indices) {
  for (std::size_t j = 0; j < decoded.size(); ++j) {
    const Splat expected = reference(file.data() + 32 * indices[j]);
    const Splat& got = decoded[j];
    // Compares bits and not values, so NaN can equal NaN, while 0 and -0 would count as different.
    ASSERT_EQ(std::memcmp(got.position, expected.position, 12), 0) << j;
    ASSERT_EQ(std::memcmp(&got.covA, &expected.covA, 12), 0) << j;
    ASSERT_EQ(got.color.a, expected.color.a) << j;
    const std::uint16_t g[3] = {got.color.r, got.color.g, got.color.b};
    const std::uint16_t e[3] = {expected.color.r, expected.color.g, expected.color.b};
    // The difference is taken as int, so it may be negative before abs; in an unsigned type one
    // step down would wrap to a huge value.
    for (int k = 0; k < 3; ++k) ASSERT_LE(std::abs(int{g[k]} - int{e[k]}), 1) << j;
  }
}

std::vector<std::uint32_t> identity(std::size_t n) {
  std::vector<std::uint32_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint32_t>(i);
  return v;
}

// Runs the same records through staged copies (source 0) and one buffer over the whole file
// (source 1). 300,000 records need three staged passes but fit one GPU-source pass, so the results
// also show that the cuts between slices lose nothing.
TEST_F(SplatDecodeTest, EverySourceDecodesAsPackSplat) {
  const std::size_t n = 300'000;
  const auto file = dotSplatFile(n, 5);
  compute::Buffer whole = upload(file);
  for (const int source : {0, 1}) {
    CommandRecorder recorder;
    compute::Buffer output = makeReadyBuffer(library->context(), n * 32);
    DecodeSources sources;
    if (source == 1) {
      sources.input = &whole;
    } else {
      // The span only refers to `file`, which outlives the decode.
      sources.data = file;
    }
    compute::Kernel decode = makeDecodeSplatsPipeline(*library);
    decodeSplatRecords(decode, *queue, static_cast<std::int64_t>(n), output, sources, 32, &recorder);
    expectDecoded(download<Splat>(output, n), file, identity(n));

    const auto passes = recorder.passesLabelled("Decode Linear Chunk ");
    if (source == 1) {
      ASSERT_EQ(passes.size(), 1u);
      // Value 2 is the record count, and here the single pass covers the whole file.
      EXPECT_EQ(passes[0].values.at(2), n);
      continue;
    }
    // Staged: 131,072 + 131,072 + 37,856 records; the last binds the output 8,388,608 bytes in.
    ASSERT_EQ(passes.size(), 3u);
    EXPECT_EQ(passes[2].label, "Decode Linear Chunk 262144");
    EXPECT_EQ(passes[2].threads, 37'856u);
    EXPECT_EQ(passes[2].values.at(2), 37'856u);
    EXPECT_EQ(passes[2].values.at(5), 0u);
    EXPECT_EQ(passes[2].bufferOffsets.at(1), 8'388'608u);
    EXPECT_EQ(passes[1].bufferOffsets.at(1), 4'194'304u);
  }
}

TEST_F(SplatDecodeTest, SelectedRecordsDecodeInIndexOrder) {
  const auto file = dotSplatFile(1000, 9);
  compute::Buffer whole = upload(file);
  // Out of order on purpose, with the first and the last record and the special records 1, 2 and
  // 3, so an output written in file order would not match.
  std::vector<std::uint32_t> indices = {999, 0, 500, 3, 1, 2, 17};
  compute::Buffer indexBuffer = upload(indices);
  auto kernel = library->makeKernel("decode_selected_splats");
  ASSERT_TRUE(kernel);
  compute::Buffer output = makeReadyBuffer(library->context(), indices.size() * 32);
  CommandRecorder recorder;
  decodeSelectedSplats(*kernel, *queue, whole, output, indexBuffer,
                       static_cast<std::uint32_t>(indices.size()), &recorder);
  expectDecoded(download<Splat>(output, indices.size()), file, indices);
  ASSERT_EQ(recorder.passes().size(), 1u);
  EXPECT_EQ(recorder.passes()[0].label, "Decode Selected Splats");

  // The selected records as their own buffer decode the same way.
  std::vector<std::byte> picked;
  // Copies the chosen records close together in the order of the indices, so record j of this
  // buffer is file record indices[j].
  for (const auto i : indices) picked.insert(picked.end(), file.begin() + 32 * i, file.begin() + 32 * (i + 1));
  compute::Buffer encoded = upload(picked);
  compute::Buffer out2 = makeReadyBuffer(library->context(), indices.size() * 32);
  DecodeSources sources;
  sources.encoded = &encoded;
  sources.input = &whole;  // ignored: the selected records come first
  compute::Kernel decode = makeDecodeSplatsPipeline(*library);
  decodeSplatRecords(decode, *queue, static_cast<std::int64_t>(indices.size()), out2, sources);
  expectDecoded(download<Splat>(out2, indices.size()), file, indices);
}

// The whole-file passes at a smaller limit, the same structure as 8,388,609 records at the real
// one: the second pass has one thread, counts from the limit and is bound the whole count.
TEST_F(SplatDecodeTest, WholeFilePassesBindTheWholeCountAndTheirFirstRecord) {
  // One record more than the limit of 1024 passed below, which forces a second pass of a single
  // record.
  const std::size_t n = 1025;
  const auto file = dotSplatFile(n, 4);
  compute::Buffer whole = upload(file);
  compute::Buffer output = makeReadyBuffer(library->context(), n * 32);
  DecodeSources sources;
  sources.input = &whole;
  CommandRecorder recorder;
  compute::Kernel decode = makeDecodeSplatsPipeline(*library);
  decodeSplatRecords(decode, *queue, static_cast<std::int64_t>(n), output, sources, 32, &recorder,
                     {1024, 131'072});
  expectDecoded(download<Splat>(output, n), file, identity(n));
  const auto passes = recorder.passes();
  ASSERT_EQ(passes.size(), 2u);
  EXPECT_EQ(passes[0].label, "Decode Linear Chunk 0");
  EXPECT_EQ(passes[1].label, "Decode Linear Chunk 1024");
  EXPECT_EQ(passes[1].threads, 1u);
  EXPECT_EQ(passes[1].values.at(5), 1024u);
  EXPECT_EQ(passes[1].values.at(2), 1025u);
  // No offset is recorded because the output is bound from its start; the pass finds its place
  // through the first record in value 5.
  EXPECT_TRUE(passes[1].bufferOffsets.empty());
}

TEST(SplatDecodePlan, PassesFollowTheSource) {
  using P = std::vector<DecodePass>;
  // No records means no passes at all, not one empty pass.
  EXPECT_EQ(planDecodePasses(0, true), P{});
  EXPECT_EQ(planDecodePasses(8'388'609, true), (P{{0, 8'388'608}, {8'388'608, 1}}));
  EXPECT_EQ(planDecodePasses(300'000, false), (P{{0, 131'072}, {131'072, 131'072}, {262'144, 37'856}}));
}

TEST_F(SplatDecodeTest, CountZeroAndMissingFunction) {
  compute::Buffer output = makeReadyBuffer(library->context(), 32);
  CommandRecorder recorder;
  compute::Kernel decode = makeDecodeSplatsPipeline(*library);
  // The empty sources are never looked at, because a count of zero returns before a source is
  // chosen or a pass is made.
  decodeSplatRecords(decode, *queue, 0, output, {}, 32, &recorder);
  EXPECT_TRUE(recorder.passes().empty());

  // This library compiles but holds a different function, so the error below comes from the
  // missing name and not from a failed build.
  ShaderLibrary empty(compute::Context(*library->context().device()),
                      "kernel void other(global int* v) { v[0] = 1; }\n");
  ASSERT_TRUE(empty.isLoaded());
  try {
    makeDecodeSplatsPipeline(empty);
    FAIL();
  } catch (const PlatformError& error) {
    EXPECT_TRUE(error.is("SplatRenderer", 7));
    EXPECT_STREQ(error.what(), "Failed to find decode_splats function");
  }
}

}  // namespace
}  // namespace nimbrel

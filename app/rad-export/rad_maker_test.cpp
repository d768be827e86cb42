/*
 * Builds small scenes in memory, encodes them and checks the resulting bytes in two ways: by
 * walking the container by hand through its JSON parts, and by decoding it with the project's
 * reader. The hand-walking helpers keep the layout tests independent of that reader. Synthetic PLY
 * data feeds the tree builder, whose raw buffers then serve as the expected values for the round
 * trip. The later tests drive the native bridge itself: dropped splats, error texts, cancellation
 * and the release of records handed over.
 */
#include "app/rad-export/rad_maker.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>
#include <nlohmann/json.hpp>

#include "app/base/diagnostics.h"
#include "app/rad-export/rad_export_errors.h"
#include "app/rad-export/rad_native_bridge.h"
#include "app/rad-export/rad_ply_decoder.h"
#include "app/rad-export/rad_export_test_support.h"
#include "app/rad/rad_paged_reading.h"
#include "app/rad/rad_reader.h"
#include "app/rad/rad_chunk_source.h"

namespace nimbrel {
namespace {

// Serves reads from a byte vector so the paged reader can run without a file. A read must lie
// wholly inside the vector, since the iterators are formed directly from offset and count.
class MemoryRADChunkSource : public RADChunkSource {
 public:
  explicit MemoryRADChunkSource(const std::vector<std::uint8_t>& bytes) : bytes_(bytes) {}
  std::int64_t length() const override { return static_cast<std::int64_t>(bytes_.size()); }
  std::vector<std::uint8_t> read(std::int64_t offset, std::int64_t count) override {
    return {bytes_.begin() + offset, bytes_.begin() + offset + count};
  }
  void cancel() override {}

 private:
  // Held by reference, not copied: the vector has to outlive the source, so a temporary must not
  // be passed to the constructor.
  const std::vector<std::uint8_t>& bytes_;
};

// Copies through memcpy because `at` need not be a multiple of 4 in memory; the value comes out in
// the host's byte order.
std::uint32_t u32(const std::vector<std::uint8_t>& b, std::size_t at) {
  std::uint32_t v;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}

// The JSON length sits in bytes 4 to 7 and the text starts at byte 8, so the padding after it must
// stay out of the parsed range.
nlohmann::json metadata(const std::vector<std::uint8_t>& file) {
  const std::uint32_t length = u32(file, 4);
  return nlohmann::json::parse(file.begin() + 8, file.begin() + 8 + length);
}

nlohmann::json chunkJSON(const std::vector<std::uint8_t>& file, int index) {
  const auto meta = metadata(file);
  // Chunk offsets count from the first multiple of 8 after the metadata, not from the file start.
  // With 101 bytes of JSON the header ends at 109, and (109 + 7) / 8 * 8 gives 112.
  const std::size_t start = (8 + u32(file, 4) + 7) / 8 * 8 + meta["chunks"][index]["offset"].get<std::size_t>();
  // EXPECT and not ASSERT, because gtest's fatal assertions need a function that returns void.
  EXPECT_EQ(u32(file, start), 0x43444152u);
  const std::uint32_t j = u32(file, start + 4);
  return nlohmann::json::parse(file.begin() + start + 8, file.begin() + start + 8 + j);
}

// Fills n splats with finite, predictable values. With `tree` set the child arrays exist but hold
// zeros, so each splat is a leaf; otherwise they stay absent, which is what the missing-array
// check needs.
std::shared_ptr<RADOwnedSH0ArrayScene> ownedScene(std::int64_t n, bool tree) {
  auto s = std::make_shared<RADOwnedSH0ArrayScene>();
  s->count = n;
  for (std::int64_t i = 0; i < n; ++i) {
    const float t = static_cast<float>(i);
    s->center.insert(s->center.end(), {t, -t * 0.5f, 1.0f / (t + 1)});
    // Stays within 0.25 to 0.75, so no opacity exceeds 1 unless a test raises one on purpose.
    s->opacity.push_back(0.25f + 0.5f * std::fmod(t * 0.37f, 1.0f));
    s->rgb.insert(s->rgb.end(), {std::fmod(t * 0.11f, 1.0f), 0.5f, 0.25f});
    s->scale.insert(s->scale.end(), {0.01f * (1 + i % 7), 0.02f, 0.03f});
    s->quat.insert(s->quat.end(), {0, 0, 0, 1});
  }
  if (tree) {
    s->childCount = std::vector<std::uint16_t>(n, 0);
    s->childStart = std::vector<std::uint32_t>(n, 0);
  }
  return s;
}

// Returns the message of a RADMakerError. Another exception type passes through and fails the
// test, and a successful encode gives "no error", which matches no expected text.
std::string encodeError(const RADMakerScene& scene) {
  try {
    RADMaker{}.encode(scene);
  } catch (const RADMakerError& e) {
    return e.what();
  }
  return "no error";
}

TEST(RADMaker, InputChecks) {
  RADMakerScene empty;
  EXPECT_EQ(encodeError(empty), "Scene has no splats.");
  RADMakerScene both;
  both.ownedSH0 = ownedScene(2, false);
  // This native output is empty too, so the expected message also pins the order: two sources are
  // refused before an empty one is noticed.
  both.nativeSH0 = std::make_shared<RADNativeSH0Buffers>(RadLodOutput{});
  EXPECT_EQ(encodeError(both), "Scene cannot contain both native SH0 and owned SH0 buffers.");
  RADMakerScene mixed;
  mixed.ownedSH0 = ownedScene(2, false);
  mixed.splats.resize(1);
  EXPECT_EQ(encodeError(mixed), "Scene cannot contain both SH0 buffers and splat array.");
  RADMakerScene nativeEmpty;
  nativeEmpty.nativeSH0 = std::make_shared<RADNativeSH0Buffers>(RadLodOutput{});
  EXPECT_EQ(encodeError(nativeEmpty), "Native SH0 scene has no splats.");

  auto shortRgb = ownedScene(3, false);
  // Three splats need 9 colour values; removing one leaves 8.
  std::const_pointer_cast<RADOwnedSH0ArrayScene>(shortRgb)->rgb.pop_back();
  RADMakerScene owned;
  owned.ownedSH0 = shortRgb;
  EXPECT_EQ(encodeError(owned), "Owned SH0 scene rgb buffer size is invalid.");
  owned.ownedSH0 = ownedScene(3, false);  // a tree by default, without child arrays
  EXPECT_EQ(encodeError(owned), "Owned SH0 scene childCount buffer size is invalid.");

  RADMakerScene records;
  records.splats.resize(2);
  EXPECT_EQ(encodeError(records), "Splat 0 center must have 3 values.");

  // A range JSON cannot carry is refused, never written as null.
  auto infinite = std::make_shared<RADOwnedSH0ArrayScene>(*ownedScene(10, false));
  for (float& v : infinite->rgb) v = std::numeric_limits<float>::infinity();
  RADMakerScene nonFinite;
  nonFinite.ownedSH0 = infinite;
  // Turns the tree off, as the scene has no child arrays and would otherwise be refused for those,
  // like the case above.
  nonFinite.lodTree = false;
  EXPECT_EQ(encodeError(nonFinite), "Encoding range rgbMax is not a finite number.");
}

// Counts of 8 and 9 with chunks of 8 cover both sides of the boundary: one exactly full chunk,
// then a second chunk holding a single splat.
TEST(RADMaker, ChunkingAndLayout) {
  for (const std::int64_t count : {std::int64_t{8}, std::int64_t{9}}) {
    RADMakerScene scene;
    scene.ownedSH0 = ownedScene(count, false);
    scene.lodTree = false;
    scene.chunkSize = 8;
    const RADMakerResult r = RADMaker{}.encode(scene);
    EXPECT_EQ(r.chunkCount, count == 8 ? 1 : 2);
    const auto meta = metadata(r.data);
    EXPECT_FALSE(meta.contains("lodTree"));
    EXPECT_EQ(meta["splatEncoding"]["lodOpacity"], false);
    EXPECT_EQ(meta["chunkSize"], 8);
    EXPECT_EQ(meta["maxSh"], 0);
    std::uint64_t offset = 0;
    for (const auto& c : meta["chunks"]) {
      // Chunks must follow one another without gaps, so each offset equals the sum of the sizes
      // before it.
      EXPECT_EQ(c["offset"], offset);
      EXPECT_EQ(c["bytes"].get<std::uint64_t>() % 8, 0u);
      offset += c["bytes"].get<std::uint64_t>();
    }
    EXPECT_EQ(meta["allChunkBytes"], offset);
    const std::uint32_t length = u32(r.data, 4);
    // The padded header plus all chunks account for the whole file; trailing bytes would fail
    // here.
    EXPECT_EQ(r.data.size(), (8 + length + 7) / 8 * 8 + offset);
    for (std::size_t i = 8 + length; i < (8 + length + 7) / 8 * 8; ++i) EXPECT_EQ(r.data[i], 0);

    const auto chunk = chunkJSON(r.data, static_cast<int>(r.chunkCount) - 1);
    EXPECT_EQ(chunk["count"], count == 8 ? 8 : 1);
    // Five properties because the scene has neither SH bands nor tree fields. It is an ASSERT
    // since the lines below index into the array.
    ASSERT_EQ(chunk["properties"].size(), 5u);
    EXPECT_EQ(chunk["properties"][1]["encoding"], "r8");
    EXPECT_EQ(chunk["properties"][1]["max"], 1.0);
    std::uint64_t at = 0;
    for (const auto& p : chunk["properties"]) {
      EXPECT_EQ(p["offset"], at);
      EXPECT_EQ(p["compression"], "gz");
      // `bytes` is the unpadded size while the next property starts on a multiple of 8: 13 bytes
      // move the offset by 16. The payload size below therefore includes the padding of the last
      // property.
      at += (p["bytes"].get<std::uint64_t>() + 7) / 8 * 8;
    }
    EXPECT_EQ(chunk["payloadBytes"], at);
  }
}

// The alpha range depends on the tree as well as on the values: with a tree it reaches 2 even
// though these opacities are below 1. `lodTree` is left unset, so an owned scene counts as a tree.
TEST(RADMaker, AlphaEncodingFollowsTreeAndOpacity) {
  RADMakerScene scene;
  scene.ownedSH0 = ownedScene(4, true);
  EXPECT_EQ(chunkJSON(RADMaker{}.encode(scene).data, 0)["properties"][1]["max"], 2.0);
  auto bright = std::make_shared<RADOwnedSH0ArrayScene>(*ownedScene(4, true));
  // One opacity above 1 is enough to switch the alpha from bytes to half floats, which need no
  // range and so carry no `max`.
  bright->opacity[3] = 1.5f;
  scene.ownedSH0 = bright;
  const auto alpha = chunkJSON(RADMaker{}.encode(scene).data, 0)["properties"][1];
  EXPECT_EQ(alpha["encoding"], "f16");
  EXPECT_FALSE(alpha.contains("max"));
}

TEST(RADMaker, RecordSourceClampsTreeFields) {
  RADMakerScene scene;
  for (int i = 0; i < 3; ++i) {
    RADSplat s;
    s.center = {float(i), 0, 0};
    s.opacity = 0.5f;
    s.rgb = {0.5f, 0.5f, 0.5f};
    s.scale = {0.1f, 0.1f, 0.1f};
    scene.splats.push_back(toInputSplat(s));
  }
  // 5,000,000,000 exceeds the 32-bit maximum and must be clamped to 4,294,967,295; wrapping would
  // give 705,032,704, a plausible but wrong index. The negative count below must become 0.
  scene.splats[0].childStart = 5000000000;
  scene.splats[1].childCount = -3;
  // Only this splat has a second band, yet it raises the degree of the whole file to 2.
  scene.splats[2].sh2.assign(15, 0.5f);
  const RADMakerResult r = RADMaker{}.encode(scene);
  EXPECT_EQ(r.maxSh, 2);
  const RADSplatValues v = decodeRADContainerValues(r.data, 3, true);
  EXPECT_EQ(v.childStarts[0], 4294967295u);
  EXPECT_EQ(v.childCounts[1], 0);
  // Index 2 * 15 is the first band 2 value of splat 2. The tolerance is one step of a signed byte
  // when the band's range is 1.
  EXPECT_NEAR(v.shBands[1][2 * 15], 0.5f, 1.0f / 127);
}

// A native scene from a synthetic SH 3 PLY, encoded with a given chunk size and worker count.
RADMakerResult encodePLYScene(int workers, std::int64_t chunkSize, int shDegree = 3) {
  // Each call decodes and builds again from the same arguments, so comparing two results also
  // requires the tree build to repeat itself exactly.
  const auto read = RADPLYDecoder::decode(makeTrainerLayoutPLY(700, shDegree, 11));
  RADMakerScene scene;
  scene.nativeSH0 = buildNativeLOD(read.splats, read.shDegree);
  scene.maxSh = shDegree;
  scene.lodTree = true;
  scene.chunkSize = chunkSize;
  RADMaker maker;
  maker.workerCount = workers;
  return maker.encode(scene);
}

TEST(RADMaker, SameBytesWithOneOrEightWorkers) {
  const RADMakerResult one = encodePLYScene(1, 37);
  const RADMakerResult eight = encodePLYScene(8, 37);
  // With fewer chunks than workers some would sit idle, and the comparison would say less about
  // the order in which chunks are finished.
  EXPECT_GT(one.chunkCount, 8);
  EXPECT_EQ(one.data, eight.data);
}

TEST(RADMaker, NativeRoundTripThroughTheReader) {
  const auto read = RADPLYDecoder::decode(makeTrainerLayoutPLY(700, 3, 11));
  const auto native = buildNativeLOD(read.splats, read.shDegree);
  RADMakerScene scene;
  scene.nativeSH0 = native;
  scene.lodTree = true;
  scene.chunkSize = 100;
  const RADMakerResult r = RADMaker{}.encode(scene);
  // A reference into `native`, which must stay alive for all the comparisons below.
  const RadLodOutput& o = native->raw;
  const auto n = static_cast<std::int64_t>(o.count);
  const RADSplatValues v = decodeRADContainerValues(r.data, n, true);
  ASSERT_EQ(v.count, n);
  const auto meta = metadata(r.data);
  const auto& enc = meta["splatEncoding"];
  // Every range in the metadata is exactly a float, the one the chunks quantised with.
  for (const char* key : {"rgbMin", "rgbMax", "lnScaleMin", "lnScaleMax", "sh1Max", "sh2Max", "sh3Max"}) {
    const double d = enc[key].get<double>();
    EXPECT_EQ(static_cast<double>(static_cast<float>(d)), d) << key;
  }
  const auto chunk = chunkJSON(r.data, 0);
  EXPECT_EQ(chunk["properties"][2]["max"].get<double>(), enc["rgbMax"].get<double>());
  // Merged nodes may have opacities above 1, so either alpha encoding can occur and the tolerance
  // below has to follow the one used.
  const bool alphaR8 = chunk["properties"][1]["encoding"] == "r8";
  const float rgbStep = (enc["rgbMax"].get<float>() - enc["rgbMin"].get<float>()) / 255;
  // Log scales have 254 steps where colours have 255. A range of -12 to 9 would give a step of
  // about 0.083; the checks allow 0.51 of a step, half for rounding to the nearest code and a
  // little for float error.
  const float lnStep = (enc["lnScaleMax"].get<float>() - enc["lnScaleMin"].get<float>()) / 254;
  const std::array<float, 3> shStep{enc["sh1Max"].get<float>() / 127, enc["sh2Max"].get<float>() / 127,
                                    enc["sh3Max"].get<float>() / 127};
  for (std::int64_t i = 0; i < n; ++i) {
    for (int a = 0; a < 3; ++a) {
      ASSERT_EQ(v.centers[3 * i + a], o.center_xyz[3 * i + a]);  // bit-exact
      EXPECT_NEAR(v.colors[3 * i + a], o.rgb_xyz[3 * i + a], rgbStep * 0.51f);
      // Compared as logarithms because that is where the steps are even; the error of the scale
      // itself grows with its size.
      EXPECT_NEAR(std::log(v.scales[3 * i + a]), std::log(o.scale_xyz[3 * i + a]), lnStep * 0.51f);
    }
    // A byte over 0 to 2 has steps of 2 / 255. A half float has 11 significant bits, so its
    // rounding error stays below a thousandth of the value.
    EXPECT_NEAR(v.opacities[i], o.opacity[i], alphaR8 ? 2.0f / 255 * 0.51f : 1e-3f * std::max(1.0f, o.opacity[i]));
    EXPECT_EQ(v.childCounts[i], o.child_count_u16[i]);
    EXPECT_EQ(v.childStarts[i], o.child_start_u32[i]);
    // Rotations agree up to sign and the octahedral step.
    float dot = 0, qLen = 0;
    for (int a = 0; a < 4; ++a) {
      dot += v.rotations[4 * i + a] * o.quat_xyzw[4 * i + a];
      qLen += o.quat_xyzw[4 * i + a] * o.quat_xyzw[4 * i + a];
    }
    // Dividing by the source length allows for quaternions that are not unit, and fabs accepts q
    // and -q as the same rotation. For a unit result, 0.995 allows a turn of about 11.5 degrees.
    EXPECT_GT(std::fabs(dot) / std::sqrt(qLen), 0.995f);
    const std::array<const float*, 3> bands{o.sh1, o.sh2, o.sh3};
    for (int b = 0; b < 3; ++b) {
      // Three colour channels times 3, 5 and 7 coefficients.
      const int k = std::array{9, 15, 21}[b];
      for (int j = 0; j < k; ++j) {
        EXPECT_NEAR(v.shBands[b][k * i + j], bands[b][k * i + j], shStep[b] * 0.51f);
      }
    }
  }

  // The tree read chunk by chunk agrees with the whole-file read.
  const auto whole = decodeRADContainer(r.data, n, true);
  ASSERT_TRUE(whole.lodNodes);
  EXPECT_EQ(whole.shDegree, 3);
  MemoryRADChunkSource source(r.data);
  const RADMetadataRead m = readRADMetadata(source);
  // Runs on across the chunks while `i` restarts in each, so it maps a page's splat to its place
  // in the whole file.
  std::int64_t at = 0;
  for (std::int64_t c = 0; c < static_cast<std::int64_t>(m.meta.chunks.size()); ++c) {
    const RADPagedChunk page = decodeRADChunkPaged(source, m.meta, m.chunksStart, c);
    for (std::int64_t i = 0; i < page.count; ++i, ++at) {
      EXPECT_EQ(page.lodNodes[i].childCount, (*whole.lodNodes)[at].childCount);
      EXPECT_EQ(page.lodNodes[i].childStart, (*whole.lodNodes)[at].childStart);
      // A byte comparison: both ways of reading must pack a splat identically, not just closely.
      EXPECT_EQ(0, std::memcmp(&page.splatRecords[i], &whole.splats[at], sizeof(Splat)));
    }
  }
  // Without this, pages that reported too few splats would pass unnoticed.
  EXPECT_EQ(at, n);
}

}  // namespace
}  // namespace nimbrel

namespace nimbrel {
namespace {

TEST(RADNativeBridge, DecodedBuffersDropNonFiniteCentresAndSayHowMany) {
  RADNativeDecodedBuffers d;
  d.count = 4;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Splat 1 has a NaN x and splat 3 an infinite y, which leaves splats 0 and 2.
  d.center = {0, 0, 0, nan, 1, 1, 2, 2, 2, 3, std::numeric_limits<float>::infinity(), 3};
  d.opacity = {0.5f, 0.5f, 0.5f, 0.5f};
  d.rgb.assign(12, 0.5f);
  d.scale.assign(12, 0.1f);
  d.quat = {0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1};
  std::vector<std::string> notes;
  // Has to be in place before the build, which writes its note while it runs.
  base::ScopedDiagnosticSink sink([&](std::string_view line) { notes.emplace_back(line); });
  const auto built = buildNativeLOD(d);
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_NE(notes[0].find("dropped 2 splats"), std::string::npos) << notes[0];
  EXPECT_EQ(built->raw.count, 3u);  // two leaves and their root

  d.maxSh = 1;  // a band the buffers do not carry
  EXPECT_THROW(buildNativeLOD(d), RADNativePipelineError);
  d.maxSh = 0;
  d.center = std::vector<float>(12, nan);
  // Caught by hand since the kind has to be inspected, not only the type; ADD_FAILURE covers a
  // build that does not throw.
  try {
    buildNativeLOD(d);
    ADD_FAILURE();
  } catch (const RADNativePipelineError& e) {
    EXPECT_EQ(e.kind(), RADNativePipelineError::Kind::emptyScene);
  }
}

TEST(RADNativeBridge, BuilderFailureCarriesCodeAndMessage) {
  const auto e = RADNativePipelineError::bridgeFailure(2, "Invalid lod_base.");
  EXPECT_STREQ(e.what(), "Native RAD LOD builder failed (2): Invalid lod_base.");
}

// Both native roads and the writer stop on a raised cancel: the tree build through its stop
// question, RADMaker before its chunks.
TEST(RADNativeBridge, ARaisedCancelStopsTheBuildAndTheWriter) {
  const RADReadScene scene = RADPLYDecoder::decode(makeTrainerLayoutPLY(5000, 0, 3));
  RADNativeDecodedBuffers decoded;
  decoded.count = static_cast<std::int64_t>(scene.splats.size());
  for (const RADSplat& s : scene.splats) {
    decoded.center.insert(decoded.center.end(), s.center.begin(), s.center.end());
    decoded.opacity.push_back(s.opacity);
    decoded.rgb.insert(decoded.rgb.end(), s.rgb.begin(), s.rgb.end());
    decoded.scale.insert(decoded.scale.end(), s.scale.begin(), s.scale.end());
    decoded.quat.insert(decoded.quat.end(), s.quat.begin(), s.quat.end());
  }
  // A token never raised must not stop anything, so later throws can be put down to the cancel
  // alone.
  const tasks::CancelToken running;
  EXPECT_FALSE(encodeNativeRAD(decoded, running).empty());
  EXPECT_FALSE(encodeNativeRAD(scene.splats, 0, running).empty());
  tasks::CancelToken cancelled;
  cancelled.cancel();
  // The planar overload reaches the builder and is stopped through its callback; the record
  // overload below already throws while copying the records.
  EXPECT_THROW(buildNativeLOD(decoded, cancelled), tasks::CancellationError);
  EXPECT_THROW(buildNativeLOD(scene.splats, 0, cancelled), tasks::CancellationError);

  RADMakerScene native;
  native.nativeSH0 = buildNativeLOD(scene.splats, 0);
  RADMaker maker;
  // The same maker and scene succeed first, so the throw below comes from the token.
  EXPECT_FALSE(maker.encode(native).data.empty());
  maker.cancel = cancelled;
  EXPECT_THROW(maker.encode(native), tasks::CancellationError);
}

// The records handed over are let go before the build (the scene is not held as records, planar
// copy and tree at once) and the file is the same, byte for byte, as from records kept, at every
// SH degree.
TEST(RADNativeBridge, RecordsHandedOverAreLetGoAndGiveTheSameFile) {
  for (const int degree : {0, 1, 3}) {
    SCOPED_TRACE(degree);
    const RADReadScene scene = RADPLYDecoder::decode(makeTrainerLayoutPLY(3000, degree, 11));
    const std::vector<std::uint8_t> kept = encodeNativeRAD(scene.splats, scene.shDegree);
    std::vector<RADSplat> records = scene.splats;
    const std::vector<std::uint8_t> handedOver = encodeNativeRAD(std::move(records), scene.shDegree);
    // Capacity and not size: clearing the vector would empty it but keep its memory.
    EXPECT_EQ(records.capacity(), 0u);
    EXPECT_EQ(handedOver, kept);
  }
}

}  // namespace
}  // namespace nimbrel

// The PLY, compressed-PLY, SPZ and SOG loads on the device: each scene equals the CPU reader of
// its format followed by packSplat (SH included), on the fixtures and on generated files, with the
// cap, the pass split, the failures and an SPZ file's own LOD tree.
#include <zlib.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <unistd.h>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "app/formats/file_bytes.h"
#include "app/formats/ply_header.h"
#include "app/formats/profiled_sog_test_support.h"
#include "app/formats/reader_bombs_test_support.h"
#include "app/formats/sog.h"
#include "app/formats/spz.h"
#include "app/formats/zip_archive.h"
#include "app/formats/zip_test_support.h"
#include "app/platform/errors/platform_error.h"
#include "app/rad-export/rad_compressed_ply_decoder.h"
#include "app/rad-export/rad_ply_decoder.h"
#include "app/renderer/device/command_recorder.h"
#include "app/renderer/load/device_scene_decode.h"
#include "app/renderer/device/gpu_test_support.h"
#include "app/renderer/load/ply_scene_load.h"
#include "app/renderer/load/renderer_load_services.h"
#include "app/renderer/load/sog_scene_load.h"
#include "app/renderer/load/spz_scene_load.h"
#include "app/splat/half.h"
#include "app/splat/pack_splat.h"
#include "app/splat/sh_coefficients.h"
#include "platform/image-decode/budget_wait_test_support.h"

namespace nimbrel {
namespace {

const std::string kFixtures = std::string(NIMBREL_SOURCE_DIR) + "/testdata/formats/";

// The renderer's load services with the scene, the notices and the LOD builds recorded instead of
// reaching a renderer.
class RecordingLoadServices : public RendererLoadServices {
 public:
  RecordingLoadServices(GpuQueue& queue, const ShaderLibrary& library, CommandRecorder* recorder,
                        DecodeKernelCache* kernels = nullptr)
      : RendererLoadServices({}, queue, library, [this](std::function<void()> work) { posted.push_back(std::move(work)); },
                             250.0f, recorder, kernels) {
    enableLodRenderingPath = false;
  }
  bool buildLodTreeGpu(LoadedScene&) override {
    lodBuilds.push_back("gpu");
    return false;
  }
  void buildTinyLodCpu(LoadedScene& scene, float lodBase) override {
    lodBuilds.push_back("tiny");
    RendererLoadServices::buildTinyLodCpu(scene, lodBase);
  }
  void notifySceneCapped(std::int64_t fileCount, std::int64_t keptCount) override {
    notices.push_back({fileCount, keptCount});
  }
  void finishLoad(LoadedScene loaded) override { scene = std::move(loaded); }

  void drain() {
    for (std::size_t i = 0; i < posted.size(); ++i) posted[i]();
    posted.clear();
  }
  template <typename T>
  std::vector<T> contents(const std::shared_ptr<GpuBuffer>& buffer) {
    const auto bytes = readBuffer(*buffer);
    std::vector<T> values(bytes ? bytes->size() / sizeof(T) : 0);
    if (bytes) std::memcpy(values.data(), bytes->data(), values.size() * sizeof(T));
    return values;
  }
  // A machine whose budget is `bytes` (70% of its memory, free memory unknown).
  void setBudget(std::uint64_t bytes) {
    memoryStatistics.physicalMemoryBytes = [bytes] { return static_cast<std::uint64_t>(bytes / 0.7) + 1; };
    memoryStatistics.freeAndInactiveBytes = [] { return std::optional<std::uint64_t>(); };
  }

  std::vector<std::function<void()>> posted;
  std::vector<SceneCap> notices;
  std::vector<std::string> lodBuilds;
  std::optional<LoadedScene> scene;
};

class FormatSceneLoadTest : public testing::GpuTest {
 public:
  void SetUp() override {
    GpuTest::SetUp();
    services = std::make_shared<RecordingLoadServices>(*queue, *library, &recorder);
    folder = ::testing::TempDir() + "format-scene-load-" + std::to_string(::getpid()) + "/";
    std::filesystem::create_directories(folder);
  }

  std::string write(const std::string& name, const std::vector<std::uint8_t>& bytes) {
    const std::string path = folder + name;
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
    return path;
  }

  // Each case's file refused by `load` with the domain, code and text given, and no scene posted.
  struct Refusal {
    std::string name;
    std::vector<std::uint8_t> bytes;
    int code;
    std::string text;
  };
  template <typename Load>
  void expectRefusals(const std::vector<Refusal>& cases, const std::string& domain, Load load) {
    for (const Refusal& c : cases) {
      SCOPED_TRACE(c.name);
      services = std::make_shared<RecordingLoadServices>(*queue, *library, &recorder);
      const std::string path = write(c.name, c.bytes);
      try {
        run([&] { load(*services, path); });
        ADD_FAILURE() << "loaded";
      } catch (const PlatformError& error) {
        EXPECT_EQ(error.domain(), domain);
        EXPECT_EQ(error.code(), c.code);
        EXPECT_EQ(std::string(error.what()), c.text);
      }
      services->drain();
      EXPECT_FALSE(services->scene);
    }
  }

  // Runs the load and the posted work; the load's error passes through.
  template <typename Load>
  void run(Load load) {
    load();
    services->drain();
  }

  CommandRecorder recorder;
  std::shared_ptr<RecordingLoadServices> services;
  std::string folder;
};

// Records equal: the position to `positionTolerance`, the halves to `relative` of their size (the
// export's PLY readers round scales and rotations to half precision before packing, while the
// device packs the file's own values, so a covariance may move by a few parts in a thousand).
void expectSplatsNear(const std::vector<Splat>& got, const std::vector<Splat>& expected, float relative,
                      float positionTolerance = 0.0f) {
  ASSERT_EQ(got.size(), expected.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    for (int a = 0; a < 3; ++a) {
      ASSERT_NEAR(got[i].position[a], expected[i].position[a], positionTolerance) << i;
    }
    const std::uint16_t g[10] = {got[i].color.r, got[i].color.g, got[i].color.b, got[i].color.a, got[i].covA.x,
                                 got[i].covA.y,  got[i].covA.z,  got[i].covB.x,  got[i].covB.y,  got[i].covB.z};
    const std::uint16_t e[10] = {expected[i].color.r, expected[i].color.g, expected[i].color.b, expected[i].color.a,
                                 expected[i].covA.x,  expected[i].covA.y,  expected[i].covA.z,  expected[i].covB.x,
                                 expected[i].covB.y,  expected[i].covB.z};
    // A covariance entry is measured against the splat's largest variance: the off-diagonal
    // entries are differences of products and lose their own relative precision.
    const float largestVariance = std::max({halfToFloat(e[4]), halfToFloat(e[7]), halfToFloat(e[9])});
    for (int k = 0; k < 10; ++k) {
      const float a = halfToFloat(g[k]);
      const float b = halfToFloat(e[k]);
      ASSERT_NEAR(a, b, (k < 4 ? std::fabs(b) : largestVariance) * relative + 2e-4f)
          << "splat " << i << " half " << k;
    }
  }
}

// The PLY readers' half rounding, and one half step of the device's pow and exp.
constexpr float kReaderTolerance = 0.02f;
constexpr float kExactTolerance = 0.001f;

// The reader's scene packed as the frame draw reads it: records and SH halves.
struct PackedScene {
  std::vector<Splat> splats;
  std::vector<std::uint16_t> sh;
  int shDegree = 0;
};

PackedScene packRead(const RADReadScene& read) {
  PackedScene out;
  out.shDegree = read.shDegree;
  std::vector<float> coefficients;
  for (const RADSplat& s : read.splats) {
    out.splats.push_back(packSplat(s.center, s.scale, s.quat, s.rgb, s.opacity));
    if (read.shDegree >= 1) coefficients.insert(coefficients.end(), s.sh1.begin(), s.sh1.end());
    if (read.shDegree >= 2) coefficients.insert(coefficients.end(), s.sh2.begin(), s.sh2.end());
    if (read.shDegree >= 3) coefficients.insert(coefficients.end(), s.sh3.begin(), s.sh3.end());
  }
  if (read.shDegree >= 1) {
    std::ostringstream log;
    out.sh = *packSHCoefficientsToHalves(read.shDegree, coefficients,
                                         static_cast<std::int64_t>(read.splats.size()), false, log);
  }
  return out;
}

PackedScene packSPZ(const GaussianCloud& cloud) {
  PackedScene out;
  out.shDegree = cloud.shDegree;
  for (std::int64_t i = 0; i < cloud.numPoints; ++i) {
    const auto& r = cloud.rotationsXYZ[i];
    const float w = std::sqrt(std::max(0.0f, 1.0f - r[0] * r[0] - r[1] * r[1] - r[2] * r[2]));
    const auto& s = cloud.scalesExp[i];
    const auto& c = cloud.colorsU8[i];
    out.splats.push_back(packSplat(cloud.positions[i], {std::exp(s[0]), std::exp(s[1]), std::exp(s[2])},
                                   {r[0], r[1], r[2], w}, {c[0] / 255.0f, c[1] / 255.0f, c[2] / 255.0f},
                                   cloud.alphasU8[i] / 255.0f));
  }
  if (cloud.shCoeffs) {
    std::vector<float> flat;
    for (const auto& rgb : *cloud.shCoeffs) flat.insert(flat.end(), rgb.begin(), rgb.end());
    std::ostringstream log;
    out.sh = *packSHCoefficientsToHalves(cloud.shDegree, flat, cloud.numPoints, false, log);
  }
  return out;
}

// --- generated files -------------------------------------------------------------------------

struct PlyOptions {
  int shDegree = 0;
  bool dropProperty = false;  // leave f_dc_2 out
  std::int64_t declaredCount = -1;  // the header's count when not the rows written
};

// A standard float PLY of `n` random splats, some out of the record's range.
std::vector<std::uint8_t> makePly(std::size_t n, unsigned seed, const PlyOptions& options = {}) {
  std::vector<std::string> names = {"x", "y", "z", "f_dc_0", "f_dc_1"};
  if (!options.dropProperty) names.push_back("f_dc_2");
  const int rest = options.shDegree == 0 ? 0 : 3 * shCoefficientsPerChannel(options.shDegree);
  for (int k = 0; k < rest; ++k) names.push_back("f_rest_" + std::to_string(k));
  for (const char* name : {"opacity", "scale_0", "scale_1", "scale_2", "rot_0", "rot_1", "rot_2", "rot_3"}) {
    names.push_back(name);
  }
  std::string header = "ply\nformat binary_little_endian 1.0\nelement vertex " +
                       std::to_string(options.declaredCount >= 0 ? options.declaredCount : static_cast<std::int64_t>(n)) + "\n";
  for (const auto& name : names) header += "property float " + name + "\n";
  header += "end_header\n";
  std::vector<std::uint8_t> bytes(header.begin(), header.end());
  std::mt19937 random(seed);
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
  for (std::size_t i = 0; i < n; ++i) {
    for (const auto& name : names) {
      float v = unit(random);
      if (name[0] == 'x' || name[0] == 'y' || name[0] == 'z') v *= i % 17 == 3 ? 20000.0f : 5.0f;
      if (name.starts_with("scale")) v = v * 3.0f - (i % 13 == 5 ? -3.5f : 2.0f);  // some above the limit
      if (name == "opacity") v *= 6.0f;
      if (name.starts_with("f_dc")) v *= 2.5f;
      bytes.resize(bytes.size() + 4);
      std::memcpy(bytes.data() + bytes.size() - 4, &v, 4);
    }
  }
  return bytes;
}

// A compressed PLY of `n` random splats (random packed words, ranges around the origin).
std::vector<std::uint8_t> makeCompressedPly(std::size_t n, unsigned seed) {
  const std::size_t chunks = (n + 255) / 256;
  std::vector<std::string> ranges = {"min_x", "min_y", "min_z", "max_x", "max_y", "max_z",
                                     "min_scale_x", "min_scale_y", "min_scale_z", "max_scale_x", "max_scale_y", "max_scale_z",
                                     "min_r", "min_g", "min_b", "max_r", "max_g", "max_b"};
  std::string header = "ply\nformat binary_little_endian 1.0\nelement chunk " + std::to_string(chunks) + "\n";
  for (const auto& name : ranges) header += "property float " + name + "\n";
  header += "element vertex " + std::to_string(n) + "\n";
  for (const char* name : {"packed_position", "packed_rotation", "packed_scale", "packed_color"}) {
    header += std::string("property uint ") + name + "\n";
  }
  header += "end_header\n";
  std::vector<std::uint8_t> bytes(header.begin(), header.end());
  std::mt19937 random(seed);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  auto put = [&](const void* v) {
    bytes.resize(bytes.size() + 4);
    std::memcpy(bytes.data() + bytes.size() - 4, v, 4);
  };
  for (std::size_t c = 0; c < chunks; ++c) {
    float values[18];
    for (int a = 0; a < 3; ++a) {
      values[a] = -4.0f * unit(random);
      values[3 + a] = 4.0f * unit(random);
      values[6 + a] = -6.0f + unit(random);
      values[9 + a] = -2.0f + unit(random);
      values[12 + a] = 0.2f * unit(random);
      values[15 + a] = 0.6f + unit(random);
    }
    for (std::size_t k = 0; k < ranges.size(); ++k) put(&values[k]);
  }
  for (std::size_t i = 0; i < 4 * n; ++i) {
    const std::uint32_t word = static_cast<std::uint32_t>(random());
    put(&word);
  }
  return bytes;
}

std::vector<std::uint8_t> zlibWrap(const std::vector<std::uint8_t>& data) {
  uLongf size = compressBound(static_cast<uLong>(data.size()));
  std::vector<std::uint8_t> out(size);
  EXPECT_EQ(compress(out.data(), &size, data.data(), static_cast<uLong>(data.size())), Z_OK);
  out.resize(size);
  return out;
}

struct SpzTree {
  std::vector<std::uint16_t> childCounts;
  std::vector<std::uint32_t> childStarts;
};

// Inflated SPZ version-3 data of `n` random points, SH degree 1, with the LOD sections when given.
std::vector<std::uint8_t> makeSpz(std::uint32_t n, unsigned seed, const SpzTree* tree) {
  std::vector<std::uint8_t> data = {'N', 'G', 'S', 'P', 3, 0, 0, 0};
  for (int b = 0; b < 4; ++b) data.push_back(static_cast<std::uint8_t>(n >> (8 * b)));
  data.push_back(1);                      // SH degree
  data.push_back(12);                     // fractional bits
  data.push_back(tree ? 0x80 : 0);        // flags
  data.push_back(0);
  std::mt19937 random(seed);
  const std::size_t perPoint = 9 + 1 + 3 + 3 + 4 + 9;
  for (std::size_t i = 0; i < perPoint * n; ++i) data.push_back(static_cast<std::uint8_t>(random()));
  if (tree) {
    for (std::uint16_t c : tree->childCounts) {
      data.push_back(static_cast<std::uint8_t>(c));
      data.push_back(static_cast<std::uint8_t>(c >> 8));
    }
    for (std::uint32_t s : tree->childStarts) {
      for (int b = 0; b < 4; ++b) data.push_back(static_cast<std::uint8_t>(s >> (8 * b)));
    }
  }
  return data;
}

// --- PLY ---------------------------------------------------------------------------------------

std::vector<std::uint8_t> fixtureBytes(const std::string& name) {
  const FileBytes fixture(kFixtures + name);
  return {fixture.bytes().begin(), fixture.bytes().end()};
}

// Standard files through the export's PLY reader, compressed ones through its compressed reader.
TEST_F(FormatSceneLoadTest, PlyEqualsTheReaderOnTheFixturesAndOnGeneratedFiles) {
  struct Case {
    std::string name;
    std::vector<std::uint8_t> bytes;
  };
  std::vector<Case> cases = {{"scene.ply", fixtureBytes("scene.ply")},
                             {"big.compressed.ply", fixtureBytes("big.compressed.ply")},
                             {"generated.compressed.ply", makeCompressedPly(600, 3)}};
  for (int degree : {0, 1, 2, 3}) {
    cases.push_back({"degree" + std::to_string(degree) + ".ply", makePly(700, 10u + static_cast<unsigned>(degree), {degree})});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    services = std::make_shared<RecordingLoadServices>(*queue, *library, &recorder);
    const std::string path = write(c.name, c.bytes);
    run([&] { loadPLY(*services, path); });
    ASSERT_TRUE(services->scene);
    const PLYHeaderInfo header = parsePLYHeader(c.bytes);
    // The readers refuse non-finite values; the generated values are finite.
    const PackedScene expected =
        packRead(header.isCompressed ? decodeCompressedPLY(c.bytes, header) : RADPLYDecoder::decode(c.bytes));
    const LoadedScene& scene = *services->scene;
    EXPECT_EQ(scene.splatCount, static_cast<std::int64_t>(expected.splats.size()));
    expectSplatsNear(services->contents<Splat>(scene.splatBuf), expected.splats, kReaderTolerance,
                     header.isCompressed ? 1e-6f : 0.0f);
    EXPECT_EQ(scene.shDegree, expected.shDegree);
    if (expected.shDegree >= 1) {
      ASSERT_TRUE(scene.shCoefBuf);
      EXPECT_EQ(services->contents<std::uint16_t>(scene.shCoefBuf), expected.sh);
    } else {
      EXPECT_FALSE(scene.shCoefBuf);
    }
    EXPECT_FALSE(scene.droppedSH);
    EXPECT_TRUE(services->notices.empty());
  }
}

TEST_F(FormatSceneLoadTest, PlyPassesSplitAtTheLimitAndAllSplatsArriveWhole) {
  const std::vector<std::uint8_t> bytes = makePly(700, 21, {2});
  const std::string path = write("passes.ply", bytes);
  PLYLoadOptions options;
  options.passSplats = 300;
  run([&] { loadPLY(*services, path, options); });
  ASSERT_TRUE(services->scene);
  std::vector<std::string> labels;
  std::vector<std::uint64_t> threads, firsts;
  for (const RecordedPass& pass : recorder.passesLabelled("Decode PLY Chunk ")) {
    labels.push_back(pass.label);
    threads.push_back(pass.threads);
    firsts.push_back(pass.values.at(6));
    EXPECT_EQ(pass.function, "decode_ply_splats");
  }
  EXPECT_EQ(labels, (std::vector<std::string>{"Decode PLY Chunk 0", "Decode PLY Chunk 300", "Decode PLY Chunk 600"}));
  EXPECT_EQ(threads, (std::vector<std::uint64_t>{300, 300, 100}));
  EXPECT_EQ(firsts, (std::vector<std::uint64_t>{0, 300, 600}));
  const PackedScene expected = packRead(RADPLYDecoder::decode(bytes));
  expectSplatsNear(services->contents<Splat>(services->scene->splatBuf), expected.splats, kReaderTolerance);
  EXPECT_EQ(services->contents<std::uint16_t>(services->scene->shCoefBuf), expected.sh);
}

TEST_F(FormatSceneLoadTest, APassThatFailsAfterCommittedPassesFailsTheLoad) {
  const std::string path = write("failing.ply", makePly(700, 22));
  PLYLoadOptions options;
  options.passSplats = 300;
  options.beforePass = [](std::int64_t first) {
    if (first == 600) throw std::runtime_error("no encoder");
  };
  try {
    run([&] { loadPLY(*services, path, options); });
    FAIL() << "the load went on";
  } catch (const PlatformError& error) {
    EXPECT_EQ(error.domain(), "PLY");
    EXPECT_EQ(error.code(), 9);
    EXPECT_STREQ(error.what(), "PLY decode pass failed at splat 600");
  }
  services->drain();
  EXPECT_FALSE(services->scene);
  EXPECT_EQ(recorder.passesLabelled("Decode PLY Chunk ").size(), 2u);
}

// A window closed during a load: the passes already handed over run out, no further pass starts
// and no scene is handed over.
TEST_F(FormatSceneLoadTest, ACancelEndsThePlyLoadBeforeItsNextPass) {
  const std::string path = write("cancelled.ply", makePly(700, 23));
  PLYLoadOptions options;
  options.passSplats = 300;
  options.beforePass = [&](std::int64_t first) {
    if (first == 300) services->cancel.cancel();
  };
  EXPECT_THROW(run([&] { loadPLY(*services, path, options); }), tasks::CancellationError);
  services->drain();
  EXPECT_FALSE(services->scene);
  EXPECT_EQ(recorder.passesLabelled("Decode PLY Chunk ").size(), 2u);
}

TEST_F(FormatSceneLoadTest, TheCapDropsTheSHFirstThenCutsTheFile) {
  // 32 splats of degree 3: 768 bytes a splat with SH, 0 extra without.
  const std::vector<std::uint8_t> bytes = fixtureBytes("scene.ply");
  const PackedScene expected = packRead(RADPLYDecoder::decode(bytes));
  const std::string path = write("capped.ply", bytes);
  std::vector<std::chrono::nanoseconds> waits;
  PLYLoadOptions options;
  options.wait = [&](std::chrono::nanoseconds d) { waits.push_back(d); };

  // Fits without SH only: 2 x 14,000 / 1,408 = 19 with them, 43 without.
  services->setBudget(14'000);
  run([&] { loadPLY(*services, path, options); });
  ASSERT_TRUE(services->scene);
  EXPECT_EQ(services->scene->splatCount, 32);
  EXPECT_EQ(services->scene->shDegree, 0);
  EXPECT_FALSE(services->scene->shCoefBuf);
  EXPECT_TRUE(services->scene->droppedSH);
  EXPECT_FALSE(services->scene->cap);
  EXPECT_EQ(services->notices, (std::vector<SceneCap>{{32, 32}}));
  EXPECT_EQ(waits, (std::vector<std::chrono::nanoseconds>{std::chrono::nanoseconds(100'000'000)}));
  expectSplatsNear(services->contents<Splat>(services->scene->splatBuf), expected.splats, kReaderTolerance);

  // Not even without SH: 2 x 5,600 / 640 = 17, the first 17 rows.
  services = std::make_shared<RecordingLoadServices>(*queue, *library, &recorder);
  services->setBudget(5'600);
  run([&] { loadPLY(*services, path, options); });
  ASSERT_TRUE(services->scene);
  EXPECT_EQ(services->scene->splatCount, 17);
  EXPECT_EQ(services->scene->cap, (SceneCap{32, 17}));
  EXPECT_EQ(services->notices, (std::vector<SceneCap>{{32, 17}}));
  expectSplatsNear(services->contents<Splat>(services->scene->splatBuf),
                   std::vector<Splat>(expected.splats.begin(), expected.splats.begin() + 17), kReaderTolerance);
}

TEST_F(FormatSceneLoadTest, PlyRefusalsNameTheirCause) {
  const std::vector<std::uint8_t> whole = makePly(20, 5, {1});
  std::vector<std::uint8_t> shortByOne = whole;
  shortByOne.pop_back();
  const std::vector<Refusal> cases = {
      {"short.ply", shortByOne, 0, "PLY: truncated data sections"},
      // 2^61 rows of 72 bytes: the section end does not fit 64 bits.
      {"overflow.ply", makePly(2, 6, {0, false, std::int64_t{1} << 61}), 0, "PLY: truncated data sections"},
      {"empty.ply", makePly(0, 7), 1, "PLY: no points"},
  };
  expectRefusals(cases, "PLY", [](SplatRendererServices& s, const std::string& path) { loadPLY(s, path); });
  // A file without a required property is refused by the header reader, whose error passes on.
  EXPECT_THROW(loadPLY(*services, write("no-f_dc_2.ply", makePly(4, 8, {0, true}))), PLYError);
  // The exact size loads.
  const std::string path = write("exact.ply", whole);
  run([&] { loadPLY(*services, path); });
  EXPECT_TRUE(services->scene);
}

// --- SPZ ---------------------------------------------------------------------------------------

TEST_F(FormatSceneLoadTest, SpzEqualsTheParserOnEveryVersion) {
  for (const char* name : {"scene-v1.spz", "scene-v2.spz", "scene-v2-zlib.spz", "scene-v3.spz"}) {
    SCOPED_TRACE(name);
    services = std::make_shared<RecordingLoadServices>(*queue, *library, &recorder);
    run([&] { loadSPZ(*services, kFixtures + name); });
    ASSERT_TRUE(services->scene);
    const FileBytes file(kFixtures + name);
    const PackedScene expected = packSPZ(parseSPZ(gunzipData(file.bytes())));
    const LoadedScene& scene = *services->scene;
    EXPECT_EQ(scene.splatCount, static_cast<std::int64_t>(expected.splats.size()));
    expectSplatsNear(services->contents<Splat>(scene.splatBuf), expected.splats, kExactTolerance);
    EXPECT_EQ(scene.shDegree, expected.shDegree);
    if (expected.shDegree >= 1) {
      EXPECT_EQ(services->contents<std::uint16_t>(scene.shCoefBuf), expected.sh);
    }
    EXPECT_FALSE(scene.hasLodTree);
  }
  EXPECT_EQ(recorder.passesLabelled("Decode SPZ").size(), 4u);
}

TEST_F(FormatSceneLoadTest, SpzUnderTheCapKeepsItsSHForTheFirstPoints) {
  const std::vector<std::uint8_t> data = makeSpz(40, 31, nullptr);
  const std::string path = write("capped.spz", zlibWrap(data));
  // 2 x 7,180 / (640 + 78) = 20: the cap's estimate, the rows twice (29 bytes and the header's
  // share) and 9 SH halves.
  services->setBudget(7'180);
  SPZLoadOptions options;
  options.wait = [](std::chrono::nanoseconds) {};
  run([&] { loadSPZ(*services, path, options); });
  ASSERT_TRUE(services->scene);
  EXPECT_EQ(services->scene->splatCount, 20);
  EXPECT_EQ(services->notices, (std::vector<SceneCap>{{40, 20}}));
  const PackedScene all = packSPZ(parseSPZ(data));
  expectSplatsNear(services->contents<Splat>(services->scene->splatBuf),
                   std::vector<Splat>(all.splats.begin(), all.splats.begin() + 20), kExactTolerance);
  EXPECT_EQ(services->scene->shDegree, 1);
  EXPECT_EQ(services->contents<std::uint16_t>(services->scene->shCoefBuf),
            std::vector<std::uint16_t>(all.sh.begin(), all.sh.begin() + 20 * 9));
}

TEST_F(FormatSceneLoadTest, SpzZeroStreamIsCappedBeforeItIsInflated) {
  // Ten million splats of zeros in about 200 KB: the cap is applied to the header's count and
  // only the kept splats' rows are held, the rest inflated through a window.
  const std::string path = write("zeros.spz", bombs::zeroSPZ(10'000'000, 0));
  services->setBudget(680'000);  // 2 x 680,000 / (640 + 2 x 20) = 2,000
  SPZLoadOptions options;
  options.wait = [](std::chrono::nanoseconds) {};
  run([&] { loadSPZ(*services, path, options); });
  ASSERT_TRUE(services->scene);
  EXPECT_EQ(services->scene->splatCount, 2000);
  EXPECT_EQ(services->notices, (std::vector<SceneCap>{{10'000'000, 2000}}));
  const std::vector<Splat> splats = services->contents<Splat>(services->scene->splatBuf);
  ASSERT_EQ(splats.size(), 2000u);
  EXPECT_EQ(std::memcmp(&splats[0], &splats[1999], sizeof(Splat)), 0);
}

TEST_F(FormatSceneLoadTest, TheSpzCapCountsTheLoadsOwnCopiesAndTheSH) {
  // One budget, 10,000 splats of zeros: a row is 19 bytes and 3 a coefficient, held inflated and
  // copied for the decode, and the decode writes 6 bytes of SH halves a coefficient. Counting
  // only the renderer's estimate kept 212 of each, and a degree-3 scene's SH on top.
  struct Case {
    int degree;
    std::int64_t kept;
  };
  for (const Case c : {Case{0, 200}, Case{1, 189}, Case{3, 158}}) {
    SCOPED_TRACE(c.degree);
    services = std::make_shared<RecordingLoadServices>(*queue, *library, &recorder);
    const std::string path = write("zeros.spz", bombs::zeroSPZ(10'000, c.degree));
    services->setBudget(68'000);  // e.g. degree 3: 2 x 68,000 / (640 + 2 x 65 + 15 x 6) = 158
    SPZLoadOptions options;
    options.wait = [](std::chrono::nanoseconds) {};
    run([&] { loadSPZ(*services, path, options); });
    ASSERT_TRUE(services->scene);
    EXPECT_EQ(services->scene->splatCount, c.kept);
    EXPECT_EQ(services->scene->shDegree, c.degree);
  }
}

TEST_F(FormatSceneLoadTest, AnEmbeddedSpzTreeIsUsedAndItsBadRangesBecomeLeaves) {
  // Root 0 with children 1 .. 3; node 1 with children 4 .. 5; node 2 points back at 0; node 3
  // reaches past the points; the rest are leaves.
  const std::uint32_t n = 6;
  SpzTree tree{{3, 2, 1, 4, 0, 0}, {1, 4, 0, 5, 0, 0}};
  const std::vector<std::uint8_t> data = makeSpz(n, 41, &tree);
  const std::string path = write("tree.spz", zlibWrap(data));
  services->enableLodRenderingPath = true;
  run([&] { loadSPZ(*services, path); });
  ASSERT_TRUE(services->scene);
  const LoadedScene& scene = *services->scene;
  EXPECT_TRUE(scene.hasLodTree);
  EXPECT_TRUE(services->lodBuilds.empty());
  ASSERT_TRUE(scene.lodCompactNodesPtr);
  const GaussianCloud cloud = parseSPZ(data);
  const std::uint16_t counts[n] = {3, 2, 0, 0, 0, 0};
  const std::uint32_t starts[n] = {1, 4, 0, 0, 0, 0};
  for (std::uint32_t i = 0; i < n; ++i) {
    const CompactLodNode& node = scene.lodCompactNodesPtr[i];
    EXPECT_EQ(node.childCount, counts[i]) << i;
    EXPECT_EQ(node.childStart, starts[i]) << i;
    EXPECT_EQ(node.centerXHalf, floatToHalf(cloud.positions[i][0])) << i;
    EXPECT_EQ(node.centerZHalf, floatToHalf(cloud.positions[i][2])) << i;
    const auto& s = cloud.scalesExp[i];
    const float largest = std::exp(std::max({s[0], s[1], s[2]}));
    EXPECT_NEAR(halfToFloat(node.sizeHalf), 2.0f * largest, 2.0f * largest * 2e-3f) << i;
  }
  // Without the LOD path the file's tree is left out and no build runs.
  services = std::make_shared<RecordingLoadServices>(*queue, *library, &recorder);
  run([&] { loadSPZ(*services, path); });
  EXPECT_FALSE(services->scene->hasLodTree);
  EXPECT_TRUE(services->lodBuilds.empty());
}

TEST(SpzCompactLodNodes, TheLargestChildCountIsKeptAndACappedRangeIsALeaf) {
  const std::uint32_t n = 70'000;
  SpzTree tree{std::vector<std::uint16_t>(n, 0), std::vector<std::uint32_t>(n, 0)};
  tree.childCounts[0] = 65535;
  tree.childStarts[0] = 1;
  std::vector<std::uint8_t> data = makeSpz(n, 51, &tree);
  const SPZHeaderLayout layout = parseSPZHeader(data);
  const std::vector<float> decoded(std::size_t{n} * 6, 0.5f);
  const std::vector<CompactLodNode> nodes = spzCompactLodNodes(decoded, data, layout, n);
  EXPECT_EQ(nodes[0].childCount, 65535);
  EXPECT_EQ(nodes[0].childStart, 1u);
  // Capped below the children's end, the node becomes a leaf.
  const std::vector<CompactLodNode> capped = spzCompactLodNodes(decoded, data, layout, 1000);
  EXPECT_EQ(capped[0].childCount, 0);
}

TEST_F(FormatSceneLoadTest, SpzRefusalsComeFromTheHeaderAndTheCount) {
  std::vector<std::uint8_t> version4 = makeSpz(2, 1, nullptr);
  version4[4] = 4;
  std::vector<std::uint8_t> degree4 = makeSpz(2, 1, nullptr);
  degree4[12] = 4;
  std::vector<std::uint8_t> lodFlagWithoutSections = makeSpz(2, 1, nullptr);
  lodFlagWithoutSections[14] = 0x80;
  std::vector<Refusal> cases = {
      {"v4.spz", version4, 4, "SPZ: unsupported version 4"},
      {"short.spz", std::vector<std::uint8_t>(degree4.begin(), degree4.begin() + 11), 2, "SPZ: truncated"},
      {"degree4.spz", degree4, 1, "Unsupported SH degree: 4"},
      {"lod-flag.spz", lodFlagWithoutSections, 5, "SPZ: truncated data sections"},
      {"empty.spz", makeSpz(0, 1, nullptr), 6, "SPZ: no points"},
  };
  for (Refusal& c : cases) c.bytes = zlibWrap(c.bytes);
  expectRefusals(cases, "SPZ", [](SplatRendererServices& s, const std::string& path) { loadSPZ(s, path); });
}

// --- SOG ---------------------------------------------------------------------------------------

TEST_F(FormatSceneLoadTest, SogEqualsTheDecoderFollowedByPackSplat) {
  const std::string path = kFixtures + "scene.sog";
  run([&] { loadSOG(*services, path); });
  ASSERT_TRUE(services->scene);
  const FileBytes file(path);
  const SOGDecoded decoded = decodeSOG(file.bytes(), loadSOGMeta(file.bytes()));
  const LoadedScene& scene = *services->scene;
  ASSERT_EQ(scene.splatCount, decoded.count);
  const std::vector<Splat> splats = services->contents<Splat>(scene.splatBuf);
  for (std::size_t i = 0; i < splats.size(); ++i) {
    const Splat expected = packSplat({decoded.centers[3 * i], decoded.centers[3 * i + 1], decoded.centers[3 * i + 2]},
                                     {decoded.scales[3 * i], decoded.scales[3 * i + 1], decoded.scales[3 * i + 2]},
                                     {decoded.quats[4 * i], decoded.quats[4 * i + 1], decoded.quats[4 * i + 2], decoded.quats[4 * i + 3]},
                                     {decoded.rgbs[3 * i], decoded.rgbs[3 * i + 1], decoded.rgbs[3 * i + 2]}, decoded.alphas[i]);
    ASSERT_EQ(std::memcmp(&splats[i], &expected, sizeof(Splat)), 0) << i;
  }
  ASSERT_EQ(scene.shDegree, 3);
  const std::vector<std::uint16_t> sh = services->contents<std::uint16_t>(scene.shCoefBuf);
  ASSERT_EQ(sh.size(), splats.size() * 45);
  // Splat 5's third band-2 value and first band-3 value, in the draw's order.
  EXPECT_EQ(sh[5 * 45 + 9 + 2], floatToHalf((*decoded.sh2)[5 * 15 + 2]));
  EXPECT_EQ(sh[5 * 45 + 24], floatToHalf((*decoded.sh3)[5 * 21]));
}

// A SOG whose every image keeps a 2 MiB colour profile before its picture is loaded reading it
// once: its images' heads where they lie, past the profiles, then each entry whole for its decode.
TEST_F(FormatSceneLoadTest, ASogIsReadOnceWhateverStandsBeforeItsPictures) {
  const FileBytes fixture(kFixtures + "scene.sog");
  const std::vector<std::uint8_t> sog = sogtest::withProfiles(fixture.bytes(), sogtest::kProfileBytes);
  const std::string path = write("profiled.sog", sog);
  // The first load sets up what every load uses (the device's kernels, the codec).
  run([&] { loadSOG(*services, kFixtures + "scene.sog"); });
  const std::uint64_t before = imagedecode::testing::bytesReadByThisThread();
  run([&] { loadSOG(*services, path); });
  const std::uint64_t read = imagedecode::testing::bytesReadByThisThread() - before;
  ASSERT_TRUE(services->scene);
  EXPECT_EQ(services->scene->splatCount, 32);
  EXPECT_GE(read, sog.size());
  EXPECT_LE(read, sog.size() + sogtest::kHeadBytes);
}

TEST_F(FormatSceneLoadTest, SogUnderTheCapDecodesOnlyTheFirstSplats) {
  const std::string path = kFixtures + "scene.sog";
  const FileBytes file(path);
  const std::int64_t declared = loadSOGMeta(file.bytes());
  // 2 x 5,890 / (640 + 538) = 10: of degree 3, a splat's arrays are 59 floats, its record 32
  // bytes, its SH 45 floats staged and 45 halves.
  services->setBudget(5'890);
  SOGLoadOptions options;
  options.wait = [](std::chrono::nanoseconds) {};
  run([&] { loadSOG(*services, path, options); });
  ASSERT_TRUE(services->scene);
  EXPECT_EQ(services->scene->splatCount, 10);
  EXPECT_EQ(services->notices, (std::vector<SceneCap>{{declared, 10}}));
}

TEST_F(FormatSceneLoadTest, ASogPixelBombIsRefusedUnderTheCapToo) {
  // 2^26 splats over solid 8192 x 8192 images: each image is decoded whole whatever the cap,
  // and a few hundred bytes of images cannot hold the splats the file declares.
  const std::string path = write("pixels.sog", bombs::solidSOG(std::int64_t{1} << 26, 8192, true));
  services->setBudget(818'000);  // 2 x 818,000 / (640 + 178) = 2,000 at degree 1
  SOGLoadOptions options;
  options.wait = [](std::chrono::nanoseconds) {};
  try {
    run([&] { loadSOG(*services, path, options); });
    FAIL() << "loaded";
  } catch (const SOGError& error) {
    const std::string message = error.what();
    EXPECT_EQ(message, "SOG: images of 160 bytes cannot hold the 67108864 splats the file declares");
  }
  EXPECT_FALSE(services->scene);
}

TEST_F(FormatSceneLoadTest, ASogDeclaringNoSplatsHasNoPoints) {
  const FileBytes file(kFixtures + "scene.sog");
  const std::vector<std::uint8_t> meta = SimpleZipArchive(file.bytes()).readEntry("meta.json");
  std::string text(meta.begin(), meta.end());
  const auto at = text.find("\"count\"");
  ASSERT_NE(at, std::string::npos);
  const auto end = text.find_first_of(",}", at);
  text.replace(at, end - at, "\"count\": 0");
  ziptest::Entry entry;
  entry.name = "meta.json";
  entry.content = ziptest::text(text);
  const std::string path = write("empty.sog", ziptest::makeZip({entry}));
  try {
    run([&] { loadSOG(*services, path); });
    FAIL() << "loaded";
  } catch (const PlatformError& error) {
    EXPECT_EQ(error.domain(), "SOG");
    EXPECT_EQ(error.code(), 1);
    EXPECT_STREQ(error.what(), "SOG: no points");
  }
}

TEST_F(FormatSceneLoadTest, TheKernelCacheMakesEachKernelOnceAndRefusesAMissingOne) {
  DecodeKernelCache cache;
  compute::Kernel* first = cache.kernel(*library, "decode_ply_splats");
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(cache.kernel(*library, "decode_ply_splats"), first);
  EXPECT_NE(cache.kernel(*library, "decode_spz_splats"), first);
  EXPECT_EQ(cache.kernel(*library, "no_such_kernel"), nullptr);
  // Loads through services with the cache decode as before.
  auto cached = std::make_shared<RecordingLoadServices>(*queue, *library, &recorder, &cache);
  const std::string path = write("cached.ply", makePly(50, 61, {1}));
  loadPLY(*cached, path);
  loadPLY(*cached, path);
  cached->drain();
  EXPECT_TRUE(queue->finishAndCheck());  // nothing the loads left behind failed
  ASSERT_TRUE(cached->scene);
  expectSplatsNear(cached->contents<Splat>(cached->scene->splatBuf),
                   packRead(RADPLYDecoder::decode(makePly(50, 61, {1}))).splats, kReaderTolerance);
}

TEST(SogSHStaging, EveryBandKeepsItsPlaceWhenAnEarlierOneIsMissing) {
  SOGDecoded decoded;
  decoded.count = 2;
  decoded.shDegree = 3;
  decoded.sh1 = std::vector<float>(18);
  decoded.sh3 = std::vector<float>(42);
  for (std::size_t k = 0; k < 18; ++k) (*decoded.sh1)[k] = 1.0f + static_cast<float>(k);
  for (std::size_t k = 0; k < 42; ++k) (*decoded.sh3)[k] = 100.0f + static_cast<float>(k);
  const std::vector<float> staging = sogSHStaging(decoded);
  ASSERT_EQ(staging.size(), 90u);
  for (std::size_t i = 0; i < 2; ++i) {
    for (std::size_t k = 0; k < 9; ++k) EXPECT_EQ(staging[i * 45 + k], (*decoded.sh1)[i * 9 + k]);
    for (std::size_t k = 9; k < 24; ++k) EXPECT_EQ(staging[i * 45 + k], 0.0f) << i << " " << k;
    for (std::size_t k = 0; k < 21; ++k) EXPECT_EQ(staging[i * 45 + 24 + k], (*decoded.sh3)[i * 21 + k]);
  }
  // A degree-2 scene leaves a band 3 it may carry out.
  decoded.shDegree = 2;
  EXPECT_EQ(sogSHStaging(decoded).size(), 48u);
}

}  // namespace
}  // namespace nimbrel

#include "app/rad-export/rad_conversion_weight.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "app/base/test_support.h"
#include "app/formats/profiled_sog_test_support.h"
#include "app/formats/reader_bombs_test_support.h"
#include "app/formats/splat_file_kind.h"
#include "app/formats/spz.h"
#include "app/splat/spz_test_support.h"
#include "app/rad-export/rad_export_errors.h"
#include "app/rad-export/rad_export_steps.h"
#include "app/rad-export/rad_export_test_support.h"
#include "platform/image-decode/budget_wait_test_support.h"

namespace nimbrel {
namespace {

namespace fs = std::filesystem;
using imagedecode::testing::bytesReadByThisThread;

const fs::path kTestdata = fs::path(NIMBREL_SOURCE_DIR) / "testdata";

class RADConversionWeighing : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("rad-weight-test-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }

  // The real steps, with the budget given and a record of every road step that ran.
  RADExportSteps stepsWithBudget(std::uint64_t budget) {
    RADExportSteps steps;
    const RADExportSteps real;
    steps.memoryBudget = [budget] { return budget; };
    steps.decodeOnGPU = [this, real](SplatFileKind kind, RADSourceFile& source, const tasks::CancelToken& cancel) {
      ran.push_back("decodeOnGPU");
      return real.decodeOnGPU(kind, source, cancel);
    };
    steps.encodeSplats = [this, real](std::vector<RADSplat>&& splats, int degree, const tasks::CancelToken& cancel) {
      ran.push_back("encodeSplats");
      return real.encodeSplats(std::move(splats), degree, cancel);
    };
    return steps;
  }

  fs::path dir;
  std::vector<std::string> ran;
};

// Every kind is weighed from its header before either road runs: refused with the count it
// declares when the memory is a byte short, converted when it holds exactly what is weighed.
TEST_F(RADConversionWeighing, EveryKindIsWeighedFromItsHeaderBeforeEitherRoad) {
  const struct {
    fs::path source;
    SplatFileKind kind;
    std::uint64_t splats;
  } cases[] = {
      {kTestdata / "formats" / "scene.ply", SplatFileKind::ply, 32},
      {kTestdata / "formats" / "big.compressed.ply", SplatFileKind::ply, 300},
      {kTestdata / "formats" / "scene.splat", SplatFileKind::splat, 32},
      {kTestdata / "formats" / "scene-l1.ksplat", SplatFileKind::ksplat, 32},
      {kTestdata / "formats" / "scene-v2.spz", SplatFileKind::spz, 32},
      {kTestdata / "formats" / "scene.sog", SplatFileKind::sog, 32},
      {kTestdata / "rad" / "scene-sh0.rad", SplatFileKind::rad, 50},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source.filename().string());
    const RADConversionWeight weight = weighRADConversion(c.kind, c.source);
    EXPECT_EQ(weight.splats, c.splats);
    const auto needed = static_cast<std::uint64_t>(std::ceil(weight.neededBytes()));
    const fs::path out = dir / "out.rad";
    ran.clear();
    try {
      convertSplatFileToRAD(c.source, out, {}, stepsWithBudget(needed - 1));
      ADD_FAILURE() << "converted";
    } catch (const RADArtifactError& error) {
      EXPECT_EQ(error.kind(), RADArtifactError::Kind::invalidRADInput);
      EXPECT_TRUE(error.message().starts_with("Not enough memory to convert " + std::to_string(c.splats) +
                                              " splats: about "))
          << error.message();
    }
    EXPECT_TRUE(ran.empty());
    EXPECT_FALSE(fs::exists(out));
    convertSplatFileToRAD(c.source, out, {}, stepsWithBudget(needed));
    EXPECT_TRUE(fs::exists(out));
    fs::remove(out);
  }
}

// Files of gigabytes with nothing in them (sparse), whose headers or sizes declare tens of
// millions of splats: refused from the header against a 16 GiB budget, before any road reads them.
TEST_F(RADConversionWeighing, SparseFilesDeclaringMillionsAreRefusedFromTheirHeaders) {
  const fs::path dotSplat = dir / "sparse.splat";
  bombs::writeSparseFile(dotSplat, {}, std::uint64_t{47'000'000} * 32);
  const fs::path compressed = dir / "sparse.compressed.ply";
  const bombs::DeclaredFile declared = bombs::compressedPLYDeclaring(93'000'000);
  bombs::writeSparseFile(compressed, {{0, declared.header}}, declared.size);
  const struct {
    fs::path source;
    const char* message;
  } cases[] = {
      {dotSplat, "Not enough memory to convert 47000000 splats: about "},
      {compressed, "Not enough memory to convert 93000000 splats: about "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source.filename().string());
    ran.clear();
    try {
      convertSplatFileToRAD(c.source, dir / "out.rad", {}, stepsWithBudget(std::uint64_t{16} << 30));
      ADD_FAILURE() << "converted";
    } catch (const RADArtifactError& error) {
      EXPECT_TRUE(error.message().starts_with(c.message)) << error.message();
      EXPECT_TRUE(error.message().ends_with(" MB needed, 16384 MB available.")) << error.message();
    }
    EXPECT_TRUE(ran.empty());
  }
}

// No conversion runs unweighed: a source whose header the weighing cannot read is refused before
// either road, naming the file and why, whatever the kind.
TEST_F(RADConversionWeighing, ASourceThatCannotBeWeighedIsRefusedNamingIt) {
  const auto cut = [](const fs::path& from, std::size_t drop) {
    std::vector<std::uint8_t> bytes = readBytes(from);
    bytes.resize(bytes.size() - drop);
    return bytes;
  };
  const std::string ply = "ply\nformat ascii 1.0\nelement vertex 1\nproperty float x\nend_header\n";
  const struct {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::string reason;
  } cases[] = {
      {"ascii.ply", {ply.begin(), ply.end()}, "Only binary_little_endian PLY is supported."},
      {"cut.compressed.ply", cut(kTestdata / "formats" / "big.compressed.ply", 10), "PLY payload is truncated."},
      {"text.spz", std::vector<std::uint8_t>(200, 'a'), "not an SPZ file: it does not start with a gzip or zlib stream"},
      {"foreign.spz", spztest::gzip({'N', 'O', 'P', 'E', 2, 0, 0, 0, 1, 0, 0, 0, 0, 12, 0, 0}), "Bad magic: 0x45504f4e"},
      {"cut.ksplat", cut(kTestdata / "formats" / "scene-l1.ksplat", 100), "the file is cut short: its header declares "},
      {"cut.rad", cut(kTestdata / "rad" / "scene-sh0.rad", 100), "the file is cut short: its header declares "},
      {"empty.sog", {'P', 'K', 5, 6}, "SOG: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path source = dir / c.name;
    writeBytes(source, c.bytes);
    ran.clear();
    std::vector<double> progress;
    try {
      convertSplatFileToRAD(source, dir / "out.rad", [&](double v) { progress.push_back(v); },
                            stepsWithBudget(std::uint64_t{16} << 30));
      ADD_FAILURE() << "converted";
    } catch (const RADArtifactError& error) {
      EXPECT_EQ(error.kind(), RADArtifactError::Kind::invalidRADInput);
      EXPECT_TRUE(error.message().starts_with(std::string(c.name) + " cannot be converted: " + c.reason))
          << error.message();
    }
    EXPECT_TRUE(ran.empty());
    EXPECT_EQ(progress, std::vector<double>{0.02});
    EXPECT_FALSE(fs::exists(dir / "out.rad"));
  }
}

// A SOG whose every image keeps a 2 MiB colour profile before its picture is converted reading it
// once: the weighing and the read each read the images' heads where they lie, past the profiles,
// and each entry is read whole once, for its decode.
TEST_F(RADConversionWeighing, ASOGIsConvertedReadingItOnce) {
  const std::vector<std::uint8_t> sog =
      sogtest::withProfiles(readBytes(kTestdata / "formats" / "scene.sog"), sogtest::kProfileBytes);
  const fs::path source = dir / "profiled.sog";
  writeBytes(source, sog);
  const std::uint64_t before = bytesReadByThisThread();
  convertSplatFileToRAD(source, dir / "out.rad", {}, stepsWithBudget(std::uint64_t{16} << 30));
  const std::uint64_t read = bytesReadByThisThread() - before;
  EXPECT_TRUE(fs::exists(dir / "out.rad"));
  EXPECT_GE(read, sog.size());
  EXPECT_LE(read, sog.size() + sogtest::kHeadBytes);
}

// A SOG whose images cannot hold the splats it declares gets that reason, the one the viewer and
// splat-dump give, not a memory estimate for the claim.
TEST_F(RADConversionWeighing, ASOGClaimingMoreThanItsImagesHoldIsRefusedForThat) {
  const fs::path source = dir / "pixels.sog";
  writeBytes(source, bombs::solidSOG(std::int64_t{1} << 26, 8192, true));
  try {
    convertSplatFileToRAD(source, dir / "out.rad", {}, stepsWithBudget(std::uint64_t{1} << 30));
    ADD_FAILURE() << "converted";
  } catch (const RADArtifactError& error) {
    EXPECT_EQ(error.message(),
              "pixels.sog cannot be converted: SOG: images of 160 bytes cannot hold the 67108864 splats the file "
              "declares");
  }
  EXPECT_TRUE(ran.empty());
}

// An SPZ is weighed from the head its header inflates from, not read whole: a scene of real size
// (a 200,000-splat stream of several megabytes) costs its first read.
TEST_F(RADConversionWeighing, AnSPZIsWeighedFromItsHead) {
  std::vector<std::uint8_t> data = {'N', 'G', 'S', 'P', 3, 0, 0, 0};
  const std::uint32_t points = 200'000;
  for (int i = 0; i < 4; ++i) data.push_back(static_cast<std::uint8_t>(points >> (8 * i)));
  data.insert(data.end(), {0, 12, 0, 0});
  std::uint32_t state = 1;
  for (std::uint64_t i = 0; i < std::uint64_t{points} * 20; ++i) {
    state = state * 1664525u + 1013904223u;  // noise: deflate keeps it near its size
    data.push_back(static_cast<std::uint8_t>(state >> 24));
  }
  const fs::path source = dir / "real.spz";
  writeBytes(source, spztest::gzip(data));
  ASSERT_GT(fs::file_size(source), 3'000'000u);
  const std::uint64_t before = bytesReadByThisThread();
  const RADConversionWeight weight = weighRADConversion(SplatFileKind::spz, source);
  const std::uint64_t read = bytesReadByThisThread() - before;
  EXPECT_EQ(weight.splats, points);
  EXPECT_EQ(weight.fileBytes, fs::file_size(source));
  EXPECT_LE(read, 2 * kSPZHeadBounds.firstRead);
}

}  // namespace
}  // namespace nimbrel

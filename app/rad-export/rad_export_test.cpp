#include "app/rad-export/rad_export.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <functional>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/base/diagnostics.h"
#include "app/formats/dot_splat_record.h"
#include "app/rad-export/rad_export_errors.h"
#include "app/rad-export/rad_export_steps.h"
#include "app/rad-export/rad_export_test_support.h"
#include "app/rad-export/rad_gpu_decode.h"
#include "app/rad-export/rad_simple_readers.h"
#include "app/rad/rad_reader.h"
#include "app/rad/rad_test_file.h"
#include "app/splat/spz_test_support.h"
#include "platform/compute/error.h"
#include "platform/image-decode/budget_wait_test_support.h"

namespace nimbrel {
namespace {

namespace fs = std::filesystem;

const fs::path kFixtures = fs::path(NIMBREL_SOURCE_DIR) / "testdata" / "formats";

class RADExport : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("rad-export-test-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Converts and returns the progress values reported.
  std::vector<double> convert(const fs::path& from, const fs::path& to) {
    std::vector<double> values;
    convertSplatFileToRAD(from, to, [&](double v) { values.push_back(v); });
    return values;
  }
  std::string failure(const fs::path& from, const fs::path& to, std::vector<double>* values = nullptr) {
    std::vector<double> seen;
    try {
      convertSplatFileToRAD(from, to, [&](double v) { seen.push_back(v); });
    } catch (const std::exception& e) {
      if (values) *values = seen;
      return e.what();
    }
    return "no error";
  }
  std::vector<std::string> folderNames() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  fs::path dir_;
};

const std::vector<double> kCPURoad{0.02, 0.08, 0.1, 0.55, 0.95, 1.0};

TEST_F(RADExport, TrainerPLYWithSHDegree3) {
  writeBytes(dir_ / "point_cloud.ply", makeTrainerLayoutPLY(300, 3, 5));
  EXPECT_EQ(convert(dir_ / "point_cloud.ply", dir_ / "scene.rad"), kCPURoad);
  const auto file = readBytes(dir_ / "scene.rad");
  const RADMeta meta = readRADHeader(file);
  EXPECT_TRUE(meta.lodTree);
  EXPECT_GT(meta.count, 300);
  const auto scene = decodeRADContainer(file, meta.count, true);
  EXPECT_EQ(scene.shDegree, 3);
  ASSERT_TRUE(scene.lodNodes);
  std::int64_t leaves = 0;
  for (const auto& node : *scene.lodNodes) leaves += node.childCount == 0;
  EXPECT_EQ(leaves, 300);
  EXPECT_EQ(folderNames(), (std::vector<std::string>{"point_cloud.ply", "scene.rad"}));
}

// Each converts on the CPU road: a scene with SH bands taken there from its head, with a note
// that says so and calls nothing a failure; one without after a note that names the GPU decode
// that gave way (this test has no device).
TEST_F(RADExport, FixturesOfEveryNativeKind) {
  const struct {
    const char* name;
    int shDegree;
    const char* decode;
  } cases[] = {{"scene.ply", 3, "PLY"}, {"scene.splat", 0, ".splat"}, {"scene-v2.spz", 3, "SPZ"},
               {"scene-v1.spz", 0, "SPZ"}, {"scene-v2-zlib.spz", 3, "SPZ"}, {"big.compressed.ply", 1, "PLY"},
               {"../rad-export/sh3.compressed.ply", 3, "PLY"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path out = dir_ / (fs::path(c.name).filename().string() + ".rad");
    std::vector<std::string> notes;
    {
      base::ScopedDiagnosticSink sink([&](std::string_view line) { notes.emplace_back(line); });
      EXPECT_EQ(convert(kFixtures / c.name, out), kCPURoad);
    }
    ASSERT_FALSE(notes.empty());
    if (c.shDegree > 0) {
      EXPECT_EQ(notes, std::vector<std::string>{"RAD export: taking the CPU road: the scene has SH bands of degree " +
                                                std::to_string(c.shDegree) + ", which only the CPU reader keeps."});
    } else {
      EXPECT_EQ(notes[0].rfind("RAD export: the GPU road failed, taking the CPU road: GPU " + std::string(c.decode) +
                                   " decode unsupported: ",
                               0),
                0u)
          << notes[0];
    }
    const auto file = readBytes(out);
    const auto scene = decodeRADContainer(file, 1 << 20, true);
    EXPECT_EQ(scene.shDegree, c.shDegree);
    EXPECT_GE(scene.splats.size(), 32u);
  }
}

// The compressed PLY fixture (one chunk of 32 splats of degree 3) grown to `chunks` chunks of 256
// splats, its rows repeated: a file larger than the counting slack of the test below.
std::vector<std::uint8_t> grownCompressedPLY(int chunks) {
  const std::vector<std::uint8_t> fixture = readBytes(fs::path(NIMBREL_SOURCE_DIR) / "testdata" / "rad-export" / "sh3.compressed.ply");
  const std::string text(fixture.begin(), fixture.end());
  const std::size_t body = text.find("end_header\n") + 11;
  std::string header = text.substr(0, body);
  const int splats = 256 * chunks;
  for (const auto& [from, to] : {std::pair<std::string, std::string>{"element chunk 1\n", "element chunk " + std::to_string(chunks) + "\n"},
                                 {"element vertex 32\n", "element vertex " + std::to_string(splats) + "\n"},
                                 {"element sh 32\n", "element sh " + std::to_string(splats) + "\n"}}) {
    const std::size_t at = header.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    header.replace(at, from.size(), to);
  }
  constexpr std::size_t kChunkRow = 18 * 4, kVertexRow = 16, kSHRow = 45;
  std::vector<std::uint8_t> out(header.begin(), header.end());
  const auto rows = [&](std::size_t at, std::size_t row, int count) {
    for (int i = 0; i < count; ++i) {
      const auto from = fixture.begin() + static_cast<std::ptrdiff_t>(at + (i % 32) * row);
      out.insert(out.end(), from, from + static_cast<std::ptrdiff_t>(row));
    }
  };
  for (int i = 0; i < chunks; ++i) rows(body, kChunkRow, 1);
  rows(body + kChunkRow, kVertexRow, splats);
  rows(body + kChunkRow + 32 * kVertexRow, kSHRow, splats);
  EXPECT_EQ(fixture.size(), body + kChunkRow + 32 * (kVertexRow + kSHRow));
  return out;
}

// An SPZ version 3 of degree 3 holding `points` splats of noise (deflate keeps it near its size).
std::vector<std::uint8_t> noiseSPZ(std::uint32_t points) {
  std::vector<std::uint8_t> data = {'N', 'G', 'S', 'P', 3, 0, 0, 0};
  for (int i = 0; i < 4; ++i) data.push_back(static_cast<std::uint8_t>(points >> (8 * i)));
  data.insert(data.end(), {3, 12, 0, 0});
  std::uint32_t state = 1;
  for (std::uint64_t i = 0; i < std::uint64_t{points} * (9 + 1 + 3 + 3 + 4 + 45); ++i) {
    state = state * 1664525u + 1013904223u;
    data.push_back(static_cast<std::uint8_t>(state >> 24));
  }
  return spztest::gzip(data);
}

// A scene with SH bands takes the CPU road from its head, and is read once: the head read to weigh
// it and choose the road is the reader's too, however long the header (2 MiB of comments, as a
// capture's log makes), and within the first read or not. The slack is what the process reads
// beside the file (its memory figures).
TEST_F(RADExport, AnSHSceneIsReadOnceOnTheCPURoad) {
  std::vector<std::uint8_t> longHeader = makeTrainerLayoutPLY(2000, 3, 9);
  std::string comments;
  while (comments.size() < (std::size_t{2} << 20)) comments += "comment " + std::string(120, 'c') + "\n";
  const std::size_t afterFormat = std::string(longHeader.begin(), longHeader.end()).find("comment");
  longHeader.insert(longHeader.begin() + static_cast<std::ptrdiff_t>(afterFormat), comments.begin(), comments.end());
  const struct {
    const char* name;
    std::vector<std::uint8_t> bytes;
  } cases[] = {{"trainer.ply", makeTrainerLayoutPLY(5000, 3, 7)},
               {"long-header.ply", longHeader},
               {"within-first-read.ply", makeTrainerLayoutPLY(2000, 3, 8)},
               {"grown.compressed.ply", grownCompressedPLY(32)},
               {"noise.spz", noiseSPZ(5000)}};
  constexpr std::uint64_t kCountingSlack = 16384;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeBytes(dir_ / c.name, c.bytes);
    std::vector<std::string> notes;
    const std::uint64_t before = imagedecode::testing::bytesReadByThisThread();
    {
      base::ScopedDiagnosticSink sink([&](std::string_view line) { notes.emplace_back(line); });
      EXPECT_EQ(convert(dir_ / c.name, dir_ / "out.rad"), kCPURoad);
    }
    const std::uint64_t read = imagedecode::testing::bytesReadByThisThread() - before;
    EXPECT_LE(read, c.bytes.size() + kCountingSlack) << "of " << c.bytes.size();
    EXPECT_EQ(notes, std::vector<std::string>{"RAD export: taking the CPU road: the scene has SH bands of degree 3, "
                                              "which only the CPU reader keeps."});
    EXPECT_EQ(decodeRADContainer(readBytes(dir_ / "out.rad"), 1 << 20, true).shDegree, 3);
  }
}

TEST_F(RADExport, RADInputIsCopiedOrLeftInPlace) {
  convert(kFixtures / "scene.splat", dir_ / "in.rad");
  const std::vector<std::uint8_t> rad = readBytes(dir_ / "in.rad");
  writeBytes(dir_ / "out.rad", {9, 9});
  EXPECT_EQ(convert(dir_ / "in.rad", dir_ / "out.rad"), (std::vector<double>{0.02, 0.08, 1.0}));
  EXPECT_EQ(readBytes(dir_ / "out.rad"), rad);

  // The same file under another spelling, or through a hard link, is never lost.
  fs::create_directories(dir_ / "sub");
  fs::create_hard_link(dir_ / "in.rad", dir_ / "link.rad");
  for (const fs::path& same : {dir_ / "in.rad", dir_ / "sub" / ".." / "in.rad", dir_ / "link.rad"}) {
    SCOPED_TRACE(same.string());
    EXPECT_EQ(convert(dir_ / "in.rad", same), (std::vector<double>{0.02, 0.08, 1.0}));
    EXPECT_EQ(readBytes(dir_ / "in.rad"), rad);
  }
  EXPECT_EQ(folderNames(), (std::vector<std::string>{"in.rad", "link.rad", "out.rad", "sub"}));
}

// A file named .rad is copied only when it reads as an undamaged RAD with a usable splat; the old
// output stays otherwise.
TEST_F(RADExport, RADInputThatDoesNotDecodeIsRefused) {
  writeBytes(dir_ / "out.rad", {9, 9});
  convert(kFixtures / "scene.splat", dir_ / "good.rad");
  std::vector<std::uint8_t> truncated = readBytes(dir_ / "good.rad");
  truncated.resize(truncated.size() - 16);
  // Whole in structure, but every centre NaN: a copy would be a scene that draws nothing.
  RADTestSplats nanSplats = makeTestSplats(300, 0, true, 4);
  std::fill(nanSplats.centers.begin(), nanSplats.centers.end(), std::numeric_limits<float>::quiet_NaN());
  const std::vector<std::uint8_t> nanRAD = assembleRADFile(makeTestFile(nanSplats, 128));
  // One centre of 50 not a number: damage no writer makes, not passed on byte for byte.
  RADTestSplats oneNaN = makeTestSplats(50, 0, true, 4);
  oneNaN.centers[3 * 17] = std::numeric_limits<float>::quiet_NaN();
  const std::vector<std::uint8_t> oneNaNRAD = assembleRADFile(makeTestFile(oneNaN, 128));
  const struct {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::string error;
  } cases[] = {
      // A header the reader refuses, or one declaring more than the file holds, is refused as it
      // is weighed, naming the file.
      {"text.rad", {'j', 'u', 's', 't', ' ', 's', 'o', 'm', 'e', ' ', 't', 'e', 'x', 't', '\n'},
       "RAD export could not encode the scene. text.rad cannot be converted: RAD: bad magic 0x7473756a"},
      {"magic-only.rad", {'R', 'A', 'D', '0', 1, 2, 3},
       "RAD export could not encode the scene. magic-only.rad cannot be converted: RAD: file too small"},
      {"truncated.rad", truncated,
       "RAD export could not encode the scene. truncated.rad cannot be converted: the file is cut short: its header "
       "declares " + std::to_string(truncated.size() + 16) + " bytes, the file holds " + std::to_string(truncated.size())},
      {"nan.rad", nanRAD, "RAD: every splat has values that are not finite or beyond 1e9"},
      {"one-nan.rad", oneNaNRAD, "RAD: 1 splat has values that are not finite (splat 17)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeBytes(dir_ / c.name, c.bytes);
    EXPECT_EQ(failure(dir_ / c.name, dir_ / "out.rad"), c.error);
    EXPECT_EQ(readBytes(dir_ / "out.rad"), (std::vector<std::uint8_t>{9, 9}));
  }
}

TEST_F(RADExport, KindBySniffing) {
  fs::copy_file(kFixtures / "scene.ply", dir_ / "scene.data");
  EXPECT_EQ(convert(dir_ / "scene.data", dir_ / "a.rad"), kCPURoad);
  EXPECT_EQ(decodeRADContainer(readBytes(dir_ / "a.rad"), 1 << 20, false).shDegree, 3);

  // Unrecognised bytes are read as .splat records.
  fs::copy_file(kFixtures / "scene.splat", dir_ / "records.bin");
  EXPECT_EQ(convert(dir_ / "records.bin", dir_ / "b.rad"), kCPURoad);
  // A damaged record among them is left out, as in a file named .splat.
  std::vector<std::uint8_t> nanRecords = readBytes(kFixtures / "scene.splat");
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::memcpy(&nanRecords[32 * 2 + 8], &nan, 4);
  writeBytes(dir_ / "nan.bin", nanRecords);
  EXPECT_EQ(convert(dir_ / "nan.bin", dir_ / "n.rad"), kCPURoad);
  // Anything else is refused rather than read as records of garbage: a length that is not whole
  // records, text (its bytes make huge floats) and records mostly damaged.
  std::vector<std::uint8_t> mostlyNaN = nanRecords;
  for (std::size_t at = 0; at <= mostlyNaN.size() / 2; at += 32) std::memcpy(&mostlyNaN[at], &nan, 4);
  std::string text = "This is a text file of sixty-four bytes, no splats in it at all\n";
  const std::vector<std::pair<const char*, std::vector<std::uint8_t>>> unknown = {
      {"odd.bin", std::vector<std::uint8_t>(33, 7)},
      {"text.bin", std::vector<std::uint8_t>(text.begin(), text.end())},
      {"mostly-nan.bin", mostlyNaN},
      {"empty.bin", {}}};
  for (const auto& [name, bytes] : unknown) {
    SCOPED_TRACE(name);
    ASSERT_EQ(std::string(name) == "text.bin", bytes.size() == 64);
    writeBytes(dir_ / name, bytes);
    EXPECT_EQ(failure(dir_ / name, dir_ / "c.rad"),
              "RAD export could not encode the scene. Format not supported.");
  }
  EXPECT_FALSE(fs::exists(dir_ / "c.rad"));
  EXPECT_THROW(convertSplatFileToRAD(dir_ / "missing.bin", dir_ / "d.rad"), std::exception);
}

TEST_F(RADExport, FailuresAreClearAndLeaveNoFile) {
  std::vector<double> progress;
  // A compressed PLY cut short: its sections no longer fit.
  std::vector<std::uint8_t> cut = readBytes(kFixtures / "big.compressed.ply");
  cut.resize(cut.size() - 10);
  writeBytes(dir_ / "cut.ply", cut);
  // Refused by the weighing, before either road, naming the file.
  EXPECT_EQ(failure(dir_ / "cut.ply", dir_ / "a.rad", &progress),
            "RAD export could not encode the scene. cut.ply cannot be converted: PLY payload is truncated.");
  EXPECT_EQ(progress, (std::vector<double>{0.02}));

  // Every centre NaN: neither the native build nor the fallback tree has a splat to keep.
  std::vector<std::uint8_t> nanSplats = readBytes(kFixtures / "scene.splat");
  const float nan = std::numeric_limits<float>::quiet_NaN();
  for (std::size_t at = 0; at < nanSplats.size(); at += 32) std::memcpy(&nanSplats[at], &nan, 4);
  writeBytes(dir_ / "nan.splat", nanSplats);
  EXPECT_EQ(failure(dir_ / "nan.splat", dir_ / "c.rad", &progress),
            std::string("RAD export could not encode the scene. ") + kNotDotSplatRecords);
  EXPECT_EQ(progress, (std::vector<double>{0.02}));

  // A .splat that ends inside a record: refused as cut short before either road is tried (no note
  // of a road that failed), in the words the viewer and splat-dump use.
  std::vector<std::uint8_t> cutSplat = readBytes(kFixtures / "scene.splat");
  cutSplat.resize(cutSplat.size() - 16);
  writeBytes(dir_ / "cut.splat", cutSplat);
  {
    std::vector<std::string> notes;
    base::ScopedDiagnosticSink sink([&](std::string_view line) { notes.emplace_back(line); });
    EXPECT_EQ(failure(dir_ / "cut.splat", dir_ / "e.rad", &progress),
              "RAD export could not encode the scene. cut.splat is cut short: its last record holds 16 of its 32 "
              "bytes.");
    EXPECT_EQ(progress, (std::vector<double>{0.02}));
    EXPECT_TRUE(notes.empty()) << notes.front();
  }
  // The CPU reader on its own says the same.
  try {
    readDotSplatFile(dir_ / "cut.splat");
    ADD_FAILURE() << "a cut .splat was read";
  } catch (const RADArtifactError& e) {
    EXPECT_EQ(e.message(), "cut.splat is cut short: its last record holds 16 of its 32 bytes.");
  }

  // A destination folder that does not exist: the write fails, nothing is left behind.
  EXPECT_NE(failure(kFixtures / "scene.splat", dir_ / "no-such-folder" / "d.rad"), "no error");
  EXPECT_EQ(folderNames(), (std::vector<std::string>{"cut.ply", "cut.splat", "nan.splat"}));
}

// Fully transparent splats: the native build keeps none of them, the fallback tree keeps them all.
TEST_F(RADExport, FallbackWritesWhatTheNativeBuildRefuses) {
  std::vector<std::uint8_t> clear = readBytes(kFixtures / "scene.splat");
  for (std::size_t at = 0; at < clear.size(); at += 32) clear[at + 27] = 0;
  writeBytes(dir_ / "clear.splat", clear);
  EXPECT_EQ(convert(dir_ / "clear.splat", dir_ / "clear.rad"),
            (std::vector<double>{0.02, 0.08, 0.1, 0.55, 0.76, 0.95, 1.0}));
  const auto file = readBytes(dir_ / "clear.rad");
  const auto scene = decodeRADContainer(file, 1 << 20, true);
  std::int64_t leaves = 0;
  for (const auto& node : *scene.lodNodes) leaves += node.childCount == 0;
  EXPECT_EQ(leaves, static_cast<std::int64_t>(clear.size() / 32));
  // Compact metadata marks the fallback writer.
  EXPECT_EQ(file[8], '{');
  EXPECT_EQ(file[9], '"');
}

TEST_F(RADExport, SomeNonFiniteSplatsAreLeftOut) {
  std::vector<std::uint8_t> splats = readBytes(kFixtures / "scene.splat");
  const float inf = std::numeric_limits<float>::infinity();
  std::memcpy(&splats[32 * 3 + 4], &inf, 4);
  writeBytes(dir_ / "some.splat", splats);
  std::vector<std::string> notes;
  {
    base::ScopedDiagnosticSink sink([&](std::string_view line) { notes.emplace_back(line); });
    EXPECT_EQ(convert(dir_ / "some.splat", dir_ / "out.rad"), kCPURoad);
  }
  // The CPU road says what it left out, as the GPU road does (here without a device, after the
  // line that sends the conversion there).
  EXPECT_EQ(notes, (std::vector<std::string>{
                       "RAD export: the GPU road failed, taking the CPU road: GPU .splat decode unsupported: GPU "
                       "device/queue unavailable.",
                       "RAD export: dropped 1 splats with values that are not finite or beyond 1e9 before the LOD build."}));
  const auto scene = decodeRADContainer(readBytes(dir_ / "out.rad"), 1 << 20, true);
  std::int64_t leaves = 0;
  for (const auto& node : *scene.lodNodes) leaves += node.childCount == 0;
  EXPECT_EQ(leaves, static_cast<std::int64_t>(splats.size() / 32 - 1));
}

// Each failure of a road before its file is written sends the driver on to the next road with
// one line that says why; a failed write of the output ends it at once, whichever road got there,
// since every road writes the same place. The steps are stand-ins that fail as a missing device, a
// kernel build, the device's memory, the native build or the file system would.
TEST_F(RADExport, RoadChangesSayWhyAndAWriteFailureEndsTheExport) {
  using Failure = std::function<void()>;
  const Failure none;
  const Failure noDevice = [] { throw RADSPZGPUDecodeError::unsupported("GPU device/queue unavailable."); };
  const Failure kernelBuild = [] {
    throw compute::ComputeError(CL_BUILD_PROGRAM_FAILURE, "clBuildProgram", "<kernel>:3:1: error: x\nunknown type");
  };
  const Failure deviceMemory = [] { throw compute::ComputeError(CL_MEM_OBJECT_ALLOCATION_FAILURE, "clCreateBuffer"); };
  const Failure nativeRefuses = [] { throw RADNativePipelineError::emptyScene(); };
  // What a step throws once it sees the conversion's cancel raised.
  const Failure cancelled = [] { throw tasks::CancellationError(); };
  const auto diskError = [](int code) -> Failure {
    return [code] {
      throw fs::filesystem_error("cannot write file", "x.rad", std::error_code(code, std::generic_category()));
    };
  };
  const std::string gpuToCPU = "RAD export: the GPU road failed, taking the CPU road: ";
  const std::string cpuToFallback = "RAD export: the CPU road failed, taking the fallback road: ";
  const std::string noDeviceLine = gpuToCPU + "GPU .splat decode unsupported: GPU device/queue unavailable.";
  const std::string refusedLine = cpuToFallback + "Native RAD pipeline received no finite splats.";
  const std::vector<double> gpuRoad{0.02, 0.08, 0.1, 0.95, 1.0};
  const std::vector<double> fallbackRoad{0.02, 0.08, 0.1, 0.55, 0.76, 0.95, 1.0};
  const fs::path out = dir_ / "out.rad";
  const std::string cannotWrite = "RAD export could not write " + out.string() + ": ";
  const struct {
    const char* name;
    Failure decode, encodeDecoded, encodeSplats, write;
    std::vector<std::string> steps;  // the steps that ran, in order
    std::vector<std::string> lines;
    std::vector<double> progress;
    std::string error;  // empty: converts
    int errorCode = 0;
  } cases[] = {
      {"GPU road", none, none, none, none, {"decode", "encodeDecoded", "write"}, {}, gpuRoad, ""},
      {"no device", noDevice, none, none, none, {"decode", "encodeSplats", "write"}, {noDeviceLine}, kCPURoad, ""},
      // The build log's line breaks would split the line; they are written out.
      {"kernel build", kernelBuild, none, none, none, {"decode", "encodeSplats", "write"},
       {gpuToCPU + "clBuildProgram: <kernel>:3:1: error: x\\x0aunknown type"}, kCPURoad, ""},
      {"device memory", none, deviceMemory, none, none, {"decode", "encodeDecoded", "encodeSplats", "write"},
       {gpuToCPU + "clCreateBuffer: CL_MEM_OBJECT_ALLOCATION_FAILURE (-4)"}, kCPURoad, ""},
      {"native build refuses", noDevice, none, nativeRefuses, none, {"decode", "encodeSplats", "write"},
       {noDeviceLine, refusedLine}, fallbackRoad, ""},
      {"full disk on the GPU road", none, none, none, diskError(ENOSPC), {"decode", "encodeDecoded", "write"}, {},
       {0.02, 0.08, 0.1, 0.95}, cannotWrite + "No space left on device.", ENOSPC},
      {"quota on the CPU road", noDevice, none, none, diskError(EDQUOT), {"decode", "encodeSplats", "write"},
       {noDeviceLine}, {0.02, 0.08, 0.1, 0.55, 0.95}, cannotWrite + "Disk quota exceeded.", EDQUOT},
      {"read-only on the fallback road", noDevice, none, nativeRefuses, diskError(EROFS),
       {"decode", "encodeSplats", "write"}, {noDeviceLine, refusedLine}, {0.02, 0.08, 0.1, 0.55, 0.76, 0.95},
       cannotWrite + "Read-only file system.", EROFS},
      {"no permission", none, none, none, diskError(EACCES), {"decode", "encodeDecoded", "write"}, {},
       {0.02, 0.08, 0.1, 0.95}, cannotWrite + "Permission denied.", EACCES},
      // A cancelled conversion takes no other road and writes nothing.
      {"cancelled in the GPU decode", cancelled, none, none, none, {"decode"}, {}, {0.02, 0.08, 0.1},
       "Cancelled"},
      {"cancelled in the GPU road's encode", none, cancelled, none, none, {"decode", "encodeDecoded"}, {},
       {0.02, 0.08, 0.1}, "Cancelled"},
      {"cancelled in the CPU road's encode", noDevice, none, cancelled, none, {"decode", "encodeSplats"},
       {noDeviceLine}, {0.02, 0.08, 0.1, 0.55}, "Cancelled"},
  };
  const std::vector<std::uint8_t> gpuBytes{'G', 'P', 'U'};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeBytes(out, {9, 9});
    std::vector<std::string> steps, lines;
    std::vector<double> progress;
    RADExportSteps fake;
    const RADExportSteps real;
    fake.decodeOnGPU = [&](SplatFileKind, RADSourceFile&, const tasks::CancelToken&) {
      steps.push_back("decode");
      if (c.decode) c.decode();
      return RADNativeDecodedBuffers{};
    };
    fake.encodeDecoded = [&](const RADNativeDecodedBuffers&, const tasks::CancelToken&) {
      steps.push_back("encodeDecoded");
      if (c.encodeDecoded) c.encodeDecoded();
      return gpuBytes;
    };
    fake.encodeSplats = [&](std::vector<RADSplat>&& splats, int shDegree, const tasks::CancelToken& cancel) {
      steps.push_back("encodeSplats");
      if (c.encodeSplats) c.encodeSplats();
      return real.encodeSplats(std::move(splats), shDegree, cancel);
    };
    fake.writeOutput = [&](const fs::path& to, std::span<const std::uint8_t> bytes) {
      steps.push_back("write");
      if (c.write) c.write();
      real.writeOutput(to, bytes);
    };
    std::string error;
    int code = 0;
    {
      base::ScopedDiagnosticSink sink([&](std::string_view line) { lines.emplace_back(line); });
      try {
        convertSplatFileToRAD(kFixtures / "scene.splat", out, [&](double v) { progress.push_back(v); }, fake);
      } catch (const RADArtifactError& e) {
        error = e.what();
        EXPECT_EQ(e.kind(), RADArtifactError::Kind::outputWriteFailed);
        code = e.code().value();
      } catch (const tasks::CancellationError& e) {
        error = e.what();
      }
    }
    EXPECT_EQ(steps, c.steps);
    EXPECT_EQ(lines, c.lines);
    EXPECT_EQ(progress, c.progress);
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(code, c.errorCode);
    const std::vector<std::uint8_t> written = readBytes(out);
    if (!c.error.empty()) {
      EXPECT_EQ(written, (std::vector<std::uint8_t>{9, 9}));
    } else if (c.progress == gpuRoad) {
      EXPECT_EQ(written, gpuBytes);
    } else {
      // The fallback writer's compact metadata, or the native build's.
      ASSERT_GT(written.size(), 9u);
      EXPECT_EQ(written[8] == '{' && written[9] == '"', c.progress == fallbackRoad);
      EXPECT_GE(decodeRADContainer(written, 1 << 20, true).splats.size(), 32u);
    }
    EXPECT_EQ(folderNames(), std::vector<std::string>{"out.rad"});
  }
}

// The real roads, with the cancel raised by the progress report of a stage: the next stage sees
// it, the conversion ends there as cancelled, no other road is taken and nothing is written.
TEST_F(RADExport, ACancelRaisedAtAStageEndsTheConversionThere) {
  const fs::path ply = dir_ / "scene.ply";
  writeBytes(ply, makeTrainerLayoutPLY(3000, 0, 11));
  const fs::path out = dir_ / "out.rad";
  for (const double raiseAt : {0.02, 0.08, 0.1, 0.55}) {
    SCOPED_TRACE(raiseAt);
    tasks::CancelToken cancel;
    std::vector<double> progress;
    std::vector<std::string> lines;
    {
      base::ScopedDiagnosticSink sink([&](std::string_view line) { lines.emplace_back(line); });
      EXPECT_THROW(convertSplatFileToRAD(ply, out,
                                         [&](double v) {
                                           progress.push_back(v);
                                           if (v == raiseAt) cancel.cancel();
                                         },
                                         cancel),
                   tasks::CancellationError);
    }
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back(), raiseAt);
    // Past the GPU road only its refusal on this machine without a device is a line; a cancel is none.
    for (const std::string& line : lines) {
      EXPECT_EQ(line.find("taking the fallback road"), std::string::npos) << line;
    }
    EXPECT_LE(lines.size(), raiseAt < 0.55 ? 0u : 1u);
    EXPECT_EQ(folderNames(), std::vector<std::string>{"scene.ply"});
  }
}

// The same with the real steps on this test's machine without a device: the GPU road's refusal is
// a line, and a write into a folder that is not there fails once, on the CPU road, without the
// fallback tree being built.
TEST_F(RADExport, AWriteIntoAMissingFolderEndsTheExportOnTheFirstRoadThatWrites) {
  std::vector<std::string> lines;
  std::vector<double> progress;
  const fs::path out = dir_ / "no-such-folder" / "out.rad";
  {
    base::ScopedDiagnosticSink sink([&](std::string_view line) { lines.emplace_back(line); });
    try {
      convertSplatFileToRAD(kFixtures / "scene.splat", out, [&](double v) { progress.push_back(v); });
      ADD_FAILURE() << "converted";
    } catch (const RADArtifactError& e) {
      EXPECT_EQ(e.kind(), RADArtifactError::Kind::outputWriteFailed);
      EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
      EXPECT_EQ(std::string(e.what()), "RAD export could not write " + out.string() + ": No such file or directory.");
    }
  }
  EXPECT_EQ(lines, std::vector<std::string>{
                       "RAD export: the GPU road failed, taking the CPU road: GPU .splat decode unsupported: GPU "
                       "device/queue unavailable."});
  EXPECT_EQ(progress, (std::vector<double>{0.02, 0.08, 0.1, 0.55, 0.95}));
  EXPECT_TRUE(folderNames().empty());
}

TEST_F(RADExport, PathsThatAreRefusedOrKept) {
  // A FIFO without a writer is refused before it is opened (opening it would block); one at the
  // output, and a folder there, stay what they are.
  ASSERT_EQ(::mkfifo((dir_ / "in.splat").c_str(), 0600), 0);
  EXPECT_EQ(failure(dir_ / "in.splat", dir_ / "a.rad"),
            "RAD export reads only regular files; the input is not one.");
  ASSERT_EQ(::mkfifo((dir_ / "out.rad").c_str(), 0600), 0);
  fs::create_directories(dir_ / "folder.rad");
  for (const char* output : {"out.rad", "folder.rad"}) {
    SCOPED_TRACE(output);
    EXPECT_EQ(failure(kFixtures / "scene.splat", dir_ / output),
              "RAD export replaces only regular files; the output exists and is not one.");
  }
  EXPECT_TRUE(fs::is_fifo(dir_ / "out.rad"));
  EXPECT_TRUE(fs::is_directory(dir_ / "folder.rad"));

  // A conversion onto its own input, by name or through a link, leaves the input alone.
  fs::copy_file(kFixtures / "scene.splat", dir_ / "scene.splat");
  fs::create_hard_link(dir_ / "scene.splat", dir_ / "link.splat");
  const std::vector<std::uint8_t> before = readBytes(dir_ / "scene.splat");
  for (const char* output : {"scene.splat", "link.splat"}) {
    SCOPED_TRACE(output);
    EXPECT_EQ(failure(dir_ / "scene.splat", dir_ / output),
              "RAD export will not write over its own input.");
    EXPECT_EQ(readBytes(dir_ / "scene.splat"), before);
  }

  // Output names up to the file system's limit of 255 bytes, the temporary name beside them
  // included.
  for (const std::size_t length : {237u, 244u, 255u}) {
    SCOPED_TRACE(length);
    const std::string name = std::string(length - 4, 'n') + ".rad";
    EXPECT_EQ(convert(kFixtures / "scene.splat", dir_ / name), kCPURoad);
    EXPECT_GT(fs::file_size(dir_ / name), 0u);
    fs::remove(dir_ / name);
  }
  EXPECT_EQ(folderNames(), (std::vector<std::string>{"folder.rad", "in.splat", "link.splat",
                                                     "out.rad", "scene.splat"}));
}

// A finite but huge centre or scale would overflow the merges into levels of detail; from 1e9 on
// such a splat is left out like one with a value that is not finite, and the rest converts.
// Values just below the bound convert.
TEST_F(RADExport, SplatsBeyondTheUsableMagnitudeAreLeftOut) {
  const std::vector<std::uint8_t> base = readBytes(kFixtures / "scene.splat");
  const auto records = static_cast<std::int64_t>(base.size() / 32);
  const struct {
    const char* name;
    std::size_t offset;  // within record 3
    float value;
    std::int64_t leaves;
    bool transparent = false;  // the native build keeps none: the fallback tree runs
  } cases[] = {
      {"centre 2e19", 0, 2e19f, records - 1},
      {"centre -1e9", 4, -1e9f, records - 1},
      {"scale 2e9", 16, 2e9f, records - 1},
      {"centre 9e8", 8, 9e8f, records},
      {"centre 2e19, fallback tree", 0, 2e19f, records - 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> splats = base;
    std::memcpy(&splats[32 * 3 + c.offset], &c.value, 4);
    if (c.transparent) {
      for (std::size_t at = 0; at < splats.size(); at += 32) splats[at + 27] = 0;
    }
    writeBytes(dir_ / "in.splat", splats);
    const std::vector<double> fallbackRoad{0.02, 0.08, 0.1, 0.55, 0.76, 0.95, 1.0};
    EXPECT_EQ(convert(dir_ / "in.splat", dir_ / "out.rad"), c.transparent ? fallbackRoad : kCPURoad);
    const std::vector<std::uint8_t> file = readBytes(dir_ / "out.rad");
    const RADSplatValues v = decodeRADContainerValues(file, 1 << 20, true);
    for (const auto* values : {&v.centers, &v.scales, &v.rotations, &v.colors, &v.opacities}) {
      for (const float x : *values) ASSERT_TRUE(std::isfinite(x));
    }
    const RADDecodedScene scene = decodeRADContainer(file, 1 << 20, true);
    std::int64_t leaves = 0;
    for (const auto& node : *scene.lodNodes) leaves += node.childCount == 0;
    EXPECT_EQ(leaves, c.leaves);
  }
}

// The outside tool's reading of the same .splat file (scene.splat.csv) against the leaves of our
// RAD file: positions exact, the rest within the quantisation steps (rotations differ by the
// tool's other byte centring, so they are left out).
TEST_F(RADExport, LeavesAgreeWithTheOutsideToolsReading) {
  convert(kFixtures / "scene.splat", dir_ / "scene.rad");
  const auto file = readBytes(dir_ / "scene.rad");
  const RADSplatValues v = decodeRADContainerValues(file, 1 << 20, true);
  std::ifstream csv(kFixtures / "scene.splat.csv");
  std::string line;
  std::getline(csv, line);
  int rows = 0;
  while (std::getline(csv, line)) {
    std::vector<double> f;
    std::stringstream fields(line);
    for (std::string cell; std::getline(fields, cell, ',');) f.push_back(std::stod(cell));
    ASSERT_EQ(f.size(), 14u);
    std::int64_t match = -1;
    for (std::int64_t i = 0; i < v.count; ++i) {
      if (v.childCounts[i] == 0 && v.centers[3 * i] == static_cast<float>(f[0]) &&
          v.centers[3 * i + 1] == static_cast<float>(f[1]) && v.centers[3 * i + 2] == static_cast<float>(f[2])) {
        match = i;
      }
    }
    ASSERT_GE(match, 0) << line;
    for (int a = 0; a < 3; ++a) {
      EXPECT_NEAR(std::log(v.scales[3 * match + a]), f[3 + a], 21.0 / 254) << line;
      EXPECT_NEAR(v.colors[3 * match + a], 0.5 + 0.2820948 * f[6 + a], 1.0 / 255 + 1e-3) << line;
    }
    EXPECT_NEAR(v.opacities[match], 1 / (1 + std::exp(-f[9])), 2.0 / 255 + 1e-3) << line;
    ++rows;
  }
  EXPECT_EQ(rows, 32);
}

}  // namespace
}  // namespace nimbrel

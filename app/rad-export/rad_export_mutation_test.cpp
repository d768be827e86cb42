// The export's PLY reader and the RAD reader meet damaged files: every fixture, damaged in fixed,
// seeded ways. A reader may refuse the bytes with its own error; it must not crash, read out of
// bounds or ask for memory the bytes cannot justify. PLY mutants that still decode go on through
// the native LOD build and RADMaker, so odd but finite values reach them too. The sanitizer build
// (scripts/test-sanitized) runs this with AddressSanitizer, UndefinedBehaviorSanitizer and an
// allocation ceiling. Each reader given only what a header declares (as files are read) must read
// what it reads from the whole bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <random>

#include "app/formats/file_bytes.h"
#include "app/formats/ksplat_sections.h"
#include "app/platform/errors/platform_error.h"
#include "app/rad-export/rad_export_errors.h"
#include "app/rad-export/rad_export_test_support.h"
#include "app/rad-export/rad_maker.h"
#include "app/rad-export/rad_native_bridge.h"
#include "app/rad-export/rad_lod_container_writer.h"
#include "app/rad-export/rad_lod_tree_builder.h"
#include "app/rad-export/rad_ply_decoder.h"
#include "app/rad-export/rad_sog_ksplat_readers.h"
#include "app/rad/rad_chunk_source.h"
#include "app/rad/rad_paged_reading.h"
#include "app/rad/rad_reader.h"

namespace nimbrel {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

constexpr int kFlipMutants = 600;
constexpr int kTruncations = 48;

class BytesSource : public RADChunkSource {
 public:
  explicit BytesSource(const Bytes& bytes) : bytes_(bytes) {}
  std::int64_t length() const override { return static_cast<std::int64_t>(bytes_.size()); }
  std::vector<std::uint8_t> read(std::int64_t offset, std::int64_t count) override {
    if (!radRangeInBounds(offset, count, length())) throw PlatformError("RAD", 73, "RAD: read out of range");
    return {bytes_.begin() + offset, bytes_.begin() + offset + count};
  }
  void cancel() override {}

 private:
  const Bytes& bytes_;
};

std::string asText(const void* data, std::size_t size) { return {static_cast<const char*>(data), size}; }

// A conversion reader's scene as text, for comparing two reads: every value of every splat.
std::string sceneText(const RADReadScene& scene) {
  std::string out = std::to_string(scene.shDegree) + " ";
  for (const RADSplat& s : scene.splats) {
    out += asText(s.center.data(), sizeof s.center) + asText(&s.opacity, sizeof s.opacity) +
           asText(s.rgb.data(), sizeof s.rgb) + asText(s.scale.data(), sizeof s.scale) +
           asText(s.quat.data(), sizeof s.quat) + asText(s.sh1.data(), sizeof s.sh1) +
           asText(s.sh2.data(), sizeof s.sh2) + asText(s.sh3.data(), sizeof s.sh3);
  }
  return out;
}

template <typename Read>
std::string outcome(Read read) {
  try {
    return read();
  } catch (const std::exception& e) {
    return e.what();
  }
}

std::string radOutcome(std::span<const std::uint8_t> bytes) {
  return outcome([&] {
    const RADDecodedScene d = decodeRADContainer(bytes, 1 << 16, true);
    std::string out = asText(d.splats.data(), d.splats.size() * sizeof(Splat)) + std::to_string(d.shDegree) + " " +
                      std::to_string(d.nonFiniteSplats);
    if (d.shCoefficients) out += asText(d.shCoefficients->data(), d.shCoefficients->size() * sizeof(float));
    if (d.lodNodes) out += asText(d.lodNodes->data(), d.lodNodes->size() * sizeof(CompactLodNode));
    return out;
  });
}

std::string plyOutcome(std::span<const std::uint8_t> bytes) {
  return outcome([&] { return sceneText(RADPLYDecoder::decode(bytes)); });
}

std::string ksplatOutcome(std::span<const std::uint8_t> bytes) {
  return outcome([&] { return sceneText(readKSplatBytes(bytes)); });
}

// What FileBytes holds of a file (its header, then what that declares) reads as the whole file:
// the same scene or the same error, however the bytes are damaged.
void expectDeclaredPartReadsAsWhole(const Bytes& bytes, const DeclaredBytes& declared,
                                    std::string (*read)(std::span<const std::uint8_t>)) {
  const std::span<const std::uint8_t> part = declaredPart(bytes, declared);
  if (part.size() < bytes.size()) {
    EXPECT_EQ(read(part), read(bytes));
  }
}

void readRAD(const Bytes& bytes) {
  expectDeclaredPartReadsAsWhole(bytes, radDeclaredBytes, radOutcome);
  try {
    readRADHeader(bytes);
  } catch (const PlatformError&) {
  }
  try {
    decodeRADContainer(bytes, 1 << 16, true);
  } catch (const PlatformError&) {
  }
  try {
    BytesSource source(bytes);
    const RADMetadataRead m = readRADMetadata(source);
    const auto chunks = std::min<std::int64_t>(static_cast<std::int64_t>(m.meta.chunks.size()), 4);
    for (std::int64_t c = 0; c < chunks; ++c) decodeRADChunkPaged(source, m.meta, m.chunksStart, c);
  } catch (const PlatformError&) {
  }
}

void readPLY(const Bytes& bytes) {
  expectDeclaredPartReadsAsWhole(bytes, RADPLYDecoder::declaredBytes, plyOutcome);
  RADReadScene scene;
  try {
    scene = RADPLYDecoder::decode(bytes);
  } catch (const RADArtifactError&) {
    return;
  }
  try {
    RADMakerScene maker;
    maker.nativeSH0 = buildNativeLOD(scene.splats, scene.shDegree);
    maker.lodTree = true;
    maker.chunkSize = 16;
    readRAD(RADMaker{}.encode(maker).data);
  } catch (const RADNativePipelineError&) {
  } catch (const RADMakerError&) {
  }
}

// The SOG and KSplat readers refuse with their own errors; what they accept goes through the
// fallback tree and writer, which must cope with any finite values.
void readSOGOrKSplat(const Bytes& bytes, bool sog) {
  if (!sog) expectDeclaredPartReadsAsWhole(bytes, ksplatDeclaredBytes, ksplatOutcome);
  RADReadScene scene;
  try {
    scene = sog ? readSOGBytes(bytes) : readKSplatBytes(bytes);
  } catch (const RADArtifactError&) {
    return;
  } catch (const PlatformError&) {
    return;
  } catch (const SOGError&) {
    return;
  }
  try {
    readRAD(RADLodContainerWriter::write(RADLodTreeBuilder::build(scene.splats), scene.shDegree, true));
  } catch (const RADArtifactError&) {
  }
}

void mutateAndRead(const Bytes& original, std::uint32_t seed, const std::function<void(const Bytes&)>& read) {
  std::mt19937 rng(seed);
  for (int m = 0; m < kFlipMutants && !original.empty(); ++m) {
    Bytes mutant = original;
    const int flips = 1 + static_cast<int>(rng() % 4);
    for (int f = 0; f < flips; ++f) {
      // Half the flips land in the first 512 bytes, where the header and metadata decide most.
      const std::size_t span = (rng() & 1) ? std::min<std::size_t>(512, mutant.size()) : mutant.size();
      mutant[rng() % span] ^= static_cast<std::uint8_t>(1 + rng() % 255);
    }
    read(mutant);
  }
  for (int t = 0; t < kTruncations; ++t) {
    read(Bytes(original.begin(), original.begin() + original.size() * t / kTruncations));
  }
}

std::vector<fs::path> fixtures(const char* folder, const char* extension) {
  std::vector<fs::path> paths;
  for (const auto& e : fs::directory_iterator(fs::path(NIMBREL_SOURCE_DIR) / "testdata" / folder)) {
    if (e.path().extension() == extension) paths.push_back(e.path());
  }
  std::sort(paths.begin(), paths.end());  // a fixed order, so seeds meet the same files
  return paths;
}

TEST(ExportMutation, PLYFixturesDamagedEveryWay) {
  auto paths = fixtures("formats", ".ply");
  // The compressed layout with all three SH bands, so the compressed reader meets every section.
  for (const auto& p : fixtures("rad-export", ".ply")) paths.push_back(p);
  ASSERT_GE(paths.size(), 3u);
  std::uint32_t seed = 100;
  for (const auto& path : paths) {
    SCOPED_TRACE(path.filename().string());
    mutateAndRead(readBytes(path), seed++, readPLY);
  }
  SCOPED_TRACE("trainer layout");
  mutateAndRead(makeTrainerLayoutPLY(24, 1, 3), seed++, readPLY);
}

TEST(ExportMutation, SOGAndKSplatFixturesDamagedEveryWay) {
  std::uint32_t seed = 300;
  for (const char* extension : {".sog", ".ksplat"}) {
    const bool sog = std::string(extension) == ".sog";
    auto paths = fixtures("formats", extension);
    ASSERT_GE(paths.size(), 1u);
    for (const auto& path : paths) {
      SCOPED_TRACE(path.filename().string());
      const Bytes original = readBytes(path);
      mutateAndRead(original, seed++, [sog](const Bytes& b) { readSOGOrKSplat(b, sog); });
      if (sog) continue;
      // Damage aimed at the first section header, where the counts and sizes live.
      std::mt19937 rng(seed++);
      for (int m = 0; m < 400; ++m) {
        Bytes mutant = original;
        mutant[4096 + rng() % 44] ^= static_cast<std::uint8_t>(1 + rng() % 255);
        readSOGOrKSplat(mutant, false);
      }
    }
  }
}

TEST(ExportMutation, RADFixturesDamagedEveryWay) {
  auto paths = fixtures("rad", ".rad");
  ASSERT_GE(paths.size(), 2u);
  std::uint32_t seed = 200;
  for (const auto& path : paths) {
    SCOPED_TRACE(path.filename().string());
    mutateAndRead(readBytes(path), seed++, readRAD);
  }
  // Several chunks, so chunk offsets and the paged reads meet damage too.
  const auto scene = RADPLYDecoder::decode(makeTrainerLayoutPLY(40, 2, 9));
  RADMakerScene maker;
  maker.nativeSH0 = buildNativeLOD(scene.splats, scene.shDegree);
  maker.chunkSize = 16;
  SCOPED_TRACE("multi-chunk");
  mutateAndRead(RADMaker{}.encode(maker).data, seed++, readRAD);
}

}  // namespace
}  // namespace nimbrel

// Every fixture, damaged in fixed, seeded ways, goes through every reader of this folder. A reader
// may refuse the bytes with its own error; it must not crash, hang, read out of bounds or ask for
// memory the bytes cannot justify, and given only what the header declares (as files are read) it
// must read what it reads from the whole. The sanitizer build (scripts/test-sanitized) runs this with
// AddressSanitizer and UndefinedBehaviorSanitizer and an allocation ceiling.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "app/formats/dot_splat_record.h"
#include "app/formats/file_bytes.h"
#include "app/formats/ksplat.h"
#include "app/formats/ksplat_sections.h"
#include "app/formats/ply_decode_params.h"
#include "app/formats/ply_header.h"
#include "app/formats/sog.h"
#include "app/formats/splat_file_kind.h"
#include "app/formats/spz.h"
#include "app/formats/zip_test_support.h"
#include "app/splat/pack_splat.h"
#include "app/splat/spz_test_support.h"

namespace nimbrel {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr int kFlipMutants = 1000;
constexpr int kTruncations = 64;

std::vector<std::filesystem::path> binaryFixtures() {
  std::vector<std::filesystem::path> paths;
  for (const auto& entry :
       std::filesystem::directory_iterator(std::string(NIMBREL_SOURCE_DIR) + "/testdata/formats")) {
    const std::string ext = entry.path().extension().string();
    if (ext == ".csv" || ext == ".md" || ext == ".mjs") continue;
    paths.push_back(entry.path());
  }
  std::sort(paths.begin(), paths.end());  // a fixed order, so seeds meet the same files
  return paths;
}

Bytes readFile(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), {}};
}

// The splat values a decoded cloud hands to the packer, so garbage reaches it too.
void packCloud(const GaussianCloud& cloud) {
  for (std::int64_t i = 0; i < cloud.numPoints; ++i) {
    const auto& r = cloud.rotationsXYZ[i];
    const auto& s = cloud.scalesExp[i];
    const auto& c = cloud.colorsU8[i];
    packSplat(cloud.positions[i], {std::exp(s[0]), std::exp(s[1]), std::exp(s[2])},
              {r[0], r[1], r[2], 1.0f}, {c[0] / 255.0f, c[1] / 255.0f, c[2] / 255.0f},
              cloud.alphasU8[i] / 255.0f);
  }
}

std::string asText(const void* data, std::size_t size) { return {static_cast<const char*>(data), size}; }

// What the KSplat reader makes of `bytes`: its splats and SH, or its error.
std::string ksplatOutcome(std::span<const std::uint8_t> bytes) {
  try {
    const KSplatHeader header = parseKSplatHeader(bytes);
    const KSplatDecoded d = decodeKSplat(bytes, header, header.splatCount);
    return asText(d.splats.data(), d.splats.size() * sizeof(Splat)) + std::to_string(d.shDegree) +
           asText(d.shCoefficients.data(), d.shCoefficients.size() * sizeof(float));
  } catch (const PlatformError& e) {
    return e.what();
  }
}

// What the GPU PLY decoders take of `bytes`: the header's sections when the file holds them, or
// why not.
std::string plyOutcome(std::span<const std::uint8_t> bytes) {
  try {
    const PLYHeaderInfo header = parsePLYHeader(bytes);
    if (const auto problem = validatePLYDataSections(bytes.size(), header)) {
      return "problem " + std::to_string(static_cast<int>(*problem));
    }
    return "holds its sections";
  } catch (const PLYError& e) {
    return e.what();
  }
}

// What FileBytes holds of a file (its header, then what that declares) reads as the whole file:
// the same splats or the same error, however the bytes are damaged.
void expectDeclaredPartReadsAsWhole(const Bytes& bytes, const DeclaredBytes& declared,
                                    std::string (*outcome)(std::span<const std::uint8_t>)) {
  const std::span<const std::uint8_t> part = declaredPart(bytes, declared);
  if (part.size() < bytes.size()) {
    EXPECT_EQ(outcome(part), outcome(bytes));
  }
}

// Runs every reader on `bytes`; only the readers' own errors may come out.
void readEverything(const Bytes& bytes) {
  const std::size_t sniff = std::min<std::size_t>(bytes.size(), 4096);
  detectSplatFileKind(std::span<const std::uint8_t>(bytes.data(), sniff));
  try {
    parsePLYHeader(bytes);
  } catch (const PLYError&) {
  }
  try {
    packCloud(parseSPZ(gunzipData(bytes)));
  } catch (const SPZError&) {
  }
  try {
    packCloud(parseSPZ(bytes));
  } catch (const SPZError&) {
  }
  try {
    const SimpleZipArchive archive(bytes);
    for (const auto& [name, entry] : archive.entriesByName) archive.readEntry(name);
  } catch (const SOGError&) {
  }
  try {
    loadSOGMeta(bytes);
    const SOGDecoded d = decodeSOG(bytes, std::numeric_limits<std::int64_t>::max());
    for (std::int64_t i = 0; i < d.count; ++i) {
      packSplat({d.centers[3 * i], d.centers[3 * i + 1], d.centers[3 * i + 2]},
                {d.scales[3 * i], d.scales[3 * i + 1], d.scales[3 * i + 2]},
                {d.quats[4 * i], d.quats[4 * i + 1], d.quats[4 * i + 2], d.quats[4 * i + 3]},
                {d.rgbs[3 * i], d.rgbs[3 * i + 1], d.rgbs[3 * i + 2]}, d.alphas[i]);
    }
  } catch (const SOGError&) {
  }
  try {
    const KSplatHeader header = parseKSplatHeader(bytes);
    decodeKSplat(bytes, header, header.splatCount);
  } catch (const PlatformError&) {
  }
  for (std::int64_t offset = 0;; offset += kDotSplatRecordSize) {
    const auto record = decodeDotSplatRecord(bytes, offset, offset / kDotSplatRecordSize);
    if (!record) break;
    const DotSplatValues v = dotSplatValues(*record);
    packSplat(v.position, v.scale, v.rotation, v.color, v.opacity);
  }
}

// Seeded damage: flips of 1 to 4 bytes, and cuts at spread-out lengths plus every short length.
void mutateAndRead(const Bytes& original, std::uint32_t seed,
                   const std::function<void(const Bytes&)>& read) {
  std::mt19937 rng(seed);
  for (int m = 0; m < kFlipMutants && !original.empty(); ++m) {
    Bytes mutant = original;
    const int flips = 1 + static_cast<int>(rng() % 4);
    for (int f = 0; f < flips; ++f) {
      // Half the flips land in the first 64 bytes, where headers decide the most.
      const std::size_t span = (rng() & 1) ? std::min<std::size_t>(64, mutant.size()) : mutant.size();
      mutant[rng() % span] ^= static_cast<std::uint8_t>(1 + rng() % 255);
    }
    read(mutant);
  }
  for (int t = 0; t < kTruncations; ++t) {
    read(Bytes(original.begin(), original.begin() + original.size() * t / kTruncations));
  }
  for (std::size_t length = 0; length < std::min<std::size_t>(40, original.size()); ++length) {
    read(Bytes(original.begin(), original.begin() + length));
  }
}

TEST(Mutation, EveryFixtureDamagedEveryWay) {
  const auto fixtures = binaryFixtures();
  ASSERT_GE(fixtures.size(), 7u);
  std::uint32_t seed = 1;
  for (const auto& path : fixtures) {
    SCOPED_TRACE(path.filename().string());
    const Bytes original = readFile(path);
    mutateAndRead(original, seed++, readEverything);
    // The same damage given only what the header declares, as a file of its kind is read.
    if (path.extension() == ".ply") {
      mutateAndRead(original, seed - 1, [](const Bytes& damaged) {
        expectDeclaredPartReadsAsWhole(damaged, plyDeclaredBytes, plyOutcome);
      });
    } else if (path.extension() == ".ksplat") {
      mutateAndRead(original, seed - 1, [](const Bytes& damaged) {
        expectDeclaredPartReadsAsWhole(damaged, ksplatDeclaredBytes, ksplatOutcome);
      });
    }

    // Damage inside a zip archive's entries, zipped again with true CRCs, so the SOG decoder (not
    // the checksum) meets the damage: one entry at a time.
    try {
      const SimpleZipArchive archive(original);
      std::vector<std::string> names;
      for (const auto& [name, entry] : archive.entriesByName) names.push_back(name);
      std::sort(names.begin(), names.end());
      for (const std::string& damagedName : names) {
        mutateAndRead(archive.readEntry(damagedName), seed++, [&](const Bytes& damaged) {
          std::vector<ziptest::Entry> entries;
          for (const std::string& name : names) {
            entries.push_back({name, name == damagedName ? damaged : archive.readEntry(name), 0,
                               {}, {}, {}, {}, {}});
          }
          readEverything(ziptest::makeZip(entries));
        });
      }
    } catch (const SOGError&) {
    }

    // Damage behind the wrapper too: mutate the inflated SPZ and wrap it again, so the parser
    // (not the checksum) meets the damage and the inflate bound meets lying headers.
    Bytes inflated;
    try {
      inflated = gunzipData(original);
    } catch (const SPZError&) {
      continue;
    }
    mutateAndRead(inflated, seed++, [](const Bytes& damaged) {
      readEverything(damaged);
      readEverything(spztest::gzip(damaged));
    });
  }
}

}  // namespace
}  // namespace nimbrel

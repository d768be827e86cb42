/*
 * Decodes two container formats into the same splat list. A SOG archive is decoded whole into flat
 * arrays, which a loop then slices per splat; KSplat sections are walked, and a callback appends
 * each splat as it is met. On both routes a splat has its scales floored, its quaternion
 * normalized and its values rounded before it is stored. KSplat header and walk failures are
 * reworded into one error type through fail, while errors of the SOG decode pass through
 * untouched.
 */
#include "app/rad-export/rad_sog_ksplat_readers.h"

#include <algorithm>
#include <limits>
#include <string>

#include "app/formats/file_bytes.h"
#include "app/formats/ksplat.h"
#include "app/formats/ksplat_sections.h"
#include "app/formats/sog.h"
#include "app/rad-export/rad_export_errors.h"
#include "app/splat/splat_scene_point.h"

namespace nimbrel {

namespace {

// NaN becomes 1: the minimum with 1 is taken first, then negative values become 0.
float clampUnit(float v) {
  // NaN fails the comparison and so takes the 1 branch. Otherwise 1.7 gives 1 and -0.2 gives 0.
  const float upper = v < 1.0f ? v : 1.0f;
  return upper < 0.0f ? 0.0f : upper;
}

// The noreturn promise is what lets the switches below go without breaks: if this could return,
// one case would run on into the next message.
[[noreturn]] void fail(const std::string& message) { throw RADArtifactError::invalidRADInput(message); }

// Translates the parser's numeric codes into messages; a code without a case is rethrown as it
// came. The messages for codes 2 and 3 index the bytes directly, so those codes must mean that the
// input reaches that far.
KSplatHeader readHeader(std::span<const std::uint8_t> bytes) {
  try {
    return parseKSplatHeader(bytes);
  } catch (const PlatformError& e) {
    switch (e.code()) {
      case 1: fail("KSplat file is too small: " + ksplatShortFileReason(bytes.size()) + ".");
      case 2:
        fail("Unsupported KSplat version " + std::to_string(bytes[0]) + "." + std::to_string(bytes[1]) + ".");
      case 3: fail("Unsupported KSplat compression level " + std::to_string(bytes[20] | (bytes[21] << 8)) + ".");
      case 4: fail("KSplat scene has no splats.");
      default: throw;
    }
  }
}

}  // namespace

RADReadScene readSOGFile(const std::filesystem::path& path) {
  const OpenedFile file(path.string());
  return readSOGArchive(SimpleZipArchive(file));
}

RADReadScene readSOGBytes(std::span<const std::uint8_t> bytes) { return readSOGArchive(SimpleZipArchive(bytes)); }

RADReadScene readSOGArchive(const SimpleZipArchive& archive) {
  // Every splat the file declares: the decode weighs the images first, as loadSOGMeta would.
  const RADSOGDecoded d = decodeSOG(archive, std::numeric_limits<std::int64_t>::max());
  RADReadScene scene;
  scene.shDegree = d.shDegree;
  scene.splats.reserve(static_cast<std::size_t>(d.count));
  // Each array has its own stride: splat 2 starts at 6 in centers, rgbs and scales, at 8 in quats
  // and at 18 in sh1.
  for (std::int64_t i = 0; i < d.count; ++i) {
    RADSplat s;
    std::copy_n(d.centers.begin() + 3 * i, 3, s.center.begin());
    s.opacity = clampUnit(d.alphas[i]);
    for (int c = 0; c < 3; ++c) s.rgb[c] = clampUnit(d.rgbs[3 * i + c]);
    s.scale = sanitizedScales({d.scales[3 * i], d.scales[3 * i + 1], d.scales[3 * i + 2]});
    s.quat = normalizedQuaternion(std::span<const float>(d.quats.data() + 4 * i, 4));
    // A band is present or absent for the archive as a whole, so the splats of one scene all carry
    // the same flags.
    if (d.sh1) {
      std::copy_n(d.sh1->begin() + 9 * i, 9, s.sh1.begin());
      s.hasSH1 = true;
    }
    if (d.sh2) {
      std::copy_n(d.sh2->begin() + 15 * i, 15, s.sh2.begin());
      s.hasSH2 = true;
    }
    if (d.sh3) {
      std::copy_n(d.sh3->begin() + 21 * i, 21, s.sh3.begin());
      s.hasSH3 = true;
    }
    scene.splats.push_back(roundedToHalfPrecision(s));
  }
  return scene;
}

RADReadScene readKSplatFile(const std::filesystem::path& path) {
  const FileBytes file(path.string(), ksplatDeclaredBytes);
  return readKSplatBytes(file.bytes());
}

RADReadScene readKSplatBytes(std::span<const std::uint8_t> bytes) {
  const KSplatHeader header = readHeader(bytes);
  RADReadScene scene;
  // The header's count is only a hint: the bytes bound what can be reserved.
  scene.splats.reserve(static_cast<std::size_t>(
      std::min<std::int64_t>(header.splatCount, ksplatReachableSplats(bytes, header))));
  // The SH values of a splat hold the bands one after another, 9, 15 and 21 floats long, which
  // puts their starts at 0, 9 and 24.
  static constexpr int kBandStart[3] = {0, 9, 24};
  static constexpr int kPerChannel[3] = {3, 5, 7};
  try {
    walkKSplatSections(bytes, header, [&](const KSplatSplatValues& v) {
      RADSplat s;
      s.center = v.position;
      s.scale = sanitizedScales(v.scale);
      const auto& q = v.rotationWXYZ;
      // The file's order is w first, while normalizedQuaternion and RADSplat keep w last.
      s.quat = normalizedQuaternion(std::array<float, 4>{q[1], q[2], q[3], q[0]});
      s.rgb = splat::SplatScenePoint::Color::linearUInt8({v.rgba[0], v.rgba[1], v.rgba[2]}).linearFloatValue();
      s.opacity = splat::SplatScenePoint::Opacity::linearUInt8(v.rgba[3]).linearFloatValue();
      std::array<float*, 3> bands{s.sh1.data(), s.sh2.data(), s.sh3.data()};
      std::array<bool*, 3> present{&s.hasSH1, &s.hasSH2, &s.hasSH3};
      // A degree of 0 leaves all flags unset. The degree must not pass 3, the length of the tables
      // indexed here.
      for (int b = 0; b < v.shDegree; ++b) {
        const int K = kPerChannel[b];
        for (int c = 0; c < 3; ++c) {
          // The source lists a band channel by channel, the target as r, g, b triplets. In band 2
          // (b = 1, K = 5), green coefficient 2 is read from 9 + 5 + 2 = 16 and written to sh2[7].
          for (int j = 0; j < K; ++j) bands[b][3 * j + c] = v.sh[kBandStart[b] + c * K + j];
        }
        *present[b] = true;
      }
      // Sections may differ in degree, so the scene's degree is only the largest; the flags of a
      // splat tell which bands it has.
      scene.shDegree = std::max(scene.shDegree, v.shDegree);
      scene.splats.push_back(roundedToHalfPrecision(s));
      return true;
    });
  } catch (const KSplatWalkError& e) {
    switch (e.failure) {
      case KSplatWalkFailure::sectionTableTruncated: fail("KSplat section table is truncated.");
      case KSplatWalkFailure::sectionPayloadTruncated: fail("KSplat section payload is truncated.");
      case KSplatWalkFailure::readOutOfBounds: fail("KSplat read out of bounds.");
      case KSplatWalkFailure::sectionSizesDisagree:
        fail("KSplat section sizes do not match the compression level.");
    }
    // Reached only by a failure value that has no case above, since each case throws.
    throw;
  }
  return scene;
}

}  // namespace nimbrel

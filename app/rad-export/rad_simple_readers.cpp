/*
 * Builds splats one at a time from raw records or from an already parsed cloud, and gives both
 * inputs the same treatment: scales are floored, the quaternion is normalized, and the splat is
 * rounded to half precision as the last step before it is stored. The record route runs from file
 * to bytes to records and throws at the first one it cannot decode, so no partial scene is
 * returned. Input order is kept, so splat i comes from record or point i.
 */
#include "app/rad-export/rad_simple_readers.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "app/formats/dot_splat_record.h"
#include "app/formats/file_bytes.h"
#include "app/rad-export/rad_export_errors.h"
#include "app/splat/splat_scene_point.h"

namespace nimbrel {

RADReadScene readDotSplatFile(const std::filesystem::path& path) {
  const FileBytes file(path.string());
  if (const auto reason = dotSplatCutShortReason(path.filename().string(), file.bytes().size())) {
    throw RADArtifactError::invalidRADInput(*reason);
  }
  return readDotSplatBytes(file.bytes());
}

RADReadScene readDotSplatBytes(std::span<const std::uint8_t> bytes) {
  // The size test is needed beside the remainder test: a length of 0 leaves no remainder and would
  // otherwise pass as a scene without splats.
  if (bytes.size() < kDotSplatRecordSize || bytes.size() % kDotSplatRecordSize != 0) {
    throw RADArtifactError::invalidRADInput("Dot splat file has an invalid byte length.");
  }
  const auto n = static_cast<std::int64_t>(bytes.size() / kDotSplatRecordSize);
  RADReadScene scene;
  scene.splats.reserve(n);
  for (std::int64_t i = 0; i < n; ++i) {
    const auto record = decodeDotSplatRecord(bytes, i * kDotSplatRecordSize, i);
    if (!record) {
      throw RADArtifactError::invalidRADInput("Dot splat point " + std::to_string(i) +
                                              " could not be decoded.");
    }
    RADSplat s;
    s.center = record->position;
    const auto& c = record->color;
    s.opacity = splat::SplatScenePoint::Opacity::linearUInt8(c[3]).linearFloatValue();
    s.rgb = splat::SplatScenePoint::Color::linearUInt8({c[0], c[1], c[2]}).linearFloatValue();
    s.scale = sanitizedScales(record->scale);
    const auto& b = record->rotation;  // w first in the file
    // Rotation bytes are centred on 128 and reordered so that w comes last. Bytes 255, 128, 128,
    // 128 give w = 127 and x = y = z = 0, the identity once normalized.
    std::array<float, 4> q{b[1] - 128.0f, b[2] - 128.0f, b[3] - 128.0f, b[0] - 128.0f};
    const float length = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
    // Four bytes of 128 give length 0, and dividing by it would turn the components into NaN.
    if (length == 0.0f) {
      q = {0, 0, 0, 1};
    } else {
      for (float& v : q) v /= length;
    }
    // The length is already 1 here; this call still matters for the sign, since it negates a
    // quaternion whose w is negative.
    s.quat = normalizedQuaternion(q);
    scene.splats.push_back(roundedToHalfPrecision(s));
  }
  return scene;
}

std::optional<std::vector<float>> flattenedSHBand(std::span<const std::array<float, 3>> triplets,
                                                  std::size_t from, std::size_t to) {
  // The from > to test also keeps the unsigned subtraction in the reserve below from wrapping
  // round.
  if (from == to || to > triplets.size() || from > to) return std::nullopt;
  std::vector<float> out;
  out.reserve(3 * (to - from));
  for (std::size_t i = from; i < to; ++i) out.insert(out.end(), triplets[i].begin(), triplets[i].end());
  return out;
}

RADReadScene splatsFromGaussianCloud(const GaussianCloud& cloud) {
  RADReadScene scene;
  scene.shDegree = std::min(cloud.shDegree, 3);
  scene.splats.reserve(cloud.numPoints);
  const std::size_t perPoint = cloud.shDegree == 0   ? 0
                               : cloud.shDegree == 1 ? 3
                               : cloud.shDegree == 2 ? 8
                                                     : 15;
  for (std::int64_t i = 0; i < cloud.numPoints; ++i) {
    RADSplat s;
    s.center = cloud.positions[i];
    s.rgb = splat::SplatScenePoint::Color::linearUInt8(cloud.colorsU8[i]).linearFloatValue();
    s.opacity = splat::SplatScenePoint::Opacity::linearUInt8(cloud.alphasU8[i]).linearFloatValue();
    s.scale = sanitizedScales(splat::SplatScenePoint::Scale::exponent(cloud.scalesExp[i]).linearFloatValue());
    const auto& r = cloud.rotationsXYZ[i];
    // Only x, y and z are stored, so w follows from unit length: (0.6, 0, 0) gives 0.8. Rounding
    // can push the sum of squares just above 1, and the maximum with 0 keeps the root from
    // becoming NaN.
    const std::array<float, 4> q{r[0], r[1], r[2],
                                 std::sqrt(std::max(0.0f, 1 - r[0] * r[0] - r[1] * r[1] - r[2] * r[2]))};
    s.quat = normalizedQuaternion(q);
    if (cloud.shCoeffs && perPoint > 0) {
      // The points' triplets lie back to back, so at 8 per point the list of point 2 starts at
      // triplet 16.
      const std::span<const std::array<float, 3>> t(cloud.shCoeffs->data() + i * perPoint, perPoint);
      const std::size_t n = t.size();
      if (auto band = flattenedSHBand(t, 0, std::min<std::size_t>(n, 3))) {
        std::copy_n(band->begin(), std::min<std::size_t>(band->size(), 9), s.sh1.begin());
        s.hasSH1 = true;
      }
      if (n >= 8) {
        // With n at least 8 the range lies inside t, so the optional holds a value and can be
        // dereferenced unchecked. Its 5 triplets fill the 15 floats of sh2.
        auto band = flattenedSHBand(t, 3, 8);
        std::copy(band->begin(), band->end(), s.sh2.begin());
        s.hasSH2 = true;
      }
      if (n >= 15) {
        auto band = flattenedSHBand(t, 8, 15);
        std::copy(band->begin(), band->end(), s.sh3.begin());
        s.hasSH3 = true;
      }
    }
    // Rounding has to follow the band flags, because it skips a band whose flag is not set.
    scene.splats.push_back(roundedToHalfPrecision(s));
  }
  return scene;
}

}  // namespace nimbrel

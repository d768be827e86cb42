// The simplest conversion readers: .splat records and a decoded SPZ scene, into RADSplat values.
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "app/formats/spz.h"
#include "app/rad-export/rad_splat.h"
#include "app/tasks/cancel_token.h"

namespace nimbrel {

// What every conversion reader returns: the splats in file order and the file's SH degree.
struct RADReadScene {
  std::vector<RADSplat> splats;
  int shDegree = 0;
};

// Rows a reader decodes between two looks at its cancel: far below a second on a slow machine,
// and few enough looks that they cost nothing measurable.
inline constexpr std::int64_t kRADRowsBetweenCancelChecks = 65536;

// Whether row `i` starts a new stretch of rows, before which the reader looks at its cancel.
inline bool startsRADCancelStretch(std::int64_t i) {
  static_assert((kRADRowsBetweenCancelChecks & (kRADRowsBetweenCancelChecks - 1)) == 0);
  return (i & (kRADRowsBetweenCancelChecks - 1)) == 0;
}

// Reads a .splat file whole. Throws the read error, or RADArtifactError::invalidRADInput with
// dotSplatCutShortReason's words for a file that ends inside a record, or "Dot splat file has an
// invalid byte length." for an empty one.
RADReadScene readDotSplatFile(const std::filesystem::path& path);
// The same on bytes already in memory, which carry no name: "Dot splat file has an invalid byte
// length." for a length that is not a positive multiple of 32.
RADReadScene readDotSplatBytes(std::span<const std::uint8_t> bytes);

// A parsed SPZ scene (already in the app's axes) as RADSplat values. Never fails.
RADReadScene splatsFromGaussianCloud(const GaussianCloud& cloud);

// Triplets [from, to) of one point's SH list as r, g, b floats; nothing when from equals to or
// `to` passes the end.
std::optional<std::vector<float>> flattenedSHBand(std::span<const std::array<float, 3>> triplets,
                                                  std::size_t from, std::size_t to);

}  // namespace nimbrel

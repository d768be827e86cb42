// The value-level decode shared by the whole-file and the paged RAD reads: one chunk's property
// blocks become plain per-splat values (centres, scales, rotations, colours, opacities, SH bands,
// tree fields); packing into GPU records, SH layout and LOD nodes then work from these values.
// Keeping this step separate lets tests compare decoded values rather than packed records.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "app/rad/rad_codec.h"
#include "app/platform/errors/platform_error.h"
#include "app/rad/rad_records.h"
#include "app/splat/splat_records.h"

namespace nimbrel {

inline constexpr std::int64_t kRADMaxChunkSplats = 65536;
// The most bytes one chunk entry may name for a paged read, which fetches the chunk whole: 4 KiB
// for each of its at most 65,536 splats is far beyond any encoding's size.
inline constexpr std::int64_t kRADMaxChunkBytes = std::int64_t{256} << 20;

// Working arrays of `count` splats, splat-major, with the format's defaults: origin, unit scale,
// identity rotation (x, y, z, w), white, opacity 1, leaf.
struct RADSplatValues {
  std::int64_t count = 0;
  std::vector<float> centers;    // 3 per splat
  std::vector<float> scales;     // 3 per splat, linear
  std::vector<float> rotations;  // 4 per splat
  std::vector<float> colors;     // 3 per splat
  std::vector<float> opacities;  // 1 per splat
  std::vector<std::uint16_t> childCounts;  // empty unless the tree is wanted
  std::vector<std::uint32_t> childStarts;
  std::array<std::vector<float>, 3> shBands;  // sh1, sh2, sh3; empty until a chunk supplies one
};

RADSplatValues makeRADSplatValues(std::int64_t count, bool withTree);

// Decodes the properties of one chunk whose payload is `payload` (exactly P bytes) into `values`
// from splat `base` on. The chunk's own count drives every inflate and decode; only its first
// `keep` splats are stored (a chunk cut by a splat limit keeps its covered part). Inflation runs
// for every property, also for names that are then skipped, so a corrupt block always fails.
void decodeRADChunkProperties(std::span<const std::uint8_t> payload, const RADChunkMeta& chunk,
                              std::int64_t base, std::int64_t keep, bool withTree,
                              RADSplatValues& values);

// The splats of `values` that carry a value that is not finite (centre, scale, rotation, colour,
// opacity, any SH band present): how many, and the first one's index in `values` (-1 for none).
// A RAD writer never stores such a value (the encoders refuse them), so each is damage. A view
// leaves those splats out (packRADSplats) and says how many; a copy would pass the damage on.
struct RADNonFiniteSplats {
  std::int64_t count = 0;
  std::int64_t first = -1;
};
RADNonFiniteSplats findRADNonFiniteSplats(const RADSplatValues& values);

// The export's refusal of such damage: code 23, "RAD: N splat(s) have values that are not finite
// (splat i)", i the first one's index in the scene (`firstIndex` being the scene index of values'
// splat 0).
void checkRADValuesFinite(const RADSplatValues& values, std::int64_t firstIndex = 0);

// Checks a chunk's declared count before anything is sized from it: at most 65,536 splats and,
// for a chunk with a base inside the scene, no more than the scene has left. Code 20.
void checkRADChunkCount(const RADChunkMeta& chunk, std::int64_t sceneCount);

// Whether splat i is usable: every decoded value finite (centre, scale, rotation, colour, opacity,
// each SH band present) and its centre and scales below kSplatUsableMagnitude. The others draw
// nothing.
bool radSplatUsable(const RADSplatValues& values, std::int64_t i);

// Whether any splat of `values` is usable; stops at the first.
bool radAnySplatUsable(const RADSplatValues& values);

// A scene with splats none of which is usable would load as an empty view that claims success:
// code 22, "RAD: every splat has values that are not finite or beyond 1e9".
PlatformError radNoUsableSplatError();

// Throws radNoUsableSplatError when `values` holds splats and none of them is usable.
void checkRADSplatsUsable(const RADSplatValues& values);

// The highest SH band present (0..3).
int radSHDegree(const RADSplatValues& values);

// Per splat 3 x ((degree + 1)^2 - 1) floats with every band at its fixed place (sh1 at 0, sh2 at
// 9, sh3 at 24); a band no chunk supplied stays zero. Empty when the degree is 0.
std::vector<float> radSHCoefficients(const RADSplatValues& values, int degree);

// The renderer's records. A splat with a value that is not finite is the empty record, which
// draws nothing (packSplat itself drops absurd positions and scales, but would keep a colour or
// opacity that is not finite, and never sees SH); `nonFinite` is what findRADNonFiniteSplats
// found in `values`, so a scene without such splats is not searched twice.
std::vector<Splat> packRADSplats(const RADSplatValues& values, const RADNonFiniteSplats& nonFinite);

// One node per splat. A node whose children do not lie strictly after it and inside
// `nodeLimit` becomes a leaf, so no later walk of the tree can loop or read past the nodes.
// `firstIndex` is the scene index of values' splat 0.
std::vector<CompactLodNode> radLodNodes(const RADSplatValues& values, std::int64_t firstIndex,
                                        std::int64_t nodeLimit);

}  // namespace nimbrel

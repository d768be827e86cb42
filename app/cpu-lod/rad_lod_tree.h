// The tree builder behind rad_lod_build, in C++: clustering by growing cubic cells, moment-matched
// merges and the packed node order. Exposed apart from the C entry so tests can reach the pieces.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "app/cpu-lod/default_init_allocator.h"
#include "app/cpu-lod/rad_lod_build.h"

namespace nimbrel {

// The node arrays a successful build hands to the output owner, in packed order. The builder
// sizes them and then writes every value in parallel.
struct RadLodArrays {
  FillLaterVector<float> center, opacity, rgb, scale, quat;
  std::array<FillLaterVector<float>, 3> sh;  // bands 1..3 up to shDegree, else empty
  FillLaterVector<std::uint16_t> childCount;
  FillLaterVector<std::uint32_t> childStart;
  std::uint32_t shDegree = 0;
};

// Largest child run a node can name (16-bit child count).
inline constexpr std::uint32_t kRadLodMaxChildren = 65535;

// The caller's question "stop now?", asked between the build's passes and levels.
struct RadLodStopCheck {
  RadLodShouldStop shouldStop = nullptr;
  void* context = nullptr;
  // Told (with `context`) once the input is copied and read no more, so its owner can let it go.
  RadLodInputDone inputDone = nullptr;
};

// What a build ends with once its stop check answered yes; no std::exception, so no handler of
// failures takes it for one.
struct RadLodBuildStopped {};

// Fills `out` or returns false with the failure text in `message`. Allocation failures escape
// as std::bad_alloc, a stop as RadLodBuildStopped; the C entry turns them into statuses.
bool rad_lod_build_tree(const RadLodInput& input, float lodBase, RadLodArrays& out,
                        std::string& message, const RadLodStopCheck& stop = {});

// floor(value) as a signed 64-bit integer, saturated at both ends of the range; NaN gives 0.
std::int64_t saturatedFloorToInt64(float value);

// Knud Thomsen's approximation of an ellipsoid's surface area from its semi-axes.
float radLodEllipsoidArea(float a, float b, float c);

// The output opacity of a node: unchanged up to 1, above 1 the logarithmic squeeze capped at 2.
float radLodRemapOpacity(float opacity);

}  // namespace nimbrel

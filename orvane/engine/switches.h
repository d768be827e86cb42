// The engine's environment switches: strategy thresholds and path choices, plus profiling.
//
// Thresholds are read once per process (first use wins, thread-safe); the path switches are read at
// every use, so a test can flip them between steps. Tests reset the read-once values with
// resetEngineSwitchesForTesting().
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/compute/device.h"

namespace orvane {

// The number rule: unset or empty gives the default; otherwise strtoull's reading (leading blanks
// and a sign accepted, trailing text ignored); no digit or 0 gives the default; larger values are
// capped at `largest`.
std::uint64_t parseSwitchNumber(const char* text, std::uint64_t defaultValue, std::uint64_t largest);

// True when the variable is set and its first character is '0' (an empty value is not '0').
bool switchSetToZero(const char* name);

// Read once.
bool profilingEnabled();                      // ORVANE_PROFILE exists, whatever its value
std::uint32_t gpuProfileEvery();            // ORVANE_PROFILE_EVERY, 20, at most 100000
// ORVANE_PROJECTED_SORT_GPU_LIMIT, at most 1048576. Without a number the default depends on the
// device: 65536 on a GPU; 0 on a CPU device, where the host's sort of the read-back records is several
// times faster than the bitonic network.
std::uint32_t projectedSortGpuLimit(compute::DeviceType device);
std::uint64_t directTileListSlotLimit();      // ORVANE_DIRECT_TILE_LIST_LIMIT, 262144, at most 536870912
std::uint32_t gpuTilePairSortLimit();         // ORVANE_TILE_PAIR_SORT_LIMIT, 1048576, at most 1048576

// Read at every use.
bool tilePairSortOnGpu();      // ORVANE_TILE_PAIR_SORT_GPU: off only when it starts with '0'
bool tilePairRadixSort();      // ORVANE_TILE_PAIR_RADIX: off only when it starts with '0'
// ORVANE_FUSED_SSIM: set, it is on unless it starts with '0'; unset, it is on for a GPU and off for a
// CPU device, where the chained passes take about half the time of the fused kernel.
bool fusedSsim(compute::DeviceType device);
bool validateFusedSsim();      // ORVANE_VALIDATE_FUSED_SSIM: on when set and not starting with '0'
bool rasterBackwardTiled();    // ORVANE_RASTER_BWD_TILED: off only when it starts with '0'

// Forgets every read-once value, so the next use reads the environment again.
void resetEngineSwitchesForTesting();

// A switch's text as a test gives it: std::nullopt stands for an unset variable.
using SwitchText = std::optional<std::string>;

// Puts `replacement` in place of the variable `name` for every switch read (std::nullopt: the
// environment's own value again) and answers the replacement it displaces. Tests change switches
// this way, not with setenv: the OpenCL driver's threads and others read the environment
// meanwhile, and a change of it may move the array under them.
std::optional<SwitchText> replaceEngineSwitchForTesting(const std::string& name,
                                                        std::optional<SwitchText> replacement);

}  // namespace orvane

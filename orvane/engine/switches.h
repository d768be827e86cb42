// The engine's environment switches: strategy thresholds and path choices, plus profiling.
//
// Thresholds are read once per process (first use wins, thread-safe); the path switches are read at
// every use, so a test can flip them between steps. Tests reset the read-once values with
// resetEngineSwitchesForTesting().
#pragma once

#include <cstdint>

namespace orvane {

// The number rule: unset or empty gives the default; otherwise strtoull's reading (leading blanks
// and a sign accepted, trailing text ignored); no digit or 0 gives the default; larger values are
// capped at `largest`.
std::uint64_t parseSwitchNumber(const char* text, std::uint64_t defaultValue, std::uint64_t largest);

// True when the variable is set and its first character is '0' (an empty value is not '0').
bool switchSetToZero(const char* name);

// Read once.
bool profilingEnabled();                      // ORVANE_PROFILE exists, whatever its value
std::uint32_t metalProfileEvery();            // ORVANE_PROFILE_EVERY, 20, at most 100000
std::uint32_t projectedSortGpuLimit();        // ORVANE_PROJECTED_SORT_GPU_LIMIT, 65536, at most 1048576
std::uint64_t directTileListSlotLimit();      // ORVANE_DIRECT_TILE_LIST_LIMIT, 262144, at most 536870912
std::uint32_t gpuTilePairSortLimit();         // ORVANE_TILE_PAIR_SORT_LIMIT, 1048576, at most 1048576

// Read at every use.
bool tilePairSortOnGpu();      // ORVANE_TILE_PAIR_SORT_GPU: off only when it starts with '0'
bool tilePairRadixSort();      // ORVANE_TILE_PAIR_RADIX: off only when it starts with '0'
bool fusedSsim();              // ORVANE_FUSED_SSIM: off only when it starts with '0'
bool validateFusedSsim();      // ORVANE_VALIDATE_FUSED_SSIM: on when set and not starting with '0'
bool rasterBackwardTiled();    // ORVANE_RASTER_BWD_TILED: off only when it starts with '0'

// Forgets every read-once value, so the next use reads the environment again.
void resetEngineSwitchesForTesting();

}  // namespace orvane

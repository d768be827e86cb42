// The image pairs the global mapper is kept from: two-view geometries without baseline. Two
// frames of one view (a clip held still, a photograph taken twice, a video made of stills) or
// a turn in place give a pair whose relative translation is undefined; global positioning takes
// every pair's translation direction as a constraint, and such pairs leave it without a
// solution (no convergence, then no 3D points at all). The incremental mapper copes with them,
// so only the global mapper's own copy of the database loses them.
#pragma once

#include <cstdint>
#include <filesystem>

#include "app/tasks/cancel_token.h"

namespace nimbrel::colmap {

// COLMAP's TwoViewGeometry::ConfigurationType values of homography-only pairs: a pure rotation,
// and a homography that matching could not tell between a plane and a rotation.
inline constexpr int colmapPanoramicConfig = 5;
inline constexpr int colmapPlanarOrPanoramicConfig = 6;

// Whether a pair of the given `config` is left out of global mapping. A planar scene seen with
// baseline can also end as PLANAR_OR_PANORAMIC; where that leaves the global mapper too little,
// its model fails and the incremental mapper, which still sees every pair, makes it.
bool isPairWithoutBaseline(int config);

// Deletes the pairs without baseline from the two_view_geometries table of the COLMAP database
// at `database` (a copy made for the global mapper); answers how many went. The database's own
// triggers do not fire: a file from outside could hold any, and one without end would hold the
// step where no COLMAP process is there for a cancel to end. A cancel of `cancelToken` stops the
// deletion and leaves the file as it was (tasks::CancellationError). Throws std::runtime_error
// with SQLite's text when the file is no COLMAP database or cannot be changed.
std::int64_t removePairsWithoutBaseline(const std::filesystem::path& database,
                                        const tasks::CancelToken& cancelToken = tasks::CancelToken());

}  // namespace nimbrel::colmap

// Observations of a COLMAP text model whose image position is no finite number.
//
// COLMAP's image_undistorter gives an observation it cannot undistort (a keypoint beyond the fold
// of the camera's estimated radial distortion) the position NaN. The binary model carries it;
// model_converter writes it to images.txt as "nan", and COLMAP's own text reader stops reading an
// image's observations at the first such value, so a track naming a later observation of that
// image makes every COLMAP reading the exported model abort.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>

namespace nimbrel::colmap {

// Removes from the text model in `folder` (images.txt, points3D.txt) every observation whose
// position is not a finite number: the image's later observations move up one index each and the
// tracks follow them; a 3D point left with fewer than two observations goes, as COLMAP deletes
// it, and its remaining observation no longer names it; the header means are recomputed. A model
// without such observations is not rewritten. Only the observation fields are looked at, never an
// image's name. The files are read a line at a time, twice each (what goes, then the rewrite), so
// what is held grows with the observations and points removed and the images, never with the
// files. Returns the number of observations removed. Read failures throw
// std::filesystem::filesystem_error; a line it cannot read is left as it is.
std::int64_t removeObservationsWithoutPosition(const std::filesystem::path& folder);

// A rewritten file goes out through a buffer written to the file whenever it holds this many bytes.
inline constexpr std::size_t kRewriteFlushBytes = std::size_t{1} << 20;

// What a removal held of the files it rewrote: the most bytes its write buffer held at once, below
// kRewriteFlushBytes and one line however long the files.
struct ObservationRemovalHeld {
  std::size_t mostBufferedBytes = 0;
};

// The removal, telling what it held.
std::int64_t removeObservationsWithoutPosition(const std::filesystem::path& folder, ObservationRemovalHeld& held);

}  // namespace nimbrel::colmap

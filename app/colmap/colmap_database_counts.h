// What COLMAP's feature database says about the extracted images, read before matching so the
// matching threads are chosen from the descriptors the images really hold rather than from the
// feature cap's bound (two orientations per kept keypoint, which video frames seldom reach).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace nimbrel::colmap {

// The two largest descriptor counts of the database's images (the second equals the first when
// there is one image): the largest pair a matching thread can hold.
struct ColmapDescriptorCounts {
  std::int64_t largest = 0;
  std::int64_t secondLargest = 0;
};

// None when the file is not a COLMAP database with descriptors (missing, damaged, no images);
// the caller then keeps the bound. The file is opened read-only and never changed.
std::optional<ColmapDescriptorCounts> readColmapDescriptorCounts(const std::filesystem::path& database);

// The descriptors of all the database's images together (what a vocabulary tree is trained on);
// none as above.
std::optional<std::int64_t> readColmapDescriptorTotal(const std::filesystem::path& database);

}  // namespace nimbrel::colmap

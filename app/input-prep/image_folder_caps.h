// The cap on how many images are taken from an image folder, by the resolution of its largest
// image, and the warning that reports the images skipped.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace nimbrel::inputprep {

struct ImageFolderResolutionProfile {
  std::string label;
  std::int64_t minimumLongestEdge = 0;
  std::int64_t maximumImageCount = 0;
  friend bool operator==(const ImageFolderResolutionProfile&,
                         const ImageFolderResolutionProfile&) = default;
};

// "4K" 3840 1000, "2K" 2048 2000, "1920px" 1920 4000, "lower resolution" 0 5000, in lookup order.
const std::vector<ImageFolderResolutionProfile>& imageFolderResolutionProfiles();

// The first profile whose minimum is at most `longestEdge` (a negative edge gets the last).
ImageFolderResolutionProfile imageFolderResolutionProfile(std::int64_t longestEdge);

// The profile of a folder's direct, visible, non-folder entries with an image extension, by
// their largest stored edge. Throws the listing's std::filesystem::filesystem_error or the
// image::ImageSizeError of the first unreadable image.
ImageFolderResolutionProfile detectImageFolderResolutionProfile(const std::filesystem::path& folder);

struct ImageFolderCap {
  ImageFolderResolutionProfile profile;
  std::int64_t largestLongestEdge = 0;
  std::vector<std::filesystem::path> keptImages;  // the first images of the list, in its order
};

// Reads every image's stored size (the first unreadable one throws image::ImageSizeError) and
// keeps the first max(profile count, 1) images.
ImageFolderCap capImageFolder(const std::vector<std::filesystem::path>& images);

// No text when nothing was skipped; otherwise the one warning, its numbers grouped by the
// user's locale (base::groupedInteger), e.g. 4,000 in English.
std::vector<std::string> imageFolderCapWarning(std::int64_t totalCount, const std::string& label,
                                               std::int64_t keptCount,
                                               std::int64_t largestLongestEdge);

}  // namespace nimbrel::inputprep

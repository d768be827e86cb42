/*
 * Limits how many images of a folder are used, depending on the size of the largest one. The
 * longest edge found selects a profile from a fixed table, and the profile gives the number of
 * images to keep. That profile can be found from a folder on disk or from a list of images already
 * gathered; only the list version also cuts the list. The warning text is built separately from
 * the resulting counts.
 */
#include "app/input-prep/image_folder_caps.h"

#include <algorithm>

#include "app/base/number_text.h"
#include "app/input-prep/media_extensions.h"
#include "app/platform/image/image_size.h"

namespace nimbrel::inputprep {

namespace fs = std::filesystem;

const std::vector<ImageFolderResolutionProfile>& imageFolderResolutionProfiles() {
  // The rows must stay sorted from the largest minimum edge down, because the lookup takes the
  // first that fits. The minimum of 0 in the last row catches the remaining sizes.
  static const std::vector<ImageFolderResolutionProfile> profiles{
      {"4K", 3840, 1000},
      {"2K", 2048, 2000},
      {"1920px", 1920, 4000},
      {"lower resolution", 0, 5000},
  };
  return profiles;
}

// An edge of 2500 misses 3840 but reaches 2048, so it gets "2K" with at most 2000 images.
ImageFolderResolutionProfile imageFolderResolutionProfile(std::int64_t longestEdge) {
  for (const ImageFolderResolutionProfile& profile : imageFolderResolutionProfiles()) {
    if (profile.minimumLongestEdge <= longestEdge) return profile;
  }
  return imageFolderResolutionProfiles().back();
}

// Looks at the folder's direct entries only. Without a supported image the largest edge stays 0,
// which selects the last profile.
ImageFolderResolutionProfile detectImageFolderResolutionProfile(const fs::path& folder) {
  std::int64_t largest = 0;
  for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
    std::string name = entry.path().filename().string();
    if (!name.empty() && name.front() == '.') continue;
    std::error_code error;
    if (entry.is_directory(error) && !error) continue;  // unreadable status: counts as a file
    if (!supportedImageExtensions().contains(lowercasedExtension(entry.path()))) continue;
    image::ImageSize size = image::readImageSize(entry.path());
    // Taking the larger of width and height treats portrait and landscape images alike.
    largest = std::max({largest, size.width, size.height});
  }
  return imageFolderResolutionProfile(largest);
}

// The whole list is measured before it is cut, so a single 4K image anywhere in it lowers the
// limit to 1000. The kept images are the first ones in the caller's order, which therefore decides
// what is dropped.
ImageFolderCap capImageFolder(const std::vector<fs::path>& images) {
  ImageFolderCap cap;
  for (const fs::path& image : images) {
    image::ImageSize size = image::readImageSize(image);
    cap.largestLongestEdge = std::max({cap.largestLongestEdge, size.width, size.height});
  }
  cap.profile = imageFolderResolutionProfile(cap.largestLongestEdge);
  std::size_t keep = static_cast<std::size_t>(std::max<std::int64_t>(cap.profile.maximumImageCount, 1));
  // The smaller of limit and list size keeps the end iterator inside the list when there are fewer
  // images than allowed.
  cap.keptImages.assign(images.begin(), images.begin() + static_cast<std::ptrdiff_t>(
                                                             std::min(keep, images.size())));
  return cap;
}

std::vector<std::string> imageFolderCapWarning(std::int64_t totalCount, const std::string& label,
                                               std::int64_t keptCount,
                                               std::int64_t largestLongestEdge) {
  // No warning when nothing was skipped. With 1200 images and 1000 kept, the text reports 200
  // skipped.
  if (keptCount >= totalCount) return {};
  const auto grouped = base::groupedInteger;
  return {"Detected " + label + " image-folder input from a " + grouped(largestLongestEdge) +
          "px largest image. Used the first " + grouped(keptCount) + " images and skipped " +
          grouped(totalCount - keptCount) +
          " additional images because of the resolution-based cap."};
}

}  // namespace nimbrel::inputprep

#include "app/input-prep/input_analysis.h"

#include <algorithm>
#include <system_error>
#include <vector>

#include "app/base/natural_order.h"
#include "app/input-prep/equirectangular.h"
#include "app/input-prep/file_names.h"
#include "app/input-prep/media_extensions.h"
#include "app/input-prep/spherical_video_error.h"
#include "app/records/file_paths.h"
#include "app/records/preparation_records.h"

namespace nimbrel::inputprep {

namespace fs = std::filesystem;
using records::InputAnalysis;
using records::InputKind;

namespace {

// A failing 360 test counts as an ordinary video.
bool isSphericalVideo(const fs::path& video) {
  try {
    return isEquirectangularVideo(video);
  } catch (const std::exception&) {
    return false;
  }
}

InputAnalysis videoOutcome(bool spherical) {
  if (spherical) return {InputKind::sphericalVideo, true, true, "360 Video"};
  return {InputKind::standardVideo, false, true, "Video"};
}

bool isFolder(const fs::path& path) {
  std::error_code error;
  return fs::is_directory(path, error);
}

}  // namespace

std::string imageFolderTooSmallMessage(std::int64_t count) {
  return "Image folders need at least " + std::to_string(minimumImageFolderCount) +
         " supported images. Found " + std::to_string(count) + " " +
         (count == 1 ? "image" : "images") + ".";
}

records::InputAnalysis analyzeInput(const std::optional<fs::path>& url) {
  if (!url) return {InputKind::none, false, false, "Choose an input."};
  if (isFolder(*url)) return analyzeInputFolder(*url);
  const std::string extension = lowercasedExtension(*url);
  if (supportedImageExtensions().count(extension) != 0) {
    return {InputKind::unsupported, false, false, "Choose a video or an images folder."};
  }
  if (supportedVideoExtensions().count(extension) != 0) return videoOutcome(isSphericalVideo(*url));
  return {InputKind::unsupported, false, false,
          records::lastPathComponent(*url) + " is not a supported input."};
}

records::InputAnalysis analyzeInputFolder(const fs::path& folder) {
  std::error_code error;
  if (fs::exists(folder / records::sphericalManifestFileName, error)) {
    return {InputKind::preparedSphericalFolder, true, true, "360 Video"};
  }
  std::vector<fs::path> children;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    const fs::path& child = it->path();
    if (child.filename().string().starts_with(".")) continue;
    std::error_code statusError;
    if (it->is_directory(statusError)) continue;  // unreadable status counts as a file
    children.push_back(child);
  }
  std::sort(children.begin(), children.end(), [](const fs::path& a, const fs::path& b) {
    return base::naturalNameLess(a.filename().string(), b.filename().string());
  });

  std::int64_t imageCount = 0;
  std::vector<fs::path> videos;
  for (const fs::path& child : children) {
    const std::string extension = lowercasedExtension(child);
    if (rawSphericalCameraExtensions().count(extension) != 0) {
      // Preparation refuses such a folder whatever else it holds; say so now.
      return {InputKind::unsupported, false, false,
              SphericalVideoError::rawInsta360Unsupported(child).what()};
    }
    if (supportedImageExtensions().count(extension) != 0) ++imageCount;
    if (supportedVideoExtensions().count(extension) != 0) videos.push_back(child);
  }
  if (imageCount == 0 && videos.empty()) {
    return {InputKind::unsupported, false, false, "No supported images or videos were found."};
  }
  if (videos.empty()) {
    if (imageCount < minimumImageFolderCount) {
      return {InputKind::unsupported, false, false, imageFolderTooSmallMessage(imageCount)};
    }
    return {InputKind::imageFolder, false, true, std::to_string(imageCount) + " Images"};
  }
  const bool anySpherical = std::any_of(videos.begin(), videos.end(), isSphericalVideo);
  if (imageCount == 0 && videos.size() == 1) return videoOutcome(anySpherical);
  if (anySpherical) return {InputKind::mixedFolder, true, true, "360 Video"};
  return {InputKind::mixedFolder, false, true, "Video"};
}

}  // namespace nimbrel::inputprep

/*
 * Classifies a chosen path in two passes. The first goes by names, extensions and the 360 test,
 * and turns failures into an ordinary or unsupported result. The second takes that result and
 * opens the media behind it, either handing the result back or replacing it with an unsupported
 * one that carries a message. Both passes list folders through the same sorted helper, so they
 * agree on which file comes first. The cancel token is polled inside reads, and the second pass
 * also throws on it between steps.
 */
#include "app/input-prep/input_analysis.h"

#include <algorithm>
#include <system_error>
#include <vector>

#include "app/base/file_reads.h"
#include "app/base/natural_order.h"
#include "app/input-prep/equirectangular.h"
#include "app/input-prep/file_names.h"
#include "app/input-prep/image_folder_caps.h"
#include "app/input-prep/input_preparer_error.h"
#include "app/input-prep/media_extensions.h"
#include "app/platform/image/image_size.h"
#include "app/platform/media/media_error.h"
#include "app/platform/media/video_asset.h"
#include "app/input-prep/spherical_video_error.h"
#include "app/records/file_paths.h"
#include "app/records/preparation_records.h"

namespace nimbrel::inputprep {

namespace fs = std::filesystem;
using records::InputAnalysis;
using records::InputKind;

namespace {

// The token is captured by copy, so the returned function does not depend on the caller's
// reference staying alive.
std::function<bool()> stopOf(const tasks::CancelToken& cancel) {
  return [cancel] { return cancel.isCancelled(); };
}

// A failing 360 test counts as an ordinary video.
bool isSphericalVideo(const fs::path& video, const tasks::CancelToken& cancel) {
  try {
    return isEquirectangularVideo(video, stopOf(cancel));
  } catch (const std::exception&) {
    return false;
  }
}

// In these results the second value is true for the 360 kinds and the third for supported input.
InputAnalysis videoOutcome(bool spherical) {
  if (spherical) return {InputKind::sphericalVideo, true, true, "360 Video"};
  return {InputKind::standardVideo, false, true, "Video"};
}

// A missing path or a failed status gives false instead of throwing, and the caller then judges
// the path by its extension.
bool isFolder(const fs::path& path) {
  std::error_code error;
  return fs::is_directory(path, error);
}

// The direct, visible, non-folder children of a folder, in file-browser order.
std::vector<fs::path> folderFiles(const fs::path& folder) {
  std::vector<fs::path> children;
  std::error_code error;
  // A folder that cannot be opened gives an empty list, and an error midway ends the loop with the
  // children found so far.
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    const fs::path& child = it->path();
    if (child.filename().string().starts_with(".")) continue;
    std::error_code statusError;
    if (it->is_directory(statusError)) continue;  // unreadable status counts as a file
    children.push_back(child);
  }
  // Directory iteration has no defined order. Sorting fixes which file a message names and which
  // video of a folder gets opened.
  std::sort(children.begin(), children.end(), [](const fs::path& a, const fs::path& b) {
    return base::naturalNameLess(a.filename().string(), b.filename().string());
  });
  return children;
}

// Why a video cannot be used, in the media layer's words (they name the file); none when it
// opens with a picture track.
std::optional<std::string> videoProblem(const fs::path& video, const tasks::CancelToken& cancel) {
  try {
    const media::VideoAsset asset = media::VideoAsset::open(video, stopOf(cancel));
    if (asset.videoTracks().empty()) {
      return records::lastPathComponent(video) + " has no video track. Choose another video.";
    }
  } catch (const media::MediaError& error) {
    // Only a failed open is reported here; other media errors count as no problem, like the
    // exceptions below.
    if (error.kind() != media::MediaError::Kind::cannotOpen) return std::nullopt;
    return std::string(error.what()) + " Choose another video.";
  } catch (const std::exception&) {
    // Anything else is for preparation to report with its own context.
  }
  return std::nullopt;
}

}  // namespace

// Only a count of 1 takes the singular: "Found 1 image." but "Found 0 images."
std::string imageFolderTooSmallMessage(std::int64_t count) {
  return "Image folders need at least " + std::to_string(minimumImageFolderCount) +
         " supported images. Found " + std::to_string(count) + " " +
         (count == 1 ? "image" : "images") + ".";
}

records::InputAnalysis analyzeInput(const std::optional<fs::path>& url, const tasks::CancelToken& cancel) {
  if (!url) return {InputKind::none, false, false, "Choose an input."};
  // Tested before the extension, so a folder named like a photo or a video is still analyzed as a
  // folder.
  if (isFolder(*url)) return analyzeInputFolder(*url, cancel);
  const std::string extension = lowercasedExtension(*url);
  if (supportedImageExtensions().count(extension) != 0) {
    return {InputKind::unsupported, false, false, "Choose a video or an images folder."};
  }
  if (supportedVideoExtensions().count(extension) != 0) return videoOutcome(isSphericalVideo(*url, cancel));
  return {InputKind::unsupported, false, false,
          records::lastPathComponent(*url) + " is not a supported input."};
}

records::InputAnalysis analyzeInputFolder(const fs::path& folder, const tasks::CancelToken& cancel) {
  std::error_code error;
  // The marker decides before the listing, whatever else the folder holds. A failed lookup counts
  // as no marker.
  if (fs::exists(folder / records::sphericalManifestFileName, error)) {
    return {InputKind::preparedSphericalFolder, true, true, "360 Video"};
  }
  const std::vector<fs::path> children = folderFiles(folder);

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
    // The minimum applies only without videos: 24 images alone are refused and 25 pass, while 3
    // images beside one video make a mixed folder.
    if (imageCount < minimumImageFolderCount) {
      return {InputKind::unsupported, false, false, imageFolderTooSmallMessage(imageCount)};
    }
    return {InputKind::imageFolder, false, true, std::to_string(imageCount) + " Images"};
  }
  // Stops at the first 360 video, so the later ones are not opened.
  const bool anySpherical = std::any_of(videos.begin(), videos.end(),
                                        [&cancel](const fs::path& video) { return isSphericalVideo(video, cancel); });
  // A lone video gets the kind of a single file although the path is still the folder, so the
  // media check has to find the file again.
  if (imageCount == 0 && videos.size() == 1) return videoOutcome(anySpherical);
  if (anySpherical) return {InputKind::mixedFolder, true, true, "360 Video"};
  return {InputKind::mixedFolder, false, true, "Video"};
}

records::InputAnalysis checkInputMedia(const fs::path& url, records::InputAnalysis analysis,
                                       const tasks::CancelToken& cancel) {
  return checkInputMediaAndProfile(url, std::move(analysis), cancel).analysis;
}

CheckedInput checkInputMediaAndProfile(const fs::path& url, records::InputAnalysis analysis,
                                       const tasks::CancelToken& cancel) {
  // An unsupported analysis keeps its own message, and no file is opened for it.
  if (!analysis.isSupported) return {analysis, std::nullopt};
  cancel.throwIfCancelled();
  const auto unusable = [](std::string message) {
    return CheckedInput{InputAnalysis{InputKind::unsupported, false, false, std::move(message)}, std::nullopt};
  };
  switch (analysis.kind) {
    case InputKind::standardVideo:
    case InputKind::sphericalVideo: {
      fs::path video = url;
      if (isFolder(url)) {
        // The folder is listed anew and its first video taken. If none is there any more, the
        // analysis goes back unchanged.
        const std::vector<fs::path> files = folderFiles(url);
        const auto found = std::find_if(files.begin(), files.end(), [](const fs::path& file) {
          return supportedVideoExtensions().count(lowercasedExtension(file)) != 0;
        });
        if (found == files.end()) return {analysis, std::nullopt};
        video = *found;
      }
      std::optional<std::string> problem = videoProblem(video, cancel);
      // Comes before the problem is used, because a read stopped by the cancel may itself have
      // ended as a failed open.
      cancel.throwIfCancelled();
      if (problem) return unusable(*problem);
      return {analysis, std::nullopt};
    }
    case InputKind::imageFolder:
    case InputKind::mixedFolder: {
      // Longest side over all images read, whichever way they are turned: 3000 x 4000 counts as
      // 4000. It stays 0 when the folder has no image.
      std::int64_t largestEdge = 0;
      for (const fs::path& file : folderFiles(url)) {
        if (supportedImageExtensions().count(lowercasedExtension(file)) == 0) continue;
        try {
          // The stop function goes into the stream, so a cancel can end a read within a file and
          // not just between files.
          base::RegularFileStream stream(file, stopOf(cancel));
          const image::ImageSize size = image::readImageSize(stream, file);
          largestEdge = std::max({largestEdge, size.width, size.height});
        } catch (const image::ImageSizeError& error) {
          // A stopped read reads as a short file: the cancel, not the file, is the answer then.
          cancel.throwIfCancelled();
          if (error.kind() == image::ImageSizeError::Kind::tooLarge) {
            return unusable(
                imageTooLargeMessage(file, error.width, error.height, error.bitsPerSample, error.limitBytes));
          }
          return unusable(unreadableImageMessage(file, error.reason));
        } catch (const std::system_error&) {
          // Not opened: a FIFO, a socket or a device named like a photo is called what it is.
          cancel.throwIfCancelled();
          return unusable(unreadableImageMessage(file, image::notAFileReason(file)));
        } catch (const std::exception&) {
          // As in the handlers above, a raised cancel must win, or a good image would be reported
          // as unreadable.
          cancel.throwIfCancelled();
          return unusable(unreadableImageMessage(file));
        }
        // A read that succeeds may also have seen the cancel raised meanwhile; this ends the loop
        // before the next file.
        cancel.throwIfCancelled();
      }
      std::optional<std::int64_t> count;
      // A largest edge of 4000 falls in the profile from 3840 and gives 1000. A mixed folder has
      // its images checked too but gets no count.
      if (analysis.kind == InputKind::imageFolder) count = imageFolderResolutionProfile(largestEdge).maximumImageCount;
      return {analysis, count};
    }
    // A prepared 360 folder ends up here and is accepted on its marker, without opening its media.
    default: return {analysis, std::nullopt};
  }
}

}  // namespace nimbrel::inputprep

#include "app/colmap/colmap_input_preparation.h"

#include <algorithm>
#include <vector>

#include "app/input-prep/file_names.h"
#include "app/input-prep/image_folder_caps.h"
#include "app/input-prep/image_writers.h"
#include "app/input-prep/input_preparer_error.h"
#include "app/input-prep/media_extensions.h"
#include "app/input-prep/prepared_input_reload.h"
#include "app/input-prep/spherical_video_error.h"

namespace nimbrel::colmap {
namespace fs = std::filesystem;

// Until the full preparation driver is linked here, the features step prepares what needs no
// video path: a folder prepared earlier, a folder of images, or one image. A video input is
// refused as unsupported.
records::PreparedInput prepareColmapInput(const ColmapSfMRunner& runner,
                                          const inputprep::ProgressHandler& progress) {
  const auto& settings = runner.settings;
  const auto& input = settings.inputURL;
  const auto& output = settings.outputFolder;
  records::PreparedInput prepared;
  prepared.originalInputURL = input;
  prepared.videoInputMode = settings.videoInputMode;

  std::vector<fs::path> images;
  if (fs::is_directory(input)) {
    if (auto reloaded = inputprep::loadPreparedInput(input, output,
                                                     settings.preparedSphericalResolutionLimit)) {
      return *reloaded;
    }
    for (const auto& entry : fs::directory_iterator(input)) {
      const auto name = entry.path().filename().string();
      if (name.empty() || name.front() == '.') continue;
      std::error_code error;
      if (entry.is_directory(error) && !error) continue;
      const auto extension = inputprep::lowercasedExtension(entry.path());
      if (inputprep::rawSphericalCameraExtensions().count(extension)) {
        throw inputprep::SphericalVideoError::rawInsta360Unsupported(entry.path());
      }
      if (inputprep::supportedVideoExtensions().count(extension)) {
        throw inputprep::InputPreparerError::unsupportedInput(entry.path());
      }
      if (inputprep::supportedImageExtensions().count(extension)) images.push_back(entry.path());
    }
    if (images.empty()) throw inputprep::InputPreparerError::noUsableMedia(input);
    std::sort(images.begin(), images.end(), [](const fs::path& a, const fs::path& b) {
      return inputprep::naturalFileNameLess(a.filename().string(), b.filename().string());
    });
  } else if (inputprep::supportedImageExtensions().count(inputprep::lowercasedExtension(input))) {
    images.push_back(input);
    prepared.warnings.push_back(
        "Only one input image was provided; SFM usually needs many overlapping views.");
  } else {
    throw inputprep::InputPreparerError::unsupportedInput(input);
  }

  const auto cap = inputprep::capImageFolder(images);
  prepared.imageFolder = inputprep::makeFreshFolder(output, "images");
  const auto total = static_cast<std::int64_t>(cap.keptImages.size());
  for (std::int64_t i = 0; i < total; ++i) {
    runner.cancelToken.throwIfCancelled();
    const auto& source = cap.keptImages[static_cast<std::size_t>(i)];
    inputprep::reencodeImageAsJPEG(
        source, inputprep::uniqueDestinationURL(prepared.imageFolder, source.stem().string(), "jpg"));
    if (progress) {
      progress("Copying image " + std::to_string(i + 1) + "/" + std::to_string(total),
               0.05 + 0.9 * static_cast<double>(i + 1) / static_cast<double>(std::max<std::int64_t>(total, 1)));
    }
  }
  if (images.size() > 1) {
    const auto warnings = inputprep::imageFolderCapWarning(
        static_cast<std::int64_t>(images.size()), cap.profile.label, total, cap.largestLongestEdge);
    prepared.warnings.insert(prepared.warnings.end(), warnings.begin(), warnings.end());
  }
  prepared.copiedImageCount = total;
  return prepared;
}

}  // namespace nimbrel::colmap

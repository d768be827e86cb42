/*
 * Turns a folder prepared earlier into input for a new run. The manifest is read, every record's
 * files are located and checked inside the input folder, and the samples are then downscaled and
 * staged into the output folder. All records are resolved before the first write, so a missing or
 * foreign file ends the reload with the output untouched. The staged records replace those of the
 * manifest, whose settings and views are carried over.
 */
#include "app/input-prep/prepared_input_reload.h"

#include <algorithm>

#include "app/input-prep/file_placement.h"
#include "app/input-prep/input_preparer_error.h"
#include "app/input-prep/prepared_sample_staging.h"
#include "app/records/file_paths.h"
#include "app/platform/image/image_size.h"

namespace nimbrel::inputprep {

namespace fs = std::filesystem;
using records::PreparedSampleRecord;

namespace {

bool isStagedFolderName(const std::string& component, const std::string& folderName) {
  std::string staged = "sfm-" + folderName;
  if (component == folderName || component == staged) return true;
  // The suffix must be non-empty, because all_of accepts an empty range: sfm-images-1024 passes,
  // sfm-images- does not.
  if (component.rfind(staged + "-", 0) != 0 || component.size() == staged.size() + 1) return false;
  return std::all_of(component.begin() + static_cast<std::ptrdiff_t>(staged.size() + 1),
                     component.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool isInside(const fs::path& file, const fs::path& folder) {
  std::string root = folder.string();
  // Without the closing slash /data/in would also match /data/input/a.jpg.
  if (root.empty() || root.back() != '/') root += '/';
  return file.string().rfind(root, 0) == 0;
}

// The real path of `candidate` when it is a regular file inside `realInputFolder`.
std::optional<fs::path> acceptedFile(const fs::path& candidate, const fs::path& realInputFolder) {
  std::error_code error;
  // canonical resolves links and dot segments and fails for a missing path, so the prefix test
  // sees where the file really is. Its error is tested before the next call reuses the same
  // variable.
  fs::path real = fs::canonical(candidate, error);
  if (error || !fs::is_regular_file(real, error) || error) return std::nullopt;
  if (!isInside(real, realInputFolder)) return std::nullopt;
  return real;
}

fs::path findMedia(const fs::path& written, const std::string& folderName,
                   const fs::path& realInputFolder) {
  // The path as written comes first, and the relocated one is tried only when that is refused.
  // Both pass the same check, so relocation cannot lead out of the input folder either.
  if (auto found = acceptedFile(written, realInputFolder)) return *found;
  if (auto moved = relocatedPreparedMediaPath(written, folderName, realInputFolder)) {
    if (auto found = acceptedFile(*moved, realInputFolder)) return *found;
  }
  throw InputPreparerError::missingPreparedMedia(written);
}

}  // namespace

std::optional<fs::path> relocatedPreparedMediaPath(const fs::path& url, const std::string& folderName,
                                                  const fs::path& inputFolder) {
  std::vector<std::string> components;
  // The path is standardized first, so dot segments are neither matched nor copied into the new
  // path; relative_path leaves out the root.
  for (const fs::path& part : records::standardizedPath(url).relative_path()) {
    components.push_back(part.string());
  }
  std::optional<std::size_t> found;
  for (std::size_t i = 0; i < components.size(); ++i) {
    // A later match overwrites an earlier one, so the last wins: with images,
    // /a/images/b/images/c.jpg continues from the second.
    if (isStagedFolderName(components[i], folderName)) found = i;
  }
  // A match in last place has no file below it, so there is nothing to relocate.
  if (!found || *found + 1 == components.size()) return std::nullopt;
  fs::path relocated = inputFolder;
  for (std::size_t i = *found; i < components.size(); ++i) relocated /= components[i];
  return relocated;
}

fs::path preparedMediaFolder(const std::string& folderName, const fs::path& inputFolder,
                             const std::vector<fs::path>& files) {
  fs::path candidate = inputFolder / folderName;
  std::error_code error;
  if (fs::exists(candidate, error)) {
    // The comparison is on path text alone, so a listed file need not exist, and the closing slash
    // keeps images from matching images-768.
    std::string prefix = records::standardizedPath(candidate).string() + "/";
    for (const fs::path& file : files) {
      if (records::standardizedPath(file).string().rfind(prefix, 0) == 0) return candidate;
    }
  }
  if (files.empty()) return inputFolder;
  return files.front().parent_path();
}

PreparedSampleRecord resolvePreparedRecord(const PreparedSampleRecord& sample,
                                           const fs::path& inputFolder) {
  // Files are compared by their real paths, so the folder's must be real too. This throws when the
  // folder does not exist.
  fs::path realInputFolder = fs::canonical(inputFolder);
  PreparedSampleRecord out = sample;
  out.imagePath = findMedia(sample.imagePath, "images", realInputFolder);
  if (sample.maskPath) out.maskPath = findMedia(*sample.maskPath, "masks", realInputFolder);

  // The sizes decide the downscale and the intrinsics: take them from the files, not the text.
  records::ImageSize stored = image::readImageSize(out.imagePath);
  // The size is not used: the call is there to throw when the mask is no readable image.
  if (out.maskPath) image::readImageSize(*out.maskPath);
  if (stored != sample.imageSize) {
    if (sample.intrinsics) {
      // Each axis has its own factor: a record 100 wide whose file is 50 wide gives sx 0.5, so fx
      // 80 becomes 40. The floor of 1 prevents division by a recorded size of zero.
      double sx = static_cast<double>(stored.width) /
                  static_cast<double>(std::max<std::int64_t>(sample.imageSize.width, 1));
      double sy = static_cast<double>(stored.height) /
                  static_cast<double>(std::max<std::int64_t>(sample.imageSize.height, 1));
      out.intrinsics = records::CameraIntrinsics{sample.intrinsics->fx * sx, sample.intrinsics->fy * sy,
                                                 sample.intrinsics->cx * sx, sample.intrinsics->cy * sy};
    }
    out.imageSize = stored;
  }
  return out;
}

std::optional<records::PreparedInput> loadPreparedInput(const fs::path& inputFolder,
                                                        const fs::path& outputFolder,
                                                        records::PreparedSphericalResolutionLimit limit,
                                                        const tasks::CancelToken& cancel) {
  fs::path manifestPath = inputFolder / records::sphericalManifestFileName;
  std::error_code error;
  // A lookup that fails also counts as no manifest, since exists then returns false.
  if (!fs::exists(manifestPath, error)) return std::nullopt;
  records::SphericalVideoManifest manifest = records::readSphericalVideoManifest(manifestPath);

  // Resolved against the input folder's real path, so files are named relative to it.
  fs::path realInputFolder = fs::canonical(inputFolder);
  std::vector<PreparedSampleRecord> resolved;
  for (const PreparedSampleRecord& sample : manifest.records) {
    cancel.throwIfCancelled();
    resolved.push_back(resolvePreparedRecord(sample, realInputFolder));
  }
  if (resolved.empty()) throw InputPreparerError::emptyPreparedManifest(manifestPath);

  std::vector<fs::path> imagePaths, maskPaths;
  for (const PreparedSampleRecord& sample : resolved) {
    imagePaths.push_back(sample.imagePath);
    if (sample.maskPath) maskPaths.push_back(*sample.maskPath);
  }
  // The common folders are worked out from the resolved paths, not from those in the manifest,
  // which may name a place the folder has since left.
  fs::path sourceImages = preparedMediaFolder("images", realInputFolder, imagePaths);
  std::optional<fs::path> sourceMasks;
  if (!maskPaths.empty()) sourceMasks = preparedMediaFolder("masks", realInputFolder, maskPaths);

  DownscaledSamples downscaled =
      downscalePreparedSamples(resolved, outputFolder, sourceImages, sourceMasks, limit, cancel);
  StagedSamples staged = stagePreparedSamplesForSfM(downscaled.records, outputFolder,
                                                    downscaled.imageFolder, downscaled.maskFolder, cancel);
  // Must follow staging, which takes its files from the downscaled folders. The source folders are
  // passed along as the ones to spare.
  removeSupersededPreparedFolders({downscaled.imageFolder, downscaled.maskFolder}, outputFolder,
                                  {sourceImages, sourceMasks});

  records::PreparedInput input;
  input.originalInputPath = inputFolder;
  input.imageFolder = staged.imageFolder;
  input.maskFolder = staged.maskFolder;
  // The mode and the count are read before the staged records are moved into the manifest below.
  // One 360 sample is enough for the 360 mode.
  bool anySpherical = std::any_of(staged.records.begin(), staged.records.end(),
                                  [](const PreparedSampleRecord& s) { return s.isSpherical; });
  input.extractedFrameCount = static_cast<std::int64_t>(staged.records.size());
  manifest.records = std::move(staged.records);
  input.sphericalManifest = std::move(manifest);
  input.videoInputMode = anySpherical ? records::VideoInputMode::spherical360
                                      : records::VideoInputMode::auto_;
  input.copiedImageCount = 0;
  input.sourceVideoCount = 0;
  input.warnings = downscaled.warnings;
  return input;
}

}  // namespace nimbrel::inputprep

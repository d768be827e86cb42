/*
 * Shrinks prepared samples to a size limit and lays them out in one flat folder, returning new
 * records and leaving the caller's as they were. Downscaling asks preparedSampleDownscaleDimension
 * for a target; with none it hands its inputs straight back, otherwise it runs
 * downscaleSampleRecord on each sample. Staging picks a folder suffix, then runs
 * stageSampleRecordForSfM on each sample with one shared set of used names. The passes are tied by
 * a folder name: stagingSuffix reads the number from the "images-D" that downscaling creates, so
 * the returned imageFolder has to travel with the returned records.
 */
#include "app/input-prep/prepared_sample_staging.h"

#include <algorithm>
#include <charconv>

#include "app/base/file_system.h"
#include "app/input-prep/file_names.h"
#include "app/input-prep/image_writers.h"
#include "app/records/file_paths.h"
#include "app/records/image_geometry.h"

namespace nimbrel::inputprep {

namespace fs = std::filesystem;
using records::PreparedSampleRecord;

namespace {

// Goes by the size stored in the record; the image file isn't opened.
std::int64_t longestEdge(const PreparedSampleRecord& sample) {
  return std::max(sample.imageSize.width, sample.imageSize.height);
}

// The suffix of the staged folders, from the name of the folder the samples come from.
std::string stagingSuffix(const SampleRecords& samples, const fs::path& imageFolder) {
  std::string name = records::lastPathComponent(imageFolder);
  const std::string prefix = "images-";
  // Searching backwards from position 0 can only match at the start, so this is a prefix test. A
  // bare "images-" has nothing to parse and goes to the fallback below.
  if (name.rfind(prefix, 0) == 0 && name.size() > prefix.size()) {
    std::string rest = name.substr(prefix.size());
    std::int64_t number = 0;
    // The number counts only when the whole rest parses: "images-12a" stops at the "a", so end
    // falls short and the fallback decides. A number too large for 64 bits sets error and ends up
    // there too.
    auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), number);
    if (error == std::errc() && end == rest.data() + rest.size()) {
      // "images-1024" gives "-1024". A parsed number is final even when it isn't positive:
      // "images-0" gives no suffix, not the size of the largest sample.
      return number > 0 ? "-" + std::to_string(number) : "";
    }
  }
  if (samples.empty()) return "";
  // The fallback looks at all samples, 360 or not: with 1600x800 as the largest, the suffix is
  // "-1600".
  std::int64_t largest = 0;
  for (const PreparedSampleRecord& sample : samples) largest = std::max(largest, longestEdge(sample));
  return largest >= 1 ? "-" + std::to_string(largest) : "";
}

}  // namespace

std::optional<std::int64_t> preparedSampleDownscaleDimension(
    const SampleRecords& samples, records::PreparedSphericalResolutionLimit limit) {
  // Stays empty until a 360 sample turns up, so a set of ordinary photos, however large, never
  // asks for a downscale.
  std::optional<std::int64_t> largest;
  for (const PreparedSampleRecord& sample : samples) {
    if (sample.isSpherical) largest = std::max(largest.value_or(0), longestEdge(sample));
  }
  if (!largest) return std::nullopt;
  std::int64_t size = records::rawValue(limit);
  // Both comparisons are strict: at a limit of 1024, a 1024 px sample is left alone and a 1600 px
  // one gives 1024. The 512 floor only matters for a limit below 512.
  if (*largest > 512 && *largest > size) return size;
  return std::nullopt;
}

DownscaledSamples downscalePreparedSamples(const SampleRecords& samples, const fs::path& outputFolder,
                                           const fs::path& imageFolder,
                                           const std::optional<fs::path>& maskFolder,
                                           records::PreparedSphericalResolutionLimit limit,
                                           const tasks::CancelToken& cancel) {
  // The decision is made once for the whole set: a single 360 sample over the limit sends all
  // samples through the rewrite, so that every returned image path lies under the one new folder.
  std::optional<std::int64_t> target = preparedSampleDownscaleDimension(samples, limit);
  if (!target) return {samples, imageFolder, maskFolder, {}};
  std::string size = std::to_string(*target);
  fs::path newImages = outputFolder / ("images-" + size);
  std::optional<fs::path> newMasks;
  // Without a source mask folder there is no new one either, and downscaleSampleRecord then drops
  // the mask paths from the records.
  if (maskFolder) newMasks = outputFolder / ("masks-" + size);
  fs::create_directories(newImages);
  if (newMasks) fs::create_directories(*newMasks);

  DownscaledSamples result{{}, newImages, newMasks, {}};
  std::int64_t sphericalCount = 0;
  // A set, because several views share a frame: two frames with two views each are four samples
  // but two frame sets.
  std::set<std::int64_t> frameIndices;
  for (const PreparedSampleRecord& sample : samples) {
    cancel.throwIfCancelled();
    result.records.push_back(
        downscaleSampleRecord(sample, *target, imageFolder, newImages, maskFolder, newMasks));
    // Samples that aren't 360 were rewritten above as well, but the warning leaves them out of its
    // count.
    if (sample.isSpherical) {
      ++sphericalCount;
      if (sample.frameIndex) frameIndices.insert(*sample.frameIndex);
    }
  }
  std::string warning = "Downscaled " + std::to_string(sphericalCount) + " prepared 360 samples";
  if (!frameIndices.empty()) warning += " across " + std::to_string(frameIndices.size()) + " frame sets";
  warning += " to " + size + "px max dimension to keep memory bounded.";
  result.warnings.push_back(warning);
  return result;
}

PreparedSampleRecord downscaleSampleRecord(const PreparedSampleRecord& sample, std::int64_t targetSize,
                                           const fs::path& sourceImageFolder,
                                           const fs::path& newImageFolder,
                                           const std::optional<fs::path>& sourceMaskFolder,
                                           const std::optional<fs::path>& newMaskFolder) {
  // Starting from a copy carries over the fields this pass doesn't touch, such as the sample ID
  // and the view label.
  PreparedSampleRecord out = sample;
  // Keeps the path below the source folder, so files with the same name in different view folders
  // don't overwrite each other.
  fs::path destination =
      newImageFolder / records::relativePathForFile(sample.imagePath, sourceImageFolder);
  records::ImageSize written = writeDownscaledImage(sample.imagePath, destination, targetSize);
  if (sample.intrinsics) {
    // The factors come from the size really written, not from targetSize, and separately for each
    // axis, so they stay right when an image wasn't reduced or its sides were rounded. From 1600
    // to 1024 the factor is 0.64, and an fx of 800 becomes 512. The lower bound of 1 avoids a
    // division by zero.
    double sx = static_cast<double>(written.width) /
                static_cast<double>(std::max<std::int64_t>(sample.imageSize.width, 1));
    double sy = static_cast<double>(written.height) /
                static_cast<double>(std::max<std::int64_t>(sample.imageSize.height, 1));
    out.intrinsics = records::CameraIntrinsics{sample.intrinsics->fx * sx, sample.intrinsics->fy * sy,
                                               sample.intrinsics->cx * sx, sample.intrinsics->cy * sy};
  }
  // Cleared first, so that a record whose mask isn't rewritten can't go on pointing at the mask of
  // the old size.
  out.maskPath.reset();
  if (sample.maskPath && sourceMaskFolder && newMaskFolder) {
    fs::path maskDestination =
        *newMaskFolder / records::relativePathForFile(*sample.maskPath, *sourceMaskFolder);
    writeDownscaledImage(*sample.maskPath, maskDestination, targetSize);
    out.maskPath = maskDestination;
  }
  out.imagePath = destination;
  out.imageSize = written;
  return out;
}

StagedSamples stagePreparedSamplesForSfM(const SampleRecords& samples, const fs::path& outputFolder,
                                         const fs::path& imageFolder,
                                         const std::optional<fs::path>& maskFolder,
                                         const tasks::CancelToken& cancel) {
  std::string suffix = stagingSuffix(samples, imageFolder);
  StagedSamples result;
  result.imageFolder = outputFolder / ("sfm-images" + suffix);
  if (maskFolder) result.maskFolder = outputFolder / ("sfm-masks" + suffix);
  fs::create_directories(result.imageFolder);
  if (result.maskFolder) fs::create_directories(*result.maskFolder);
  // Must outlive the loop: names are unique across the samples of this call only because each one
  // sees the names taken before it.
  std::set<std::string> usedNames;
  for (const PreparedSampleRecord& sample : samples) {
    cancel.throwIfCancelled();
    result.records.push_back(stageSampleRecordForSfM(sample, imageFolder, usedNames,
                                                     result.imageFolder, result.maskFolder));
  }
  return result;
}

// Only the two paths change; image size and intrinsics stay valid because the pixels are not
// resampled.
PreparedSampleRecord stageSampleRecordForSfM(const PreparedSampleRecord& sample,
                                             const fs::path& imageFolder,
                                             std::set<std::string>& usedNames,
                                             const fs::path& stagedImageFolder,
                                             const std::optional<fs::path>& stagedMaskFolder) {
  PreparedSampleRecord out = sample;
  std::string name = flatStagedFileName(sample.imagePath, imageFolder, usedNames);
  fs::path destination = stagedImageFolder / name;
  // Where this links, the staged file and the source share their contents, so changing one in
  // place changes the other.
  base::linkOrCopyItem(sample.imagePath, destination);
  out.maskPath.reset();
  if (sample.maskPath && stagedMaskFolder) {
    // The image's extension stays in the mask name, as COLMAP expects: "yaw000__f1.jpg" goes with
    // "yaw000__f1.jpg.png".
    fs::path maskDestination = *stagedMaskFolder / (name + ".png");
    base::linkOrCopyItem(*sample.maskPath, maskDestination);
    out.maskPath = maskDestination;
  }
  out.imagePath = destination;
  return out;
}

}  // namespace nimbrel::inputprep

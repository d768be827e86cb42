/*
 * Runs the extraction of one 360 video from opening it to its sample records. The settings' limits
 * shorten the duration, which is split into one group of candidate times per frame set; a stem
 * free for every planned file is then chosen before anything is written. In each set the sharpest
 * candidate is rendered once per view, and image, mask and record are produced in that order. The
 * image, mask and record lists therefore stay parallel, and sample numbers run on without gaps.
 */
#include "app/input-prep/spherical_frame_extraction.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string_view>
#include <system_error>

#include "app/base/file_system.h"
#include "app/input-prep/combined_mask_bytes.h"
#include "app/input-prep/equirectangular.h"
#include "app/input-prep/file_names.h"
#include "app/input-prep/sharp_frames.h"
#include "app/input-prep/spherical_video_error.h"
#include "app/input-prep/spherical_views.h"
#include "app/input-prep/video_frame_extraction.h"
#include "app/platform/image/image_encode.h"
#include "app/platform/media/video_asset.h"
#include "app/platform/media/video_frame_generator.h"

namespace nimbrel::inputprep {

namespace fs = std::filesystem;

// Six digits is a minimum width: set 2 gives "f000002", and a number above 999999 is printed in
// full. Up to there, sorting by name equals sorting by frame set.
std::string sphericalViewFileName(const std::string& stem, std::int64_t frameSet) {
  char digits[32];
  std::snprintf(digits, sizeof digits, "%06lld", static_cast<long long>(frameSet));
  return stem + "-f" + digits + ".jpg";
}

namespace {

// Encodes one grey channel and writes it. A standard exception from either step is replaced by an
// error that names the file, so callers see one kind of failure here.
void writeMaskPNG(const std::vector<std::uint8_t>& bytes, std::int64_t size, const fs::path& file) {
  try {
    image::Image mask = image::makeImage(size, size, 1);
    // The assignment replaces the whole buffer, so the bytes must already be size x size values,
    // row by row.
    mask.pixels = bytes;
    std::vector<std::uint8_t> png = image::encodePNG(mask);
    base::writeFileAtomically(
        file, std::string_view(reinterpret_cast<const char*>(png.data()), png.size()));
  } catch (const std::exception&) {
    throw SphericalVideoError::couldNotWriteImage(file);
  }
}

}  // namespace

SphericalExtractionResult extractSphericalFrames(
    const fs::path& video, const fs::path& imagesFolder, const fs::path& masksFolder,
    std::int64_t firstSampleID, const records::SphericalExtractionSettings& settings,
    const tasks::ProgressHandler& progress, std::optional<ProgressRange> range, const tasks::CancelToken& cancel,
    const SphericalViewMasking& masking) {
  const media::VideoAsset asset = media::VideoAsset::open(video);
  const double duration = asset.durationSeconds().value_or(0);
  // A missing duration has become 0 above and is refused here together with negative, infinite and
  // NaN values.
  if (!std::isfinite(duration) || !(duration > 0)) throw SphericalVideoError::invalidDuration(video);
  const std::optional<double> limit = effectiveMaximumDurationSeconds(settings);
  const double sourceRate = loadNominalFrameRate(asset);
  const std::int64_t candidates =
      adaptiveCandidateCount(sourceRate, settings.framesPerSecond, settings.candidatesPerFrame);
  const double processed = std::min(limit.value_or(duration), duration);
  // One entry per frame set, holding the candidate times to compare. A rate of 0 leaves the plan
  // empty, which is why emptiness is reported as an invalid rate.
  const auto plan = sharpnessCandidateTimes(settings.framesPerSecond, candidates, processed);
  if (plan.empty()) throw SphericalVideoError::invalidFrameRate(settings.framesPerSecond);

  media::VideoFrameGenerator generator(video, {.appliesPreferredTrackTransform = true});
  const std::vector<records::SphericalView> views = sphericalViews(settings.selectedViewCount);
  const auto viewCount = static_cast<std::int64_t>(views.size());
  const auto frameSets = static_cast<std::int64_t>(plan.size());
  // One stem serves the whole video, so a candidate counts as taken as soon as a single image or
  // mask of any planned set and view exists. With "clip-f000001.jpg" present in a view folder, the
  // next stem is "clip-1".
  const std::string stem = base::firstFreeName(
      sanitizedFileStem(video.stem().string()), [&](const std::string& candidate) {
        for (std::int64_t k = 1; k <= frameSets; ++k) {
          const std::string name = sphericalViewFileName(candidate, k);
          for (const records::SphericalView& view : views) {
            if (base::existsWithoutFollowingLinks(imagesFolder / view.label / name) ||
                base::existsWithoutFollowingLinks(masksFolder / view.label / (name + ".png"))) {
              return true;
            }
          }
        }
        return false;
      });

  // Choosing the frame is one step and each view is another: 2 sets of 16 views make 2 x 17 = 34
  // steps.
  const std::int64_t stepsPerSet = (viewCount == 0 ? 1 : viewCount) + 1;
  const double totalSteps = static_cast<double>(std::max<std::int64_t>(frameSets * stepsPerSet, 1));
  auto report = [&](const std::string& text, std::int64_t step) {
    if (!progress) return;
    double share = static_cast<double>(step) / totalSteps;
    // Clamps the share to 0...1 before it is mapped into the caller's range.
    share = share > 0 ? std::min(share, 1.0) : 0.0;
    progress(text, range ? range->start + (range->end - range->start) * share : 0.01 + 0.85 * share);
  };
  const bool peopleMasking = settings.peopleMaskingEnabled && masking.personSegmentationMask;
  // The views share one size and field of view, so one set of intrinsics holds for each record.
  const records::CameraIntrinsics intrinsics =
      viewIntrinsics(settings.viewSize, settings.horizontalFOV, settings.verticalFOV);

  SphericalExtractionResult result;
  result.sourceDurationSeconds = duration;
  result.processedDurationSeconds = processed;
  result.maximumSampleCount = settings.maximumSampleCount;
  std::int64_t step = 0;
  std::int64_t next = firstSampleID;
  // Counts from 1 because the number goes into file names, progress texts and the record's frame
  // index; the plan is indexed with k - 1.
  for (std::int64_t k = 1; k <= frameSets; ++k) {
    cancel.throwIfCancelled();
    const std::string setText = std::to_string(k) + "/" + std::to_string(frameSets);
    report("Extracting 360 frame " + setText, step);
    // The views of a set are cut from this one frame, so they show the same moment and carry the
    // same frame time.
    ScoredFrame frame = sharpestSphericalFrame(plan[static_cast<std::size_t>(k - 1)], generator);
    ++step;
    report("Preparing 360 frame " + setText, step);
    const std::string name = sphericalViewFileName(stem, k);
    for (std::int64_t j = 1; j <= viewCount; ++j) {
      cancel.throwIfCancelled();
      const records::SphericalView& direction = views[static_cast<std::size_t>(j - 1)];
      image::Image view = renderPerspectiveView(frame.image, direction.yaw, direction.pitch,
                                                settings.viewSize, settings.horizontalFOV,
                                                settings.verticalFOV);
      fs::create_directories(imagesFolder / direction.label);
      const fs::path imagePath = imagesFolder / direction.label / name;
      writeViewJPEG(view, imagePath, settings.jpegQuality);
      result.imagePaths.push_back(imagePath);

      // Stays empty when people masking is off; the combined mask is written all the same.
      std::optional<std::vector<std::uint8_t>> person;
      if (peopleMasking) person = masking.personSegmentationMask(view, settings.viewSize);
      fs::create_directories(masksFolder / direction.label);
      // The bottom band applies to views that look down; horizon and upward views get a fraction
      // of 0.
      const double bottom = direction.pitch < 0 ? settings.downwardMaskBottomFraction : 0;
      const fs::path maskPath = masksFolder / direction.label / (name + ".png");
      writeMaskPNG(combinedMaskBytes(settings.viewSize, settings.viewSize, bottom, person, std::nullopt),
                   settings.viewSize, maskPath);
      result.maskPaths.push_back(maskPath);

      records::PreparedSampleRecord record;
      record.sampleID = next++;
      record.imagePath = imagePath;
      record.maskPath = maskPath;
      record.imageSize = {settings.viewSize, settings.viewSize};
      record.intrinsics = intrinsics;
      record.frameIndex = k;
      record.frameTime = frame.time;
      record.viewLabel = direction.label;
      record.yaw = direction.yaw;
      record.pitch = direction.pitch;
      record.isSpherical = true;
      result.records.push_back(std::move(record));
      // Advances after image, mask and record are done, so a handler that cancels on this report
      // leaves the view complete.
      ++step;
      report("Extracting 360 frame " + setText + " view " + std::to_string(j) + "/" +
                 std::to_string(viewCount),
             step);
    }
  }
  result.nextSampleID = next;
  return result;
}

}  // namespace nimbrel::inputprep

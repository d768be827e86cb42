/*
 * Turns a photo, a video or a folder of either into a folder of images with optional masks, and
 * describes the outcome in a PreparedInput. prepareInput builds one Preparation, which derives its
 * limits from the request and lets run() choose a path by file type. Flat inputs end in result(),
 * while anything with 360 content passes through sphericalFinish(), which downscales, stages and
 * writes a manifest first. A folder that was prepared earlier is reloaded instead of processed
 * again. Cancellation leaves as an exception, and progress is reported as a text with a fraction
 * of the whole run.
 */
#include "app/input-prep/input_preparation.h"

#include <algorithm>
#include <system_error>
#include <utility>
#include <vector>

#include "app/base/natural_order.h"
#include "app/input-prep/equirectangular.h"
#include "app/input-prep/file_names.h"
#include "app/input-prep/file_placement.h"
#include "app/input-prep/image_folder_caps.h"
#include "app/input-prep/image_writers.h"
#include "app/input-prep/input_preparer_error.h"
#include "app/input-prep/mask_image_file.h"
#include "app/input-prep/preparation_costs.h"
#include "app/input-prep/media_extensions.h"
#include "app/input-prep/skipped_photos.h"
#include "app/input-prep/prepared_input_reload.h"
#include "app/input-prep/prepared_sample_staging.h"
#include "app/input-prep/segmentation_masks.h"
#include "app/input-prep/spherical_frame_extraction.h"
#include "app/input-prep/spherical_manifest_file.h"
#include "app/input-prep/spherical_video_error.h"
#include "app/input-prep/spherical_views.h"
#include "app/input-prep/video_budgets.h"
#include "app/input-prep/video_frame_extraction.h"
#include "app/platform/vision/opencv_vision_segmenter.h"
#include "app/records/file_paths.h"
#include "app/platform/image/image_decode.h"
#include "app/platform/image/image_size.h"

namespace nimbrel::inputprep {

namespace fs = std::filesystem;
using records::PreparedInput;
using records::PreparedSampleRecord;
using records::VideoInputMode;

// Keeps the candidate count within 5 to 30: a request of 3 gives 5, 12 stays 12 and 50 gives 30.
std::int64_t preparationCandidateCount(std::int64_t requested) {
  return std::clamp<std::int64_t>(requested, 5, 30);
}

// The result steers the 360 extraction and is also stored in the manifest, so a change here alters
// both the images and what is recorded about them.
records::SphericalExtractionSettings preparationSphericalSettings(
    const InputPreparationRequest& request) {
  records::SphericalExtractionSettings settings;
  settings.framesPerSecond = records::rawValue(request.sphericalFramesPerSecond);
  settings.candidatesPerFrame = preparationCandidateCount(request.sharpnessCandidateCount);
  settings.viewSize = records::rawValue(request.preparedSphericalResolutionLimit);
  settings.selectedViewCount = records::rawValue(request.sphericalPoseCount);
  settings.maximumSampleCount = request.sfmSampleLimit;
  settings.horizontalFOV = 90;
  settings.verticalFOV = 90;
  settings.jpegQuality = 0.9;
  settings.downwardMaskBottomFraction = request.maskBottomIn360 ? 0.5 : 0;
  settings.peopleMaskingEnabled = request.maskPeopleIn360;
  // Stays empty when duration budgets are off, so the super user's limit is then the only one that
  // can cap the video.
  std::optional<double> budget;
  if (request.applyDurationBudgets) {
    budget = sphericalMaximumDurationSeconds(request.preparedSphericalResolutionLimit,
                                             request.sphericalPoseCount,
                                             request.sphericalFramesPerSecond);
  }
  settings.maximumDurationSeconds =
      smallestPositiveDurationLimit(budget, request.superUserMaximumVideoDurationSeconds);
  return settings;
}

// Only detail1024 gets the larger budget of 10000 frames; every other limit shares 5000.
std::int64_t ordinaryVideoFrameBudget(records::StandardVideoFrameResolutionLimit limit) {
  return limit == records::StandardVideoFrameResolutionLimit::detail1024 ? 10000 : 5000;
}

// Turns the frame budget into seconds at the chosen rate, with a ceiling of 1800. With 5000
// frames, a rate of 5 gives 1000 seconds, while a rate of 2 gives 2500 and is cut to 1800. The
// super user's limit is then weighed against that.
std::optional<double> ordinaryVideoDurationCap(const InputPreparationRequest& request) {
  std::optional<double> budget;
  if (request.applyDurationBudgets) {
    const double frames =
        static_cast<double>(ordinaryVideoFrameBudget(request.standardVideoFrameResolutionLimit));
    const double rate = static_cast<double>(records::rawValue(request.standardVideoFramesPerSecond));
    budget = std::min(frames / rate, 1800.0);
  }
  return smallestPositiveDurationLimit(budget, request.superUserMaximumVideoDurationSeconds);
}

// The label is also the switch for flat masks: an empty result means that none are made, and
// masksChosen() relies on this.
std::optional<std::string> preparationMaskLabel(bool maskPeople, bool maskBackground) {
  if (maskPeople && maskBackground) return "Masking people and background";
  if (maskPeople) return "Masking people";
  if (maskBackground) return "Masking background";
  return std::nullopt;
}

namespace {

// Reencodes one photo of the input, its decode looking at the cancel between a JPEG's scans. One
// that cannot be read, or is larger than the app decodes, stops the run with a text that names it
// and says what to do, rather than the reader's bare words.
records::ImageSize reencodeInputImage(const fs::path& image, const fs::path& destination,
                                      const tasks::CancelToken& cancel) {
  try {
    return reencodeImageAsJPEG(image, destination, [&cancel] { return cancel.isCancelled(); });
  } catch (const image::ImageDecodeError& error) {
    // A stopped decode becomes a CancellationError, so that it ends the run as a cancel and is not
    // taken for a bad photo. The other kinds become errors that carry the photo's path.
    switch (error.kind()) {
      case image::ImageDecodeError::Kind::stopped: throw tasks::CancellationError();
      case image::ImageDecodeError::Kind::tooLarge:
        throw InputPreparerError::imageTooLarge(image, error.width, error.height, error.bitsPerSample,
                                                error.limitBytes);
      case image::ImageDecodeError::Kind::tooManyScans: throw InputPreparerError::tooManyScans(image);
      case image::ImageDecodeError::Kind::unreadable: throw InputPreparerError::unreadableImage(image, error.reason);
    }
    // Reached only for a kind the switch does not list; the original error then goes on unchanged.
    throw;
  } catch (const image::ImageSizeError& error) {
    // The size can be refused before any decoding, through a different error type, and is
    // translated to the same two messages.
    if (error.kind() == image::ImageSizeError::Kind::tooLarge) {
      throw InputPreparerError::imageTooLarge(image, error.width, error.height, error.bitsPerSample,
                                              error.limitBytes);
    }
    throw InputPreparerError::unreadableImage(image, error.reason);
  } catch (const SphericalVideoError& error) {
    // Only the failure to read an image is about this photo; other errors of this type pass
    // through as they are.
    if (error.kind() == SphericalVideoError::Kind::couldNotReadImage) {
      throw InputPreparerError::unreadableImage(image, error.reason());
    }
    throw;
  }
}

const char* const singleImageWarning =
    "Only one input image was provided; SFM usually needs many overlapping views.";

std::string counter(std::size_t i, std::size_t count) {
  return std::to_string(i) + "/" + std::to_string(count);
}

// One run: the request, its derived values and the services it reports to and masks with.
class Preparation {
 public:
  // The request, progress handler, segmenter and token are kept as references, so all four must
  // outlive this object. The derived members are computed from the parameter rather than from each
  // other, so their order of initialization does not matter.
  Preparation(const InputPreparationRequest& request, const tasks::ProgressHandler& progress,
              vision::VisionSegmenter& segmenter, const tasks::CancelToken& cancel)
      : request_(request),
        progress_(progress),
        segmenter_(segmenter),
        cancel_(cancel),
        candidates_(preparationCandidateCount(request.sharpnessCandidateCount)),
        spherical_(preparationSphericalSettings(request)),
        rate_(records::rawValue(request.standardVideoFramesPerSecond)),
        sizeLimit_(records::rawValue(request.standardVideoFrameResolutionLimit)),
        durationCap_(ordinaryVideoDurationCap(request)),
        maskLabel_(preparationMaskLabel(request.maskPeopleIn360, request.maskBackgroundInFlatInput)) {
    // The callback captures this, so the object must stay where it is while an extraction uses
    // masking_. Passing size twice asks for a square mask.
    masking_.personSegmentationMask = [this](const image::Image& view, std::int64_t size) {
      return personSegmentationMask(segmenter_, view, size, size, cancel_);
    };
  }

  // A directory is recognised before any extension is looked at, so a folder named "clip.mp4" is
  // still handled as a folder. A file is then sorted by its lowercased extension, and one that
  // fits no set is refused.
  PreparedInput run() {
    const fs::path& input = request_.inputPath;
    std::error_code error;
    const fs::file_status status = fs::status(input, error);
    // The lookup itself does not throw; its error is raised here with a text and the path.
    if (error) throw fs::filesystem_error("Could not read the input", input, error);
    if (fs::is_directory(status)) return folderInput();
    const std::string extension = lowercasedExtension(input);
    if (rawSphericalCameraExtensions().contains(extension)) {
      throw SphericalVideoError::rawInsta360Unsupported(input);
    }
    if (supportedVideoExtensions().contains(extension)) return singleVideo();
    if (supportedImageExtensions().contains(extension)) return singleImage();
    throw InputPreparerError::unsupportedInput(input);
  }

 private:
  // Must hold before maskLabel_ is dereferenced. It concerns the masks of flat images; 360
  // extraction masks through masking_ and its settings instead.
  bool masksChosen() const { return maskLabel_.has_value(); }

  // An empty handler is allowed and means that nobody is listening.
  void report(const std::string& text, double fraction) const {
    if (progress_) progress_(text, fraction);
  }

  // A mask can take seconds, and the masks most of a run: the loops look at the cancel before
  // each image, and a mask's requests between their passes.
  fs::path writeMask(const fs::path& image, const fs::path& masksFolder) {
    return writeMaskImage(image, masksFolder, request_.maskPeopleIn360,
                          request_.maskBackgroundInFlatInput, segmenter_, cancel_);
  }

  // Where a masked video's extraction ends and its masks begin on the bar, within lower ...
  // upper.
  struct VideoProgressSplit {
    double lower;
    double masksFrom;
    double upper;
  };
  // The masks take their share from the end of the range. From 0.01 to 0.98 with a share of 0.5,
  // extraction runs up to 0.98 - 0.97 * 0.5 = 0.495 and the masks fill the rest.
  VideoProgressSplit maskedVideoProgressSplit(double lower, double upper) const {
    const double share = flatVideoMaskShare(candidates_, request_.maskPeopleIn360,
                                            request_.maskBackgroundInFlatInput);
    return {lower, upper - (upper - lower) * share, upper};
  }

  // The masks of a video's frames, each reported as it is written.
  std::vector<fs::path> writeVideoFrameMasks(const std::vector<fs::path>& frames,
                                             const fs::path& masksFolder,
                                             const VideoProgressSplit& split) {
    // Filled in the order of the frames, one mask for each, because prepareOrdinaryVideoOfFolder
    // pairs masks[i] with frame i.
    std::vector<fs::path> masks;
    const std::size_t count = frames.size();
    // Counting from 1 makes the last mask land exactly on split.upper. With no frames the loop is
    // skipped, so the division by count cannot meet zero.
    for (std::size_t i = 1; i <= count; ++i) {
      cancel_.throwIfCancelled();
      masks.push_back(writeMask(frames[i - 1], masksFolder));
      const double done = static_cast<double>(i) / static_cast<double>(count);
      report(*maskLabel_ + " " + counter(i, count),
             split.masksFrom + (split.upper - split.masksFrom) * done);
    }
    return masks;
  }

  // Both endings of a run, flat and 360, build their answer here, so the skipped photos are added
  // in one place. A reloaded folder does not come through here.
  PreparedInput result(fs::path imageFolder, std::optional<fs::path> maskFolder,
                       std::int64_t copied, std::int64_t extracted, std::int64_t videos,
                       std::vector<std::string> warnings) const {
    PreparedInput prepared;
    prepared.originalInputPath = request_.inputPath;
    prepared.imageFolder = std::move(imageFolder);
    prepared.maskFolder = std::move(maskFolder);
    prepared.videoInputMode = request_.videoInputMode;
    prepared.copiedImageCount = copied;
    prepared.extractedFrameCount = extracted;
    prepared.sourceVideoCount = videos;
    // The photos left out of a folder come first: they were passed over before anything ran.
    if (skippedPhotos_) warnings.insert(warnings.begin(), *skippedPhotos_);
    prepared.warnings = std::move(warnings);
    return prepared;
  }

  // Whether a video is treated as 360; in spherical360 mode a video that is not 2:1 fails.
  bool treatsAsSpherical(const fs::path& video) const {
    // spherical360 leaves the switch and runs the same 2:1 test as auto_. This method just returns
    // false for a video that fails it; the callers compare the mode and throw.
    switch (request_.videoInputMode) {
      case VideoInputMode::standard: return false;
      case VideoInputMode::auto_: return isEquirectangularVideo(video);
      case VideoInputMode::spherical360: break;
    }
    return isEquirectangularVideo(video);
  }

  // Handles one photo without the folder's cap or sample records. The result counts one copied
  // image and carries the warning that a single view is rarely enough.
  PreparedInput singleImage() {
    const fs::path& input = request_.inputPath;
    const fs::path images = makeFreshFolder(request_.outputFolder, "images");
    const fs::path destination = uniqueDestinationPath(images, input.stem().string(), "jpg");
    report("Copying image", 0.4);
    reencodeImageAsJPEG(input, destination);
    // Stays empty when no masks were chosen, which tells the receiver of the result that there is
    // no mask folder.
    std::optional<fs::path> masks;
    if (masksChosen()) {
      masks = makeFreshFolder(request_.outputFolder, "masks");
      report(*maskLabel_, 0.75);
      // The mask is made from the re-encoded copy, the image that the result hands on, and not
      // from the original photo.
      writeMask(destination, *masks);
    }
    report("Preparing Extracted", 0.95);
    return result(images, masks, 1, 0, 0, {singleImageWarning});
  }

  PreparedInput singleVideo() {
    const fs::path& input = request_.inputPath;
    const fs::path images = makeFreshFolder(request_.outputFolder, "images");
    const bool spherical = treatsAsSpherical(input);
    // Only the forced 360 mode refuses such a video; in auto_ it goes on as an ordinary one.
    if (!spherical && request_.videoInputMode == VideoInputMode::spherical360) {
      throw SphericalVideoError::notEquirectangular(input);
    }
    if (spherical) {
      // Created for every 360 video, even when maskLabel_ is empty, because the extraction takes a
      // mask folder as an argument.
      const fs::path masks = makeFreshFolder(request_.outputFolder, "masks");
      // Sample IDs start at 1, and no progress range is passed, unlike for the videos of a folder,
      // which each get a slice of the bar.
      SphericalExtractionResult extraction = extractSphericalFrames(
          input, images, masks, 1, spherical_, progress_, std::nullopt, cancel_, masking_);
      std::vector<std::string> warnings = cappedSphericalExtractionWarnings(extraction, spherical_);
      // Moving out the records leaves imagePaths intact, so its size can still be read in the same
      // call.
      return sphericalFinish(std::move(extraction.records), images, masks, 0,
                             static_cast<std::int64_t>(extraction.imagePaths.size()), 1,
                             std::move(warnings));
    }

    report("Extracting sharp " + std::to_string(rate_) + " FPS from " +
               records::lastPathComponent(input),
           0);
    // Without masks the extraction is the only long step, so its progress is not split with a
    // second phase.
    if (!masksChosen()) {
      const ExtractedVideoFrames frames =
          extractVideoFrames(input, images, rate_, candidates_, durationCap_, sizeLimit_,
                             mapProgressToExtractionRange(progress_), cancel_);
      return result(images, std::nullopt, 0, static_cast<std::int64_t>(frames.framePaths.size()),
                    1, cappedVideoExtractionWarning(input, frames.sourceDuration,
                                                    frames.extractedDuration));
    }
    // The masks take the part of the bar their cost says, so it neither waits at the end of the
    // extraction nor runs ahead of the masks.
    const VideoProgressSplit split = maskedVideoProgressSplit(0.01, 0.98);
    const ExtractedVideoFrames frames =
        extractVideoFrames(input, images, rate_, candidates_, durationCap_, sizeLimit_,
                           mapProgressToSubRange(progress_, split.lower, split.masksFrom), cancel_);
    const fs::path masks = makeFreshFolder(request_.outputFolder, "masks");
    writeVideoFrameMasks(frames.framePaths, masks, split);
    return result(images, masks, 0, static_cast<std::int64_t>(frames.framePaths.size()), 1,
                  cappedVideoExtractionWarning(input, frames.sourceDuration,
                                               frames.extractedDuration));
  }

  PreparedInput folderInput() {
    const fs::path& input = request_.inputPath;
    // Has to come before the scan: a folder that was already prepared also contains media and
    // would otherwise be processed again as a plain input. An empty result means that the folder
    // is to be prepared from its files.
    if (std::optional<PreparedInput> reloaded = loadPreparedInput(
            input, request_.outputFolder, request_.preparedSphericalResolutionLimit, cancel_)) {
      return *reloaded;
    }

    std::vector<fs::path> entries;
    for (const fs::directory_entry& entry : fs::directory_iterator(input)) {
      const std::string name = entry.path().filename().string();
      // Hidden files are left out before sorting, so they are neither processed nor mentioned as
      // skipped.
      if (name.starts_with(".")) continue;
      std::error_code error;
      // An entry whose status cannot be read counts as a file.
      if (fs::is_directory(entry.status(error)) && !error) continue;
      entries.push_back(entry.path());
    }
    // directory_iterator gives no fixed order. Sorting makes the run repeatable and puts IMG_2
    // before IMG_10; the order carries over to the sample IDs and decides which raw file an error
    // names.
    std::sort(entries.begin(), entries.end(), [](const fs::path& a, const fs::path& b) {
      return base::naturalNameLess(a.filename().string(), b.filename().string());
    });

    std::vector<fs::path> images;
    std::vector<fs::path> videos;
    std::vector<fs::path> raw;
    std::vector<fs::path> skipped;
    // The tests are independent, not a chain: each entry goes to every list whose set holds its
    // extension, and a file that fits none is dropped without a warning.
    for (const fs::path& entry : entries) {
      const std::string extension = lowercasedExtension(entry);
      if (skippedPhotoExtensions().contains(extension)) skipped.push_back(entry);
      if (supportedImageExtensions().contains(extension)) images.push_back(entry);
      if (supportedVideoExtensions().contains(extension)) videos.push_back(entry);
      if (rawSphericalCameraExtensions().contains(extension)) raw.push_back(entry);
    }
    // Must be set before any of the paths below, since result() reads it when it gathers the
    // warnings.
    skippedPhotos_ = skippedPhotosWarning(skipped);
    // Photos of skipped types do not count as usable media. Their warning travels with the error,
    // so the user learns why a folder that looks full was refused.
    if (images.empty() && videos.empty() && raw.empty()) {
      std::vector<std::string> warnings;
      if (skippedPhotos_) warnings.push_back(*skippedPhotos_);
      throw InputPreparerError::noUsableMedia(input, std::move(warnings));
    }
    // One raw camera file refuses the whole folder, even beside usable photos. The first in
    // natural order is named.
    if (!raw.empty()) throw SphericalVideoError::rawInsta360Unsupported(raw.front());
    if (videos.empty()) return imageFolder(images);
    return folderWithVideos(images, videos);
  }

  // Handles a folder with photos and no videos. The cap chooses which photos to keep; those are
  // re-encoded in order, each followed by its mask if masks were chosen.
  PreparedInput imageFolder(const std::vector<fs::path>& found) {
    const fs::path images = makeFreshFolder(request_.outputFolder, "images");
    std::optional<fs::path> masks;
    if (masksChosen()) masks = makeFreshFolder(request_.outputFolder, "masks");
    ImageFolderCap cap;
    // Choosing the photos can already fail on a file's size, before the first copy. Both cases are
    // turned into the errors that reencodeInputImage uses, so the user sees the same wording.
    try {
      cap = capImageFolder(found);
    } catch (const image::ImageSizeError& error) {
      if (error.kind() == image::ImageSizeError::Kind::tooLarge) {
        throw InputPreparerError::imageTooLarge(error.file(), error.width, error.height, error.bitsPerSample,
                                                error.limitBytes);
      }
      throw InputPreparerError::unreadableImage(error.file(), error.reason);
    }
    const std::size_t kept = cap.keptImages.size();
    for (std::size_t i = 1; i <= kept; ++i) {
      cancel_.throwIfCancelled();
      const fs::path& image = cap.keptImages[i - 1];
      const fs::path destination = uniqueDestinationPath(images, image.stem().string(), "jpg");
      reencodeInputImage(image, destination, cancel_);
      if (masks) writeMask(destination, *masks);
      // Maps the finished share to 0.05 through 0.95. After 5 of 20 photos q is 0.25 and the
      // fraction 0.05 + 0.9 * 0.25 = 0.275.
      const double q = static_cast<double>(i) / static_cast<double>(std::max<std::size_t>(kept, 1));
      const double fraction = q <= 0 ? 0.05 : (q > 1 ? 0.95 : 0.05 + (0.95 - 0.05) * q);
      report(maskLabel_.value_or("Copying image") + " " + counter(i, kept), fraction);
    }
    // The warning compares the number of photos found with the number kept, while the copied count
    // holds just the kept ones.
    return result(images, masks, static_cast<std::int64_t>(kept), 0, 0,
                  imageFolderCapWarning(static_cast<std::int64_t>(found.size()),
                                        cap.profile.label, static_cast<std::int64_t>(kept),
                                        cap.largestLongestEdge));
  }

  // The working state of a folder with videos.
  struct FolderState {
    std::vector<PreparedSampleRecord> records;
    std::vector<std::string> warnings;
    // The next free ID, shared by photos and videos. After three photos the first video starts at
    // 4.
    std::int64_t nextSampleID = 1;
    std::int64_t copied = 0;
    std::int64_t extracted = 0;
    // Set by any video handled as 360; it then decides how the whole folder is finished.
    bool spherical = false;
    std::optional<fs::path> masks;
  };

  // Creates the folder at the first call and returns the same one afterwards, so photos and videos
  // share it. If nothing asks for it, state.masks stays empty and the result reports no mask
  // folder.
  const fs::path& masksFolder(FolderState& state) const {
    if (!state.masks) state.masks = makeFreshFolder(request_.outputFolder, "masks");
    return *state.masks;
  }

  PreparedSampleRecord flatRecord(std::int64_t sampleID, const fs::path& image,
                                  std::optional<fs::path> mask, records::ImageSize size) const {
    PreparedSampleRecord record;
    record.sampleID = sampleID;
    record.imagePath = image;
    record.maskPath = std::move(mask);
    record.imageSize = size;
    record.isSpherical = false;
    return record;
  }

  // Sends one video to 360 or ordinary extraction and adds its yield to the state. Whatever it
  // throws is handled in folderWithVideos, so it need not catch anything.
  void prepareVideoOfFolder(const fs::path& video, double lo, double hi, FolderState& state,
                            const fs::path& images) {
    if (request_.videoInputMode == VideoInputMode::spherical360) {
      const bool equirectangular = isEquirectangularVideo(video);
      // Set after the 2:1 test has run but before the refusal, so the folder is finished as 360
      // even if this video adds no samples.
      state.spherical = true;
      if (!equirectangular) throw SphericalVideoError::notEquirectangular(video);
    } else if (treatsAsSpherical(video)) {
      state.spherical = true;
    } else {
      prepareOrdinaryVideoOfFolder(video, lo, hi, state, images);
      return;
    }
    const fs::path& masks = masksFolder(state);
    SphericalExtractionResult extraction =
        extractSphericalFrames(video, images, masks, state.nextSampleID, spherical_, progress_,
                               ProgressRange{lo, hi}, cancel_, masking_);
    for (std::string& warning : cappedSphericalExtractionWarnings(extraction, spherical_)) {
      state.warnings.push_back(std::move(warning));
    }
    for (PreparedSampleRecord& record : extraction.records) state.records.push_back(std::move(record));
    state.nextSampleID = extraction.nextSampleID;
    state.extracted += static_cast<std::int64_t>(extraction.imagePaths.size());
  }

  void prepareOrdinaryVideoOfFolder(const fs::path& video, double lo, double hi,
                                    FolderState& state, const fs::path& images) {
    report("Extracting sharp " + std::to_string(rate_) + " FPS from " +
               records::lastPathComponent(video),
           lo);
    // Without masks masksFrom equals hi, so the extraction fills the whole slice from lo to hi.
    const VideoProgressSplit split =
        masksChosen() ? maskedVideoProgressSplit(lo, hi) : VideoProgressSplit{lo, hi, hi};
    const ExtractedVideoFrames frames =
        extractVideoFrames(video, images, rate_, candidates_, durationCap_, sizeLimit_,
                           mapProgressToSubRange(progress_, split.lower, split.masksFrom), cancel_);
    state.extracted += static_cast<std::int64_t>(frames.framePaths.size());
    for (std::string& warning :
         cappedVideoExtractionWarning(video, frames.sourceDuration, frames.extractedDuration)) {
      state.warnings.push_back(std::move(warning));
    }
    std::vector<fs::path> masks;
    // The mask folder is requested only here, after the frames exist, and just when masks were
    // chosen.
    if (masksChosen()) masks = writeVideoFrameMasks(frames.framePaths, masksFolder(state), split);
    for (std::size_t i = 0; i < frames.framePaths.size(); ++i) {
      const fs::path& frame = frames.framePaths[i];
      // Read from the frame as written, since the size limit may have made it smaller than the
      // video.
      const records::ImageSize size = image::readImageSize(frame);
      std::optional<fs::path> mask;
      if (masksChosen()) mask = masks[i];
      state.records.push_back(flatRecord(state.nextSampleID, frame, std::move(mask), size));
      ++state.nextSampleID;
    }
  }

  // Photos come first and videos after them, in natural order, and the sample IDs follow that
  // sequence. The photos are not capped here, unlike in imageFolder. An unreadable photo stops the
  // run, while a failing video only leaves a warning.
  PreparedInput folderWithVideos(const std::vector<fs::path>& imageFiles,
                                 const std::vector<fs::path>& videos) {
    const fs::path images = makeFreshFolder(request_.outputFolder, "images");
    FolderState state;
    const std::size_t imageCount = imageFiles.size();
    for (std::size_t i = 1; i <= imageCount; ++i) {
      cancel_.throwIfCancelled();
      const fs::path& image = imageFiles[i - 1];
      const fs::path destination = uniqueDestinationPath(images, image.stem().string(), "jpg");
      const records::ImageSize size = reencodeInputImage(image, destination, cancel_);
      std::optional<fs::path> mask;
      if (masksChosen()) mask = writeMask(destination, masksFolder(state));
      state.records.push_back(flatRecord(state.nextSampleID, destination, std::move(mask), size));
      ++state.nextSampleID;
      ++state.copied;
      // The photos share the first twentieth of the bar: after 1 of 4 the fraction is 0.05 * 0.25
      // = 0.0125.
      const double share = std::min(static_cast<double>(i) / static_cast<double>(std::max<std::size_t>(imageCount, 1)), 1.0);
      report("Copying image " + counter(i, imageCount), 0.05 * share);
    }

    const double n = static_cast<double>(videos.size());
    for (std::size_t v = 0; v < videos.size(); ++v) {
      // The videos divide 0.05 to 0.85 evenly. With two of them the first gets 0.05 to 0.45 and
      // the second 0.45 to 0.85, which leaves the rest for finishing.
      const double lo = 0.05 + 0.8 * static_cast<double>(v) / n;
      const double hi = 0.05 + 0.8 * static_cast<double>(v + 1) / n;
      try {
        prepareVideoOfFolder(videos[v], lo, hi, state, images);
      } catch (const tasks::CancellationError&) {
        // A cancelled run is never a success with warnings: the caller must not record it.
        throw;
      } catch (const std::exception& error) {
        state.warnings.push_back("Could not extract frames from " +
                                 records::lastPathComponent(videos[v]) + ": " + error.what());
      }
    }

    // Since failing videos become warnings, a run can get this far with nothing to show. It then
    // fails here, and the collected warnings go along to explain why.
    if (state.copied + state.extracted == 0) {
      throw InputPreparerError::noPreparedImages(std::move(state.warnings));
    }
    const auto videoCount = static_cast<std::int64_t>(videos.size());
    // A single 360 video sends the whole folder down this path, including its flat photos and
    // frames, whose records are marked as not spherical.
    if (state.spherical) {
      return sphericalFinish(std::move(state.records), images, state.masks, state.copied,
                             state.extracted, videoCount, std::move(state.warnings));
    }
    report("Preparing Extracted", 0.95);
    return result(images, state.masks, state.copied, state.extracted, videoCount,
                  std::move(state.warnings));
  }

  // The common end of every run with 360 content. Each step works on the output of the one before:
  // downscaled records are staged, staged records go into the manifest, and the result points to
  // the staged folders. The order must therefore stay as it is.
  PreparedInput sphericalFinish(std::vector<PreparedSampleRecord> samples, const fs::path& images,
                                const std::optional<fs::path>& masks, std::int64_t copied,
                                std::int64_t extracted, std::int64_t videos,
                                std::vector<std::string> warnings) {
    // The fractions from here on continue above 0.85, where the videos of a folder end, so the bar
    // does not run backwards.
    report("Preparing 360 samples", 0.87);
    DownscaledSamples downscaled = downscalePreparedSamples(
        samples, request_.outputFolder, images, masks, request_.preparedSphericalResolutionLimit, cancel_);
    for (std::string& warning : downscaled.warnings) warnings.push_back(std::move(warning));

    report("Staging 360 images for SFM", 0.92);
    StagedSamples staged = stagePreparedSamplesForSfM(downscaled.records, request_.outputFolder,
                                                      downscaled.imageFolder, downscaled.maskFolder,
                                                      cancel_);

    report("Writing 360 manifest", 0.98);
    records::SphericalVideoManifest manifest;
    manifest.settings = spherical_;
    // Built from the same view count that the extraction settings carry, so that settings and
    // views in the manifest agree.
    manifest.views = sphericalViews(spherical_.selectedViewCount);
    manifest.records = std::move(staged.records);
    // Written before the clean-up below: if writing throws, the earlier folders have not been
    // removed yet.
    writeSphericalManifest(manifest, request_.outputFolder);

    // Names the folders of the earlier steps, from extraction and from downscaling. The staged
    // folders, which the result hands on, are not listed.
    removeSupersededPreparedFolders({images, masks, downscaled.imageFolder, downscaled.maskFolder},
                                    request_.outputFolder, {});

    PreparedInput prepared = result(staged.imageFolder, staged.maskFolder, copied, extracted,
                                    videos, std::move(warnings));
    // Moved last, after the file has been written from it; the manifest must not be used below
    // this line.
    prepared.sphericalManifest = std::move(manifest);
    return prepared;
  }

  // These four are borrowed from the caller of prepareInput and are not owned here.
  const InputPreparationRequest& request_;
  const tasks::ProgressHandler& progress_;
  vision::VisionSegmenter& segmenter_;
  const tasks::CancelToken& cancel_;
  // The values from here to maskLabel_ are computed once and stay constant, so every video and
  // photo of a run is held to the same limits.
  const std::int64_t candidates_;
  const records::SphericalExtractionSettings spherical_;
  const std::int64_t rate_;
  const std::int64_t sizeLimit_;
  const std::optional<double> durationCap_;
  const std::optional<std::string> maskLabel_;
  SphericalViewMasking masking_;
  // Filled by folderInput alone; for a single file it stays empty and result() adds nothing.
  std::optional<std::string> skippedPhotos_;
};

}  // namespace

records::PreparedInput prepareInput(const InputPreparationRequest& request,
                                    const tasks::ProgressHandler& progress,
                                    vision::VisionSegmenter& segmenter, const tasks::CancelToken& cancel) {
  // The temporary lives until run() has returned, so the references it holds stay valid throughout
  // the work.
  return Preparation(request, progress, segmenter, cancel).run();
}

records::PreparedInput prepareInput(const InputPreparationRequest& request,
                                    const tasks::ProgressHandler& progress, const tasks::CancelToken& cancel) {
  // Owned by this call and alive until the other overload returns, which covers its use by
  // reference inside the run.
  vision::OpenCVVisionSegmenter segmenter;
  return prepareInput(request, progress, segmenter, cancel);
}

}  // namespace nimbrel::inputprep

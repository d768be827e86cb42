/*
 * Estimates how much memory the 360 reconstruction, COLMAP and the splat trainer will need, and
 * reports what running processes hold. The model's methods gather settings, counts and physical
 * memory into a MemoryUsageEstimate, whose warningMessage speaks up only when the figure takes a
 * large share of the machine. Running steps go another way: a process identifier starts a monitor,
 * which reads the resident size through the services and turns it into a short text. Estimates are
 * written in decimal units and live readings in binary ones, so the same number of bytes can read
 * differently in the two.
 */
#include "app/model/memory_estimates.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include <unistd.h>

#include "app/base/number_text.h"
#include "app/input-prep/spherical_views.h"
#include "app/model/nimbrel_studio_model.h"
#include "app/colmap/colmap_pipeline_staging.h"
#include "app/records/extraction_records.h"
#include "app/records/record_files.h"

namespace nimbrel::model {

namespace {

constexpr double mebibyte = 1048576.0;
constexpr double sfmBaseBytes = 1610612736.0;       // 1.5 GiB
constexpr double trainerBaseBytes = 2147483648.0;   // 2 GiB
// Reached at 768 images of 2 MiB each; more images add nothing to the trainer's estimate.
constexpr double trainerImageCapBytes = 1610612736.0;
constexpr double warningShare = 0.45;

// Rounds up and keeps the value between 0 and a limit just under 2^64, because converting a double
// outside the integer's range is undefined.
std::uint64_t bytesOf(double value) {
  constexpr double limit = 1.8e19;
  return static_cast<std::uint64_t>(std::clamp(std::ceil(value), 0.0, limit));
}

// Up to `digits` fraction digits, trailing zeros dropped: 7.80 gives "7.8", 8.00 gives "8".
std::string trimmedFixed(double value, int digits) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.*f", digits, value);
  std::string text = buffer;
  // Without this test, a whole number printed with no fraction digits would lose its own zeros,
  // turning 100 into 1.
  if (text.find('.') != std::string::npos) {
    while (text.back() == '0') text.pop_back();
    if (text.back() == '.') text.pop_back();
  }
  return text;
}

}  // namespace

// Adds up a share for images, 1250 bytes per splat and a fixed base. For 500 images and 3,000,000
// splats that is 1,048,576,000 + 3,750,000,000 + 2,147,483,648 = 6,946,059,648 bytes.
MemoryUsageEstimate MemoryUsageEstimate::trainerEstimate(std::int64_t maxSplats,
                                                         std::optional<std::int64_t> imageCount,
                                                         std::optional<std::int64_t> pointCount,
                                                         std::uint64_t physicalMemoryBytes) {
  std::int64_t splats = std::max<std::int64_t>(maxSplats, 1);
  const bool pointsKnown = pointCount && *pointCount >= 1;
  if (pointsKnown) {
    // Allows eight splats per point but at least 50,000: 10,000 points give 80,000, and 2,000
    // points give 50,000. The first test keeps the multiplication from overflowing. A lower splat
    // setting still wins on the next line.
    std::int64_t fromPoints =
        *pointCount > INT64_MAX / 8 ? INT64_MAX : std::max<std::int64_t>(8 * *pointCount, 50000);
    splats = std::min(splats, fromPoints);
  }
  // A known count is taken as at least 250 images, or 500 MiB. An unknown one gets 1000 MiB, the
  // same as 500 images.
  double imageBytes = imageCount
                          ? 2.0 * static_cast<double>(std::max<std::int64_t>(*imageCount, 250)) * mebibyte
                          : 1048576000.0;
  imageBytes = std::min(imageBytes, trainerImageCapBytes);
  MemoryUsageEstimate estimate;
  estimate.label = "Orvane RAM";
  estimate.estimatedBytes = bytesOf(imageBytes + static_cast<double>(splats) * 1250.0 + trainerBaseBytes);
  estimate.physicalMemoryBytes = physicalMemoryBytes;
  // A known point count makes the figure the run's expected splats, not the setting's cap.
  estimate.detail = base::groupedInteger(splats) + (pointCount ? " estimated splats" : " splats");
  estimate.mitigation =
      "Close other memory-heavy apps before starting. If it still swaps or crashes, lower the "
      "Orvane max splat cap.";
  return estimate;
}

// The peak comes from the plan as it is; the thread and feature counts only explain it to the
// user.
MemoryUsageEstimate MemoryUsageEstimate::colmapEstimate(const colmap::ColmapMemoryPlan& plan,
                                                        std::uint64_t physicalMemoryBytes) {
  MemoryUsageEstimate estimate;
  estimate.label = "Estimated COLMAP RAM";
  estimate.estimatedBytes = plan.peakBytes();
  estimate.physicalMemoryBytes = physicalMemoryBytes;
  const auto threads = plan.matching.threads;
  estimate.detail = std::to_string(threads) + (threads == 1 ? " matching thread" : " matching threads") +
                    " at up to " + base::groupedInteger(plan.maxNumFeatures) + " features per image";
  estimate.mitigation =
      "Close other memory-heavy apps before starting. If it still swaps or COLMAP is stopped, "
      "lower the image size, the feature count, or the clip's length.";
  return estimate;
}

std::optional<std::string> MemoryUsageEstimate::warningMessage() const {
  // A physical size of 0 gives nothing to compare with, and the division below needs a nonzero
  // divisor.
  if (physicalMemoryBytes == 0) return std::nullopt;
  // A share of exactly 0.45 already warns. An estimate of 6.95 GB stays silent on 16 GB (0.43) and
  // warns on 8 GB (0.87).
  if (static_cast<double>(estimatedBytes) / static_cast<double>(physicalMemoryBytes) < warningShare) {
    return std::nullopt;
  }
  return "Estimated peak RAM is about " + decimalByteCountText(estimatedBytes) +
         " on this computer with " + decimalByteCountText(physicalMemoryBytes) +
         " of memory. The system and other apps also need memory, so this may swap heavily or "
         "crash.\n\n" +
         mitigation;
}

std::string decimalByteCountText(std::uint64_t bytes) {
  const auto value = static_cast<double>(bytes);
  // The unit is picked before rounding, so 999,999,999 bytes read "1000 MB" rather than "1 GB".
  if (value < 1.0e9) return trimmedFixed(value / 1.0e6, 1) + " MB";
  return trimmedFixed(value / 1.0e9, 2) + " GB";
}

// Counts in steps of 1024 although the units read MB and GB: 1,610,612,736 bytes give "1.5 GB".
// Below 1024 MB it rounds to whole megabytes, and anything that would round to 0 shows as 1 MB.
std::string memoryText(std::uint64_t bytes) {
  const double megabytes = static_cast<double>(bytes) / mebibyte;
  if (megabytes >= 1024.0) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.1f GB", megabytes / 1024.0);
    return buffer;
  }
  return std::to_string(std::max<std::int64_t>(std::llround(megabytes), 1)) + " MB";
}

// The second field of statm is the resident size in pages: "12000 3500" with 4096-byte pages gives
// 14,336,000 bytes. A missing field, a malformed number or an overflowing product yields nothing.
std::optional<std::uint64_t> parseStatmResidentBytes(std::string_view statm,
                                                     std::uint64_t pageSize) {
  std::istringstream fields{std::string(statm)};
  std::string size;
  std::string resident;
  if (!(fields >> size >> resident)) return std::nullopt;
  std::uint64_t pages = 0;
  auto [end, error] = std::from_chars(resident.data(), resident.data() + resident.size(), pages);
  // The end check refuses a number followed by other characters, such as "35x", which from_chars
  // alone would accept as 35.
  if (error != std::errc() || end != resident.data() + resident.size()) return std::nullopt;
  if (pageSize != 0 && pages > UINT64_MAX / pageSize) return std::nullopt;
  return pages * pageSize;
}

std::optional<std::uint64_t> processResidentBytes(std::int64_t processIdentifier) {
  if (processIdentifier <= 0) return std::nullopt;
  // A process that has ended has no such file, so the reading comes back empty instead of failing.
  std::ifstream file("/proc/" + std::to_string(processIdentifier) + "/statm");
  std::string text;
  if (!file || !std::getline(file, text)) return std::nullopt;
  long pageSize = sysconf(_SC_PAGESIZE);
  if (pageSize <= 0) return std::nullopt;
  return parseStatmResidentBytes(text, static_cast<std::uint64_t>(pageSize));
}

// ---- The model's estimates and monitors --------------------------------------------------------

MemoryUsageEstimate NimbrelStudioModel::sphericalSfMMemoryEstimate() const {
  const auto viewSize =
      static_cast<double>(records::rawValue(state_.settings.preparedSphericalResolutionLimit));
  const auto views = std::max<std::int64_t>(
      static_cast<std::int64_t>(
          inputprep::sphericalViews(records::rawValue(state_.settings.sphericalPoseCount)).size()),
      1);
  const std::int64_t fps = records::rawValue(state_.settings.sphericalFramesPerSecond);
  // With no known duration the estimate assumes a single second of video.
  std::int64_t frames = fps;
  if (state_.inputVideoDurationSeconds) {
    // Only the part that will be processed counts, so a limit shorter than the clip lowers the
    // estimate. Even a tiny or negative length leaves one frame.
    double seconds = std::min(*state_.inputVideoDurationSeconds, sphericalProcessingDurationSeconds());
    frames = std::max<std::int64_t>(
        static_cast<std::int64_t>(std::floor(static_cast<double>(fps) * std::max(seconds, 0.0))), 1);
  }
  const std::int64_t images = std::max(frames * views, views);
  MemoryUsageEstimate estimate;
  estimate.label = "Estimated 360 SFM RAM";
  estimate.estimatedBytes =
      bytesOf(viewSize * static_cast<double>(images) * viewSize * 7.0 + sfmBaseBytes);
  estimate.physicalMemoryBytes = services_.physicalMemoryBytes();
  estimate.detail = base::groupedInteger(images) + " images at " +
                    std::to_string(records::rawValue(state_.settings.preparedSphericalResolutionLimit)) +
                    "px";
  estimate.mitigation = "Close other memory-heavy apps before starting.";
  return estimate;
}

std::optional<MemoryUsageEstimate> NimbrelStudioModel::colmapSfMMemoryEstimate() const {
  const auto& extraction = extractionMetadata();
  // Before an extraction has been recorded, or without an output folder, there is nothing to plan
  // from and so no estimate.
  if (!extraction || !state_.outputFolder) return std::nullopt;
  const records::PreparedInput prepared = records::preparedInputFromExtractionMetadata(*extraction);
  if (prepared.sphericalManifest) return std::nullopt;  // the 360 estimate covers rig input
  const auto settings = sfm_.runnerSettings(*state_.outputFolder / records::sfmFolderName, *extraction);
  const auto plan = colmap::colmapMemoryPlan(colmap::flatColmapPipelineInput(prepared, 0), settings);
  return MemoryUsageEstimate::colmapEstimate(plan, services_.physicalMemoryBytes());
}

MemoryUsageEstimate NimbrelStudioModel::splatMemoryEstimate() const {
  // Goes through the clamped settings, so a stored splat count outside the allowed range does not
  // distort the figure.
  std::int64_t maxSplats = records::clampedWorkspaceSettings(state_.settings).splatMaxSplats;
  std::optional<std::int64_t> images;
  std::optional<std::int64_t> points;
  // Without a summary both counts stay absent, and trainerEstimate falls back on its default image
  // share and the splat setting alone.
  if (state_.summary) {
    images = state_.summary->registeredImageCount;
    points = state_.summary->pointCount;
  }
  return MemoryUsageEstimate::trainerEstimate(maxSplats, images, points,
                                              services_.physicalMemoryBytes());
}

std::optional<std::string> NimbrelStudioModel::runtimeMemoryText(std::int64_t processIdentifier) const {
  std::optional<std::uint64_t> resident = services_.processResidentBytes(processIdentifier);
  // A resident size of 0 is treated like a failed reading, since memoryText would otherwise show
  // it as 1 MB.
  if (!resident || *resident == 0) return std::nullopt;
  return "RAM " + memoryText(*resident);
}

void NimbrelStudioModel::startProcessMemoryMonitor(MemoryMonitor monitor,
                                                   std::int64_t processIdentifier) {
  // The identifier is captured by value, so this monitor keeps to the process it was started for.
  startMemoryMonitor(monitor, std::chrono::seconds(1),
                     [this, processIdentifier] { return runtimeMemoryText(processIdentifier); });
}

void NimbrelStudioModel::startExtractionMemoryMonitor() {
  // Watches the app's own process, so the figure covers everything the app holds and not just the
  // extraction.
  startProcessMemoryMonitor(MemoryMonitor::extraction, static_cast<std::int64_t>(::getpid()));
}

void NimbrelStudioModel::handleSfMProcessIdentifier(std::optional<std::int64_t> processIdentifier) {
  // The step is checked as well as the identifier: one that arrives after the step has ended must
  // stop the monitor, not start it again.
  if (!state_.runningSfMStep || !processIdentifier) {
    stopMemoryMonitor(MemoryMonitor::sfm);
    return;
  }
  startProcessMemoryMonitor(MemoryMonitor::sfm, *processIdentifier);
}

void NimbrelStudioModel::handleSplatProcessIdentifier(std::optional<std::int64_t> processIdentifier) {
  // Follows the same rule as the reconstruction's handler, with the splat workflow's state
  // deciding whether a process may be watched.
  if (state_.splatState.state != SplatWorkflowState::Case::running || !processIdentifier) {
    stopMemoryMonitor(MemoryMonitor::splat);
    return;
  }
  startProcessMemoryMonitor(MemoryMonitor::splat, *processIdentifier);
}

}  // namespace nimbrel::model

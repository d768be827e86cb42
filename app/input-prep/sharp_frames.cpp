/*
 * Chooses the sharpest source picture for each output frame and writes pictures as JPEG. The rate
 * and count helpers settle how many candidates a slot deserves, sharpnessCandidateTimes turns that
 * into request times, and pickSharpestFrame fetches and scores one slot's times through a
 * FrameSource. Writing is separate: writeFrameJPEG shrinks, encodes and stores a picture it is
 * given. The functions share no state, so slots can be handled one by one, with failures reported
 * as exceptions.
 */
#include "app/input-prep/sharp_frames.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <optional>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <utility>

#include "app/base/file_system.h"
#include "app/input-prep/video_frame_extractor_error.h"
#include "app/platform/image/image_encode.h"
#include "app/platform/image/image_resize.h"

namespace nimbrel::inputprep {

double loadNominalFrameRate(const media::VideoAsset& asset) {
  double best = 0;
  for (const media::VideoTrack& track : asset.videoTracks()) {
    if (!track.nominalFrameRate) continue;
    // Container rates are single precision, as the platform reports them.
    double rate = static_cast<double>(static_cast<float>(*track.nominalFrameRate));
    // Checked after the narrowing to float, which can turn a huge rate into infinity.
    if (std::isfinite(rate) && rate > 0 && rate >= best) best = rate;
  }
  return best > 0 ? best : 30.0;
}

std::int64_t adaptiveCandidateCount(std::optional<double> sourceFramesPerSecond,
                                    std::int64_t outputFramesPerSecond, std::int64_t requested) {
  const double output = static_cast<double>(std::max<std::int64_t>(outputFramesPerSecond, 1));
  double source = 30;
  if (sourceFramesPerSecond && std::isfinite(*sourceFramesPerSecond) && *sourceFramesPerSecond > 0) {
    source = *sourceFramesPerSecond;
  }
  // Roughly one candidate per source frame in the slot: 30 fps at 4 output frames per second is
  // 7.5, so 8. When the source is slower than the output, as with 2 against 4, the count stays at
  // 1.
  const auto adaptive =
      static_cast<std::int64_t>(std::max(std::ceil(source / output), 1.0));
  const std::int64_t limit = std::clamp<std::int64_t>(requested, 1, 30);
  return std::min(adaptive, limit);
}

std::vector<std::vector<double>> sharpnessCandidateTimes(std::int64_t outputFramesPerSecond,
                                                         std::int64_t candidatesPerFrame,
                                                         double duration) {
  if (!std::isfinite(duration) || !(duration > 0) || outputFramesPerSecond < 1) return {};
  const double rate = static_cast<double>(outputFramesPerSecond);
  // Rounding up keeps a partial last slot: 4 per second over 10.1 s is 40.4, so 41 slots, the last
  // running only from 10.0 to 10.1.
  const auto frames =
      static_cast<std::int64_t>(std::max(std::ceil(rate * duration), 1.0));
  const std::int64_t count = std::max<std::int64_t>(candidatesPerFrame, 1);
  // Stays at 0 for videos shorter than the margin, so no time is negative.
  const double last = duration - 0.001 > 0 ? duration - 0.001 : 0;
  std::vector<std::vector<double>> plan;
  plan.reserve(static_cast<std::size_t>(frames));
  for (std::int64_t i = 0; i < frames; ++i) {
    const double start = static_cast<double>(i) / rate;
    const double end = std::min(static_cast<double>(i + 1) / rate, duration);
    const double length = end - start;
    std::vector<double> entry;
    // A rounded-up slot count can leave a last slot of no length; it then gets a single time, like
    // a plan with one candidate, so no entry is ever empty.
    if (length > 0 && candidatesPerFrame >= 2) {
      for (std::int64_t k = 0; k < count; ++k) {
        // With 4 frames per second and 8 candidates, slot 1 starts at 0.25 and its first time is
        // 0.25 + 0.25 x 0.5 / 8 = 0.265625.
        double time = start + length * (static_cast<double>(k) + 0.5) / static_cast<double>(count);
        entry.push_back(std::min(time, last));
      }
    } else {
      entry.push_back(std::min(start, last));
    }
    plan.push_back(std::move(entry));
  }
  return plan;
}

double sharpnessScore(const image::Image& picture, std::int64_t maxDimension) {
  const std::int64_t w = picture.width, h = picture.height;
  if (w < 3 || h < 3 || maxDimension < 3 || picture.channels < 3) return 0;
  const double scale =
      std::min(static_cast<double>(maxDimension) / static_cast<double>(std::max(w, h)), 1.0);
  // Sizes are cut down to whole pixels but held at 3, the least that has an inner pixel. A 5000 x
  // 10 picture at limit 720 has scale 0.144, and its height of 1.44 becomes 3.
  const auto scoredWidth = std::max<std::int64_t>(static_cast<std::int64_t>(scale * static_cast<double>(w)), 3);
  const auto scoredHeight = std::max<std::int64_t>(static_cast<std::int64_t>(scale * static_cast<double>(h)), 3);

  // Wraps the pixels without copying, which requires rows stored without padding and `picture` to
  // outlive the Mat. The const_cast only satisfies the constructor; the pixels are just read.
  cv::Mat source(static_cast<int>(h), static_cast<int>(w), CV_8UC(picture.channels),
                 const_cast<std::uint8_t*>(picture.pixels.data()));
  cv::Mat reduced;
  if (scoredWidth == w && scoredHeight == h) {
    reduced = source;
  } else {
    cv::resize(source, reduced, cv::Size(static_cast<int>(scoredWidth), static_cast<int>(scoredHeight)),
               0, 0, cv::INTER_AREA);
  }
  const int width = reduced.cols, height = reduced.rows, channels = reduced.channels();
  // Grey in thousandths (299 R + 587 G + 114 B) keeps the arithmetic exact: a flat picture
  // scores exactly 0, and pictures that differ by a constant score exactly the same, so ties go
  // to the earlier candidate as they should instead of to rounding noise.
  std::vector<std::int64_t> grey(static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
  for (int y = 0; y < height; ++y) {
    const std::uint8_t* row = reduced.ptr<std::uint8_t>(y);
    for (int x = 0; x < width; ++x) {
      const std::uint8_t* p = row + x * channels;
      grey[static_cast<std::size_t>(y) * width + x] = 299 * p[0] + 587 * p[1] + 114 * p[2];
    }
  }
  // |L| <= 4 x 255000, so L^2 <= 1.05e12 and the sum of a 720 x 720 picture stays below 2^63.
  std::int64_t sum = 0;
  for (int y = 1; y < height - 1; ++y) {
    const std::int64_t* above = grey.data() + static_cast<std::size_t>(y - 1) * width;
    const std::int64_t* here = above + width;
    const std::int64_t* below = here + width;
    for (int x = 1; x < width - 1; ++x) {
      // The weights add up to zero, so an offset shared by all five pixels cancels out. In a
      // checkerboard of 0 and 100, grey alternates between 0 and 100000 and each inner value is
      // +-400000.
      std::int64_t laplacian = 4 * here[x] - here[x - 1] - here[x + 1] - above[x] - below[x];
      sum += laplacian * laplacian;
    }
  }
  const double inner = static_cast<double>(width - 2) * static_cast<double>(height - 2);
  // Dividing by 1e6 undoes the squared thousandths: 400000 squared is 1.6e11, giving 160000 for
  // that checkerboard. The border has no full set of neighbours and is not counted in the mean.
  return inner < 1 ? 0 : static_cast<double>(sum) / 1e6 / inner;
}

ScoredFrame pickSharpestFrame(const std::vector<double>& times, media::FrameSource& generator,
                              const std::function<void()>& noCandidates) {
  // Two pictures serve the whole slot: a better candidate trades places with the best so far,
  // whose storage then takes the next candidate.
  ScoredFrame best;
  bool hasBest = false;
  // Below every real score, so even a flat picture scoring 0 is taken when nothing beats it.
  double bestScore = -std::numeric_limits<double>::infinity();
  image::Image candidate;
  std::exception_ptr firstError;
  // The frame of the candidate scored last, when the source tells frames apart. Candidates are
  // often closer together than the source's frames; a candidate that shows that frame again
  // scores the same, which never beats the best, so it is neither converted nor scored.
  bool hasLastScored = false;
  std::int64_t lastScoredFrame = 0;
  for (double time : times) {
    const media::MediaTime at = media::mediaTimeWithSeconds(time, frameRequestTimescale);
    try {
      const std::optional<std::int64_t> frame = generator.frameAtTime(at);
      // Only the frame scored last is remembered, so with frames 1, 2, 1 the third candidate is
      // fetched again.
      if (frame && hasLastScored && *frame == lastScoredFrame) continue;
      generator.copyImageAtTimeInto(at, candidate);
      // Reached only after a successful fetch. A failed one leaves the memory as it was, so
      // another candidate showing the failed frame is still tried.
      hasLastScored = frame.has_value();
      lastScoredFrame = frame.value_or(0);
    } catch (...) {
      if (!firstError) firstError = std::current_exception();
      continue;
    }
    double score = sharpnessScore(candidate, scoringMaxDimension);
    if (score > bestScore) {
      bestScore = score;
      std::swap(best.image, candidate);
      best.time = time;
      hasBest = true;
    }
  }
  if (hasBest) return best;
  // A decoding failure takes precedence over `noCandidates`. With any times given, the first is
  // never skipped as a repeat, so it either yields a best picture or records an error.
  if (firstError) std::rethrow_exception(firstError);
  noCandidates();
  throw VideoFrameExtractorError::couldNotExtractFrame();  // when `noCandidates` returns
}

image::Image sharpestFrame(const std::vector<double>& times, media::FrameSource& generator) {
  return pickSharpestFrame(times, generator, [] {
           throw VideoFrameExtractorError::couldNotExtractFrame();
         }).image;
}

image::Image resizeFrameIfNeeded(const image::Image& picture,
                                 std::optional<std::int64_t> maxDimension) {
  if (!maxDimension || *maxDimension < 1 || std::max(picture.width, picture.height) <= *maxDimension) {
    return picture;
  }
  try {
    return image::downscaledToFit(picture, *maxDimension);
  } catch (const std::exception&) {
    throw VideoFrameExtractorError::couldNotResizeFrame();
  }
}

void writeFrameJPEG(const image::Image& picture, const std::filesystem::path& file,
                    std::optional<std::int64_t> maxDimension) {
  image::Image sized = resizeFrameIfNeeded(picture, maxDimension);
  std::vector<std::uint8_t> bytes;
  // Encoding and writing are caught separately so that each failure gets its own error kind; a
  // failed resize has already left with its own.
  try {
    bytes = image::encodeJPEG(sized, 0.9);
  } catch (const std::exception&) {
    throw VideoFrameExtractorError::couldNotWriteFrame(file);
  }
  try {
    base::writeFileAtomically(
        file, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  } catch (const std::exception&) {
    throw VideoFrameExtractorError::couldNotCreateImageDestination(file);
  }
}

}  // namespace nimbrel::inputprep

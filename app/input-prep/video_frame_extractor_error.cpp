/*
 * Builds the exceptions for failed frame extraction, with the message settled at construction.
 * Each static factory fixes a kind and supplies only the path or rate that kind needs, leaving the
 * rest empty. The private constructor turns these into text through description() and keeps them
 * for the accessors.
 */
#include "app/input-prep/video_frame_extractor_error.h"

#include <string>

#include "app/records/file_paths.h"

namespace nimbrel::inputprep {

namespace {

std::string description(VideoFrameExtractorError::Kind kind,
                        const std::optional<std::filesystem::path>& url,
                        std::optional<std::int64_t> rate) {
  using Kind = VideoFrameExtractorError::Kind;
  // Kinds without a path get an empty name here, and their messages below don't use it.
  const std::string file = url ? records::lastPathComponent(*url) : std::string();
  switch (kind) {
    case Kind::invalidDuration: return file + " does not have a readable duration.";
    // The rate is printed as given, so -5 yields "-5 FPS is not a valid frame extraction rate.";
    // an absent one would print as 0.
    case Kind::invalidFrameRate:
      return std::to_string(rate.value_or(0)) + " FPS is not a valid frame extraction rate.";
    case Kind::couldNotCreateImageDestination:
      return "Could not create an image destination for " + file + ".";
    case Kind::couldNotWriteFrame: return "Could not write extracted frame " + file + ".";
    case Kind::couldNotExtractFrame: return "Could not extract a usable frame from the video.";
    case Kind::couldNotResizeFrame: return "Could not resize the extracted video frame.";
  }
  // Reached only if kind holds none of the listed values, since every case returns.
  return {};
}

}  // namespace

// The base class is initialised before the members, so description() reads url before it is moved
// into url_.
VideoFrameExtractorError::VideoFrameExtractorError(Kind kind,
                                                   std::optional<std::filesystem::path> url,
                                                   std::optional<std::int64_t> framesPerSecond)
    : std::runtime_error(description(kind, url, framesPerSecond)),
      kind_(kind),
      url_(std::move(url)),
      framesPerSecond_(framesPerSecond) {}

VideoFrameExtractorError VideoFrameExtractorError::invalidDuration(std::filesystem::path video) {
  // The braced return calls the private constructor implicitly; marking that constructor explicit
  // would stop the factories compiling.
  return {Kind::invalidDuration, std::move(video), std::nullopt};
}
VideoFrameExtractorError VideoFrameExtractorError::invalidFrameRate(std::int64_t framesPerSecond) {
  return {Kind::invalidFrameRate, std::nullopt, framesPerSecond};
}
VideoFrameExtractorError VideoFrameExtractorError::couldNotCreateImageDestination(
    std::filesystem::path frame) {
  return {Kind::couldNotCreateImageDestination, std::move(frame), std::nullopt};
}
VideoFrameExtractorError VideoFrameExtractorError::couldNotWriteFrame(std::filesystem::path frame) {
  return {Kind::couldNotWriteFrame, std::move(frame), std::nullopt};
}
VideoFrameExtractorError VideoFrameExtractorError::couldNotExtractFrame() {
  return {Kind::couldNotExtractFrame, std::nullopt, std::nullopt};
}
VideoFrameExtractorError VideoFrameExtractorError::couldNotResizeFrame() {
  return {Kind::couldNotResizeFrame, std::nullopt, std::nullopt};
}

}  // namespace nimbrel::inputprep

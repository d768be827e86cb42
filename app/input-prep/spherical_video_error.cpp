/*
 * Builds the errors of the 360 path through one named function per kind. Each passes the kind and
 * the details that kind needs to the private constructor, which has the message composed once and
 * keeps the parts for callers to query. Decoder failures take a detour that first strips the path
 * from the decoder's text.
 */
#include "app/input-prep/spherical_video_error.h"

#include "app/platform/image/image_decode.h"
#include "app/records/file_paths.h"

namespace nimbrel::inputprep {

namespace {

using Kind = SphericalVideoError::Kind;

// Composes the message from the kind. Details a kind does not use are ignored, so the rate matters
// for invalidFrameRate alone and the reason for couldNotReadImage alone.
std::string describe(Kind kind, const std::optional<std::filesystem::path>& url,
                     std::optional<std::int64_t> rate, const std::string& reason) {
  // Messages show the last path component instead of the whole path. Kinds raised without a path
  // do not use this text.
  std::string file = url ? records::lastPathComponent(*url) : std::string();
  switch (kind) {
    case Kind::invalidDuration: return file + " does not have a readable duration.";
    case Kind::invalidFrameRate:
      return std::to_string(rate.value_or(0)) + " FPS is not a valid 360 extraction rate.";
    case Kind::notEquirectangular:
      return file + " is not a stitched 2:1 equirectangular 360 video.";
    case Kind::rawInsta360Unsupported:
      return file +
             " appears to be a raw Insta360 .insv file. Nimbrel Studio v1 supports stitched 2:1 "
             "MP4/MOV 360 videos only.";
    case Kind::couldNotReadImage:
      if (reason.empty()) return "Could not read image data from " + file + ".";
      // Adds the closing full stop only when the reason lacks one: "it is not a PNG" and "it is
      // not a PNG." end the same way.
      return "Could not read image data from " + file + ": " + reason + (reason.ends_with('.') ? "" : ".");
    case Kind::couldNotWriteImage: return "Could not write " + file + ".";
    case Kind::couldNotCreatePixelBuffer: return "Could not create a pixel buffer for " + file + ".";
    case Kind::couldNotExtractFrame: return "Could not extract a usable frame from the 360 video.";
    case Kind::couldNotRenderImage:
      return "Could not render a perspective view from the 360 frame.";
    case Kind::couldNotCreatePersonMask: return "Could not create a Vision person mask for the image.";
    case Kind::couldNotCreateForegroundMask:
      return "Could not create a Vision foreground/background mask for the image.";
  }
  // Reached only by a value outside the enumerators. With no default case above, a compiler can
  // warn when a new kind has no message.
  return {};
}

}  // namespace

// The base class is initialised before the members, so the message is composed while the path is
// still intact; the move into url_ comes afterwards.
SphericalVideoError::SphericalVideoError(Kind kind, std::optional<std::filesystem::path> url,
                                         std::optional<std::int64_t> framesPerSecond, const std::string& reason)
    : std::runtime_error(describe(kind, url, framesPerSecond, reason)),
      kind_(kind),
      url_(std::move(url)),
      framesPerSecond_(framesPerSecond),
      reason_(reason) {}

// The braces call the private constructor, which is why these functions are members. Here the rate
// stays empty and the reason takes its default, an empty string.
SphericalVideoError SphericalVideoError::invalidDuration(std::filesystem::path video) {
  return {Kind::invalidDuration, std::move(video), std::nullopt};
}
SphericalVideoError SphericalVideoError::invalidFrameRate(std::int64_t framesPerSecond) {
  return {Kind::invalidFrameRate, std::nullopt, framesPerSecond};
}
SphericalVideoError SphericalVideoError::notEquirectangular(std::filesystem::path video) {
  return {Kind::notEquirectangular, std::move(video), std::nullopt};
}
SphericalVideoError SphericalVideoError::rawInsta360Unsupported(std::filesystem::path file) {
  return {Kind::rawInsta360Unsupported, std::move(file), std::nullopt};
}
// No reason is given, so the message ends after the file name.
SphericalVideoError SphericalVideoError::couldNotReadImage(std::filesystem::path image) {
  return {Kind::couldNotReadImage, std::move(image), std::nullopt};
}
SphericalVideoError SphericalVideoError::couldNotReadImage(std::filesystem::path image, std::string reason) {
  return {Kind::couldNotReadImage, std::move(image), std::nullopt, reason};
}
SphericalVideoError SphericalVideoError::couldNotReadImage(std::filesystem::path image,
                                                           const image::ImageDecodeError& why) {
  // The decoder names a file it read by its whole path; the message names it once, by its name.
  std::string reason = why.what();
  // Built before the path is moved from below. For "/in/a.jpg" the prefix is "/in/a.jpg: ", and
  // "/in/a.jpg: not an image" becomes "not an image".
  const std::string prefix = image.string() + ": ";
  // A text without this exact prefix is kept whole.
  if (reason.starts_with(prefix)) reason.erase(0, prefix.size());
  // The string argument selects the overload with a plain reason, so this does not call itself.
  return couldNotReadImage(std::move(image), std::move(reason));
}
SphericalVideoError SphericalVideoError::couldNotWriteImage(std::filesystem::path file) {
  return {Kind::couldNotWriteImage, std::move(file), std::nullopt};
}
SphericalVideoError SphericalVideoError::couldNotCreatePixelBuffer(std::filesystem::path file) {
  return {Kind::couldNotCreatePixelBuffer, std::move(file), std::nullopt};
}
SphericalVideoError SphericalVideoError::couldNotExtractFrame() {
  return {Kind::couldNotExtractFrame, std::nullopt, std::nullopt};
}
SphericalVideoError SphericalVideoError::couldNotRenderImage() {
  return {Kind::couldNotRenderImage, std::nullopt, std::nullopt};
}
SphericalVideoError SphericalVideoError::couldNotCreatePersonMask() {
  return {Kind::couldNotCreatePersonMask, std::nullopt, std::nullopt};
}
SphericalVideoError SphericalVideoError::couldNotCreateForegroundMask() {
  return {Kind::couldNotCreateForegroundMask, std::nullopt, std::nullopt};
}

}  // namespace nimbrel::inputprep

// The error of the 360 path and of image reading and writing during preparation. The message
// (what()) is the user-facing description.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

namespace nimbrel::image {
class ImageDecodeError;
}

namespace nimbrel::inputprep {

class SphericalVideoError : public std::runtime_error {
 public:
  enum class Kind {
    invalidDuration,               // URL of the video
    invalidFrameRate,              // the frame-set rate
    notEquirectangular,            // URL of the video
    rawInsta360Unsupported,        // URL of the file
    couldNotReadImage,             // URL of the image
    couldNotWriteImage,            // URL of the file written
    couldNotCreatePixelBuffer,     // URL; part of the vocabulary, raised by nothing
    couldNotExtractFrame,
    couldNotRenderImage,
    couldNotCreatePersonMask,
    couldNotCreateForegroundMask,
  };

  static SphericalVideoError invalidDuration(std::filesystem::path video);
  static SphericalVideoError invalidFrameRate(std::int64_t framesPerSecond);
  static SphericalVideoError notEquirectangular(std::filesystem::path video);
  static SphericalVideoError rawInsta360Unsupported(std::filesystem::path file);
  static SphericalVideoError couldNotReadImage(std::filesystem::path image);
  // "Could not read image data from NAME: REASON." with what is wrong with it ("it is not a PNG").
  static SphericalVideoError couldNotReadImage(std::filesystem::path image, std::string reason);
  // The decoder's own reason: the picture too large with its size, too many scans, not an image
  // or damaged, the file cut short while it was read (without the path the decoder names it by).
  static SphericalVideoError couldNotReadImage(std::filesystem::path image, const image::ImageDecodeError& why);
  static SphericalVideoError couldNotWriteImage(std::filesystem::path file);
  static SphericalVideoError couldNotCreatePixelBuffer(std::filesystem::path file);
  static SphericalVideoError couldNotExtractFrame();
  static SphericalVideoError couldNotRenderImage();
  static SphericalVideoError couldNotCreatePersonMask();
  static SphericalVideoError couldNotCreateForegroundMask();

  Kind kind() const { return kind_; }
  const std::optional<std::filesystem::path>& url() const { return url_; }
  std::optional<std::int64_t> framesPerSecond() const { return framesPerSecond_; }
  // For couldNotReadImage: what is wrong with the image, when it is known ("the file is empty").
  const std::string& reason() const { return reason_; }

 private:
  SphericalVideoError(Kind kind, std::optional<std::filesystem::path> url,
                      std::optional<std::int64_t> framesPerSecond, const std::string& reason = {});

  Kind kind_;
  std::optional<std::filesystem::path> url_;
  std::optional<std::int64_t> framesPerSecond_;
  std::string reason_;
};

}  // namespace nimbrel::inputprep

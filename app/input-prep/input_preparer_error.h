// The error of input preparation. The message (what()) is the user-facing description.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace nimbrel::inputprep {

// What the input's analysis and a failed preparation say of an image no reader can open; with the
// header reader's reason when it gave one ("x.jpg is not an image the app reads: the JPEG has no
// frame header ...").
std::string unreadableImageMessage(const std::filesystem::path& image, const std::string& reason = {});

// What a failed preparation says of an image larger than the app decodes: its stored size, the depth
// of its samples when it is more than 8 bits (a 200-megapixel HEIC fits at 8 bits, not at 10), and
// the budget, in bytes, that its decode would exceed.
std::string imageTooLargeMessage(const std::filesystem::path& image, std::int64_t width, std::int64_t height,
                                 std::uint32_t bitsPerSample, std::uint64_t limitBytes);

class InputPreparerError : public std::runtime_error {
 public:
  enum class Kind {
    noUsableMedia,          // the input folder
    unsupportedInput,       // the input
    emptyPreparedManifest,  // the manifest file
    missingPreparedMedia,   // the missing file, as written in the manifest
    noPreparedImages,
    unreadableImage,        // the image no reader can open
    imageTooLarge,          // the image larger than the app decodes (its size and the budget in the text)
  };

  // With the warning that names the photos left out (WebP), when the folder held such: the text, a
  // blank line, then the warnings, so a user whose photos were all passed over learns why.
  static InputPreparerError noUsableMedia(std::filesystem::path folder, std::vector<std::string> warnings = {});
  static InputPreparerError unsupportedInput(std::filesystem::path input);
  static InputPreparerError emptyPreparedManifest(std::filesystem::path manifest);
  static InputPreparerError missingPreparedMedia(std::filesystem::path file);
  // With the warnings of a run whose every video failed: the text, a blank line, then the
  // warnings one per line, so the reasons reach the user with the error.
  static InputPreparerError noPreparedImages(std::vector<std::string> warnings = {});
  // An image of the input that no reader can open (not an image, cut short, or of a kind
  // without a reader here); the text names it and says what to do.
  static InputPreparerError unreadableImage(std::filesystem::path image, const std::string& reason = {});
  // An image of the input readable, but larger than the app decodes: its decode would hold more
  // than `limitBytes`, or (a JPEG) it holds more scans than the decoder takes.
  static InputPreparerError imageTooLarge(std::filesystem::path image, std::int64_t width, std::int64_t height,
                                           std::uint32_t bitsPerSample, std::uint64_t limitBytes);
  static InputPreparerError tooManyScans(std::filesystem::path image);

  Kind kind() const { return kind_; }
  const std::optional<std::filesystem::path>& url() const { return url_; }
  const std::vector<std::string>& warnings() const { return warnings_; }

 private:
  InputPreparerError(Kind kind, std::optional<std::filesystem::path> url,
                     std::vector<std::string> warnings = {}, std::string message = {});

  Kind kind_;
  std::optional<std::filesystem::path> url_;
  std::vector<std::string> warnings_;
};

}  // namespace nimbrel::inputprep

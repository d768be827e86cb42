/*
 * Composes the texts a user sees when input preparation fails, and builds the exceptions that
 * carry them. A factory picks the kind, the path if there is one and the warnings, then goes
 * through the one private constructor. That takes a finished message or, when the message is
 * empty, has describe() compose one from the kind, path and warnings. Details the exception does
 * not store, such as a decode reason or an image size, must therefore be put into the text before
 * construction.
 */
#include "app/input-prep/input_preparer_error.h"

#include <string>

#include "app/records/file_paths.h"
#include "platform/image-decode/byte_text.h"
#include "platform/image-decode/image_header.h"

namespace nimbrel::inputprep {

std::string unreadableImageMessage(const std::filesystem::path& image, const std::string& reason) {
  // The full stop after the reason is added here, so a reason has to come without one and read on
  // from the colon.
  const std::string what = reason.empty() ? " cannot be opened as an image."
                                          : " is not an image the app reads: " + reason + ".";
  return records::lastPathComponent(image) + what +
         " Remove it from the input folder or replace it with a readable photo, then choose the folder again.";
}

std::string imageTooLargeMessage(const std::filesystem::path& image, std::int64_t width, std::int64_t height,
                                 std::uint32_t bitsPerSample, std::uint64_t limitBytes) {
  const std::string depth = bitsPerSample > 8 ? " at " + std::to_string(bitsPerSample) + " bits" : "";
  return records::lastPathComponent(image) + " is larger than the app decodes: its " + std::to_string(width) +
         " x " + std::to_string(height) + " pixels" + depth + " take more than the " +
         imagedecode::readableBytes(limitBytes) +
         " it decodes an image in. Remove it from the input folder or replace it with a smaller photo, then "
         "choose the folder again.";
}

namespace {

// The text, a blank line, then the warnings one per line.
std::string withWarnings(std::string text, const std::vector<std::string>& warnings) {
  // This newline ends the text and each warning brings its own in front, so two warnings give
  // "text\n\nw1\nw2" with no newline at the end.
  if (!warnings.empty()) text += "\n";
  for (const std::string& warning : warnings) text += "\n" + warning;
  return text;
}

std::string describe(InputPreparerError::Kind kind, const std::optional<std::filesystem::path>& url,
                     const std::vector<std::string>& warnings) {
  // Stays empty without a path. Only noPreparedImages() passes none, and its sentence uses no
  // name.
  std::string name = url ? records::lastPathComponent(*url) : std::string();
  switch (kind) {
    case InputPreparerError::Kind::noUsableMedia:
      return withWarnings("No supported images or videos were found in " + name + ".", warnings);
    case InputPreparerError::Kind::unsupportedInput:
      return name + " is not a supported image or video input.";
    case InputPreparerError::Kind::emptyPreparedManifest:
      return name + " does not contain any prepared 360 samples.";
    case InputPreparerError::Kind::missingPreparedMedia:
      return "The prepared 360 manifest references a missing file: " + name + ".";
    case InputPreparerError::Kind::noPreparedImages:
      return withWarnings("No images were available after preparing the input.", warnings);
    case InputPreparerError::Kind::unreadableImage:
      // Reached when unreadableImage() got no reason, so the default empty reason selects the
      // "cannot be opened" wording.
      return unreadableImageMessage(url.value_or(std::filesystem::path()));
    // Both factories of this kind hand over a finished message, because the size, budget and scan
    // limit are not known here; the constructor then skips describe().
    case InputPreparerError::Kind::imageTooLarge: return {};
  }
  // The switch has no default label, which lets a compiler warn about a kind added without a case;
  // this return covers a value outside the enumeration.
  return {};
}

}  // namespace

// The base class is initialised before the members, so describe() reads url and warnings while
// they are still intact; the moves into url_ and warnings_ come after it.
InputPreparerError::InputPreparerError(Kind kind, std::optional<std::filesystem::path> url,
                                       std::vector<std::string> warnings, std::string message)
    : std::runtime_error(message.empty() ? describe(kind, url, warnings) : message),
      kind_(kind),
      url_(std::move(url)),
      warnings_(std::move(warnings)) {}

InputPreparerError InputPreparerError::noUsableMedia(std::filesystem::path folder, std::vector<std::string> warnings) {
  return {Kind::noUsableMedia, std::move(folder), std::move(warnings)};
}
InputPreparerError InputPreparerError::unsupportedInput(std::filesystem::path input) {
  return {Kind::unsupportedInput, std::move(input)};
}
InputPreparerError InputPreparerError::emptyPreparedManifest(std::filesystem::path manifest) {
  return {Kind::emptyPreparedManifest, std::move(manifest)};
}
InputPreparerError InputPreparerError::missingPreparedMedia(std::filesystem::path file) {
  return {Kind::missingPreparedMedia, std::move(file)};
}
InputPreparerError InputPreparerError::unreadableImage(std::filesystem::path image, const std::string& reason) {
  // Composed before the return moves the path away. Without a reason the message stays empty,
  // which leaves the wording to describe().
  std::string message = reason.empty() ? std::string() : unreadableImageMessage(image, reason);
  return {Kind::unreadableImage, std::move(image), {}, std::move(message)};
}
InputPreparerError InputPreparerError::imageTooLarge(std::filesystem::path image, std::int64_t width,
                                                     std::int64_t height, std::uint32_t bitsPerSample,
                                                     std::uint64_t limitBytes) {
  std::string message = imageTooLargeMessage(image, width, height, bitsPerSample, limitBytes);
  return {Kind::imageTooLarge, std::move(image), {}, std::move(message)};
}
// Shares Kind::imageTooLarge with imageTooLarge(), so code that looks at kind() treats both alike
// and only the text tells them apart.
InputPreparerError InputPreparerError::tooManyScans(std::filesystem::path image) {
  std::string message = records::lastPathComponent(image) + " is larger than the app decodes: it holds more than " +
                        std::to_string(imagedecode::kMaxJpegScans) +
                        " scans. Remove it from the input folder or replace it with a smaller photo, then choose "
                        "the folder again.";
  return {Kind::imageTooLarge, std::move(image), {}, std::move(message)};
}
// There is no path to name, so url() is empty for this kind and has to be checked before it is
// dereferenced.
InputPreparerError InputPreparerError::noPreparedImages(std::vector<std::string> warnings) {
  return {Kind::noPreparedImages, std::nullopt, std::move(warnings)};
}

}  // namespace nimbrel::inputprep

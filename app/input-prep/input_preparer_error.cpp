#include "app/input-prep/input_preparer_error.h"

#include <string>

#include "app/records/file_paths.h"

namespace nimbrel::inputprep {

std::string unreadableImageMessage(const std::filesystem::path& image) {
  return records::lastPathComponent(image) +
         " cannot be opened as an image. Remove it from the input folder or replace it with a "
         "readable photo, then choose the folder again.";
}

namespace {

std::string describe(InputPreparerError::Kind kind, const std::optional<std::filesystem::path>& url,
                     const std::vector<std::string>& warnings) {
  std::string name = url ? records::lastPathComponent(*url) : std::string();
  switch (kind) {
    case InputPreparerError::Kind::noUsableMedia:
      return "No supported images or videos were found in " + name + ".";
    case InputPreparerError::Kind::unsupportedInput:
      return name + " is not a supported image or video input.";
    case InputPreparerError::Kind::emptyPreparedManifest:
      return name + " does not contain any prepared 360 samples.";
    case InputPreparerError::Kind::missingPreparedMedia:
      return "The prepared 360 manifest references a missing file: " + name + ".";
    case InputPreparerError::Kind::noPreparedImages: {
      std::string text = "No images were available after preparing the input.";
      if (!warnings.empty()) text += "\n";
      for (const std::string& warning : warnings) text += "\n" + warning;
      return text;
    }
    case InputPreparerError::Kind::unreadableImage:
      return unreadableImageMessage(url.value_or(std::filesystem::path()));
  }
  return {};
}

}  // namespace

InputPreparerError::InputPreparerError(Kind kind, std::optional<std::filesystem::path> url,
                                       std::vector<std::string> warnings)
    : std::runtime_error(describe(kind, url, warnings)),
      kind_(kind),
      url_(std::move(url)),
      warnings_(std::move(warnings)) {}

InputPreparerError InputPreparerError::noUsableMedia(std::filesystem::path folder) {
  return {Kind::noUsableMedia, std::move(folder)};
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
InputPreparerError InputPreparerError::unreadableImage(std::filesystem::path image) {
  return {Kind::unreadableImage, std::move(image)};
}
InputPreparerError InputPreparerError::noPreparedImages(std::vector<std::string> warnings) {
  return {Kind::noPreparedImages, std::nullopt, std::move(warnings)};
}

}  // namespace nimbrel::inputprep

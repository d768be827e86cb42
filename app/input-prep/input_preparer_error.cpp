#include "app/input-prep/input_preparer_error.h"

#include <string>

#include "app/records/file_paths.h"

namespace nimbrel::inputprep {

namespace {

std::string describe(InputPreparerError::Kind kind, const std::optional<std::filesystem::path>& url) {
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
    case InputPreparerError::Kind::noPreparedImages:
      return "No images were available after preparing the input.";
  }
  return {};
}

}  // namespace

InputPreparerError::InputPreparerError(Kind kind, std::optional<std::filesystem::path> url)
    : std::runtime_error(describe(kind, url)), kind_(kind), url_(std::move(url)) {}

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
InputPreparerError InputPreparerError::noPreparedImages() {
  return {Kind::noPreparedImages, std::nullopt};
}

}  // namespace nimbrel::inputprep

// The error of input preparation. The message (what()) is the user-facing description.
#pragma once

#include <filesystem>
#include <optional>
#include <stdexcept>

namespace nimbrel::inputprep {

class InputPreparerError : public std::runtime_error {
 public:
  enum class Kind {
    noUsableMedia,          // the input folder
    unsupportedInput,       // the input
    emptyPreparedManifest,  // the manifest file
    missingPreparedMedia,   // the missing file, as written in the manifest
    noPreparedImages,
  };

  static InputPreparerError noUsableMedia(std::filesystem::path folder);
  static InputPreparerError unsupportedInput(std::filesystem::path input);
  static InputPreparerError emptyPreparedManifest(std::filesystem::path manifest);
  static InputPreparerError missingPreparedMedia(std::filesystem::path file);
  static InputPreparerError noPreparedImages();

  Kind kind() const { return kind_; }
  const std::optional<std::filesystem::path>& url() const { return url_; }

 private:
  InputPreparerError(Kind kind, std::optional<std::filesystem::path> url);

  Kind kind_;
  std::optional<std::filesystem::path> url_;
};

}  // namespace nimbrel::inputprep

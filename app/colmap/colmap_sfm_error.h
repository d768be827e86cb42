// The error of the whole COLMAP subsystem. what() is the user-facing description.
#pragma once

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include "app/platform/image/image_size.h"

namespace nimbrel::colmap {

class ColmapSfMError : public std::runtime_error {
 public:
  enum class Kind {
    invalidSparseModel,
    processLaunchFailed,
    processFailed,
    missingExecutable,
    missingSphericalManifest,
    noSparseModel,
    maskSizeMismatch,
  };

  static ColmapSfMError invalidSparseModel(std::string detail);
  static ColmapSfMError processLaunchFailed(std::string detail);
  // `command`: the command line as logged; `output`: the command's output (its kept tail);
  // `signal`: the signal that ended COLMAP, when one did. The description names the signal
  // before the output, so that a long output cannot push it out of view; for SIGKILL, which on
  // Linux mostly comes from the kernel's out-of-memory killer, it says what to lower.
  static ColmapSfMError processFailed(std::string command, std::string output,
                                      std::optional<int> signal = std::nullopt);
  static ColmapSfMError missingExecutable();
  static ColmapSfMError missingSphericalManifest();
  static ColmapSfMError noSparseModel();
  // A mask whose pixel size is not its image's: COLMAP would lay it over the wrong pixels. Names
  // the mask by its file name, with both sizes.
  static ColmapSfMError maskSizeMismatch(const std::filesystem::path& mask, image::ImageSize maskSize,
                                         image::ImageSize imageSize);

  Kind kind() const { return kind_; }
  // The detail of invalidSparseModel and processLaunchFailed, the command of processFailed, the
  // mask's path of maskSizeMismatch.
  const std::string& detail() const { return detail_; }
  const std::string& output() const { return output_; }
  // The signal that ended COLMAP (processFailed only).
  std::optional<int> endingSignal() const { return endingSignal_; }

 private:
  ColmapSfMError(Kind kind, std::string description, std::string detail, std::string output,
                 std::optional<int> signal = std::nullopt);

  Kind kind_;
  std::optional<int> endingSignal_;
  std::string detail_;
  std::string output_;
};

// The output as processFailed shows it: outer white space and line breaks trimmed, then only the
// last 1200 characters (user-perceived characters).
std::string shortenedColmapOutput(const std::string& output);

// "COLMAP was ended by signal 9 (SIGKILL)." and, for SIGKILL, the likely lack of memory and what
// to lower.
std::string colmapSignalText(int signal);

}  // namespace nimbrel::colmap

// The errors of the RAD export. Each is an enumeration of cases; what() is the description a
// person sees.
#pragma once

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

#include "app/splat/printable_text.h"

namespace nimbrel {

// Failures of the bridge between the export's splats and the native LOD build.
class RADNativePipelineError : public std::runtime_error {
 public:
  enum class Kind { bridgeFailure, emptyScene, invalidScene };

  static RADNativePipelineError bridgeFailure(std::int32_t code, const std::string& message) {
    return {Kind::bridgeFailure, code, message,
            "Native RAD LOD builder failed (" + std::to_string(code) + "): " + message};
  }
  static RADNativePipelineError emptyScene() {
    return {Kind::emptyScene, 0, {}, "Native RAD pipeline received no finite splats."};
  }
  static RADNativePipelineError invalidScene() {
    return {Kind::invalidScene, 0, {}, "Native RAD pipeline received splats with invalid vector lengths."};
  }

  Kind kind() const { return kind_; }
  std::int32_t code() const { return code_; }
  const std::string& builderMessage() const { return message_; }

 private:
  RADNativePipelineError(Kind c, std::int32_t code, std::string message, const std::string& text)
      : std::runtime_error(text), kind_(c), code_(code), message_(std::move(message)) {}
  Kind kind_;
  std::int32_t code_;
  std::string message_;
};

// Failures of the conversion readers, of the fallback writer and of the output's write.
class RADArtifactError : public std::runtime_error {
 public:
  enum class Kind { invalidPLY, invalidRADInput, invalidPaths, outputWriteFailed };

  static RADArtifactError invalidPLY(const std::string& message) {
    return {Kind::invalidPLY, message, "RAD export could not decode the generated PLY. " + message};
  }
  // The same failure of a PLY the user gave, not one the app's trainer wrote: the conversion names
  // the file it was given.
  static RADArtifactError invalidPLYFile(const std::string& message, const std::filesystem::path& source) {
    return {Kind::invalidPLY, message,
            "RAD export could not decode the PLY file " + source.filename().string() + ". " + message};
  }
  static RADArtifactError invalidRADInput(const std::string& message) {
    return {Kind::invalidRADInput, message, "RAD export could not encode the scene. " + message};
  }
  // The input or output path is unfit before anything is read: the text is the message itself.
  static RADArtifactError invalidPaths(const std::string& message) {
    return {Kind::invalidPaths, message, message};
  }

  // The finished file could not be put at `destination` (its temporary file not made, written,
  // flushed or renamed): no other road can mend that, so it ends the export. The message is the
  // system's text of `code` ("No space left on device").
  static RADArtifactError outputWriteFailed(const std::filesystem::path& destination, std::error_code code) {
    RADArtifactError error(Kind::outputWriteFailed, code.message(),
                           "RAD export could not write " + destination.string() + ": " + code.message() + ".");
    error.code_ = code;
    return error;
  }

  Kind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  // The system's error of outputWriteFailed; empty for the other cases.
  std::error_code code() const { return code_; }

 private:
  RADArtifactError(Kind c, std::string message, const std::string& text)
      : std::runtime_error(splat::errorText(text)), kind_(c), message_(std::move(message)) {}
  Kind kind_;
  std::string message_;
  std::error_code code_;
};

// Failures of RADMaker; the description is the message unchanged.
class RADMakerError : public std::runtime_error {
 public:
  enum class Kind { invalidInput, compressionFailed };

  static RADMakerError invalidInput(const std::string& message) { return {Kind::invalidInput, message}; }
  static RADMakerError compressionFailed(const std::string& message) {
    return {Kind::compressionFailed, message};
  }

  Kind kind() const { return kind_; }

 private:
  RADMakerError(Kind c, const std::string& message) : std::runtime_error(message), kind_(c) {}
  Kind kind_;
};

}  // namespace nimbrel

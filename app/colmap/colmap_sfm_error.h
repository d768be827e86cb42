// The error of the whole COLMAP subsystem. what() is the user-facing description.
#pragma once

#include <stdexcept>
#include <string>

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
  };

  static ColmapSfMError invalidSparseModel(std::string detail);
  static ColmapSfMError processLaunchFailed(std::string detail);
  // `command`: the command line as logged; `output`: the command's output (its kept tail).
  static ColmapSfMError processFailed(std::string command, std::string output);
  static ColmapSfMError missingExecutable();
  static ColmapSfMError missingSphericalManifest();
  static ColmapSfMError noSparseModel();

  Kind kind() const { return kind_; }
  // The detail of invalidSparseModel and processLaunchFailed, the command of processFailed.
  const std::string& detail() const { return detail_; }
  const std::string& output() const { return output_; }

 private:
  ColmapSfMError(Kind kind, std::string description, std::string detail, std::string output);

  Kind kind_;
  std::string detail_;
  std::string output_;
};

// The output as processFailed shows it: outer white space and line breaks trimmed, then only the
// last 1200 characters (user-perceived characters).
std::string shortenedColmapOutput(const std::string& output);

}  // namespace nimbrel::colmap

/*
 * Holds the sets of file extensions that preparation accepts, each built once on first use, and
 * reduces a path's extension to the form those sets are keyed by.
 */
#include "app/input-prep/media_extensions.h"

#include "app/base/unicode_text.h"

namespace nimbrel::inputprep {

const std::set<std::string>& supportedImageExtensions() {
  static const std::set<std::string> set{"heic", "jpg", "jpeg", "png"};
  return set;
}

const std::set<std::string>& supportedVideoExtensions() {
  static const std::set<std::string> set{"mov", "mp4", "m4v"};
  return set;
}

const std::set<std::string>& rawSphericalCameraExtensions() {
  static const std::set<std::string> set{"insv"};
  return set;
}

std::string lowercasedExtension(const std::filesystem::path& file) {
  std::string extension = file.extension().string();
  // std::filesystem includes the dot, so IMG.JPG gives .JPG here and jpg in the end.
  if (!extension.empty()) extension.erase(0, 1);
  return base::lowercased(extension);
}

}  // namespace nimbrel::inputprep

/*
 * Names the photo extensions that are set aside and words one warning for the files skipped, or
 * none when the list is empty.
 */
#include "app/input-prep/skipped_photos.h"

#include <algorithm>

namespace nimbrel::inputprep {

const std::set<std::string>& skippedPhotoExtensions() {
  static const std::set<std::string> set{"webp"};
  return set;
}

std::optional<std::string> skippedPhotosWarning(const std::vector<std::filesystem::path>& skipped) {
  if (skipped.empty()) return std::nullopt;
  constexpr std::size_t kNamed = 5;
  const std::size_t count = skipped.size();
  std::string text = "Skipped " + std::to_string(count) + " WebP photo" + (count == 1 ? "" : "s") +
                     ", a format the preparation does not take (it takes HEIC, JPEG and PNG): ";
  // At most five names are written out: seven skipped files give five names and " and 2 more",
  // while exactly five give no such ending.
  const std::size_t named = std::min(count, kNamed);
  for (std::size_t i = 0; i < named; ++i) {
    if (i > 0) text += ", ";
    text += skipped[i].filename().string();
  }
  if (count > named) text += " and " + std::to_string(count - named) + " more";
  return text + ".";
}

}  // namespace nimbrel::inputprep

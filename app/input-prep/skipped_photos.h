// Photos of a format the preparation does not take, found in an input folder: they are left out,
// and a warning names them, so a user whose WebP photos were not used learns why.
#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace nimbrel::inputprep {

// The lower-case extensions of photos that are left out with a warning: "webp".
const std::set<std::string>& skippedPhotoExtensions();

// None for no files; else "Skipped N WebP photos, a format the preparation does not take (it takes
// HEIC, JPEG and PNG): NAME, NAME." with the first five names in the order given, then "and M
// more" (one photo: "Skipped 1 WebP photo, ...").
std::optional<std::string> skippedPhotosWarning(const std::vector<std::filesystem::path>& skipped);

}  // namespace nimbrel::inputprep

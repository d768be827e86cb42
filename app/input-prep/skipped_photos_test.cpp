/*
 * Pins the warning word for word for an empty list, one photo and seven photos, which covers the
 * singular form, the plural form and the cut after five names.
 */
#include "app/input-prep/skipped_photos.h"

#include <gtest/gtest.h>

namespace nimbrel::inputprep {
namespace {

TEST(SkippedPhotos, WarningNamesThePhotosLeftOut) {
  EXPECT_EQ(skippedPhotosWarning({}), std::nullopt);
  EXPECT_EQ(skippedPhotosWarning({"/in/a.webp"}),
            "Skipped 1 WebP photo, a format the preparation does not take (it takes HEIC, JPEG and PNG): a.webp.");
  std::vector<std::filesystem::path> seven;
  // The upper-case extension must come back unchanged in the message.
  for (int i = 1; i <= 7; ++i) seven.push_back("/in/p" + std::to_string(i) + ".WEBP");
  EXPECT_EQ(skippedPhotosWarning(seven),
            "Skipped 7 WebP photos, a format the preparation does not take (it takes HEIC, JPEG and PNG): p1.WEBP, "
            "p2.WEBP, p3.WEBP, p4.WEBP, p5.WEBP and 2 more.");
}

}  // namespace
}  // namespace nimbrel::inputprep

/*
 * Checks the lookup of a resolution profile, the cut of an image list to that profile's count, the
 * text of the warning and the scan of a folder. The images are real files in temporary folders, so
 * sizes come from stored headers. The number locale is process-wide state, which a scope object
 * sets around the warnings that contain numbers.
 */
#include "app/input-prep/image_folder_caps.h"

#include <gtest/gtest.h>


#include "app/base/number_text.h"
#include "app/input-prep/test_support.h"
#include "app/platform/image/image_size.h"

namespace nimbrel::inputprep {
namespace {

namespace fs = std::filesystem;
using testing::TemporaryFolder;

// The default locale is set per test: CI runs without LANG.
class ScopedLocale {
 public:
  explicit ScopedLocale(const std::string& name) { base::setDefaultNumberLocale(name); }
  // Sets a fixed locale and not the one in force before, so nested scopes would not bring the
  // outer one back.
  ~ScopedLocale() { base::setDefaultNumberLocale("en_US_POSIX"); }
};

// Each minimum is tried at its value and one below: 3840 is still 4K, 3839 already 2K.
TEST(ImageFolderResolutionProfile, Boundaries) {
  const std::pair<std::int64_t, const char*> cases[] = {
      {4000, "4K"},   {3840, "4K"},   {3839, "2K"},   {2048, "2K"},
      {2047, "1920px"}, {1920, "1920px"}, {1919, "lower resolution"}, {0, "lower resolution"},
      {-5, "lower resolution"}};
  for (const auto& [edge, label] : cases) EXPECT_EQ(imageFolderResolutionProfile(edge).label, label) << edge;
  EXPECT_EQ(imageFolderResolutionProfile(3840),
            (ImageFolderResolutionProfile{"4K", 3840, 1000}));
  EXPECT_EQ(imageFolderResolutionProfile(-5),
            (ImageFolderResolutionProfile{"lower resolution", 0, 5000}));
}

TEST(CapImageFolder, KeepsTheFirstImagesOfTheProfileAndWarnsInTheUsersLocale) {
  TemporaryFolder folder;
  // 1,200 photos whose largest is stored 3000 x 4000 (portrait counts with 4000): the others are
  // hard links of one small image, since only headers are read.
  fs::path small = testing::writeImage(folder.path() / "small.jpg", 64, 48);
  std::vector<fs::path> photos;
  for (int i = 0; i < 1200; ++i) {
    fs::path photo = folder.path() / "in" / ("IMG_" + std::to_string(i) + ".jpg");
    // The large image sits at place 700, so looking at the first image alone would give 64 and the
    // lowest profile.
    if (i == 700) {
      testing::writeImage(photo, 3000, 4000);
    } else {
      // A hard link needs its folder to exist, and the first photo already takes this branch.
      fs::create_directories(photo.parent_path());
      fs::create_hard_link(small, photo);
    }
    photos.push_back(photo);
  }
  ImageFolderCap cap = capImageFolder(photos);
  EXPECT_EQ(cap.profile.label, "4K");
  EXPECT_EQ(cap.largestLongestEdge, 4000);
  // Stops the test here on a wrong count, since front and back of an empty list are undefined.
  ASSERT_EQ(cap.keptImages.size(), 1000u);
  EXPECT_EQ(cap.keptImages.front(), photos.front());
  EXPECT_EQ(cap.keptImages.back(), photos[999]);

  {
    ScopedLocale english("en_US");
    EXPECT_EQ(imageFolderCapWarning(1200, cap.profile.label, 1000, cap.largestLongestEdge),
              std::vector<std::string>{
                  "Detected 4K image-folder input from a 4,000px largest image. Used the first "
                  "1,000 images and skipped 200 additional images because of the resolution-based "
                  "cap."});
  }
  {
    ScopedLocale german("de_DE");
    EXPECT_EQ(imageFolderCapWarning(3000, "4K", 1000, 3840),
              std::vector<std::string>{
                  "Detected 4K image-folder input from a 3.840px largest image. Used the first "
                  "1.000 images and skipped 2.000 additional images because of the "
                  "resolution-based cap."});
  }
  EXPECT_TRUE(imageFolderCapWarning(800, "4K", 800, 4000).empty());

  // With no images the largest edge stays 0, which meets only the minimum of the last profile.
  ImageFolderCap empty = capImageFolder({});
  EXPECT_EQ(empty.largestLongestEdge, 0);
  EXPECT_EQ(empty.profile.label, "lower resolution");
  EXPECT_TRUE(empty.keptImages.empty());
  EXPECT_TRUE(imageFolderCapWarning(0, "lower resolution", 0, 0).empty());
}

TEST(DetectImageFolderResolutionProfile, ReadsOnlyVisibleImageFilesAtTheTop) {
  TemporaryFolder folder;
  fs::path in = folder.path() / "in";
  testing::writeImage(in / "a.jpg", 100, 80);
  testing::writeImage(in / "C.JPG", 2100, 900);
  // If this hidden file or the sub-folder's image counted, 5000 would give 4K; 2K comes from the
  // 2100 of C.JPG, whose upper-case extension must match too.
  testing::writeImage(in / ".a.jpg", 5000, 10);
  testing::writeImage(in / "x.jpg" / "inside.jpg", 5000, 10);  // a sub-folder named x.jpg
  records::testing::writeText(in / "b.gif", "GIF89a");         // not an image extension
  EXPECT_EQ(detectImageFolderResolutionProfile(in).label, "2K");

  // Unlike b.gif, this file has an image extension, so its unreadable content is an error and not
  // a skip.
  records::testing::writeText(in / "c.jpg", "text");
  try {
    detectImageFolderResolutionProfile(in);
    FAIL() << "no error";
  } catch (const image::ImageSizeError& error) {
    EXPECT_STREQ(error.what(), "Could not read image metadata for c.jpg.");
  }
  EXPECT_THROW(capImageFolder({in / "a.jpg", in / "c.jpg"}), image::ImageSizeError);
  EXPECT_THROW(detectImageFolderResolutionProfile(folder.path() / "missing"), fs::filesystem_error);
}

}  // namespace
}  // namespace nimbrel::inputprep

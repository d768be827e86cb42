// The error texts, the extension sets and the limits derived from the 360 settings.
#include <gtest/gtest.h>

#include "app/input-prep/input_preparer_error.h"
#include "app/input-prep/media_extensions.h"
#include "app/input-prep/spherical_extraction.h"
#include "app/input-prep/spherical_video_error.h"
#include "app/platform/image/image_decode.h"

namespace nimbrel::inputprep {
namespace {

// Each factory is checked against its complete text, so a change of wording in the error class has
// to be made here too. Paths are given with folders in front because the message may name just the
// last component: "/a/b.jpg" has to appear as "b.jpg".
TEST(SphericalVideoError, Texts) {
  std::filesystem::path video = "/v/clip.mov";
  // The error is held by value, so the pointer that what() returns stays valid as long as the
  // table does.
  struct Case {
    SphericalVideoError error;
    const char* text;
  };
  const Case cases[] = {
      {SphericalVideoError::invalidDuration(video), "clip.mov does not have a readable duration."},
      {SphericalVideoError::invalidFrameRate(5), "5 FPS is not a valid 360 extraction rate."},
      {SphericalVideoError::notEquirectangular(video),
       "clip.mov is not a stitched 2:1 equirectangular 360 video."},
      {SphericalVideoError::rawInsta360Unsupported("/v/VID.insv"),
       "VID.insv appears to be a raw Insta360 .insv file. Nimbrel Studio v1 supports stitched "
       "2:1 MP4/MOV 360 videos only."},
      {SphericalVideoError::couldNotReadImage("/a/b.jpg"), "Could not read image data from b.jpg."},
      {SphericalVideoError::couldNotReadImage("/a/b.png", "it is not a PNG"),
       "Could not read image data from b.png: it is not a PNG."},
      // The decoder's reason, without the path it names the file by.
      {SphericalVideoError::couldNotReadImage(
           "/a/b.jpg", image::ImageDecodeError(image::ImageDecodeError::Kind::tooManyScans,
                                               "/a/b.jpg: The image holds more than 500 scans.")),
       "Could not read image data from b.jpg: The image holds more than 500 scans."},
      {SphericalVideoError::couldNotWriteImage("/a/c.png"), "Could not write c.png."},
      {SphericalVideoError::couldNotCreatePixelBuffer("/a/d.jpg"),
       "Could not create a pixel buffer for d.jpg."},
      {SphericalVideoError::couldNotExtractFrame(),
       "Could not extract a usable frame from the 360 video."},
      {SphericalVideoError::couldNotRenderImage(),
       "Could not render a perspective view from the 360 frame."},
      {SphericalVideoError::couldNotCreatePersonMask(),
       "Could not create a Vision person mask for the image."},
      {SphericalVideoError::couldNotCreateForegroundMask(),
       "Could not create a Vision foreground/background mask for the image."},
  };
  // Wrapping what() in a std::string makes EXPECT_EQ compare characters; two const char pointers
  // would be compared by address.
  for (const Case& c : cases) EXPECT_EQ(std::string(c.error.what()), c.text);
  // The kind is checked apart from the text, since code that branches on kind() doesn't look at
  // the message.
  EXPECT_EQ(SphericalVideoError::couldNotReadImage("/a/b.jpg").kind(),
            SphericalVideoError::Kind::couldNotReadImage);
}

TEST(InputPreparerError, Texts) {
  // The trailing slash matters: std::filesystem gives "/in/trip/" an empty filename(), yet the
  // message still has to say "trip". EXPECT_STREQ compares the characters while the temporary
  // error is still alive.
  EXPECT_STREQ(InputPreparerError::noUsableMedia("/in/trip/").what(),
               "No supported images or videos were found in trip.");
  EXPECT_STREQ(InputPreparerError::unsupportedInput("/in/notes.txt").what(),
               "notes.txt is not a supported image or video input.");
  EXPECT_STREQ(InputPreparerError::emptyPreparedManifest("/in/spherical_manifest.json").what(),
               "spherical_manifest.json does not contain any prepared 360 samples.");
  EXPECT_STREQ(InputPreparerError::missingPreparedMedia("/old/images/f1.jpg").what(),
               "The prepared 360 manifest references a missing file: f1.jpg.");
  EXPECT_STREQ(InputPreparerError::noPreparedImages().what(),
               "No images were available after preparing the input.");
}

// The sets are asked with the result of lowercasedExtension, which carries the lower-casing; a
// caller that passes a raw extension such as "JPG" skips that step. Raw camera files are looked up
// in a set of their own, apart from the ordinary videos.
TEST(MediaExtensions, MembershipAfterLowerCasing) {
  EXPECT_TRUE(supportedImageExtensions().contains(lowercasedExtension("a/IMG.JPG")));
  EXPECT_TRUE(supportedImageExtensions().contains(lowercasedExtension("b.Png")));
  EXPECT_TRUE(supportedImageExtensions().contains(lowercasedExtension("c.heic")));
  EXPECT_FALSE(supportedImageExtensions().contains(lowercasedExtension("d.gif")));
  EXPECT_TRUE(supportedVideoExtensions().contains(lowercasedExtension("clip.MP4")));
  EXPECT_TRUE(supportedVideoExtensions().contains(lowercasedExtension("clip.m4v")));
  EXPECT_TRUE(rawSphericalCameraExtensions().contains(lowercasedExtension("VID.INSV")));
  // A name without a dot yields an empty string rather than an error, so callers can look it up
  // without a check of their own.
  EXPECT_EQ(lowercasedExtension("noextension"), "");
}

// Builds settings from the four values the limits depend on and leaves the other fields at their
// defaults. The order is samples, views, rate, duration; the middle two have the same type, so
// swapping them would still compile.
records::SphericalExtractionSettings settings(std::optional<std::int64_t> samples,
                                              std::int64_t views, std::int64_t rate,
                                              std::optional<double> duration = std::nullopt) {
  records::SphericalExtractionSettings s;
  s.maximumSampleCount = samples;
  s.selectedViewCount = views;
  s.framesPerSecond = rate;
  s.maximumDurationSeconds = duration;
  return s;
}

// A frame set is one moment of the video rendered in each selected view, so the sample limit is
// divided by the views to get frame sets, and those by the rate to get seconds.
TEST(SphericalSettingsLimits, FrameSetsAndDurations) {
  // 7200 samples / 16 views = 450 frame sets.
  EXPECT_EQ(maximumFrameSetCount(settings(7200, 16, 3)), 450);
  // 450 frame sets / 3 per second = 150 seconds.
  EXPECT_EQ(effectiveMaximumDurationSeconds(settings(7200, 16, 3)), 150.0);
  // With both a sample limit and an explicit duration the shorter one wins: 90 against 150 here,
  // 150 against 500 in the next check.
  EXPECT_EQ(effectiveMaximumDurationSeconds(settings(7200, 16, 3, 90.0)), 90.0);
  EXPECT_EQ(effectiveMaximumDurationSeconds(settings(7200, 16, 3, 500.0)), 150.0);
  // Never 0 frame sets.
  EXPECT_EQ(maximumFrameSetCount(settings(10, 16, 2)), 1);
  // 10 / 16 is 0 in whole numbers and is raised to 1 frame set; at 2 per second that lasts 0.5
  // seconds.
  EXPECT_EQ(effectiveMaximumDurationSeconds(settings(10, 16, 2)), 0.5);
  // The 12-view set has 12 views, an unknown count the 16 base views.
  EXPECT_EQ(maximumFrameSetCount(settings(120, 12, 2)), 10);
  // 3 is no known view count, so 160 / 16 = 10; dividing by the 3 itself would give 53.
  EXPECT_EQ(maximumFrameSetCount(settings(160, 3, 2)), 10);

  // Without a sample limit and without a duration there is no limit at all, which is nullopt and
  // not 0 seconds.
  EXPECT_EQ(effectiveMaximumDurationSeconds(settings(std::nullopt, 16, 3)), std::nullopt);
  // A sample count of 0 means "no limit", the same as nullopt, and not "no frames".
  EXPECT_EQ(maximumFrameSetCount(settings(0, 16, 3)), std::nullopt);
  EXPECT_EQ(effectiveMaximumDurationSeconds(settings(0, 16, 3)), std::nullopt);
  // An explicit duration still holds when the sample count sets no limit.
  EXPECT_EQ(effectiveMaximumDurationSeconds(settings(0, 16, 3, 45.0)), 45.0);
  // A rate of 0 can't turn frame sets into seconds, so the result is nullopt instead of a division
  // by zero.
  EXPECT_EQ(effectiveMaximumDurationSeconds(settings(7200, 16, 0)), std::nullopt);

  // The same arithmetic from plain numbers: 7200 / 8 = 900 frame sets, / 2 per second = 450
  // seconds.
  EXPECT_EQ(sampleLimitDurationSeconds(7200, 8, 2), 450.0);
  // The minimum of one frame set applies here as well: 1 / 2 = 0.5 seconds.
  EXPECT_EQ(sampleLimitDurationSeconds(10, 16, 2), 0.5);
  // From here on, a missing or zero value for samples, views or rate gives nullopt.
  EXPECT_EQ(sampleLimitDurationSeconds(std::nullopt, 8, 2), std::nullopt);
  EXPECT_EQ(sampleLimitDurationSeconds(0, 8, 2), std::nullopt);
  EXPECT_EQ(sampleLimitDurationSeconds(7200, 0, 2), std::nullopt);
  EXPECT_EQ(sampleLimitDurationSeconds(7200, 8, 0), std::nullopt);
}

}  // namespace
}  // namespace nimbrel::inputprep

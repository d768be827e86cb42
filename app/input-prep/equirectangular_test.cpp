#include "app/input-prep/equirectangular.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <tbb/task_arena.h>

#include "app/input-prep/spherical_video_error.h"
#include "app/input-prep/test_support.h"
#include "app/platform/media/media_error.h"
#include "app/platform/media/test_video_writer.h"

namespace nimbrel::inputprep {
namespace {

namespace fs = std::filesystem;
using testing::TemporaryFolder;

constexpr double pi = 3.141592653589793;

TEST(Equirectangular, TwoToOneAfterTheTransformWithinTolerance) {
  TemporaryFolder folder;
  const struct {
    const char* name;
    int width, height;
    bool rotated, expected;
  } cases[] = {
      {"wide.mp4", 128, 64, false, true},        {"hd.mp4", 128, 72, false, false},
      {"stood.mp4", 64, 128, true, true},        {"stood-plain.mp4", 64, 128, false, false},
      {"almost.mp4", 400, 196, false, true},     // 2.041
      {"beyond.mp4", 800, 390, false, false},    // 2.051
  };
  for (const auto& c : cases) {
    media::testing::TestVideoSpec spec;
    spec.width = c.width;
    spec.height = c.height;
    spec.frameCount = 2;
    if (c.rotated) spec.displayMatrix = media::testing::trackMatrix(0, 1, -1, 0);
    media::testing::writeTestVideo(folder.path() / c.name, spec);
    EXPECT_EQ(isEquirectangularVideo(folder.path() / c.name), c.expected) << c.name;
  }
  media::testing::writeTestAudio(folder.path() / "sound.mov", 0.5);
  EXPECT_FALSE(isEquirectangularVideo(folder.path() / "sound.mov"));
  std::ofstream(folder.path() / "broken.mp4") << "no video in here";
  EXPECT_THROW(isEquirectangularVideo(folder.path() / "broken.mp4"), media::MediaError);
}

// A frame whose pixel (x, y) holds x and y in red/green (low bytes) and blue (high bits).
image::Image coordinateFrame(int width, int height) {
  image::Image frame = image::makeImage(width, height, 3);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      std::uint8_t* p = frame.pixel(x, y);
      p[0] = static_cast<std::uint8_t>(x * 10);
      p[1] = static_cast<std::uint8_t>(y * 10);
      p[2] = 0;
    }
  }
  return frame;
}

TEST(Equirectangular, SamplingWrapsAcrossTheSeamAndClampsRows) {
  image::Image frame = coordinateFrame(8, 4);
  std::uint8_t rgb[3];
  sampleBilinear(frame, 8.0, 1.0, rgb);  // x = W reads column 0
  EXPECT_EQ(rgb[0], 0);
  sampleBilinear(frame, 7.5, 1.0, rgb);  // halfway from the last column to the first
  EXPECT_EQ(rgb[0], 35);  // (70 + 0) / 2
  sampleBilinear(frame, -0.25, 1.0, rgb);  // = 7.75
  EXPECT_EQ(rgb[0], 18);  // 0.25 x 70 + 0.75 x 0 = 17.5, half away from zero
  sampleBilinear(frame, -1e-18, 1.0, rgb);  // wraps to W in floating point: column 0
  EXPECT_EQ(rgb[0], 0);
  sampleBilinear(frame, 2.0, 9.0, rgb);  // beyond the last row
  EXPECT_EQ(rgb[1], 30);
  sampleBilinear(frame, 2.0, -3.0, rgb);  // above the first row
  EXPECT_EQ(rgb[1], 0);
  sampleBilinear(frame, 2.5, 1.5, rgb);
  EXPECT_EQ(rgb[0], 25);
  EXPECT_EQ(rgb[1], 15);
}

// An equirectangular frame whose red encodes longitude (-pi at the left edge to +pi at the right)
// and green latitude (+pi/2 at the top to -pi/2 at the bottom), both over 0 ... 240.
image::Image longitudeLatitudeFrame(int width, int height) {
  image::Image frame = image::makeImage(width, height, 3);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      std::uint8_t* p = frame.pixel(x, y);
      p[0] = static_cast<std::uint8_t>(std::lround(240.0 * x / width));
      p[1] = static_cast<std::uint8_t>(std::lround(240.0 * y / height));
      p[2] = 60;
    }
  }
  return frame;
}

double longitudeOf(const std::uint8_t* p) { return (p[0] / 240.0 - 0.5) * 2 * pi; }
double latitudeOf(const std::uint8_t* p) { return (0.5 - p[1] / 240.0) * pi; }

TEST(Equirectangular, ViewsLookWhereTheirYawAndPitchSay) {
  image::Image frame = longitudeLatitudeFrame(960, 480);
  const struct {
    std::int64_t yaw, pitch;
    double longitude, latitude;  // degrees, of the view's centre
  } cases[] = {{0, 0, 0, 0}, {90, 0, 90, 0}, {-90, 0, -90, 0}, {45, 0, 45, 0}, {0, 60, 0, 60},
               {90, -60, 90, -60}, {-135, 0, -135, 0}};
  const double step = 360.0 / 240;  // one level of red or green, in degrees of longitude
  for (const auto& c : cases) {
    image::Image view = renderPerspectiveView(frame, c.yaw, c.pitch, 64, 90, 90);
    ASSERT_EQ(view.width, 64);
    ASSERT_EQ(view.channels, 3);
    // The centre lies between the four middle pixels; average them.
    double longitude = 0, latitude = 0;
    for (int dy : {31, 32}) {
      for (int dx : {31, 32}) {
        longitude += longitudeOf(view.pixel(dx, dy)) / 4;
        latitude += latitudeOf(view.pixel(dx, dy)) / 4;
      }
    }
    EXPECT_NEAR(longitude * 180 / pi, c.longitude, 2 * step) << c.yaw << "," << c.pitch;
    EXPECT_NEAR(latitude * 180 / pi, c.latitude, step) << c.yaw << "," << c.pitch;
  }
  // At yaw 0, pitch 0 with 90 degrees: the top-centre pixel looks 45 degrees up (gnomonic, not
  // linear: the pixel at the top edge of the view), the right-centre pixel 45 degrees right.
  image::Image view = renderPerspectiveView(frame, 0, 0, 64, 90, 90);
  EXPECT_NEAR(latitudeOf(view.pixel(32, 0)) * 180 / pi, std::atan(31.5 / 32) * 180 / pi, 1.0);
  EXPECT_NEAR(longitudeOf(view.pixel(63, 32)) * 180 / pi, std::atan(31.5 / 32) * 180 / pi, 2.0);
}

TEST(Equirectangular, ViewIsTheSameOnOneThreadAndOnMany) {
  image::Image frame = longitudeLatitudeFrame(512, 256);
  image::Image many = renderPerspectiveView(frame, 180, 60, 200, 90, 90);
  image::Image one;
  tbb::task_arena single(1);
  single.execute([&] { one = renderPerspectiveView(frame, 180, 60, 200, 90, 90); });
  EXPECT_EQ(many.pixels, one.pixels);
}

TEST(Equirectangular, IntrinsicsAndFailures) {
  records::CameraIntrinsics intrinsics = viewIntrinsics(1024, 90, 90);
  EXPECT_EQ(intrinsics.fx, std::nextafter(512.0, 1000.0));
  EXPECT_EQ(intrinsics.fy, intrinsics.fx);
  EXPECT_EQ(intrinsics.cx, 512);
  EXPECT_EQ(intrinsics.cy, 512);

  EXPECT_THROW(renderPerspectiveView(image::Image{}, 0, 0, 64, 90, 90), SphericalVideoError);
  EXPECT_THROW(renderPerspectiveView(longitudeLatitudeFrame(8, 4), 0, 0, 0, 90, 90),
               SphericalVideoError);

  TemporaryFolder folder;
  image::Image view = renderPerspectiveView(longitudeLatitudeFrame(64, 32), 0, 0, 16, 90, 90);
  writeViewJPEG(view, folder.path() / "v.jpg", 0.9);
  EXPECT_TRUE(fs::exists(folder.path() / "v.jpg"));
  try {
    writeViewJPEG(view, folder.path() / "missing" / "v.jpg", 0.9);
    ADD_FAILURE();
  } catch (const SphericalVideoError& error) {
    EXPECT_EQ(error.kind(), SphericalVideoError::Kind::couldNotWriteImage);
    EXPECT_EQ(error.url(), folder.path() / "missing" / "v.jpg");
  }
}

}  // namespace
}  // namespace nimbrel::inputprep

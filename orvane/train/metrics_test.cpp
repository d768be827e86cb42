/*
 * Tests the blur weights and borders first, then PSNR and SSIM, which SSIM builds on that blur.
 * The images are solid colours or repeatable noise, so the expected scores follow from the
 * formulas or from simple bounds.
 */
#include "orvane/train/metrics.h"

#include <gtest/gtest.h>

#include <cmath>

namespace orvane {
namespace {

// A linear congruential generator that relies on 32-bit wraparound. The shift drops the weak low
// bits and clears the top byte, which is then set to opaque alpha; one seed gives the same image
// on every run.
std::vector<uint32_t> noiseImage(std::size_t pixels, uint32_t seed) {
  std::vector<uint32_t> image(pixels);
  uint32_t state = seed;
  for (uint32_t& p : image) {
    state = state * 1664525u + 1013904223u;
    p = (state >> 8) | 0xFF000000u;
  }
  return image;
}

TEST(GaussianBlur, Weights) {
  const auto& w = gaussianWeights();
  float sum = 0;
  for (float v : w) sum += v;
  EXPECT_NEAR(sum, 1.0f, 1e-6);
  EXPECT_EQ(w[0], w[10]);
  EXPECT_GT(w[5], w[4]);
  EXPECT_NEAR(w[4] / w[5], std::exp(-1.0f / 4.5f), 1e-6);
}

TEST(GaussianBlur, BordersDarkenConstantImage) {
  const uint32_t w = 20, h = 16;
  std::vector<float> ones(w * h, 1.0f), out;
  gaussianBlur(ones, out, w, h);
  ASSERT_EQ(out.size(), ones.size());
  EXPECT_NEAR(out[8 * w + 10], 1.0f, 1e-6);  // five pixels from every border
  // Column 0 keeps offsets 0 to 5, about 0.633 of the weight; column 4 loses just offset -5, about
  // 0.001. The corner has 0.633 * 0.633 = 0.40.
  EXPECT_LT(out[8 * w + 0], 0.9f);
  EXPECT_LT(out[8 * w + 4], 1.0f - 1e-7f);
  EXPECT_LT(out[0], out[8 * w + 0]);  // a corner loses on both axes

  std::vector<float> single{1.0f};
  gaussianBlur(single, out, 1, 1);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_FLOAT_EQ(out[0], gaussianWeights()[5] * gaussianWeights()[5]);

  // The output still holds a value from the previous call, so this also shows that an empty image
  // clears it.
  gaussianBlur({}, out, 5, 0);
  EXPECT_TRUE(out.empty());
}

TEST(Metrics, IdenticalImages) {
  const std::vector<uint32_t> image = noiseImage(24 * 18, 3);
  EXPECT_EQ(computePsnr(image, image), 99.0f);
  EXPECT_NEAR(computeSsim(image, image, 24, 18), 1.0f, 1e-5);
}

TEST(Metrics, BlackAgainstWhite) {
  const std::vector<uint32_t> black(16 * 16, 0xFF000000u), white(16 * 16, 0xFFFFFFFFu);
  EXPECT_EQ(computePsnr(black, white), 0.0f);
  // Black has zero mean and covariance, so away from the borders the ratio is about c1 / (1 + c1)
  // = 0.0001.
  EXPECT_LT(computeSsim(black, white, 16, 16), 0.01f);
}

TEST(Metrics, PsnrOfAKnownError) {
  // Every colour byte off by 51 (0.2): MSE 0.04, PSNR = -10 log10(0.04).
  const std::vector<uint32_t> a(10, 0xFF000000u), b(10, 0xFF333333u);
  EXPECT_NEAR(computePsnr(a, b), 13.9794f, 1e-4);
  // Alpha does not count.
  const std::vector<uint32_t> c(10, 0x00333333u);
  EXPECT_EQ(computePsnr(b, c), 99.0f);
}

TEST(Metrics, OnlyCommonPixelsCount) {
  const std::vector<uint32_t> a(8, 0xFF102030u);
  std::vector<uint32_t> b = a;
  // The four extra white pixels would lower the score if they were counted.
  b.resize(12, 0xFFFFFFFFu);
  EXPECT_EQ(computePsnr(a, b), 99.0f);
  EXPECT_EQ(computePsnr({}, b), 0.0f);
  EXPECT_EQ(computeSsim({}, b, 4, 3), 0.0f);
}

TEST(Metrics, SsimFallsWithNoise) {
  const std::vector<uint32_t> clean = noiseImage(32 * 32, 1);
  const std::vector<uint32_t> other = noiseImage(32 * 32, 2);
  const float ssim = computeSsim(clean, other, 32, 32);
  EXPECT_LT(ssim, 0.2f);
  EXPECT_GE(ssim, -1.0f);
}

}  // namespace
}  // namespace orvane

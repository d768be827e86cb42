/*
 * Compares packed images by PSNR and by SSIM, working on colour channels scaled to [0, 1]. PSNR
 * accumulates squared differences directly. SSIM blurs five maps per channel (both images, their
 * squares and their product) with gaussianBlur and derives local means, variances and covariance
 * from them. Sums are kept in double, while the weights and blurred maps are single precision.
 */
#include "orvane/train/metrics.h"

#include <algorithm>
#include <cmath>

namespace orvane {
namespace {

float channel(uint32_t pixel, int c) { return static_cast<float>((pixel >> (8 * c)) & 0xFF) / 255.0f; }

}  // namespace

// Built once, on the first call, and shared afterwards. The divisor 4.5 is 2 * 1.5 * 1.5, for a
// sigma of 1.5.
const std::array<float, 11>& gaussianWeights() {
  static const std::array<float, 11> weights = [] {
    std::array<float, 11> w{};
    float sum = 0;
    for (int k = -5; k <= 5; ++k) {
      w[k + 5] = std::exp(-static_cast<float>(k * k) / 4.5f);
      sum += w[k + 5];
    }
    for (float& v : w) v /= sum;
    return w;
  }();
  return weights;
}

// Blurs along rows into a buffer, then along columns, so a pixel costs 22 weights instead of 121.
// The output is overwritten before the input is read, so they must be different vectors, and the
// input must hold width * height values.
void gaussianBlur(const std::vector<float>& input, std::vector<float>& output, uint32_t width, uint32_t height) {
  const std::array<float, 11>& w = gaussianWeights();
  const std::size_t pixels = std::size_t(width) * height;
  output.assign(pixels, 0.0f);
  if (pixels == 0) return;
  std::vector<float> rows(pixels, 0.0f);
  for (uint32_t y = 0; y < height; ++y) {
    const float* in = &input[std::size_t(y) * width];
    for (uint32_t x = 0; x < width; ++x) {
      float acc = 0;
      for (int k = -5; k <= 5; ++k) {
        // Signed 64-bit, so that x - 5 near the left border turns negative and is skipped instead
        // of wrapping to a huge index.
        const int64_t j = int64_t(x) + k;
        if (j >= 0 && j < int64_t(width)) acc = std::fma(w[k + 5], in[j], acc);
      }
      rows[std::size_t(y) * width + x] = acc;
    }
  }
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      float acc = 0;
      for (int k = -5; k <= 5; ++k) {
        const int64_t r = int64_t(y) + k;
        if (r >= 0 && r < int64_t(height)) acc = std::fma(w[k + 5], rows[std::size_t(r) * width + x], acc);
      }
      output[std::size_t(y) * width + x] = acc;
    }
  }
}

float computePsnr(const std::vector<uint32_t>& render, const std::vector<uint32_t>& target) {
  const std::size_t n = std::min(render.size(), target.size());
  if (n == 0) return 0;
  double sum = 0;
  for (std::size_t i = 0; i < n; ++i) {
    for (int c = 0; c < 3; ++c) {
      const double d = static_cast<double>(channel(render[i], c)) - static_cast<double>(channel(target[i], c));
      sum += d * d;
    }
  }
  const double mse = sum / (3.0 * static_cast<double>(n));
  // Keeps log10 away from 0. One byte off by one in a single pixel passes as identical only in
  // images beyond about 5 million pixels.
  if (mse <= 1e-12) return 99;
  return static_cast<float>(-10.0 * std::log10(mse));
}

float computeSsim(const std::vector<uint32_t>& render, const std::vector<uint32_t>& target, uint32_t width,
                  uint32_t height) {
  const std::size_t pixels = std::size_t(width) * height;
  const std::size_t n = std::min({render.size(), target.size(), pixels});
  if (n == 0) return 0;
  constexpr double c1 = 1e-4, c2 = 9e-4;
  // Sized for the full image even when n is smaller, as the blur reads width * height values; the
  // rest stay 0.
  std::vector<float> x(pixels), y(pixels), xx(pixels), yy(pixels), xy(pixels);
  std::vector<float> mx, my, exx, eyy, exy;
  double sum = 0;
  for (int c = 0; c < 3; ++c) {
    std::fill(x.begin(), x.end(), 0.0f);
    std::fill(y.begin(), y.end(), 0.0f);
    std::fill(xx.begin(), xx.end(), 0.0f);
    std::fill(yy.begin(), yy.end(), 0.0f);
    std::fill(xy.begin(), xy.end(), 0.0f);
    for (std::size_t i = 0; i < n; ++i) {
      x[i] = channel(render[i], c);
      y[i] = channel(target[i], c);
      xx[i] = x[i] * x[i];
      yy[i] = y[i] * y[i];
      xy[i] = x[i] * y[i];
    }
    gaussianBlur(x, mx, width, height);
    gaussianBlur(y, my, width, height);
    gaussianBlur(xx, exx, width, height);
    gaussianBlur(yy, eyy, width, height);
    gaussianBlur(xy, exy, width, height);
    for (std::size_t i = 0; i < n; ++i) {
      const double ux = mx[i], uy = my[i];
      // Variance as the mean of squares minus the squared mean; the max removes small negatives
      // from rounding. Near a border the weights sum to s < 1, so even a constant white image gets
      // s - s * s here, not 0.
      const double sx = std::max(double(exx[i]) - ux * ux, 0.0);
      const double sy = std::max(double(eyy[i]) - uy * uy, 0.0);
      // Not clamped, since a covariance may be negative. For identical images it equals both
      // variances and the ratio is 1.
      const double sxy = double(exy[i]) - ux * uy;
      const double ssim = ((2 * ux * uy + c1) * (2 * sxy + c2)) / ((ux * ux + uy * uy + c1) * (sx + sy + c2));
      sum += std::clamp(ssim, -1.0, 1.0);
    }
  }
  return static_cast<float>(sum / (3.0 * static_cast<double>(n)));
}

}  // namespace orvane

// Image quality measures of the evaluation pass: PSNR and a Gaussian-window SSIM over packed RGBA
// pixels (red in the low byte). Only the colour channels count.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace orvane {

// The 11 weights for offsets -5..5 of a Gaussian with sigma 1.5, normalised in single precision.
const std::array<float, 11>& gaussianWeights();

// Separable blur with zeros outside the image and no renormalisation at the borders.
void gaussianBlur(const std::vector<float>& input, std::vector<float>& output, uint32_t width, uint32_t height);

// Over the first n = min(render, target) pixels; 0 when n is 0, 99 for (nearly) identical images.
float computePsnr(const std::vector<uint32_t>& render, const std::vector<uint32_t>& target);

// Mean SSIM over the first n pixels and the three colour channels; the maps span width x height.
float computeSsim(const std::vector<uint32_t>& render, const std::vector<uint32_t>& target, uint32_t width,
                  uint32_t height);

}  // namespace orvane

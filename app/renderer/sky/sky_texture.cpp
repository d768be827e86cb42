/*
 * Runs the sky kernel over the splats, reads the image back and builds the smaller mip levels on
 * the CPU. Each level is computed from the one before it, not from the base, so the chain has to
 * be made in order. Colours are decoded through a table shared by all calls, averaged as linear
 * light and encoded to bytes again.
 */
#include "app/renderer/sky/sky_texture.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <ostream>

#include "platform/compute/error.h"

namespace nimbrel {
namespace {

float srgbToLinear(std::uint8_t byte) {
  const float c = static_cast<float>(byte) / 255.0f;
  // The sRGB curve is linear near black: byte 10 (0.0392) takes the first branch, byte 11 (0.0431)
  // the power.
  return c <= 0.04045f ? c / 12.92f : std::pow((c + 0.055f) / 1.055f, 2.4f);
}

const std::array<float, 256>& srgbTable() {
  // A function-local static is filled once, on first use, even if several threads arrive together.
  // It is only read afterwards.
  static const std::array<float, 256> table = [] {
    std::array<float, 256> t{};
    for (int i = 0; i < 256; ++i) t[static_cast<std::size_t>(i)] = srgbToLinear(static_cast<std::uint8_t>(i));
    return t;
  }();
  return table;
}

std::uint8_t linearToSrgb(float linear) {
  // Keeps the rounded result within 0 to 255, so the cast to a byte cannot wrap.
  const float c = std::clamp(linear, 0.0f, 1.0f);
  const float encoded = c <= 0.0031308f ? c * 12.92f : 1.055f * std::pow(c, 1.0f / 2.4f) - 0.055f;
  return static_cast<std::uint8_t>(std::lround(encoded * 255.0f));
}

}  // namespace

SkyTexture::Level halveLevel(const SkyTexture::Level& level) {
  const auto& table = srgbTable();
  SkyTexture::Level next;
  next.width = std::max(1, level.width / 2);
  next.height = std::max(1, level.height / 2);
  next.rgba.resize(static_cast<std::size_t>(next.width) * next.height * 4);
  for (int y = 0; y < next.height; ++y) {
    for (int x = 0; x < next.width; ++x) {
      // The clamp matters when a side is already 1: both columns become 0 and the texel counts
      // twice, so dividing by 4 still holds. An odd width above 1 leaves its last column out: 5
      // becomes 2, read from columns 0 to 3.
      const int x0 = std::min(2 * x, level.width - 1), x1 = std::min(2 * x + 1, level.width - 1);
      const int y0 = std::min(2 * y, level.height - 1), y1 = std::min(2 * y + 1, level.height - 1);
      const std::array<std::size_t, 4> sources = {
          (static_cast<std::size_t>(y0) * level.width + x0) * 4, (static_cast<std::size_t>(y0) * level.width + x1) * 4,
          (static_cast<std::size_t>(y1) * level.width + x0) * 4, (static_cast<std::size_t>(y1) * level.width + x1) * 4};
      const std::size_t target = (static_cast<std::size_t>(y) * next.width + x) * 4;
      for (std::size_t c = 0; c < 3; ++c) {
        float sum = 0;
        for (std::size_t s : sources) sum += table[level.rgba[s + c]];
        next.rgba[target + c] = linearToSrgb(sum / 4.0f);
      }
      int alpha = 0;  // alpha is stored linearly
      for (std::size_t s : sources) alpha += level.rgba[s + 3];
      // Adding 2 rounds to the nearest integer: a sum of 1018 gives 255, where plain division
      // would give 254.
      next.rgba[target + 3] = static_cast<std::uint8_t>((alpha + 2) / 4);
    }
  }
  return next;
}

std::optional<SkyTexture> makeSkyTexture(GpuQueue& queue, compute::Kernel* generateSky,
                                         const compute::Buffer* splatBuf, std::int64_t splatCount,
                                         int width, int height, std::ostream& out,
                                         CommandRecorder* recorder) {
  if (generateSky == nullptr || splatBuf == nullptr) {
    out << kSkyGenerationFailed << "\n";
    return std::nullopt;
  }
  // Unlike a missing kernel or buffer, these cases print nothing. The upper limit is there because
  // the kernel takes the count as 32 bits.
  if (width < 1 || height < 1 || splatCount < 0 ||
      splatCount > std::numeric_limits<std::uint32_t>::max()) {
    return std::nullopt;
  }
  // Never read past the buffer, whatever count the caller holds.
  splatCount = std::min<std::int64_t>(splatCount, static_cast<std::int64_t>(splatBuf->size() / 32));
  SkyTexture texture;
  SkyTexture::Level base{width, height, {}};
  base.rgba.resize(static_cast<std::size_t>(width) * height * 4);
  try {
    compute::Buffer texels = makeReadyBuffer(queue.context(), base.rgba.size());
    const std::size_t texelCount = static_cast<std::size_t>(width) * height;
    PassEncoder(queue, *generateSky, "Fast Skybox Generation", recorder)
        .buffer(0, *splatBuf)
        .value(1, static_cast<std::uint32_t>(splatCount))
        .buffer(2, texels)
        .value(3, static_cast<std::uint32_t>(width))
        .value(4, static_cast<std::uint32_t>(height))
        .dispatch(texelCount, std::min<std::size_t>(16 * 16, cappedGroup(*generateSky, texelCount)));
    // The mip levels below are computed from these host bytes, so the image has to have arrived
    // before they start.
    queue.read(texels, base.rgba.data(), base.rgba.size());
  } catch (const compute::ComputeError&) {
    return std::nullopt;
  }
  texture.levels.push_back(std::move(base));
  // The longer side sets the length of the chain: 1024 x 512 passes through 2 x 1 and ends at 1 x
  // 1 after 11 levels.
  while (texture.levels.back().width > 1 || texture.levels.back().height > 1) {
    // The new level is complete before the vector grows, so the reference to the last one is no
    // longer in use if the storage moves.
    texture.levels.push_back(halveLevel(texture.levels.back()));
  }
  return texture;
}

}  // namespace nimbrel
